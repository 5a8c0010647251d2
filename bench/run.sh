#!/usr/bin/env bash
# Measures a whole generate run of createVPD, start-up included, beside a floor
# program that does the same reads, writes, lock, commit record, syncs and renames with the
# fewest calls, the same floor without the lock and the syncs, and /bin/true;
# checks the targets (at most 1.1 times the floor's median wall time, at most
# 85,000 instructions); then shows that importing a report and parsing a dump cost no
# more memory when they are 100 MB, and time in proportion to their size.
#
#   bench/run.sh [path/to/createVPD]      (default: build-bench/createVPD; cmake --preset bench
#                                          builds it and the floor programs)
#
# Needs hyperfine, valgrind, GNU time, python3 and lspci (Debian: hyperfine valgrind time python3 pciutils).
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
echo "== wall time of one generate run (hyperfine, median of 3000 runs)"
hyperfine -N --style none --warmup 200 --runs 3000 --export-json "$work/times.json" \
  -n floor "$floor" -n "floor (no lock, no sync)" "$floor_nosync" -n createVPD "$generate" \
  -n "createVPD (dynamic)" "$generate_dynamic" -n /bin/true /bin/true >/dev/null
python3 - "$work/times.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
floor = r["floor"]["median"]
for name in ("floor", "floor (no lock, no sync)", "createVPD", "createVPD (dynamic)", "/bin/true"):
    m = r[name]["median"] * 1e3
    print(f"{name:26} median {m:6.3f} ms  mean {r[name]['mean']*1e3:6.3f} ms  ratio to floor {r[name]['median']/floor:5.2f}x")
ratio = r["createVPD"]["median"] / floor
print(f"target: createVPD at most 1.10x the floor's median wall time: {ratio:.2f}x, " + ("met" if ratio <= 1.1 else "MISSED"))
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
echo "target: createVPD at most 85,000 instructions: $tool_instr, $( ((tool_instr <= 85000)) && echo met || echo MISSED)"

# checkVPD on the burn file and on a device of a fake sysfs tree, beside the
# real lspci on the same tree and a static floor that only shows the bytes,
# built with the hardening flags the project's build gives checkVPD.
checker=$(dirname "$tool")/checkVPD
python3 - "$work/sys" VPDfile.bin <<'PY'
import os, sys
device = os.path.join(sys.argv[1], "bus/pci/devices/0000:00:00.0")
os.makedirs(device)
config = bytearray(256)
config[0:4] = b"\xb3\x15\x03\x10"; config[6] = 0x10; config[0x0b] = 0x02; config[0x34] = 0x40; config[0x40] = 0x03
files = {"config": bytes(config), "vendor": b"0x7777\n", "device": b"0x1234\n", "class": b"0x020000\n",
         "irq": b"0\n", "resource": b"", "vpd": open(sys.argv[2], "rb").read()}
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
      echo "  targets: at most 1.5x the floor: $( ((2 * n <= 3 * check_floor_instr)) && echo met || echo MISSED)," \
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

# A report or a dump of about SIZE MB: lines of 79 characters, the marker and
# a label last.
make_input() { # file size-in-MB last-line
  head -c "$(($2 * 1024 * 1024))" < <(yes "$(printf '%078d' 0)") >"$1"
  printf '%s\n' "$3" >>"$1"
}
echo
echo "== cost against input size (import of VPDInfo.txt, dump of vpd_vtl_dump.txt)"
printf '%-8s %6s %10s %12s\n' input MB "peak KiB" "median ms"
for mb in 1 10 100; do
  # A correct report or dump carries a label besides its marker.
  make_input "$work/report.$mb" "$mb" "ID			:	Vantorelle Network Adapter
Serial Number		-	Tag: SN  String: VT26120001234"
  make_input "$work/dump.$mb" "$mb" "VPD-KEYWORD    DESCRIPTION             VALUE
SN             Serial Number           VT26120001234"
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
