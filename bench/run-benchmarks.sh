#!/usr/bin/env bash
# Builds the project in Release into build-bench/ (or $ZELTO_BENCH_DIR) and runs
# every benchmark with modest, bounded durations, loopback only.
#   bench/run-benchmarks.sh [pipeline] [fanout] [snapshots] [file]   (default: all)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELTO_BENCH_DIR:-$top/build-bench}
"$top/scripts/install-deps.sh" wrk nginx curl
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DZELTO_BUILD_TESTS=OFF \
  -DZELTO_BUILD_FUZZ=OFF -DZELTO_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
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
