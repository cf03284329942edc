#!/usr/bin/env bash
# Runs the reply-hash test of the release build against
# tests/load/data/reply_hashes.txt; with --update it writes the list afresh
# from the replies of the current tree instead (review the diff, commit it).
# Usage: reply_hashes.sh [--update]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
test="$top/build/release/tests/load_pixeldReplyHashes_test"
[ -x "$test" ] || { echo "build first: bash scripts/build.sh release" >&2; exit 2; }
if [ "${1:-}" = "--update" ]; then
  mkdir -p "$top/tests/load/data"
  PIXELD_UPDATE_REPLY_HASHES=1 "$test"
  git -C "$top" diff --stat -- tests/load/data/reply_hashes.txt
else
  "$test"
fi
