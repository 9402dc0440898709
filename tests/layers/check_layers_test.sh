#!/usr/bin/env bash
# The layer check against a copy of the tree: the tree as it is passes; each include of a layer
# that is not beneath the including file's layer fails the check, which names the line.
# Usage: check_layers_test.sh CHECK_SCRIPT SRC_DIR
set -euo pipefail
check=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp -r "$2" "$tmp/src"
python3 "$check" "$tmp/src" || { echo "the tree itself fails the check" >&2; exit 1; }

# file that gets the include | included header | the check's line (after "FILE:LINE: ")
cases=(
  "app/web_pages.cpp|conn/session.hpp|app may not include conn/session.hpp (conn)"
  "app/l10n.cpp|app/qt/companion.hpp|app may not include app/qt/companion.hpp (app/qt)"
  "app/qt/companion.cpp|host/event.hpp|app/qt may not include host/event.hpp (host)"
  "ffi/records.cpp|app/l10n.hpp|ffi may not include app/l10n.hpp (app)"
  "browser/tabs.cpp|conn/session.hpp|browser may not include conn/session.hpp (conn)"
  "api/client.cpp|browser/tabs.hpp|api may not include browser/tabs.hpp (browser)"
  "sandbox_exec/profile.cpp|conn/frames.hpp|sandbox_exec may not include conn/frames.hpp (conn)"
  "core/core.cpp|host/host.hpp|core/dispatch may not include host/host.hpp (host)"
  "core/exec/exec.cpp|core/core.hpp|core/exec may not include core/core.hpp (core/dispatch)"
  "core/fs/scope.cpp|core/exec/exec.hpp|core/fs may not include core/exec/exec.hpp (core/exec)"
  "core/msg.hpp|core/fs/scope.hpp|core/records may not include core/fs/scope.hpp (core/fs)"
  "core/js/js_text.cpp|core/msg.hpp|core/js may not include core/msg.hpp (core/records)"
  "url/url.cpp|core/js/js_text.hpp|url may not include core/js/js_text.hpp (core/js)"
  "base/utf.cpp|url/url.hpp|base may not include url/url.hpp (url)"
)
failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r file header expected <<<"$c"
  cp "$tmp/src/$file" "$tmp/saved"
  printf '#include "%s"\n' "$header" >>"$tmp/src/$file"
  line=$(wc -l <"$tmp/src/$file")
  if out=$(python3 "$check" "$tmp/src" 2>/dev/null); then
    echo "not refused: $file including $header" >&2
    failed=1
  elif [[ "$out" != "$file:$line: $expected" ]]; then
    echo "for $file including $header the check said: $out" >&2
    failed=1
  fi
  cp "$tmp/saved" "$tmp/src/$file"
done
exit $failed
