#!/usr/bin/env bash
# A bounded libFuzzer run of every fuzz target (preset "fuzz" of
# CMakePresets.json: clang, with AddressSanitizer and UndefinedBehaviorSanitizer,
# in build-fuzz/), starting from the seed corpus. Prints the
# executions each target ran. New corpus entries go to fuzz/out/<target>/corpus,
# crash reproducers to fuzz/out/<target>/ (copy a fixed one to
# fuzz/regression/<target>/ so that CTest replays it).
#
#   FUZZ_SECONDS   seconds per target (default 180)
#   FUZZ_JOBS      parallel fuzzing processes per target (default: cores / 2, at least 1)
#   FUZZ_TARGETS   targets to run (default: all)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELTO_FUZZ_BUILD_DIR:-$top/build-fuzz}
seconds=${FUZZ_SECONDS:-180}
cores=$(nproc)
jobs=${FUZZ_JOBS:-$(( cores / 2 > 0 ? cores / 2 : 1 ))}
targets=${FUZZ_TARGETS:-"request_reader stream_url decodeurl format_array cgi file_template iocsh_line"}

# Preset "fuzz": clang, libFuzzer, ASan and UBSan, coverage in every library.
ZELTO_PRESET=fuzz ZELTO_BUILD_DIR="$build" "$top/scripts/build.sh" >/dev/null

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
status=0
summary=""
for target in $targets; do
  program="$build/fuzz/${target}_fuzzer"
  [ -x "$program" ] || { echo "$target: not built, skipped"; continue; }
  out="$top/fuzz/out/$target"
  mkdir -p "$out/corpus" "$out/logs"
  rm -f "$out"/logs/*.log
  echo "== $target: $seconds s, $jobs jobs"
  set +e
  (cd "$out/logs" && "$program" -max_total_time="$seconds" -jobs="$jobs" -workers="$jobs" \
     -artifact_prefix="$out/" -print_final_stats=1 -max_len=8192 -timeout=20 -rss_limit_mb=2048 \
     "$out/corpus" "$top/fuzz/corpus/$target" >/dev/null 2>&1)
  set -e
  # Each job prints its executions in its final statistics.
  execs=$(cat "$out"/logs/fuzz-*.log 2>/dev/null | awk '/stat::number_of_executed_units/ {s += $2} END {print s + 0}')
  crashes=$(ls "$out" | grep -cE '^(crash|leak|timeout|oom)-' || true)
  summary+=$(printf '%-16s %12s executions  %s findings' "$target" "$execs" "$crashes")$'\n'
  [ "$crashes" -eq 0 ] || status=1
done
echo
printf '%s' "$summary"
exit $status
