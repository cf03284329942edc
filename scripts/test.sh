#!/usr/bin/env bash
# Installs, builds and runs every test twice: an optimised build with
# assertions on, then a build under AddressSanitizer and UndefinedBehaviorSanitizer;
# then runs every fuzz target for a bounded time (FUZZ_SECONDS, default 20)
# and replays their seeds. The load and fault tests of the real daemon
# (label "load", about a minute) run in the optimised build, and those that
# measure neither time nor a budget (label "asan") again under the
# sanitizers. The zr_base, filter and image unit tests and the reply hashes
# run again in the optimised build with each lesser processor path forced
# (PIXELD_CPU, which the daemons they start inherit), since the machines CI
# runs on take the fastest path.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for kind in release asan; do
  echo "== $kind build"
  bash "$top/scripts/build.sh" "$kind"
  echo "== $kind tests"
  ctest --test-dir "$top/build/$kind" --output-on-failure -j "$(nproc)" -LE 'fuzz|load'
done
echo "== load and fault tests"
ctest --test-dir "$top/build/release" --output-on-failure -j 4 -L load
echo "== load tests under the sanitizers"
ctest --test-dir "$top/build/asan" --output-on-failure -j 4 -L asan
for level in avx2 portable; do
  echo "== processor level $level"
  PIXELD_CPU=$level ctest --test-dir "$top/build/release" --output-on-failure -j "$(nproc)" -L 'zr_base|filters|image'
  PIXELD_CPU=$level ctest --test-dir "$top/build/release" --output-on-failure -R '^ReplyHashes\.'
done
echo "== fuzz targets, ${FUZZ_SECONDS:-20} s each"
FUZZ_JOBS=${FUZZ_JOBS:-4} bash "$top/scripts/fuzz.sh" "${FUZZ_SECONDS:-20}"
ctest --test-dir "$top/build/fuzz" --output-on-failure -j "$(nproc)" -L fuzz
