#!/usr/bin/env bash
# Builds the project with the preset "bench" (Release, build-bench/ or
# $ZELTO_BENCH_DIR) and runs
# every benchmark with modest, bounded durations, loopback only.
#   bench/run-benchmarks.sh [pipeline] [fanout] [snapshots] [file]   (default: all)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELTO_BENCH_DIR:-$top/build-bench}
"$top/scripts/install-deps.sh" wrk nginx curl
ZELTO_PRESET=bench ZELTO_BUILD_DIR="$build" "$top/scripts/build.sh" >/dev/null
which=("$@")
[ ${#which[@]} -eq 0 ] && which=(pipeline fanout snapshots file)
for b in "${which[@]}"; do
  echo "=== $b ==="
  case $b in
    pipeline) "$build/bench/pipelineBench" 0.25 3 ;;
    fanout) "$build/bench/fanoutBench" 5 "$build/zeltoDemoApp/zeltoDemo" ;;
    snapshots) "$top/bench/snapshotBench.sh" "$build/zeltoDemoApp/zeltoDemo" 3 ;;
    file) "$build/bench/fileBench" 200 3 ;;
    *) echo "unknown benchmark $b" >&2; exit 2 ;;
  esac
  echo
done
