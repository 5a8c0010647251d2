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
# Then the scale run, on each engine: a ledger of 1,000,000 adapters
# (4,000,000 addresses) filled by SQL (scale_fill_*.sql), as a factory's
# years would leave it, beside one of one adapter:
#  - export and export --json against an anchor, the engine's own client
#    writing the same bytes (checked by cmp): at most 1.2 times its wall time
#    (median of SCALE_RUNS, default 5), and a peak resident memory at most
#    4 MiB above that of the same command on an empty ledger;
#  - next, find and pool list on the big ledger within 1.5 times their time
#    on the small one (hyperfine, 50 runs).
# Exits 1 when a target is missed. PARTS=next or PARTS=scale runs one part.
#
#   bench/ledger.sh [path/to/recordVPD]   (default: builds build-bench/ledger/recordVPD, cmake --preset bench)
#
# PostgreSQL is RECORDVPD_TEST_PG_URL, else a throwaway cluster that
# .ci/pg_cluster.sh starts (as root). Needs psql, sqlite3, hyperfine and
# /usr/bin/time (Debian: apt-get install postgresql-client sqlite3 hyperfine time).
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

parts=${PARTS:-next scale}
wants() { [[ " $parts " == *" $1 "* ]]; }
gates=0
if [ -z "${RECORDVPD_TEST_PG_URL:-}" ]; then
  pg_cluster_start
  started=1
fi
schema_url() {
  local base=$RECORDVPD_TEST_PG_URL
  psql -q "$base" -c "DROP SCHEMA IF EXISTS $1 CASCADE; CREATE SCHEMA $1" >/dev/null 2>&1
  case $base in *\?*) echo "$base&options=-csearch_path%3D$1" ;; *) echo "$base?options=-csearch_path%3D$1" ;; esac
}
if wants next; then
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
awk -v r="$ratio" 'BEGIN {exit !(r <= 1.30)}' || {
  echo "SQLite: recordVPD next at ${ratio}x its floor, above 1.30x"
  gates=1
}
awk -v r="$prate" 'BEGIN {exit !(r >= 0.75)}' || {
  echo "PostgreSQL: recordVPD at ${prate}x its floor's throughput, below 0.75x"
  gates=1
}
fi

# The scale run. The export's columns as SQL, base_mac as 12 digits.
sqlite_columns="serial, part, pcb, ports, printf('%012X', base_mac) AS base_mac, state, reserved_station, \
reserved_at, station, recorded_at, image_sha256, voided_at, void_reason, taken_over_from"
pg_columns="serial, part, pcb, ports, upper(lpad(to_hex(base_mac), 12, '0')) AS base_mac, state, \
reserved_station, reserved_at, station, recorded_at, image_sha256, voided_at, void_reason, taken_over_from"
scale_runs=${SCALE_RUNS:-5}
# The median wall time of a hyperfine run of the command, in seconds.
timed() {
  local runs=$1
  shift
  hyperfine --style none --runs "$runs" --export-csv "$work/h.csv" "$@" >/dev/null
  awk -F, 'NR == 2 {print $(NF - 4)}' "$work/h.csv"
}
# The peak resident memory of a command, in KiB, its output dropped.
peak_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
# Gate $1 (a label): $2 at most $3 times $4.
within() {
  local ratio
  ratio=$(awk -v a="$2" -v b="$4" 'BEGIN {printf "%.2f", a / b}')
  printf '%-46s %10.4f vs %10.4f  %5sx (target at most %sx)\n' "$1" "$2" "$4" "$ratio" "$3"
  awk -v r="$ratio" -v t="$3" 'BEGIN {exit !(r <= t)}' || {
    echo "  missed: $1 at ${ratio}x, above ${3}x"
    gates=1
  }
}
# One engine's scale run: $1 the name, $2 the big ledger, $3 the one of one
# adapter, $4 an empty one, $5 and $6 the anchors of the CSV and the JSON (shell
# commands), $7 what the CSV's comparison strips (the CR of COPY's lines).
scale_run() {
  local name=$1 big=$2 small=$3 empty=$4 csv_anchor=$5 json_anchor=$6 strip=$7 form anchor t_tool t_anchor
  local m_big m_empty
  echo "== $name: 1,000,000 adapters"
  cmp <("$tool" --db "$big" export | tr -d "$strip"'\0') <(bash -c "$csv_anchor") ||
    { echo "  missed: $name CSV export differs from its anchor"; gates=1; }
  cmp <("$tool" --db "$big" export --json) <(bash -c "$json_anchor") ||
    { echo "  missed: $name JSON export differs from its anchor"; gates=1; }
  for form in csv json; do
    local args="export"
    anchor=$csv_anchor
    if [ $form = json ]; then
      args="export --json"
      anchor=$json_anchor
    fi
    # Taking turns: the tool's runs, the anchor's, again.
    t_tool=$(timed "$scale_runs" --warmup 1 "'$tool' --db '$big' $args")
    t_anchor=$(timed "$scale_runs" --warmup 1 --shell bash "$anchor")
    within "$name $args, s (anchor)" "$t_tool" 1.2 "$t_anchor"
    # shellcheck disable=SC2086
    m_big=$(peak_kib "$tool" --db "$big" $args)
    # shellcheck disable=SC2086
    m_empty=$(peak_kib "$tool" --db "$empty" $args)
    printf '%-46s %10s vs %10s KiB (target at most +4096 KiB)\n' "$name $args, peak RSS (empty)" "$m_big" "$m_empty"
    ((m_big <= m_empty + 4096)) || { echo "  missed: $name $args peak RSS ${m_big} KiB"; gates=1; }
  done
  mkdir -p "$work/scale-station"
  local cmd key_big key_small t_big t_small
  for cmd in next find pool; do
    case $cmd in
    next)
      # A new serial number each run: bash's $RANDOM twice.
      t_big=$(cd "$work/scale-station" && timed 50 --shell bash "'$tool' --db '$big' next --sn VTS\$RANDOM\$RANDOM")
      t_small=$(cd "$work/scale-station" && timed 50 --shell bash "'$tool' --db '$small' next --sn VTS\$RANDOM\$RANDOM")
      ;;
    find)
      # A port of the adapter in the middle of the big ledger; the small one's.
      key_big=02A0B11E8481 key_small=02A0B1000001
      t_big=$(timed 50 -N "'$tool' --db '$big' find $key_big")
      t_small=$(timed 50 -N "'$tool' --db '$small' find $key_small")
      ;;
    pool)
      t_big=$(timed 50 -N "'$tool' --db '$big' pool list")
      t_small=$(timed 50 -N "'$tool' --db '$small' pool list")
      ;;
    esac
    within "$name $cmd, s (one adapter)" "$t_big" 1.5 "$t_small"
  done
}

if wants scale; then
  sq=$work/scale
  mkdir -p "$sq"
  for kind in big small empty; do
    "$tool" --db "$sq/$kind.sqlite" init
    "$tool" --db "$sq/$kind.sqlite" pool add 02A0B1000000 02A0B1FFFFFF
  done
  sqlite3 "$sq/big.sqlite" <"$here/scale_fill_sqlite.sql" >/dev/null
  (cd "$sq" && "$tool" --db "$sq/small.sqlite" next --sn VT26120000001 >/dev/null)
  scale_run SQLite "$sq/big.sqlite" "$sq/small.sqlite" "$sq/empty.sqlite" \
    "sqlite3 -csv -header -newline \$'\\r\\n' '$sq/big.sqlite' \"SELECT $sqlite_columns FROM adapters ORDER BY serial\"" \
    "sqlite3 -list -noheader '$sq/big.sqlite' <'$here/scale_json_sqlite.sql'" ""

  big_url=$(schema_url recordvpd_scale_big)
  small_url=$(schema_url recordvpd_scale_small)
  empty_url=$(schema_url recordvpd_scale_empty)
  for url in "$big_url" "$small_url" "$empty_url"; do
    "$tool" --db "$url" init
    "$tool" --db "$url" pool add 02A0B1000000 02A0B1FFFFFF
  done
  psql -q "$big_url" -f "$here/scale_fill_pg.sql" >/dev/null
  (cd "$sq" && "$tool" --db "$small_url" next --sn VT26120000001 >/dev/null)
  # COPY ends its lines with LF alone: the CSV is compared without the CR.
  scale_run PostgreSQL "$big_url" "$small_url" "$empty_url" \
    "psql -q '$big_url' -c \"\\\\copy (SELECT $pg_columns FROM adapters ORDER BY serial) TO STDOUT CSV HEADER\"" \
    "psql -qAt '$big_url' -f '$here/scale_json_pg.sql'" "\\r"
  psql -q "$RECORDVPD_TEST_PG_URL" -c "DROP SCHEMA recordvpd_scale_big CASCADE; DROP SCHEMA recordvpd_scale_small \
CASCADE; DROP SCHEMA recordvpd_scale_empty CASCADE" >/dev/null 2>&1
fi
exit $gates
