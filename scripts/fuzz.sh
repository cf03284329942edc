#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a
# bounded time on its seed corpus: the committed seeds of fuzz/corpus/<target>
# plus image seeds made here with the libtiff, libjpeg and netpbm tools.
#
# Usage: fuzz.sh [seconds per target] [target...]
#   FUZZ_BUILD   build directory        (default build/fuzz)
#   FUZZ_JOBS    targets run at once    (default 2)
#   FUZZ_WORKDIR corpora and findings   (default $FUZZ_BUILD/run)
# A crash, leak, time-out or out-of-memory leaves its input in
# $FUZZ_WORKDIR/<target>/findings and makes the script fail.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
shift || true
build=${FUZZ_BUILD:-$top/build/fuzz}
jobs=${FUZZ_JOBS:-2}
work=${FUZZ_WORKDIR:-$build/run}
all=(properties sniff tiff jpeg pnm gif request convertargs config linkmap)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPIXELD_FUZZ=ON -DPIXELD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz_all

# Runs one seed tool with its standard output into the file named first.
# Its standard error (netpbm tools chatter there) is shown only when it
# fails, and then the script stops, naming the tool.
seed_tool() {
  local out=$1
  shift
  if ! "$@" >"$out" 2>"$tool_log"; then
    echo "fuzz.sh: seed tool failed: $* (making $out)" >&2
    cat "$tool_log" >&2
    exit 1
  fi
}
# The same for a seed that some tool builds cannot make (arithmetic JPEG):
# the seed is left out, with a line saying so.
optional_seed() {
  local out=$1
  shift
  if ! "$@" >"$out" 2>"$tool_log"; then
    echo "fuzz.sh: seed left out, $1 failed: $* ($(head -1 "$tool_log"))" >&2
    rm -f "$out"
  fi
}

# Image seeds, small and varied: depths, compressions, interlacing, plain
# and raw PNM.
make_image_seeds() {
  local d=$1 tmp
  tmp=$(mktemp -d)
  tool_log="$tmp/tool.log"
  mkdir -p "$d/tiff" "$d/jpeg" "$d/pnm" "$d/gif" "$d/sniff"
  seed_tool "$tmp/text.pbm" pbmtext -nomargins "Pix"
  seed_tool "$tmp/ramp.pgm" pgmramp -lr 24 8
  seed_tool "$tmp/pat.ppm" ppmpat -g2 -color=rgb:ff/00/00,rgb:00/00/ff 16 8
  seed_tool "$tmp/pat16.ppm" pnmquant 16 "$tmp/pat.ppm"
  cp "$tmp/text.pbm" "$tmp/ramp.pgm" "$tmp/pat.ppm" "$d/pnm/"
  seed_tool "$d/pnm/plain.pbm" pnmtoplainpnm "$tmp/text.pbm"
  seed_tool "$d/pnm/plain.pgm" pnmtoplainpnm "$tmp/ramp.pgm"
  seed_tool "$d/pnm/plain.ppm" pnmtoplainpnm "$tmp/pat.ppm"
  seed_tool "$d/pnm/max15.pgm" pamdepth 15 "$tmp/ramp.pgm"
  seed_tool "$d/tiff/g4.tif" pnmtotiff -g4 "$tmp/text.pbm"
  seed_tool "$d/tiff/g3.tif" pnmtotiff -g3 "$tmp/text.pbm"
  seed_tool "$d/tiff/packbits.tif" pnmtotiff -packbits "$tmp/text.pbm"
  seed_tool "$d/tiff/lzw-grey.tif" pnmtotiff -lzw "$tmp/ramp.pgm"
  seed_tool "$d/tiff/lzw-rgb.tif" pnmtotiff -truecolor -lzw -predictor=2 "$tmp/pat.ppm"
  seed_tool "$d/tiff/none-rgb.tif" pnmtotiff -truecolor "$tmp/pat.ppm"
  seed_tool "$d/tiff/grey4.tif" pnmtotiff "$d/pnm/max15.pgm"
  seed_tool "$tmp/pat8.ppm" pnmquant 8 "$tmp/pat.ppm"
  # Few colours: pnmtotiff writes a palette image.
  seed_tool "$d/tiff/palette.tif" pnmtotiff "$tmp/pat8.ppm"
  tiffcp "$d/tiff/g4.tif" "$d/tiff/lzw-grey.tif" "$d/tiff/twopage.tif"
  tiffcp -c none -r 1 "$d/tiff/g4.tif" "$d/tiff/strips.tif"
  seed_tool "$d/jpeg/grey.jpg" cjpeg -quality 50 "$tmp/ramp.pgm"
  seed_tool "$d/jpeg/rgb.jpg" cjpeg -quality 50 "$tmp/pat.ppm"
  seed_tool "$d/jpeg/progressive.jpg" cjpeg -progressive "$tmp/pat.ppm"
  seed_tool "$d/jpeg/restart.jpg" cjpeg -restart 1 -sample 1x1 "$tmp/pat.ppm"
  optional_seed "$d/jpeg/arith.jpg" cjpeg -arithmetic "$tmp/pat.ppm"
  seed_tool "$d/gif/colour.gif" pamtogif "$tmp/pat16.ppm"
  seed_tool "$d/gif/grey.gif" pamtogif "$tmp/ramp.pgm"
  seed_tool "$d/gif/interlaced.gif" pamtogif -interlace "$tmp/ramp.pgm"
  seed_tool "$d/gif/bilevel.gif" pamtogif "$tmp/text.pbm"
  seed_tool "$d/gif/transparent.gif" pamtogif -transparent=white "$tmp/text.pbm"
  for f in "$d"/tiff/g4.tif "$d"/jpeg/grey.jpg "$d"/gif/grey.gif "$d"/pnm/ramp.pgm; do
    head -c 24 "$f" >"$d/sniff/$(basename "$f").head"
  done
  printf '0\nSECTION\n' >"$d/sniff/dxf.head"
  printf 'AutoCAD Binary DXF\r\n\032\0' >"$d/sniff/bdxf.head"
  rm -rf "$tmp"
}

mkdir -p "$work"
seeds="$work/seeds"
rm -rf "$seeds"
make_image_seeds "$seeds"

run_target() {
  local t=$1 dir="$work/$1"
  mkdir -p "$dir/corpus" "$dir/findings"
  local inputs=("$dir/corpus")
  [ -d "$top/fuzz/corpus/$t" ] && inputs+=("$top/fuzz/corpus/$t")
  [ -d "$seeds/$t" ] && inputs+=("$seeds/$t")
  local dict=()
  [ -f "$top/fuzz/dict/$t.dict" ] && dict=(-dict="$top/fuzz/dict/$t.dict")
  # Standard output and error of the code under test (the properties
  # reader's error lines, start-up warnings of the configuration target) are
  # dropped; libFuzzer keeps its own copy of standard error for its report
  # and the sanitizers'.
  mkdir -p "$dir/tmp"
  TMPDIR="$dir/tmp" \
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -close_fd_mask=3 -print_final_stats=1 "${dict[@]}" \
      -artifact_prefix="$dir/findings/" "${inputs[@]}" >"$dir/log" 2>&1
}

status=0
pids=()
names=()
for t in "${targets[@]}"; do
  run_target "$t" &
  pids+=($!)
  names+=("$t")
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || { echo "fuzz_${names[0]}: FAILED (see $work/${names[0]}/log)"; status=1; }
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  fi
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || { echo "fuzz_${names[$i]}: FAILED (see $work/${names[$i]}/log)"; status=1; }
done
# What each target reached.
for t in "${targets[@]}"; do
  line=$(grep -E '^#[0-9]+' "$work/$t/log" | tail -1 || true)
  echo "fuzz_$t: ${line:-no run}"
done
# Image volumes of a run that died before its clean-up.
for t in "${targets[@]}"; do rm -rf "$work/$t/tmp"; done
exit $status
