#!/usr/bin/env bash
# Installs what the build and the test suite need on a Debian 12 machine:
# Debian packages through the machine's apt, then the two header-only
# libraries that Debian 12 lacks (see fetch-deps.sh). Safe to run again:
# it does nothing when everything is present.
#
# Groups named on the command line add packages for optional targets. The
# `browser` group (Chromium, node, certutil and playwright-core from
# tests/browser/package-lock.json) is installed on a best-effort basis: when
# it cannot be had, the browser test skips itself and everything else goes on.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config
  libssl-dev openssl ca-certificates
  nlohmann-json3-dev libgtest-dev libgmock-dev libboost-context1.81-dev libnghttp2-dev
  xz-utils iproute2 util-linux curl
  nghttp2-client  # nghttp and h2load: the HTTP/2 tests and benchmarks
  postgresql libpq-dev  # the tests start a server of their own
  prometheus  # promtool checks the metrics text in the tests
  haproxy  # the replicas test puts two gateways behind it
)
browser_packages=()
for group in "$@"; do
  case "$group" in
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    bench) packages+=(libbenchmark-dev wrk nginx-light gnuplot-nox python3 libuv1-dev libevent-dev) ;;
    image) packages+=(podman mmdebstrap runc) ;;  # make image, make image-check
    browser)
      browser_packages+=(chromium nodejs libnss3-tools)
      # Some machines carry a nodejs build that bundles npm and conflicts with
      # Debian's npm package; Debian's own nodejs needs it.
      command -v npm >/dev/null || browser_packages+=(npm)
      ;;
    *) packages+=("$group") ;;
  esac
done

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
apt_updated=0

# Prints the packages of the arguments that are not installed.
missing_of() {
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then echo "$p"; fi
  done
}

apt_install() {
  echo "Installing Debian packages: $*"
  if ((apt_updated == 0)); then
    $sudo apt-get update -qq
    apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

mapfile -t missing < <(missing_of "${packages[@]}")
if ((${#missing[@]})); then apt_install "${missing[@]}"; fi

scripts/fetch-deps.sh

if ((${#browser_packages[@]})); then
  mapfile -t missing < <(missing_of "${browser_packages[@]}")
  if ((${#missing[@]})) && ! apt_install "${missing[@]}"; then
    echo "Could not install ${missing[*]}: the browser test will be skipped" >&2
  fi
  # playwright-core as the lock file pins it, never with a browser download of
  # its own (the test drives the system's Chromium). The hidden lock file that
  # npm writes into node_modules is older than ours when ours has changed.
  browser_dir=tests/browser
  if command -v npm >/dev/null &&
    { [ ! -f "$browser_dir/node_modules/.package-lock.json" ] ||
      [ "$browser_dir/package-lock.json" -nt "$browser_dir/node_modules/.package-lock.json" ]; }; then
    echo "Installing node packages in $browser_dir"
    if ! (cd "$browser_dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error); then
      echo "npm ci failed in $browser_dir: the browser test will be skipped" >&2
    fi
  fi
fi
