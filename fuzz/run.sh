#!/usr/bin/env bash
# Builds the fuzz targets (cmake --preset fuzz: libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, with clang) and runs each for a bounded time on a
# copy of its seed corpus. Exits non-zero on any finding, and when a target's
# peak memory passes half its limit. An input that made a target fail is kept
# in fuzz/findings/<target>/ (ignored by git) so it can become a test; nothing
# else is left behind, also when a target fails or the script is interrupted.
#
#   fuzz/run.sh [seconds per target, default 60] [target ...]
#
# Needs clang with its runtime (Debian: clang libclang-rt-dev).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(command_line value_files report dump device_name check_image check_report check_generated)
limit_mb=512
peak_allowed_mb=$((limit_mb / 2))

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
(cd "$root" && cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j >/dev/null)

# A small quarantine keeps AddressSanitizer's memory within the budget.
export ASAN_OPTIONS=quarantine_size_mb=16:malloc_context_size=10 TMPDIR="$work/tmp"
mkdir -p "$TMPDIR"
status=0
for target in "${targets[@]}"; do
  mkdir -p "$work/corpus-$target" "$work/findings-$target"
  echo "== $target for ${seconds}s"
  log=$work/$target.log
  if ! "$root/build-fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb="$limit_mb" \
      -max_len=4096 -print_final_stats=1 -artifact_prefix="$work/findings-$target/" \
      "$work/corpus-$target" "$here/corpus/$target" >"$log" 2>&1; then
    mkdir -p "$here/findings/$target"
    cp -r "$work/findings-$target/." "$here/findings/$target/"
    echo "FINDING in $target, kept in fuzz/findings/$target/:"
    tail -n 40 "$log"
    status=1
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$log" || true
  peak=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log")
  if [ -n "$peak" ] && ((peak > peak_allowed_mb)); then
    echo "PEAK MEMORY of $target: $peak MB, more than half its limit ($peak_allowed_mb of $limit_mb MB)"
    status=1
  fi
done
exit $status
