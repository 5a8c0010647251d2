#!/bin/sh
# The deb target on machines that cannot make the packages: it names what is
# missing, fails, and has built nothing (each case in a build of its own,
# configured but never built, with a PATH of sh and the packaging tools the
# case leaves). With the ledger, make-deb.sh also needs os-release to name the
# Debian release, which createvpd-ledger's version carries.
#
#   deb_tools_test.sh CMAKE SOURCE WORK LEDGER   (LEDGER: ON or OFF)
set -eu
cmake=$1 source=$2 work=$3 ledger=$4
rm -rf "$work"
mkdir -p "$work"
"$cmake" -S "$source" -B "$work/build" -DCREATEVPD_TESTS=OFF -DCREATEVPD_LEDGER="$ledger" >"$work/configure.log"
failed=0

# NAME, the tools left on PATH, os-release's text and the lines expected on
# standard error.
refused() {
  name=$1 tools=$2 os_release=$3 expected=$4
  rm -rf "$work/bin"
  mkdir "$work/bin"
  for tool in sh $tools; do
    ln -s "$(command -v "$tool")" "$work/bin/$tool"
  done
  printf '%s\n' "$os_release" >"$work/os-release"
  status=0
  PATH=$work/bin MAKE_DEB_OS_RELEASE=$work/os-release "$cmake" --build "$work/build" --target deb \
    >"$work/out" 2>"$work/err" || status=$?
  printf '%s\n' "$expected" | while IFS= read -r line; do
    grep -qxF -- "$line" "$work/err" || { echo "$name: no line '$line' on standard error" && exit 1; }
  done || failed=1
  [ "$(grep -c '^make-deb.sh: ' "$work/err")" -eq "$(printf '%s\n' "$expected" | wc -l)" ] ||
    { echo "$name: other messages too:" && cat "$work/err" && failed=1; }
  [ "$status" -ne 0 ] || { echo "$name: status 0" && failed=1; }
  if [ -e "$work/build/createVPD" ] || [ -e "$work/build/createVPD.1.gz" ] || ls "$work/build/"*.deb >/dev/null 2>&1; then
    echo "$name: built something before it failed" && failed=1
  fi
}

all="file dpkg-shlibdeps dpkg-deb dpkg-query"
bookworm='PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"
ID=debian
VERSION_ID="12"'
no_file="make-deb.sh: file: not found: install package file (CPack runs it to find the programs among the packaged files)"
no_shlibdeps="make-deb.sh: dpkg-shlibdeps: not found: install package dpkg-dev (it names the libraries that createvpd-ledger depends on)"
refused WithoutFile "dpkg-shlibdeps dpkg-deb dpkg-query" "$bookworm" "$no_file"
refused WithoutDpkgShlibdeps "file dpkg-deb dpkg-query" "$bookworm" "$no_shlibdeps"
refused WithoutEither "dpkg-deb dpkg-query" "$bookworm" "$no_file
$no_shlibdeps"
if [ "$ledger" = ON ]; then
  why="createvpd-ledger's version carries the release it is built on, as in 1.6.1+deb12"
  refused UnreleasedDebian "$all" 'PRETTY_NAME="Debian GNU/Linux trixie/sid"
ID=debian' "make-deb.sh: $work/os-release: names no Debian release (ID 'debian', VERSION_ID ''): $why"
  refused AnotherSystem "$all" 'ID=otheros
VERSION_ID="24.04"' "make-deb.sh: $work/os-release: names no Debian release (ID 'otheros', VERSION_ID '24.04'): $why"
  refused NoOsRelease "$all" "" "make-deb.sh: $work/os-release: names no Debian release (ID '', VERSION_ID ''): $why"
  # The forms os-release(5) allows for a release that is named.
  for os_release in "ID=debian
VERSION_ID=13" "ID='debian'
VERSION_ID='13'" "$bookworm"; do
    printf '%s\n' "$os_release" >"$work/os-release"
    MAKE_DEB_OS_RELEASE=$work/os-release sh "$source/packaging/make-deb.sh" --ledger --check ||
      { echo "make-deb.sh --check refused: $os_release" && failed=1; }
  done
fi
exit $failed
