#!/bin/sh
# The line's steps for one adapter, in the working directory that holds its
# baseMAC.dat and FWVersion.dat. Each step runs only when the one before
# succeeded; the first failure stops the script, so an adapter is never burned
# from a file that was not checked, and a failed read back is never compared
# against an earlier report.
#
#   VTL_DEV_NAME=vna0 BURN='burn command' VTL_TOOLS=/dir/of/vst/and/vtlburn \
#     line.sh [--again] SN PN PCB PORTS
#
# BURN is the command that burns a file into the adapter; it is given
# VPDfile.bin as its last argument. VTL_TOOLS is the directory of the firmware
# tools vst and vtlburn, which the read back uses.
#
# VPD_PCI_ADDRESS, when set, is the adapter's PCI address ([DDDD:]BB:DD.F):
# step 5 then also checks the VPD the kernel reads from the adapter itself,
# tags and checksum included, against the burn file (VPD_SYSFS, when set, is
# the sysfs root it is read under, /sys by default).
#
# VPD_LEDGER, when set, is recordVPD's ledger: the adapter's block of MAC
# addresses is reserved first (writing baseMAC.dat), the check before burning
# expects its base, so a stale baseMAC.dat is never burned, and the adapter is
# recorded last, both steps as this station: VPD_STATION, else the host's
# name, so that a serial typed at two stations is refused at the second.
# --again is the operator's rerun of the same adapter after an interruption:
# an adapter this station already recorded gets its block again. Once the
# adapter is recorded, its baseMAC.dat is renamed baseMAC.dat.recorded: a run
# in this directory without VPD_LEDGER (a sudo that dropped it, a new shell)
# then stops at step 1 rather than burn the recorded adapter's block again.
#
# VPD_LINE_LOG, when set, names a file to which one JSON line per adapter is
# appended: serial, station, base (null without one), ports, each step's
# status, and the time (UTC).
#
# Exit status, for a line's controller:
#   0        done: burned, checked (and recorded)
#   2        a usage error: nothing ran
#   10 + N   step N failed, the last line "== failed at step N: what":
#            10 reserve the addresses, 11 generate, 12 check before burning,
#            13 burn, 14 read back, 15 compare, 16 record
set -u

refuse() {
  echo "line.sh: $*" >&2
  exit 2
}
again=
if [ "${1:-}" = --again ]; then
  again=--again
  shift
fi
[ $# -eq 4 ] || refuse "usage: line.sh [--again] SN PN PCB PORTS"
sn=$1 pn=$2 pcb=$3 ports=$4
case $ports in
  1 | 2 | 4) ;;
  *) refuse "PORTS must be 1, 2 or 4, not '$ports'" ;;
esac
[ -n "${VTL_DEV_NAME:-}" ] || refuse "VTL_DEV_NAME must name the adapter, such as vna0"
[ -n "${BURN:-}" ] || refuse "BURN must name the command that burns VPDfile.bin into the adapter"
[ -n "${VTL_TOOLS:-}" ] || refuse "VTL_TOOLS must name the directory of the firmware tools vst and vtlburn"
PATH=$VTL_TOOLS:$PATH
station=${VPD_STATION:-$(hostname)}

# A JSON string of printable ASCII: quotes and backslashes escaped, any other
# byte as '?'.
json_string() {
  printf '"%s"' "$(printf '%s' "$1" | LC_ALL=C tr '\000-\037\177-\377' '[?*]' | sed 's/\\/\\\\/g; s/"/\\"/g')"
}

base= steps=
# The log's line, then the exit with the given status.
finish() {
  if [ -n "${VPD_LINE_LOG:-}" ]; then
    printf '{"serial": %s, "station": %s, "base": %s, "ports": %s, "steps": {%s}, "time": "%s"}\n' \
      "$(json_string "$sn")" "$(json_string "$station")" "$([ -n "$base" ] && json_string "$base" || echo null)" \
      "$ports" "$steps" "$(date -u +%Y-%m-%dT%H:%M:%SZ)" >>"$VPD_LINE_LOG"
  fi
  exit "$1"
}

# Notes step N's status; a failure ends the script with 10 + N.
ended() { # N what status
  steps="$steps${steps:+, }\"$1\": $3"
  if [ "$3" -ne 0 ]; then
    echo "== failed at step $1: $2"
    finish $((10 + $1))
  fi
}

# Runs step N, what it is, as the command given.
step() { # N what command...
  n=$1 what=$2
  shift 2
  echo "== $n. $what"
  if "$@"; then ended "$n" "$what" 0; else ended "$n" "$what" $?; fi
}

check_before_burning() {
  if [ -n "$base" ]; then
    checkVPD --form burn-file --expect "PN=$pn" --expect "SN=$sn" --expect "VA=$ports" --expect "V2=$base" \
      VPDfile.bin
  else
    checkVPD --form burn-file --expect "PN=$pn" --expect "SN=$sn" --expect "VA=$ports" VPDfile.bin
  fi
}

# The adapter's report against the burn file; with VPD_PCI_ADDRESS, the VPD
# the kernel reads from the adapter too.
compare() {
  checkVPD --compare VPDfile.bin VPDInfo.txt || return
  if [ -n "${VPD_PCI_ADDRESS:-}" ]; then
    checkVPD --device "$VPD_PCI_ADDRESS" ${VPD_SYSFS:+--sysfs "$VPD_SYSFS"} --compare VPDfile.bin
  fi
}

# BURN is a command and its arguments, split at blanks, never globbed.
burn() {
  set -f
  $BURN VPDfile.bin
  burned=$?
  set +f
  return $burned
}

if [ -n "${VPD_LEDGER:-}" ]; then
  echo "== 0. reserve the addresses"
  # shellcheck disable=SC2086 # $again is one word or none
  if base=$(recordVPD next --sn "$sn" --ports "$ports" --pn "$pn" --station "$station" $again); then
    ended 0 "reserve the addresses" 0
  else
    reserved=$?
    base=
    ended 0 "reserve the addresses" $reserved
  fi
  echo "base MAC address $base"
fi
step 1 generate createVPD "/SN=$sn" "/PN=$pn" "/PCB=$pcb" "/PORTS=$ports"
step 2 "check before burning" check_before_burning
step 3 burn burn
step 4 "read back" createVPD /D
step 5 compare compare
# The block is the recorded adapter's alone: no later run here takes it.
record() {
  recordVPD record --station "$station" VPDfile.bin && mv -f baseMAC.dat baseMAC.dat.recorded
}
if [ -n "$base" ]; then
  step 6 record record
fi
echo "== done: $sn burned and checked"
finish 0
