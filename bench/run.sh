#!/usr/bin/env bash
# Measures a whole generate run of createVPD, start-up included, beside a floor
# program that does what a generate run over an existing pair must do to the
# disk, with the fewest calls: the lock, the staged files and the commit record
# with their checksums, the same syncs and the exchanges; the same floor
# without the lock, the record, the syncs and the renames; and /bin/true.
# Checks the targets: createVPD makes as many syncs as the floor, and takes at
# most 90,000 instructions. The wall time against the floor, from rounds that
# take turns, is shown but is no target: the syncs make most of it, and a
# shared disk moves it more than the program does. Then measures checkVPD, and
# shows that importing a report and parsing a dump cost no more memory when
# they are 100 MB, and time in proportion to their size.
#
#   bench/run.sh [path/to/createVPD]      (default: build-bench/createVPD; cmake --preset bench
#                                          builds it and the floor programs)
#   ROUNDS=10 RUNS=300 bench/run.sh       (rounds of the wall-time runs, runs of each program a round)
#
# Needs hyperfine, valgrind, GNU time, python3, lspci and strace
# (Debian: hyperfine valgrind time python3 pciutils strace).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
# The floor programs are built with the programs' flags (hardening included).
(cd "$root" && cmake --preset bench >/dev/null && cmake --build --preset bench -j >/dev/null)
if (($#)); then
  tool=$(realpath "$1")
else
  tool=$root/build-bench/createVPD
fi
# The same sources linked dynamically, to show what the static link saves.
(cd "$root" && cmake --preset bench-dynamic >/dev/null && cmake --build --preset bench-dynamic -j >/dev/null)
dynamic=$root/build-bench-dynamic/createVPD

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/run"
cp "$root/build-bench/bench/floor" "$root/build-bench/bench/floor-nosync" "$root/build-bench/bench/check-floor" \
  "$work/bin/"
cc -O2 -w -static -o "$work/bin/vst" "$here/standin.c"
cc -O2 -w -static -DVTLBURN -o "$work/bin/vtlburn" "$here/standin.c"
cp "$root/example/baseMAC.dat" "$root/example/FWVersion.dat" "$work/run/"
cd "$work/run"
export VTL_DEV_NAME=vna0 PATH="$work/bin:$PATH"

args=(/PN=VNA-2P25-0100 /PCB=B3 /SN=VT26120001234 /PORTS=2)
generate="$tool ${args[*]}"
generate_dynamic="$dynamic ${args[*]}"
floor="$work/bin/floor"
floor_nosync="$work/bin/floor-nosync"

echo "== machine"
lscpu | sed -n 's/^Model name: *//p'
echo "$(nproc) cores, $(uname -sr)"
linked() { readelf -l "$1" | grep -q 'program interpreter' && echo dynamically || echo statically; }
echo "createVPD: $(stat -c %s "$tool") bytes, linked $(linked "$tool")"

echo
# Each count is of a run that replaces the pair an earlier run left.
syncs() {
  "$@" >/dev/null
  strace -c -f -e trace=fsync,fdatasync -o "$work/syncs.txt" "$@" >/dev/null
  awk '$NF == "fsync" || $NF == "fdatasync" { n += $4 } END { print n + 0 }' "$work/syncs.txt"
}
echo "== syncs of one generate run over an existing pair (strace -c -f -e trace=fsync,fdatasync)"
floor_syncs=$(syncs "$floor")
tool_syncs=$(syncs "$tool" "${args[@]}")
echo "floor      $floor_syncs"
echo "createVPD  $tool_syncs"
echo "target: createVPD makes as many syncs as the floor: $tool_syncs against $floor_syncs, $( ((tool_syncs == floor_syncs)) && echo met || echo MISSED)"

rounds=${ROUNDS:-10}
runs=${RUNS:-300}
echo
echo "== wall time of one generate run (hyperfine, $rounds rounds of $runs runs of each, the order reversed every other round)"
names=(floor "floor (no lock, no sync)" createVPD "createVPD (dynamic)" /bin/true)
commands=("$floor" "$floor_nosync" "$generate" "$generate_dynamic" /bin/true)
for ((round = 0; round < rounds; ++round)); do
  order=(0 1 2 3 4)
  ((round % 2)) && order=(4 3 2 1 0)
  benchmarks=()
  for i in "${order[@]}"; do benchmarks+=(-n "${names[i]}" "${commands[i]}"); done
  # Its warnings of outliers, one a round, would only say that the disk is shared.
  hyperfine -N --style none --warmup 20 --runs "$runs" --export-json "$work/times.$round.json" \
    "${benchmarks[@]}" >/dev/null 2>"$work/hyperfine.txt" || { cat "$work/hyperfine.txt" >&2; exit 1; }
done
python3 - "$work"/times.*.json <<'PY'
import json, statistics, sys
times, ratios = {}, []
for path in sys.argv[1:]:
    r = {x["command"]: x for x in json.load(open(path))["results"]}
    for name, x in r.items():
        times.setdefault(name, []).extend(x["times"])
    ratios.append(r["createVPD"]["median"] / r["floor"]["median"])
floor = statistics.median(times["floor"])
for name in ("floor", "floor (no lock, no sync)", "createVPD", "createVPD (dynamic)", "/bin/true"):
    m = statistics.median(times[name])
    print(f"{name:26} median {m*1e3:6.3f} ms  mean {statistics.fmean(times[name])*1e3:6.3f} ms  ratio to floor {m/floor:5.2f}x")
ratio = statistics.median(times["createVPD"]) / floor
print(f"createVPD against the floor: {ratio:.2f}x (rounds from {min(ratios):.2f}x to {max(ratios):.2f}x);"
      " informational, no target: the syncs make most of it, and a shared disk moves it more than the program does")
PY

peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    sed -n 's/.*Collected : *//p'
}
echo
echo "== peak resident memory (KiB) and instructions (callgrind)"
floor_instr=$(instructions "$floor")
for name in floor "floor (no lock, no sync)" createVPD "createVPD (dynamic)" /bin/true; do
  case $name in
    floor) cmd=("$floor") ;;
    "floor (no lock, no sync)") cmd=("$floor_nosync") ;;
    createVPD) cmd=("$tool" "${args[@]}") ;;
    "createVPD (dynamic)") cmd=("$dynamic" "${args[@]}") ;;
    *) cmd=(/bin/true) ;;
  esac
  n=$(instructions "${cmd[@]}")
  printf '%-26s peak %6s KiB  instructions %9s  ratio to floor %5.2fx\n' \
    "$name" "$(peak "${cmd[@]}")" "$n" "$(python3 -c "print($n / $floor_instr)")"
  [ "$name" = createVPD ] && tool_instr=$n
done
tool_instr=${tool_instr//,/}
echo "target: createVPD at most 90,000 instructions: $tool_instr, $( ((tool_instr <= 90000)) && echo met || echo MISSED)"

# checkVPD on the burn file and on a device of a fake sysfs tree (the burned
# adapter's VPD as the kernel reads it: the burn file, VPD-W's data and the
# End tag, 178 bytes), beside the
# real lspci on the same tree and a static floor that only shows the bytes,
# built with the hardening flags the project's build gives checkVPD. The
# device is an adapter burned with the file: its 178 bytes, VPD-W's data and
# the End tag after the file's, as the kernel's vpd file ends at End.
checker=$(dirname "$tool")/checkVPD
python3 - "$work/sys" VPDfile.bin <<'PY'
import os, sys
device = os.path.join(sys.argv[1], "bus/pci/devices/0000:00:00.0")
os.makedirs(device)
config = bytearray(256)
config[0:4] = b"\xb3\x15\x03\x10"; config[6] = 0x10; config[0x0b] = 0x02; config[0x34] = 0x40; config[0x40] = 0x03
files = {"config": bytes(config), "vendor": b"0x7777\n", "device": b"0x1234\n", "class": b"0x020000\n",
         "irq": b"0\n", "resource": b"", "vpd": open(sys.argv[2], "rb").read() + b"VB\x02\x00\x00\x78"}
for name, content in files.items():
    open(os.path.join(device, name), "wb").write(content)
PY
echo
echo "== checkVPD (instructions: callgrind; peak memory: GNU time)"
check_floor_instr=$(instructions "$work/bin/check-floor" VPDfile.bin)
check_floor_instr=${check_floor_instr//,/}
lspci_cmd=(lspci -A linux-sysfs -O "sysfs.path=$work/sys/bus/pci" -s 00:00.0 -vv)
lspci_instr=$(instructions "${lspci_cmd[@]}" 2>/dev/null)
lspci_instr=${lspci_instr//,/}
for name in "check floor" "checkVPD VPDfile.bin" "checkVPD --device" lspci; do
  case $name in
    "check floor") cmd=("$work/bin/check-floor" VPDfile.bin) ;;
    "checkVPD VPDfile.bin") cmd=("$checker" VPDfile.bin) ;;
    "checkVPD --device") cmd=("$checker" --device 00:00.0 --sysfs "$work/sys") ;;
    *) cmd=("${lspci_cmd[@]}") ;;
  esac
  n=$(instructions "${cmd[@]}" 2>/dev/null)
  n=${n//,/}
  printf '%-22s peak %6s KiB  instructions %9s  %5.2fx the floor  %7.1fx fewer than lspci\n' "$name" \
    "$(peak "${cmd[@]}" 2>/dev/null)" "$n" "$(python3 -c "print($n / $check_floor_instr)")" \
    "$(python3 -c "print($lspci_instr / $n)")"
  case $name in
    checkVPD*)
      kib=$(peak "${cmd[@]}")
      # tenths of the floor: 1.5x for the burn file, 1.6x for a device
      tenths=15
      [ "$name" = "checkVPD --device" ] && tenths=16
      echo "  targets: at most $((tenths / 10)).$((tenths % 10))x the floor:" \
        "$( ((10 * n <= tenths * check_floor_instr)) && echo met || echo MISSED)," \
        "at least 100x fewer than lspci: $( ((lspci_instr >= 100 * n)) && echo met || echo MISSED)," \
        "at most 1.5 MiB: $( ((kib <= 1536)) && echo met || echo MISSED)"
      ;;
  esac
done
hyperfine -N --style none --warmup 100 --runs 1000 --export-json "$work/check.json" \
  -n "check floor" "$work/bin/check-floor VPDfile.bin" -n "checkVPD VPDfile.bin" "$checker VPDfile.bin" \
  -n "checkVPD --device" "$checker --device 00:00.0 --sysfs $work/sys" \
  -n lspci "lspci -A linux-sysfs -O sysfs.path=$work/sys/bus/pci -s 00:00.0 -vv" >/dev/null 2>&1
python3 - "$work/check.json" <<'PY'
import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print(f"{r['command']:22} median wall time {r['median']*1e3:6.3f} ms")
PY

# A report or a dump of about SIZE MB: lines of 79 characters, then the
# marker and the labelled lines.
make_input() { # file size-in-MB last-lines
  head -c "$(($2 * 1024 * 1024))" < <(yes "$(printf '%078d' 0)") >"$1"
  printf '%s\n' "$3" >>"$1"
}
echo
echo "== cost against input size (import of VPDInfo.txt, dump of vpd_vtl_dump.txt)"
printf '%-8s %6s %10s %12s\n' input MB "peak KiB" "median ms"
for mb in 1 10 100; do
  # A correct report carries a label besides its marker; a dump, the lines
  # of the part number, the serial number, the port count and the base address.
  make_input "$work/report.$mb" "$mb" "ID			:	Vantorelle Network Adapter
Serial Number		-	Tag: SN  String: VT26120001234"
  make_input "$work/dump.$mb" "$mb" "VPD-KEYWORD    DESCRIPTION             VALUE
PN             Part Number             VNA-2P25-0100
SN             Serial Number           VT26120001234
VA             N/A                     2
V2             N/A                     02A0B1C2D3E0"
  for kind in import dump; do
    if [ $kind = import ]; then
      setup="cp $work/report.$mb VPDInfo.txt"
      cmd=("$tool" /I /PORTS=2)
    else
      setup=true
      export BENCH_DUMP=$work/dump.$mb
      cmd=("$tool" /D)
    fi
    eval "$setup"
    kib=$(peak "${cmd[@]}")
    hyperfine -N --style none --warmup 2 --runs 10 --prepare "$setup" --export-json "$work/size.json" "${cmd[*]}" >/dev/null
    ms=$(python3 -c 'import json,sys; print("%.2f" % (json.load(open(sys.argv[1]))["results"][0]["median"]*1e3))' "$work/size.json")
    printf '%-8s %6s %10s %12s\n' "$kind" "$mb" "$kib" "$ms"
  done
done
