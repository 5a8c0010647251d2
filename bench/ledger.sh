#!/usr/bin/env bash
# Measures recordVPD next, start-up included, beside ledger_floor.c, a C
# program that links the same libraries, makes the same settings and runs the
# same statements in one transaction, in the same round trips, and writes
# baseMAC.dat the same way with no checks:
#  - SQLite: the median wall time of one next, each run with a new serial
#    number on one ledger file, the two programs taking turns (target: at most
#    1.3 times the floor's);
#  - PostgreSQL: 16 stations at once, 100 next each, as reservations a second,
#    the median of 3 rounds (target: at least 0.75 times the floor's).
# Exits 1 when a target is missed.
#
#   bench/ledger.sh [path/to/recordVPD]   (default: builds build-bench/ledger/recordVPD, cmake --preset bench)
#
# PostgreSQL is RECORDVPD_TEST_PG_URL, else a throwaway cluster that
# .ci/pg_cluster.sh starts (as root). Needs psql (Debian: postgresql-client).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
if (($#)); then
  tool=$(realpath "$1")
else
  (cd "$root" && cmake --preset bench >/dev/null && cmake --build --preset bench -j8 >/dev/null)
  tool=$root/build-bench/ledger/recordVPD
fi
runs=${RUNS:-200}
stations=16 each=${EACH:-100}

work=$(mktemp -d)
source "$root/.ci/pg_cluster.sh"
cleanup() {
  [ -z "${started:-}" ] || pg_cluster_stop
  rm -rf "$work"
}
trap cleanup EXIT
# The floor is built with the programs' hardening flags.
cc -O2 -fstack-protector-strong -fstack-clash-protection -fcf-protection -D_FORTIFY_SOURCE=2 \
  -Wl,-z,relro -Wl,-z,now -I/usr/include/postgresql -o "$work/floor" "$here/ledger_floor.c" \
  -lsqlite3 -lpq -lcrypto

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
now_us() { echo $((${EPOCHREALTIME/./})); }

echo "== SQLite: one next, $runs runs each, taking turns"
mkdir "$work/station"
cd "$work/station"
db=$work/ledger.sqlite
"$tool" --db "$db" init
"$tool" --db "$db" pool add 02A0B1000000 02A0B1FFFFFF
: >"$work/tool.times"
: >"$work/floor.times"
for ((i = 0; i < runs; ++i)); do
  t0=$(now_us)
  "$tool" --db "$db" next --sn "VT2612$i" >/dev/null
  t1=$(now_us)
  "$work/floor" "$db" "FL2612$i" >/dev/null
  t2=$(now_us)
  echo $((t1 - t0)) >>"$work/tool.times"
  echo $((t2 - t1)) >>"$work/floor.times"
done
tool_median=$(median <"$work/tool.times")
floor_median=$(median <"$work/floor.times")
ratio=$(awk -v a="$tool_median" -v b="$floor_median" 'BEGIN {printf "%.2f", a / b}')
printf 'recordVPD next  %8.0f us median\nfloor           %8.0f us median\nratio %s (target at most 1.30)\n' \
  "$tool_median" "$floor_median" "$ratio"

echo "== PostgreSQL: $stations stations at once, $each next each"
if [ -z "${RECORDVPD_TEST_PG_URL:-}" ]; then
  pg_cluster_start
  started=1
fi
schema_url() {
  local base=$RECORDVPD_TEST_PG_URL
  psql -q "$base" -c "DROP SCHEMA IF EXISTS $1 CASCADE; CREATE SCHEMA $1" >/dev/null 2>&1
  case $base in *\?*) echo "$base&options=-csearch_path%3D$1" ;; *) echo "$base?options=-csearch_path%3D$1" ;; esac
}
# Reservations a second of one program: $1 the command before the ledger and the serial.
throughput() {
  local url=$1 kind=$2 start end s
  "$tool" --db "$url" init
  "$tool" --db "$url" pool add 02A0B1000000 02A0B1FFFFFF
  start=$(now_us)
  for ((s = 0; s < stations; ++s)); do
    (
      mkdir -p "$work/pg$kind$s" && cd "$work/pg$kind$s"
      for ((i = 0; i < each; ++i)); do
        if [ "$kind" = tool ]; then
          "$tool" --db "$url" next --sn "VT$s-$i" >/dev/null
        else
          "$work/floor" "$url" "VT$s-$i" >/dev/null
        fi
      done
    ) &
  done
  wait
  end=$(now_us)
  awk -v n=$((stations * each)) -v us=$((end - start)) 'BEGIN {printf "%.1f", n / (us / 1e6)}'
}
# The two take turns, ROUNDS times each, on fresh ledgers, so that a change
# in the machine's load falls on both; the median round of each counts.
: >"$work/tool.rates"
: >"$work/floor.rates"
for ((round = 0; round < ${ROUNDS:-3}; ++round)); do
  throughput "$(schema_url recordvpd_bench_tool)" tool >>"$work/tool.rates"
  echo >>"$work/tool.rates"
  rows=$(psql -qtA "$RECORDVPD_TEST_PG_URL" -c "SELECT count(*) FROM recordvpd_bench_tool.adapters")
  throughput "$(schema_url recordvpd_bench_floor)" floor >>"$work/floor.rates"
  echo >>"$work/floor.rates"
done
psql -q "$RECORDVPD_TEST_PG_URL" -c "DROP SCHEMA recordvpd_bench_tool CASCADE; DROP SCHEMA recordvpd_bench_floor CASCADE" \
  >/dev/null 2>&1
echo "rounds, reservations/s: recordVPD $(tr '\n' ' ' <"$work/tool.rates"); floor $(tr '\n' ' ' <"$work/floor.rates")"
tool_rate=$(median <"$work/tool.rates")
floor_rate=$(median <"$work/floor.rates")
prate=$(awk -v a="$tool_rate" -v b="$floor_rate" 'BEGIN {printf "%.2f", a / b}')
printf 'recordVPD next  %8s reservations/s (%s rows)\nfloor           %8s reservations/s\nratio %s (target at least 0.75)\n' \
  "$tool_rate" "$rows" "$floor_rate" "$prate"
gates=0
awk -v r="$ratio" 'BEGIN {exit !(r <= 1.30)}' || {
  echo "SQLite: recordVPD next at ${ratio}x its floor, above 1.30x"
  gates=1
}
awk -v r="$prate" 'BEGIN {exit !(r >= 0.75)}' || {
  echo "PostgreSQL: recordVPD at ${prate}x its floor's throughput, below 0.75x"
  gates=1
}
exit $gates
