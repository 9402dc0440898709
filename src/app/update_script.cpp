#include "app/update_script.hpp"

#include <map>

namespace qvn::app {

namespace {

// The fixed part of the script; "@NAME@" marks where a value goes, as one shell word.
constexpr std::string_view kTemplate = R"SCRIPT(#!/bin/bash
exec >>@LOG@ 2>&1
set -u
# The key arrives on standard input; it is never echoed and tracing stays off.
IFS= read -r -t 5 QVN_KEY || QVN_KEY=''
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
UP_WAIT=@UPWAIT@
NEW_PID=''

# The environment of the desktop session, for the program started here: where its settings and
# data live, its language, its display, toolkit and input method. Nothing that names a key, token,
# password or credential passes, and none of this application's own variables.
desktop_environment() {
  local name
  SESSION_ENV=()
  while IFS= read -r name; do
    case "$name" in
      *KEY*|*TOKEN*|*SECRET*|*PASSWORD*|*PASSWD*|*CREDENTIAL*|QVN_*) continue ;;
      HOME|USER|LOGNAME|PATH|SHELL|TZ|LANG|LANGUAGE|LC_*|XDG_*|DISPLAY|WAYLAND_DISPLAY|XAUTHORITY) ;;
      DBUS_SESSION_BUS_ADDRESS|DESKTOP_SESSION|SESSION_MANAGER|SSH_AUTH_SOCK|XMODIFIERS|XCURSOR_*) ;;
      QT_*|GTK_*|GDK_*|GNOME_*|KDE_*|CLUTTER_IM_MODULE|SDL_IM_MODULE|GLFW_IM_MODULE) ;;
      *) continue ;;
    esac
    SESSION_ENV+=("$name=${!name}")
  done < <(compgen -e)
}

# Starts the installed program in a session of its own with the desktop's environment and the
# given extra variables; NEW_PID is its process.
start() {
  local program="$APP/$PROGRAM"
  [ -f "$program" ] && [ -x "$program" ] || return 1
  setsid env -i "${SESSION_ENV[@]}" "$@" "$program" </dev/null >/dev/null 2>&1 &
  NEW_PID=$!
}

# Whether the started program wrote its mark with the expected version; given up when it ended
# or after the limit (in tenths of a second).
came_up() {
  local n=0 mark state
  while [ "$n" -lt "$UP_WAIT" ]; do
    mark=''
    if [ -f "$UP" ] && [ ! -L "$UP" ]; then IFS= read -r mark <"$UP" || true; fi
    [ "$mark" = "$VERSION" ] && return 0
    state=''
    { IFS= read -r state <"/proc/$NEW_PID/stat"; } 2>/dev/null
    state=${state##*) }
    case "$state" in '' | Z*) { IFS= read -r mark <"$UP"; } 2>/dev/null; [ "$mark" = "$VERSION" ]; return ;; esac
    sleep 0.1
    n=$((n + 1))
  done
  return 1
}

# Ends the started program and what it started (its session), at once if it does not stop.
stop_started() {
  local n=0
  kill -TERM -- "-$NEW_PID" 2>/dev/null || kill -TERM "$NEW_PID" 2>/dev/null || return 0
  while kill -0 "$NEW_PID" 2>/dev/null && [ "$n" -lt 30 ]; do
    sleep 0.1
    n=$((n + 1))
  done
  kill -KILL -- "-$NEW_PID" 2>/dev/null || kill -KILL "$NEW_PID" 2>/dev/null || true
  wait "$NEW_PID" 2>/dev/null || true
}

# The failure goes into the log, where the application shows it at its next start.
fail() {
  echo "FAIL: $1"
  if [ -d "$APP" ]; then start || true; fi
  rm -f -- "$IMG" "$UP"
  [ -n "${MNT:-}" ] && rm -rf -- "$MNT"
  exit 1
}

desktop_environment

# The old application ends before anything is touched (at most 30 s).
waited=0
while kill -0 "$OLD_PID" 2>/dev/null && [ "$waited" -lt 300 ]; do
  sleep 0.1
  waited=$((waited + 1))
done

# Stages and backups that an earlier run left go; nothing below uses their names, so one that
# cannot be removed is only left alone.
rm -rf -- "$APP.new" "$APP.old" "$APP".new.?????? 2>/dev/null
rm -f -- "$UP"

MNT=$(mktemp -d "$WORK/image.XXXXXX") || fail "${QVN_UPD_MOUNT:-}"
if ! tar -xf "$IMG" -C "$MNT" --no-same-owner --no-same-permissions; then
  fail "${QVN_UPD_MOUNT:-}"
fi
if [ ! -d "$MNT/$INNER" ] || [ -L "$MNT/$INNER" ]; then
  fail "${QVN_UPD_NO_APP:-}"
fi

# The new folder beside the installed one (one file system, so the two can be exchanged), under
# a name no earlier run can have left.
STAGE=$(mktemp -d "$APP.new.XXXXXX") || fail "${QVN_UPD_COPY:-}"
if ! cp -a -- "$MNT/$INNER/." "$STAGE/" || ! chmod --reference="$APP" -- "$STAGE"; then
  rm -rf -- "$STAGE"
  fail "${QVN_UPD_COPY:-}"
fi
rm -rf -- "$MNT"
MNT=''

# One step: the new version at the installed name, the old one at the stage's.
if ! "$SWAP" "$STAGE" "$APP"; then
  rm -rf -- "$STAGE"
  fail "${QVN_UPD_REPLACE:-}"
fi

# The key goes to the new version through a FIFO that keeps nothing on disk; an unread one is
# removed after a while.
KH="${QVN_KH:-}"
if [ -n "$QVN_KEY" ] && [ -n "$KH" ]; then
  if (umask 077 && mkdir -p -- "$(dirname -- "$KH")") 2>/dev/null && rm -f -- "$KH" && mkfifo -m 600 -- "$KH" 2>/dev/null; then
    (printf '%s' "$QVN_KEY" >"$KH") 2>/dev/null &
    KH_PID=$!
    (
      sleep "$KH_WAIT"
      kill "$KH_PID" 2>/dev/null
      rm -f -- "$KH"
    ) >/dev/null 2>&1 &
  fi
fi
QVN_KEY=''

# The old version stays until the new one has started and said so.
if start "QVN_UPDATE_MARK=$UP" && came_up; then
  rm -rf -- "$STAGE"
  rm -f -- "$IMG" "$UP"
  echo "OK: updated $APP to $VERSION (process $NEW_PID)"
  rm -f -- "$0"
  exit 0
fi
echo "The new version did not report that it started."
[ -n "$NEW_PID" ] && stop_started
if "$SWAP" "$STAGE" "$APP"; then
  rm -rf -- "$STAGE"
  fail "${QVN_UPD_REOPEN:-}"
fi
fail "${QVN_UPD_ROLLBACK:-} ${QVN_UPD_ROLLBACK_FAILED:-} $STAGE"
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
      {"UPWAIT", shell_word(std::to_string(in.up_tenths))},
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
