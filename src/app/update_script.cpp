#include "app/update_script.hpp"

#include <map>

namespace qvn::app {

namespace {

// The fixed part of the script; "@NAME@" marks where a value goes, as one shell word.
constexpr std::string_view kTemplate = R"SCRIPT(#!/bin/bash
exec >>@LOG@ 2>&1
set -u
MODE=${1:-install}
APP=@APP@
IMG=@IMG@
WORK=@WORK@
OLD_PID=@PID@
KH_WAIT=@WAIT@
INNER=@INNER@
PROGRAM=@PROGRAM@
VERSION=@VERSION@
SWAP=@SWAP@
UP=@UP@
UP_AGAIN=@UPAGAIN@
UP_WAIT=@UPWAIT@
HEALTH=@HEALTH@
STOP_WAIT=@STOPWAIT@
LOCK=@LOCK@
STATE=@STATE@
APP_ID=@APPID@
STAGE=''
NEW=''
NEW_ID=''
NEW_PID=''
ENDED=''
STATUS=''
SESSION_ENV=()

# The environment the started version gets: all of this one's, except the names that carry a
# secret (a key, token, secret, password or credential) and this system's own (QVN_*).
relaunch_environment() {
  local name upper
  while IFS= read -r name; do
    case "$name" in QVN_* | _) continue ;; esac
    upper="_${name^^}_"
    case "$upper" in *KEY_* | *KEYS_* | *TOKEN* | *SECRET* | *PASSWORD* | *PASSWD* | *CREDENTIAL*) continue ;; esac
    SESSION_ENV+=("$name=${!name}")
  done < <(compgen -e)
}

# Starts the installed program in a session of its own with the given extra variables; NEW_PID is
# its process. The update's lock stays with this script.
start() {
  local program="$APP/$PROGRAM"
  [ -f "$program" ] && [ -x "$program" ] || return 1
  setsid env -i "${SESSION_ENV[@]}" "$@" "$program" </dev/null >/dev/null 2>&1 8>&- &
  NEW_PID=$!
  ENDED=''
  STATUS=''
}

# Whether the started program still runs; once it has ended, STATUS holds its exit status.
running() {
  local state=''
  [ -n "$NEW_PID" ] && [ -z "$ENDED" ] || return 1
  { IFS= read -r state <"/proc/$NEW_PID/stat"; } 2>/dev/null
  state=${state##*) }
  case "$state" in
    '' | Z* | X*)
      wait "$NEW_PID" 2>/dev/null
      STATUS=$?
      ENDED=1
      return 1
      ;;
  esac
  return 0
}

# Ends the started program and what it started (its session), at once if it does not stop.
stop_started() {
  local n=0
  running || return 0
  kill -TERM -- "-$NEW_PID" 2>/dev/null || kill -TERM "$NEW_PID" 2>/dev/null
  while running && [ "$n" -lt 30 ]; do
    sleep 0.1
    n=$((n + 1))
  done
  kill -KILL -- "-$NEW_PID" 2>/dev/null || kill -KILL "$NEW_PID" 2>/dev/null
  wait "$NEW_PID" 2>/dev/null
  ENDED=1
}

# Starts the installed (new) version and watches it: it must write its mark holding the expected
# version, which it does once it is up with its host started, and then run for the health period.
# Ending cleanly in that period (status 0, as a quit the user asked for ends) counts as having run.
proves_itself() {
  local mark=$1 n=0 line
  rm -f -- "$mark"
  if ! start "QVN_UPDATE_MARK=$mark"; then
    echo "The new version cannot be started."
    return 1
  fi
  while :; do
    line=''
    if [ -f "$mark" ] && [ ! -L "$mark" ]; then IFS= read -r line <"$mark"; fi
    [ "$line" = "$VERSION" ] && break
    if ! running; then
      echo "The new version ended with status $STATUS before it reported that it started."
      return 1
    fi
    if [ "$n" -ge "$UP_WAIT" ]; then
      echo "The new version did not report that it started."
      return 1
    fi
    sleep 0.1
    n=$((n + 1))
  done
  echo "The new version started (process $NEW_PID)."
  n=0
  while [ "$n" -lt "$HEALTH" ]; do
    if ! running; then
      if [ "$STATUS" -eq 0 ]; then
        echo "It was quit."
        return 0
      fi
      echo "The new version ended with status $STATUS after it started."
      return 1
    fi
    sleep 0.1
    n=$((n + 1))
  done
}

# Asks the new version to quit, as a logout does: it must end by itself, cleanly and in time.
stops_cleanly() {
  local n=0
  running || return 0
  kill -TERM "$NEW_PID" 2>/dev/null
  while running; do
    if [ "$n" -ge "$STOP_WAIT" ]; then
      echo "The new version did not end when asked to."
      return 1
    fi
    sleep 0.1
    n=$((n + 1))
  done
  [ "$STATUS" -eq 0 ] && return 0
  echo "The new version ended with status $STATUS when asked to quit."
  return 1
}

# One update at a time per installed folder: the lock is held from the copy to the verdict.
take_lock() {
  exec 8>>"$LOCK" && flock -n 8
}

# Whether the installed folder is the new version (a folder keeps its identity when it moves).
exchanged() {
  [ -n "$NEW_ID" ] && [ "$(stat -c %d:%i -- "$APP" 2>/dev/null)" = "$NEW_ID" ]
}

# The run's record for the next start, on disk before the installed folder changes: the stage
# beside it and the new version's identity; "commit" once the old version is to go.
record() {
  printf '%s\n' "$@" >"$STATE.tmp" && "$SWAP" sync "$STATE.tmp" && mv -f -- "$STATE.tmp" "$STATE" && "$SWAP" sync "$WORK"
}

read_record() {
  local key value
  COMMITTED=''
  [ -f "$STATE" ] || return 0
  while IFS=' ' read -r key value; do
    case "$key" in
      stage) STAGE=$value ;;
      new) NEW_ID=$value ;;
      commit) COMMITTED=1 ;;
    esac
  done <"$STATE"
  # Only a stage beside this installed folder is ever touched.
  case "$STAGE" in "$APP".new.??????) ;; *) STAGE='' ;; esac
}

# Stages that earlier runs left beside the installed folder and that no run's record names (a
# named one may hold the version the next start puts back); a stage that cannot be removed is
# left alone, as nothing uses its name again.
remove_leftovers() {
  local stage
  for stage in "$APP".new.??????; do
    [ -d "$stage" ] || continue
    grep -qsxF "stage $stage" "$WORK"/*.state && continue
    rm -rf -- "$stage" 2>/dev/null
  done
  rm -rf -- "$APP.new" "$APP.old" 2>/dev/null
}

# The run's own files go once it has its verdict; the log stays.
discard() {
  rm -f -- "$IMG" "$UP" "$UP_AGAIN" "$STATE" "$STATE.tmp" "$SWAP" "$0"
}

# Writes lines into the log; lines that a full disk refused are kept to be written again.
UNWRITTEN=''
note() {
  printf '%s\n' "$1" 2>/dev/null || UNWRITTEN+="$1"$'\n'
}

# A failure: logged first, then cleaned up; what a full disk refused is written again once the
# clean-up made room. The application shows the last failure at its next start. When the old
# version could not be put back, the run's record stays, so the next start tries again. Then the
# installed version is started.
fail() {
  note "FAIL: $1"
  if ! exchanged; then
    [ -z "$STAGE" ] || rm -rf -- "$STAGE"
    "$SWAP" sync "$(dirname -- "$APP")" 2>/dev/null
    discard
  fi
  [ -z "$UNWRITTEN" ] || printf '%s' "$UNWRITTEN"
  if [ "$MODE" = install ] && [ -d "$APP" ]; then start || true; fi
  exit "${2:-1}"
}

# The message of a failed step: the disk's being full, when its output says so.
message_for() {
  case "$1" in *"No space left on device"*) printf '%s' "${QVN_UPD_NO_SPACE:-}" ;; *) printf '%s' "$2" ;; esac
}

# The new version proved itself: the old one goes, and only now does the log say so.
commit() {
  record "stage $STAGE" "new $NEW_ID" commit || rm -f -- "$STATE"
  rm -rf -- "$STAGE"
  "$SWAP" sync "$(dirname -- "$APP")"
  echo "OK: updated $APP to $VERSION (process $NEW_PID)"
  discard
  exit 0
}

# The new version failed: it is ended and the old one exchanged back and started.
rollback() {
  stop_started
  "$SWAP" exchange "$NEW" "$APP"
  [ $? -ne 1 ] || fail "${QVN_UPD_ROLLBACK:-} ${QVN_UPD_ROLLBACK_FAILED:-} $NEW"
  fail "${QVN_UPD_REOPEN:-}"
}

# The key goes to the new version through a FIFO that keeps nothing on disk; an unread one is
# removed after a while.
hand_over_key() {
  local kh="${QVN_KH:-}" writer
  [ -n "$QVN_KEY" ] && [ -n "$kh" ] || return 0
  (umask 077 && mkdir -p -- "$(dirname -- "$kh")") 2>/dev/null && rm -f -- "$kh" && mkfifo -m 600 -- "$kh" 2>/dev/null || return 0
  (printf '%s' "$QVN_KEY" >"$kh") 2>/dev/null 8>&- &
  writer=$!
  (
    sleep "$KH_WAIT"
    kill "$writer" 2>/dev/null
    rm -f -- "$kh"
  ) >/dev/null 2>&1 8>&- &
}

install() {
  local waited=0 out
  IFS= read -r -t 5 QVN_KEY || QVN_KEY=''
  relaunch_environment
  # The old application ends before anything is touched (at most 30 s).
  while kill -0 "$OLD_PID" 2>/dev/null && [ "$waited" -lt 300 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  if ! take_lock; then
    echo "Another update of $APP is running; this one stops."
    discard
    exit 0
  fi
  if [ "$(stat -c %d:%i -- "$APP" 2>/dev/null)" != "$APP_ID" ]; then
    echo "$APP was replaced since this update was chosen; this one stops."
    discard
    exit 0
  fi
  remove_leftovers
  # The new version is unpacked beside the installed one (one file system, so that the two can be
  # exchanged), under a name no earlier run can have left, and written to the disk whole.
  STAGE=$(mktemp -d "$APP.new.XXXXXX") || fail "${QVN_UPD_COPY:-}"
  record "stage $STAGE" || fail "${QVN_UPD_COPY:-}"
  if ! out=$(LC_ALL=C tar -xf "$IMG" -C "$STAGE" --no-same-owner --no-same-permissions 2>&1); then
    note "$out"
    fail "$(message_for "$out" "${QVN_UPD_MOUNT:-}")"
  fi
  NEW="$STAGE/$INNER"
  if [ ! -d "$NEW" ] || [ -L "$NEW" ]; then fail "${QVN_UPD_NO_APP:-}"; fi
  if ! out=$(chmod --reference="$APP" -- "$NEW" 2>&1 && "$SWAP" sync-tree "$NEW" 2>&1); then
    note "$out"
    fail "$(message_for "$out" "${QVN_UPD_COPY:-}")"
  fi
  if ! NEW_ID=$(stat -c %d:%i -- "$NEW") || ! record "stage $STAGE" "new $NEW_ID"; then fail "${QVN_UPD_COPY:-}"; fi
  # One step: the new version at the installed name, the old one at the stage's.
  "$SWAP" exchange "$NEW" "$APP"
  case $? in
    0) ;;
    1) fail "${QVN_UPD_REPLACE:-}" ;;
    *) "$SWAP" exchange "$NEW" "$APP"; fail "${QVN_UPD_REPLACE:-}" ;;
  esac
  hand_over_key
  QVN_KEY=''
  # The old version stays until the new one has run for the health period, stopped cleanly and
  # come up again.
  if proves_itself "$UP" && stops_cleanly && proves_itself "$UP_AGAIN"; then commit; fi
  rollback
}

# At the next start after an interruption: a run that had chosen to keep the new version is
# finished; any other is undone (the old version exchanged back where the new one was in place).
# Exit 4 when the installed folder changed back, 3 when the run still goes on elsewhere.
recover() {
  # A step the interrupted run had started (a copy, a sleep) may hold the lock a moment longer.
  exec 8>>"$LOCK" && flock -w 2 8 || exit 3
  read_record
  if [ -n "$COMMITTED" ]; then
    [ -z "$STAGE" ] || rm -rf -- "$STAGE"
    "$SWAP" sync "$(dirname -- "$APP")"
    echo "OK: updated $APP to $VERSION (finished at the next start)"
    discard
    remove_leftovers
    exit 0
  fi
  if [ -n "$STAGE" ] && exchanged; then
    echo "The update was interrupted while the new version was on trial; the previous one is put back."
    "$SWAP" exchange "$STAGE/$INNER" "$APP"
    [ $? -ne 1 ] || fail "${QVN_UPD_ROLLBACK:-} ${QVN_UPD_ROLLBACK_FAILED:-} $STAGE/$INNER"
    remove_leftovers
    fail "${QVN_UPD_INTERRUPTED:-}" 4
  fi
  remove_leftovers
  fail "${QVN_UPD_INTERRUPTED:-}"
}

case "$MODE" in
  recover) recover ;;
  *) install ;;
esac
)SCRIPT";

// Fills every "@NAME@" of the template in one pass, by position: a value is never searched again.
std::string fill(std::string_view text, const std::map<std::string_view, std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t close = text[i] == '@' ? text.find('@', i + 1) : std::string_view::npos;
    if (close != std::string_view::npos) {
      if (const auto it = words.find(text.substr(i + 1, close - i - 1)); it != words.end()) {
        out += it->second;
        i = close + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace

std::string shell_word(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string compose_replace_script(const ReplaceScriptInputs& in) {
  const std::map<std::string_view, std::string> words = {
      {"LOG", shell_word(in.log)},
      {"VERSION", shell_word(in.version)},
      {"SWAP", shell_word(in.swap_tool)},
      {"UP", shell_word(in.up_mark)},
      {"UPAGAIN", shell_word(in.up_mark_again)},
      {"UPWAIT", shell_word(std::to_string(in.up_tenths))},
      {"HEALTH", shell_word(std::to_string(in.health_tenths))},
      {"STOPWAIT", shell_word(std::to_string(in.stop_tenths))},
      {"LOCK", shell_word(in.lock)},
      {"STATE", shell_word(in.state)},
      {"APPID", shell_word(in.app_id)},
      {"APP", shell_word(in.app)},
      {"IMG", shell_word(in.image)},
      {"WORK", shell_word(in.work)},
      {"PID", shell_word(std::to_string(in.old_pid))},
      {"WAIT", shell_word(std::to_string(in.handoff_seconds))},
      {"INNER", shell_word(kImageFolder)},
      {"PROGRAM", shell_word(kProgram)},
  };
  return fill(kTemplate, words);
}

}  // namespace qvn::app
