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
LOG=@LOG@
OLD_PID=@PID@
KH_WAIT=@WAIT@
INNER=@INNER@
PROGRAM=@PROGRAM@

# Starts the installed program in a session of its own with a clean environment: only the
# variables a desktop session needs pass.
reopen() {
  local program="$APP/$PROGRAM" name
  local -a keep=()
  [ -x "$program" ] || return 1
  for name in HOME USER LOGNAME PATH SHELL LANG LANGUAGE LC_ALL DISPLAY WAYLAND_DISPLAY XAUTHORITY \
    XDG_RUNTIME_DIR XDG_SESSION_TYPE XDG_CURRENT_DESKTOP XDG_DATA_DIRS XDG_CONFIG_DIRS DBUS_SESSION_BUS_ADDRESS; do
    if [ -n "${!name+x}" ]; then keep+=("$name=${!name}"); fi
  done
  setsid -f env -i "${keep[@]}" "$program" </dev/null >/dev/null 2>&1
}

show_failure() {
  local title="${QVN_UPD_FAIL_TITLE:-}" text
  text="$1"$'\n\n'"${QVN_UPD_LOG:-}: $LOG"
  if command -v zenity >/dev/null 2>&1; then
    zenity --error --no-markup --title="$title" --text="$text" >/dev/null 2>&1 || true
  elif command -v notify-send >/dev/null 2>&1; then
    notify-send --urgency=critical -- "$title" "$text" >/dev/null 2>&1 || true
  fi
}

fail() {
  echo "FAIL: $1"
  show_failure "$1"
  if [ -d "$APP" ]; then reopen || true; fi
  rm -f -- "$IMG"
  rm -rf -- "$WORK/image"
  exit 1
}

# The old application ends before anything is touched (at most 30 s).
waited=0
while kill -0 "$OLD_PID" 2>/dev/null && [ "$waited" -lt 300 ]; do
  sleep 0.1
  waited=$((waited + 1))
done

MNT="$WORK/image"
rm -rf -- "$MNT"
if ! mkdir -m 700 -- "$MNT" || ! tar -xf "$IMG" -C "$MNT" --no-same-owner; then
  fail "${QVN_UPD_MOUNT:-}"
fi
if [ ! -d "$MNT/$INNER" ] || [ -L "$MNT/$INNER" ]; then
  fail "${QVN_UPD_NO_APP:-}"
fi

STAGE="$APP.new"
rm -rf -- "$STAGE"
if ! cp -a -- "$MNT/$INNER" "$STAGE"; then
  rm -rf -- "$STAGE"
  fail "${QVN_UPD_COPY:-}"
fi
rm -rf -- "$MNT"

BACKUP="$APP.old"
# A backup without an installed folder is the only copy left: it is never removed.
if [ -e "$BACKUP" ] && [ ! -e "$APP" ]; then
  rm -rf -- "$STAGE"
  fail "${QVN_UPD_REPLACE:-}"
fi
rm -rf -- "$BACKUP"
if ! mv -- "$APP" "$BACKUP"; then
  rm -rf -- "$STAGE"
  fail "${QVN_UPD_REPLACE:-}"
fi
if ! mv -- "$STAGE" "$APP"; then
  rm -rf -- "$STAGE"
  if mv -- "$BACKUP" "$APP" 2>/dev/null; then
    fail "${QVN_UPD_ROLLBACK:-}"
  fi
  fail "${QVN_UPD_ROLLBACK:-} ${QVN_UPD_ROLLBACK_FAILED:-} $BACKUP"
fi
rm -rf -- "$BACKUP"
rm -f -- "$IMG"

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

reopen || fail "${QVN_UPD_REOPEN:-}"
echo "OK: updated $APP"
rm -f -- "$0"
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
