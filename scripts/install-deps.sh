#!/usr/bin/env bash
# Installs what the build and the test suite need on a Debian 12 machine:
# Debian packages through the machine's apt, then the two header-only
# libraries that Debian 12 lacks (see fetch-deps.sh). Safe to run again:
# it does nothing when everything is present.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config
  libssl-dev openssl ca-certificates
  nlohmann-json3-dev libgtest-dev libgmock-dev
  xz-utils iproute2 util-linux curl
  postgresql  # the tests start a server of their own
)
# Extra groups of packages for optional targets, named on the command line.
for group in "$@"; do
  case "$group" in
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    bench) packages+=(libbenchmark-dev wrk nginx-light gnuplot-nox python3) ;;
    *) packages+=("$group") ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "Installing Debian packages: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

scripts/fetch-deps.sh
