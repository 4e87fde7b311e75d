#!/usr/bin/env bash
# Fetches the two header-only libraries that Debian 12 does not ship in a
# usable release into .deps/ (ignored by git):
#   - argparse 3.x        from Debian 13 (binary package libargparse-dev)
#   - cpp-httplib >= 0.41 from Debian testing (httplib.h of the source package)
# A private apt state under .deps/apt is used; the system's apt sources and
# package database are left alone. The mirror is the one the machine's own apt
# sources name, so no host name is written here.
set -euo pipefail
cd "$(dirname "$0")/.."
deps="$PWD/.deps"
min_httplib="0.41.0"

have_system_argparse() { [ -f /usr/include/argparse/argparse.hpp ]; }
httplib_version() { [ -f "$1" ] && sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$1" | head -n1; true; }
version_ge() { [ "$(printf '%s\n%s\n' "$2" "$1" | sort -V | head -n1)" = "$2" ]; }

need_argparse=1; need_httplib=1
if have_system_argparse || [ -f "$deps/argparse/usr/include/argparse/argparse.hpp" ]; then need_argparse=0; fi
v=$(httplib_version "$deps/httplib/httplib.h")
if [ -n "$v" ] && version_ge "$v" "$min_httplib"; then need_httplib=0; fi
if ((need_argparse == 0 && need_httplib == 0)); then exit 0; fi

mirror=""
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  if grep -q '^Suites:.*\b\(bookworm\|stable\)\b' "$f"; then
    mirror=$(awk '/^URIs:/{print $2; exit}' "$f"); break
  fi
done
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
  mirror=$(awk '$1=="deb" && $0 !~ /security/ {for (i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' /etc/apt/sources.list)
fi
if [ -z "$mirror" ]; then
  echo "fetch-deps: no Debian mirror found in the machine's apt sources" >&2
  exit 1
fi

apt_dir="$deps/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$apt_dir/download"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
cat >"$apt_dir/sources.list" <<LIST
deb [signed-by=$keyring] $mirror trixie main
deb-src [signed-by=$keyring] $mirror testing main
LIST
apt_opts=(
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Etc::sourcelist=$apt_dir/sources.list"
  -o "Dir::Etc::sourceparts=-"
  -o "Dir::Cache::archives=$apt_dir/archives"
  -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
  -o "APT::Sandbox::User=root"
)
echo "fetch-deps: reading package lists of Debian 13 and testing"
apt-get "${apt_opts[@]}" -qq update

cd "$apt_dir/download"
if ((need_argparse)); then
  rm -f libargparse-dev_*.deb
  apt-get "${apt_opts[@]}" -qq download libargparse-dev
  rm -rf "$deps/argparse" && mkdir -p "$deps/argparse"
  dpkg-deb -x libargparse-dev_*.deb "$deps/argparse"
  echo "fetch-deps: argparse $(dpkg-deb -f libargparse-dev_*.deb Version)"
fi

if ((need_httplib)); then
  rm -rf cpp-httplib* && apt-get "${apt_opts[@]}" -qq source --download-only cpp-httplib
  tarball=$(ls cpp-httplib_*.orig.tar.* | head -n1)
  rm -rf "$deps/httplib" && mkdir -p "$deps/httplib"
  tar -xf "$tarball" --strip-components=1 -C "$deps/httplib" --wildcards '*/httplib.h' '*/LICENSE'
  v=$(httplib_version "$deps/httplib/httplib.h")
  if [ -z "$v" ] || ! version_ge "$v" "$min_httplib"; then
    echo "fetch-deps: cpp-httplib $v is older than $min_httplib" >&2
    rm -rf "$deps/httplib"
    exit 1
  fi
  echo "fetch-deps: cpp-httplib $v"
fi
