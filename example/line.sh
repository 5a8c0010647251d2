#!/bin/sh
# The line's steps for one adapter, in the working directory that holds its
# baseMAC.dat and FWVersion.dat. Each step runs only when the one before
# succeeded; the first failure stops the script with a non-zero status, so an
# adapter is never burned from a file that was not checked, and a failed read
# back is never compared against an earlier report.
#
#   VTL_DEV_NAME=vna0 BURN='burn command' VTL_TOOLS=/dir/of/vst/and/vtlburn \
#     line.sh SN PN PCB PORTS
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
# recorded last.
set -eu

refuse() {
  echo "line.sh: $*" >&2
  exit 2
}
[ $# -eq 4 ] || refuse "usage: line.sh SN PN PCB PORTS"
sn=$1 pn=$2 pcb=$3 ports=$4
case $ports in
  1 | 2 | 4) ;;
  *) refuse "PORTS must be 1, 2 or 4, not '$ports'" ;;
esac
[ -n "${VTL_DEV_NAME:-}" ] || refuse "VTL_DEV_NAME must name the adapter, such as vna0"
[ -n "${BURN:-}" ] || refuse "BURN must name the command that burns VPDfile.bin into the adapter"
[ -n "${VTL_TOOLS:-}" ] || refuse "VTL_TOOLS must name the directory of the firmware tools vst and vtlburn"
PATH=$VTL_TOOLS:$PATH

base=
if [ -n "${VPD_LEDGER:-}" ]; then
  echo "== 0. reserve the addresses"
  base=$(recordVPD next --sn "$sn" --ports "$ports" --pn "$pn")
  echo "base MAC address $base"
fi
echo "== 1. generate"
createVPD "/SN=$sn" "/PN=$pn" "/PCB=$pcb" "/PORTS=$ports"
echo "== 2. check before burning"
if [ -n "$base" ]; then
  checkVPD --form burn-file --expect "PN=$pn" --expect "SN=$sn" --expect "VA=$ports" --expect "V2=$base" \
    VPDfile.bin
else
  checkVPD --form burn-file --expect "PN=$pn" --expect "SN=$sn" --expect "VA=$ports" VPDfile.bin
fi
echo "== 3. burn"
set -f # BURN is a command and its arguments, split at blanks, never globbed
$BURN VPDfile.bin
set +f
echo "== 4. read back"
createVPD /D
echo "== 5. compare"
checkVPD --compare VPDfile.bin VPDInfo.txt
if [ -n "${VPD_PCI_ADDRESS:-}" ]; then
  checkVPD --device "$VPD_PCI_ADDRESS" ${VPD_SYSFS:+--sysfs "$VPD_SYSFS"} --compare VPDfile.bin
fi
if [ -n "$base" ]; then
  echo "== 6. record"
  recordVPD record VPDfile.bin
fi
echo "== done: $sn burned and checked"
