#!/usr/bin/env bash
# Builds each fuzz target with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs it for a bounded time on a copy of its
# seed corpus (the checkout is not changed). Exits non-zero on any finding; the
# input that caused it is kept in the printed directory.
#
#   fuzz/run.sh [seconds per target, default 60] [target ...]
#
# Needs clang with its runtime (Debian: clang libclang-rt-14-dev or the clang
# package's own).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(command_line value_files report dump device_name check_image check_report)

out=${FUZZ_OUT:-$(mktemp -d)}
mkdir -p "$out"
echo "fuzz work directory: $out"
status=0
for target in "${targets[@]}"; do
  upper=$(echo "$target" | tr a-z A-Z)
  defines=(-DFUZZ_TARGET_"$upper" -DCREATEVPD_NO_MAIN)
  # The command line lives in main; under another name it is callable.
  [ "$target" = command_line ] && defines=(-DFUZZ_TARGET_"$upper" -Dmain=createVPDMain)
  sources=("$here/fuzz_targets.cpp" "$root/src/createVPD.cpp" "$root/src/function.cpp")
  case $target in check_*)
    defines=(-DFUZZ_TARGET_"$upper")
    sources=("$here/check_fuzz_targets.cpp" "$root/check/check.cpp" "$root/check/output.cpp")
  esac
  clang++ -std=c++20 -g -O1 -Wall -Wextra -Werror \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -I"$root/include" -I"$root/check" "${defines[@]}" \
    "${sources[@]}" "$root/src/safe_io.cpp" -o "$out/$target"
  mkdir -p "$out/corpus-$target" "$out/findings-$target"
  echo "== $target for ${seconds}s"
  if ! "$out/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=512 -max_len=4096 \
      -print_final_stats=1 -artifact_prefix="$out/findings-$target/" \
      "$out/corpus-$target" "$here/corpus/$target" >"$out/$target.log" 2>&1; then
    echo "FINDING in $target: see $out/$target.log and $out/findings-$target/"
    tail -n 40 "$out/$target.log"
    status=1
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$out/$target.log" || true
done
exit $status
