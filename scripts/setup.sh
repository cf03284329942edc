#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Quick when everything is already there; needs root (or sudo) otherwise.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libtiff-dev libjpeg62-turbo-dev libexpat1-dev
  # test oracles
  libtiff-tools libjpeg-turbo-progs netpbm giflib-tools netcat-openbsd python3
  # several daemons behind a TCP balancer
  haproxy
  # fuzzing (the runtime of this clang is chosen below)
  clang
  # benchmark peers, never linked into the product
  libgif-dev libleptonica-dev libvips-tools imagemagick graphicsmagick
)
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
updated=false
# Output taken whole: with pipefail, grep -q ending a pipe early fails it.
installed() { [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]; }
installable() { [[ "$(apt-cache policy "$1" 2>/dev/null)" == *"Candidate: "[0-9]* ]]; }
install() {
  $updated || { $SUDO apt-get update -qq; updated=true; }
  $SUDO apt-get install -y -qq --no-install-recommends "$@"
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] || install "${missing[@]}"

# The fuzz targets link the sanitizer and libFuzzer runtime of the clang that
# is installed, whatever its version. Debian ships it as libclang-rt-N-dev
# (libclang-rt-dev follows the default clang); releases before 12 carried it
# in libclang-common-N-dev.
fuzzer_links() {
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' |
    clang++ -fsanitize=fuzzer,address,undefined -x c++ - -o /dev/null 2>/dev/null
}
if ! fuzzer_links; then
  major=$(clang --version | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -1)
  $updated || { $SUDO apt-get update -qq; updated=true; }
  runtime=""
  for p in "libclang-rt-$major-dev" libclang-rt-dev "libclang-common-$major-dev"; do
    if installable "$p"; then
      runtime=$p
      break
    fi
  done
  [ -z "$runtime" ] || install "$runtime"
  if ! fuzzer_links; then
    if [ -n "$runtime" ]; then
      why="even with $runtime installed"
    else
      why="no installable package holds its runtime (tried libclang-rt-$major-dev, libclang-rt-dev, libclang-common-$major-dev)"
    fi
    echo "setup.sh: clang $major cannot link libFuzzer with AddressSanitizer here: $why." \
         "The build and the tests work; scripts/fuzz.sh (and the fuzz step of scripts/test.sh) will not." >&2
  fi
fi
