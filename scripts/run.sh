#!/usr/bin/env bash
# Installs, builds and starts the daemon in the foreground on port 8020, on a
# sample image volume made in build/sample-volume.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
# Only the daemon: the tests and benchmarks are built by scripts/test.sh.
bash "$top/scripts/build.sh" release pixeld
volume="$top/build/sample-volume"
[ -d "$volume/docs" ] || bash "$top/scripts/make-sample-volume.sh" "$volume"
# The daemon reads ./pixeld.conf, then /etc/pixeld.conf: run it from a
# directory of its own.
mkdir -p "$top/build/run"
cd "$top/build/run"
# The first setting of an option wins: options given to this script come
# first, so that they can set the port or the prefix.
exec "$top/build/release/daemon/pixeld" "$@" -verbose -port 8020 -prefix "$volume/"
