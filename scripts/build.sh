#!/usr/bin/env bash
# Builds one configuration: "release" (optimised, assertions on) or "asan"
# (AddressSanitizer and UndefinedBehaviorSanitizer). Usage: build.sh [release|asan]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
dir="$top/build/$kind"
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIXELD_SANITIZE=OFF -DPIXELD_BENCH=ON) ;;
  asan)    flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DPIXELD_SANITIZE=ON -DPIXELD_BENCH=OFF) ;;
  *) echo "usage: $0 [release|asan]" >&2; exit 2 ;;
esac
cmake -S "$top" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
