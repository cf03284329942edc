#!/usr/bin/env bash
# Builds one configuration: "release" (optimised, assertions on) or "asan"
# (AddressSanitizer and UndefinedBehaviorSanitizer), every target or only those
# named. Usage: build.sh [release|asan] [target...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
shift $(( $# > 0 ? 1 : 0 ))
dir="$top/build/$kind"
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIXELD_SANITIZE=OFF -DPIXELD_BENCH=ON) ;;
  asan)    flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DPIXELD_SANITIZE=ON -DPIXELD_BENCH=OFF) ;;
  *) echo "usage: $0 [release|asan] [target...]" >&2; exit 2 ;;
esac
cmake -S "$top" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
