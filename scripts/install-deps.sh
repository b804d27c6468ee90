#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing kestro-proxy need.
# Idempotent: packages already present are left alone; the package lists are
# refreshed once per run only when something is missing.
set -euo pipefail

BUILD_PKGS=(
  build-essential g++ cmake ninja-build pkg-config ccache git
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libnghttp2-dev libssl-dev libyaml-cpp-dev libcli11-dev libfmt-dev zlib1g-dev
  libgtest-dev libgmock-dev libicu-dev
)
TEST_PKGS=(
  curl nghttp2-client openssl ca-certificates python3 util-linux iproute2
  golang-go golang-github-hashicorp-yamux-dev prometheus sslscan
)

PACKAGING_PKGS=(
  dpkg-dev systemd groff-base man-db curl python3
)

FUZZ_PKGS=(
  clang libclang-rt-14-dev
)

want=("${BUILD_PKGS[@]}")
for opt in "$@"; do
  case "$opt" in
    --with-test-tools) want+=("${TEST_PKGS[@]}") ;;
    --with-packaging) want+=("${PACKAGING_PKGS[@]}") ;;
    --with-fuzz) want+=("${FUZZ_PKGS[@]}") ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
