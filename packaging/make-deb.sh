#!/bin/sh
# Makes the Debian packages in a build directory: cpack, then what CPack has
# no variable for. The programs are linked statically with the GNU C Library,
# whose licence asks that its source stay available, so createvpd's
# Built-Using field names the source version it came from. recordVPD is
# linked against the libraries of the release it is built on, so
# createvpd-ledger's version carries that release (1.6.1+deb12): a + suffix
# sorts above 1.6.1, so it replaces an older build, and the builds for two
# releases never share a version. Run by the build's deb target (cmake --build
# BUILD --target deb), first with --check, before anything is built, so that a
# machine that cannot make the packages says why at once.
#
#   packaging/make-deb.sh [--ledger] --check
#   packaging/make-deb.sh [--ledger] BUILD
#
# --ledger: the build has recordVPD, so createvpd-ledger is made too.
# MAKE_DEB_OS_RELEASE names another os-release file, for a test.
set -eu
usage() {
  echo "usage: make-deb.sh [--ledger] --check | make-deb.sh [--ledger] BUILD" >&2
  exit 2
}
ledger=
if [ "${1:-}" = --ledger ]; then
  ledger=1
  shift
fi
[ $# -eq 1 ] || usage

# A missing tool fails here, by name: without file CPack stops half way, and
# without dpkg-shlibdeps it makes createvpd-ledger with no dependency on the
# libraries recordVPD needs, which then cannot start on a clean station.
missing=
need() { # TOOL PACKAGE WHY
  command -v "$1" >/dev/null 2>&1 && return
  echo "make-deb.sh: $1: not found: install package $2 ($3)" >&2
  missing=1
}
need file file "CPack runs it to find the programs among the packaged files"
need dpkg-shlibdeps dpkg-dev "it names the libraries that createvpd-ledger depends on"
need dpkg-deb dpkg "it unpacks and rebuilds the packages"
need dpkg-query dpkg "it gives the GNU C Library's source version"
[ -z "$missing" ] || exit 1
glibc=$(dpkg-query -W -f='${source:Version}' libc6-dev 2>/dev/null || true)
[ -n "$glibc" ] || {
  echo "make-deb.sh: libc6-dev: not installed: its source version is createvpd's Built-Using field" >&2
  exit 1
}

# The release, as debNN, from os-release's ID and VERSION_ID (read, not run).
release=
if [ -n "$ledger" ]; then
  os_release=${MAKE_DEB_OS_RELEASE:-/etc/os-release}
  id= version_id=
  if [ -r "$os_release" ]; then
    while IFS='=' read -r key value; do
      value=${value#[\"\']} value=${value%[\"\']}
      case $key in
        ID) id=$value ;;
        VERSION_ID) version_id=$value ;;
      esac
    done <"$os_release"
  fi
  case $id:$version_id in
    debian:[1-9] | debian:[1-9][0-9]) release=deb$version_id ;;
    *)
      echo "make-deb.sh: $os_release: names no Debian release (ID '$id', VERSION_ID '$version_id'): createvpd-ledger's version carries the release it is built on, as in 1.6.1+deb12" >&2
      exit 1
      ;;
  esac
fi
[ "$1" != --check ] || exit 0

cd "$1"
rm -f createvpd_*.deb createvpd-ledger_*.deb
cpack -G DEB >/dev/null
one() { # PATTERN: the one package cpack made of that name
  set -- $1
  [ $# -eq 1 ] && [ -f "$1" ] || {
    echo "make-deb.sh: cpack made no single package $1" >&2
    exit 1
  }
  echo "$1"
}
unpacked=$(mktemp -d "$PWD/deb.XXXXXX")
trap 'rm -rf "$unpacked"' EXIT

deb=$(one 'createvpd_*.deb')
dpkg-deb -R "$deb" "$unpacked/createvpd"
sed -i "/^Architecture:/a Built-Using: glibc (= $glibc)" "$unpacked/createvpd/DEBIAN/control"
grep -qx "Built-Using: glibc (= $glibc)" "$unpacked/createvpd/DEBIAN/control"
dpkg-deb --root-owner-group -b "$unpacked/createvpd" "$unpacked/$deb" >/dev/null
mv -f "$unpacked/$deb" "$deb"
echo "$PWD/$deb"

[ -n "$ledger" ] || exit 0
built=$(one 'createvpd-ledger_*.deb')
root=$unpacked/createvpd-ledger
dpkg-deb -R "$built" "$root"
version=$(dpkg-deb -f "$built" Version)
architecture=$(dpkg-deb -f "$built" Architecture)
sed -i "s/^Version: .*/Version: $version+$release/" "$root/DEBIAN/control"
# The changelog's latest entry is the package's version.
changelog=$root/usr/share/doc/createvpd-ledger/changelog.gz
gzip -dc "$changelog" | sed "1s/^createvpd-ledger ($version)/createvpd-ledger ($version+$release)/" | gzip -9n >"$unpacked/changelog.gz"
gzip -dc "$unpacked/changelog.gz" | head -n 1 | grep -q "^createvpd-ledger ($version+$release) " || {
  echo "make-deb.sh: the ledger's changelog does not begin with version $version" >&2
  exit 1
}
mv -f "$unpacked/changelog.gz" "$changelog"
(cd "$root" && find usr -type f -exec md5sum {} + | sort -k 2) >"$root/DEBIAN/md5sums"
ledger_deb=createvpd-ledger_${version}+${release}_$architecture.deb
dpkg-deb --root-owner-group -b "$root" "$unpacked/$ledger_deb" >/dev/null
mv -f "$unpacked/$ledger_deb" "$ledger_deb"
rm -f "$built"
echo "$PWD/$ledger_deb"
