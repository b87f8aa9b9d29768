#!/usr/bin/env bash
# Builds the project twice more, under AddressSanitizer with
# UndefinedBehaviorSanitizer (preset "asan", build-asan/) and under
# ThreadSanitizer (preset "tsan", build-tsan/), and runs the whole test suite in
# each. Any sanitizer report fails its test: the code is built with
# -fno-sanitize-recover=all and the run-time options of the test presets stop
# at the first report.
#
#   ZELTO_SANITIZERS   which builds to run (default "asan tsan")
#   ZELTO_SOAK_SECONDS duration of the soak tests (default here 20: the
#                      instrumented builds run several times slower)
#   ZELTO_JOBS         parallel compile and test jobs (default: the machine's cores)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
export ZELTO_SOAK_SECONDS=${ZELTO_SOAK_SECONDS:-20}
jobs=${ZELTO_JOBS:-$(nproc)}

for s in ${ZELTO_SANITIZERS:-asan tsan}; do
  case $s in
    asan|tsan) ;;
    *) echo "unknown sanitizer build $s" >&2; exit 2 ;;
  esac
  echo "== $s in $top/build-$s"
  ZELTO_PRESET=$s ZELTO_BUILD_DIR="$top/build-$s" ZELTO_JOBS=$jobs "$top/scripts/build.sh"
  (cd "$top" && ctest --preset "$s" -j "$jobs")
done
