#!/usr/bin/env bash
# The layer check against a copy of the tree: the tree as it is passes; each include of a layer
# that the including file's target does not see, and each include written relative to the file,
# fails the check, which names the line.
# Usage: check_layers_test.sh CHECK_SCRIPT LAYER_TABLE SRC_DIR
set -euo pipefail
check=$1
table=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp -r "$3" "$tmp/src"
python3 "$check" "$table" "$tmp/src" || { echo "the tree itself fails the check" >&2; exit 1; }

# file that gets the include | the include as written | the check's line (after "FILE:LINE: ")
cases=(
  'app/web_pages.cpp|"conn/session.hpp"|qvn_app may not include conn/session.hpp (qvn_conn)'
  'app/l10n.cpp|"app/qt/companion.hpp"|qvn_app may not include app/qt/companion.hpp (qvn_app_qt)'
  'app/qt/companion.cpp|"host/host.hpp"|qvn_app_qt may not include host/host.hpp (qvn_host)'
  'app/main.cpp|"host/host.hpp"|qvn-companion may not include host/host.hpp (qvn_host)'
  'ffi/records.cpp|"app/l10n.hpp"|qvn_ffi may not include app/l10n.hpp (qvn_app)'
  'browser/tabs.cpp|"conn/session.hpp"|qvn_browser may not include conn/session.hpp (qvn_conn)'
  'browser/tabs.cpp|<conn/session.hpp>|qvn_browser may not include conn/session.hpp (qvn_conn)'
  'api/client.cpp|"browser/tabs.hpp"|qvn_api may not include browser/tabs.hpp (qvn_browser)'
  'sandbox_exec/profile.cpp|"conn/frames.hpp"|qvn_sandbox_parts may not include conn/frames.hpp (qvn_conn)'
  # Built into the launcher as well, so held to what the launcher sees too.
  'core/fs/confined.cpp|"url/url.hpp"|qvn-sandbox-exec may not include url/url.hpp (qvn_url)'
  'core/core.cpp|"host/host.hpp"|qvn_core may not include host/host.hpp (qvn_host)'
  'core/exec/exec.cpp|"core/core.hpp"|qvn_core_exec may not include core/core.hpp (qvn_core)'
  'core/fs/scope.cpp|"core/exec/exec.hpp"|qvn_core_fs may not include core/exec/exec.hpp (qvn_core_exec)'
  'core/msg.hpp|"core/fs/scope.hpp"|qvn_core_records may not include core/fs/scope.hpp (qvn_core_fs)'
  'core/js/js_text.cpp|"core/msg.hpp"|qvn_core_js may not include core/msg.hpp (qvn_core_records)'
  'url/url.cpp|"core/js/js_text.hpp"|qvn_url may not include core/js/js_text.hpp (qvn_core_js)'
  'base/utf.cpp|"url/url.hpp"|qvn_base may not include url/url.hpp (qvn_url)'
  # A header nothing compiles yet belongs to the folder's layer.
  'conn/probe.hpp|"app/l10n.hpp"|qvn_conn may not include app/l10n.hpp (qvn_app)'
  # Written relative to the file: refused upwards, downwards and within the layer alike.
  'core/fs/scope.cpp|"../../conn/device_id.hpp"|../../conn/device_id.hpp is written relative to the file; write it from src/'
  'core/fs/scope.hpp|"../../conn/device_id.hpp"|../../conn/device_id.hpp is written relative to the file; write it from src/'
  'conn/session.hpp|"../core/msg.hpp"|../core/msg.hpp is written relative to the file; write it from src/'
  'conn/session.cpp|"frames.hpp"|frames.hpp is written relative to the file; write it from src/'
  'conn/session.cpp|"./frames.hpp"|./frames.hpp is written relative to the file; write it from src/'
  'core/fs/scope.cpp|<../qvn_conn/conn/device_id.hpp>|../qvn_conn/conn/device_id.hpp is written relative to the file; write it from src/'
)
failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r file include expected <<<"$c"
  target="$tmp/src/$file"
  existed=0
  if [[ -e "$target" ]]; then existed=1; cp "$target" "$tmp/saved"; fi
  printf '#include %s\n' "$include" >>"$target"
  line=$(wc -l <"$target")
  if out=$(python3 "$check" "$table" "$tmp/src" 2>/dev/null); then
    echo "not refused: $file including $include" >&2
    failed=1
  elif [[ "$out" != "$file:$line: $expected" ]]; then
    echo "for $file including $include the check said: $out" >&2
    failed=1
  fi
  if ((existed)); then cp "$tmp/saved" "$target"; else rm "$target"; fi
done
exit $failed
