#!/bin/sh
# Makes the Debian package in a build directory: cpack, then the Built-Using
# field that CPack has no variable for. The programs are linked statically
# with the GNU C Library, whose licence asks that its source stay available,
# so the field names the source version it came from. Run by the build's deb
# target (cmake --build BUILD --target deb).
#
#   packaging/make-deb.sh BUILD
set -eu
[ $# -eq 1 ] || { echo "usage: make-deb.sh BUILD" >&2; exit 2; }
cd "$1"
glibc=$(dpkg-query -W -f='${source:Version}' libc6-dev)
[ -n "$glibc" ] || { echo "make-deb.sh: no version of libc6-dev" >&2; exit 1; }
rm -f createvpd_*.deb
cpack -G DEB >/dev/null
set -- createvpd_*.deb
[ $# -eq 1 ] && [ -f "$1" ] || { echo "make-deb.sh: cpack made no single package" >&2; exit 1; }
deb=$1
unpacked=$(mktemp -d "$PWD/deb.XXXXXX")
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -R "$deb" "$unpacked/root"
sed -i "/^Architecture:/a Built-Using: glibc (= $glibc)" "$unpacked/root/DEBIAN/control"
grep -qx "Built-Using: glibc (= $glibc)" "$unpacked/root/DEBIAN/control"
dpkg-deb --root-owner-group -b "$unpacked/root" "$unpacked/$deb" >/dev/null
mv -f "$unpacked/$deb" "$deb"
echo "$PWD/$deb"
