#!/usr/bin/env bash
# Builds the project twice more, under AddressSanitizer with
# UndefinedBehaviorSanitizer (build-asan/) and under ThreadSanitizer
# (build-tsan/), and runs the whole test suite in each. Any sanitizer report
# fails its test: the code is built with -fno-sanitize-recover=all and the
# run-time options below stop at the first report.
#
#   ZELTO_SANITIZERS   which builds to run (default "asan tsan")
#   ZELTO_SOAK_SECONDS duration of the soak tests (default here 20: the
#                      instrumented builds run several times slower)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
export ZELTO_SOAK_SECONDS=${ZELTO_SOAK_SECONDS:-20}
jobs=$(nproc)

run_suite() {
  local name=$1 sanitizer=$2 build="$top/build-$1"
  echo "== $name: -fsanitize=$sanitizer in $build"
  # Benchmarks measure speed, which an instrumented build does not show.
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELTO_SANITIZER="$sanitizer" \
    -DZELTO_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j "$jobs"
  (cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 900)
}

for s in ${ZELTO_SANITIZERS:-asan tsan}; do
  case $s in
    asan)
      ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1 \
      UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        run_suite asan address,undefined ;;
    tsan)
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        run_suite tsan thread ;;
    *) echo "unknown sanitizer build $s" >&2; exit 2 ;;
  esac
done
