#!/usr/bin/env bash
# Generates the VPD of a two-port adapter from the example inputs in a
# throw-away working directory, so the checkout stays clean, and shows the
# resulting report and image.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tool=$(realpath "${1:-$here/../build/createVPD}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here/baseMAC.dat" "$here/FWVersion.dat" "$work/"
cd "$work"
VTL_DEV_NAME=vna0 "$tool" /PN=VNA-2P25-0100 /PCB=B3 /SN=VT26120001234 /PORTS=2
echo "--- VPDInfo.txt"
cat VPDInfo.txt
echo "--- VPDfile.bin ($(wc -c <VPDfile.bin) bytes)"
od -A d -t x1 VPDfile.bin
