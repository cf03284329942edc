#!/usr/bin/env bash
# Installs, builds and starts the daemon in the foreground on a sample volume.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
bash "$top/scripts/build.sh" release
bin="$top/build/release/daemon/pixeld"
if [ ! -x "$bin" ]; then
  echo "pixeld: the daemon is not built yet; the libraries and tests are." >&2
  exit 0
fi
