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
  # fuzzing
  clang libclang-rt-14-dev
  # benchmark peers, never linked into the product
  libgif-dev libleptonica-dev libvips-tools imagemagick graphicsmagick
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
