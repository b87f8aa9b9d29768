#!/usr/bin/env bash
# Builds the project with the preset "bench" (Release, build-bench/ or
# $ZELTO_BENCH_DIR) and runs every benchmark with modest, bounded durations,
# loopback only. Each benchmark prints its method and figures; at the end one
# table lists every ratio and figure that has a goal, with the goal and whether
# it is met.
#   bench/run-benchmarks.sh [pipeline] [fanout] [snapshots] [file] [live] [h264]   (default: all)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELTO_BENCH_DIR:-$top/build-bench}
"$top/scripts/install-deps.sh" wrk nginx libnginx-mod-rtmp curl
ZELTO_PRESET=bench ZELTO_BUILD_DIR="$build" "$top/scripts/build.sh" >/dev/null
which=("$@")
[ ${#which[@]} -eq 0 ] && which=(pipeline fanout snapshots file live h264)
goals=$(mktemp)
trap 'rm -f "$goals"' EXIT
for b in "${which[@]}"; do
  echo "=== $b ==="
  case $b in
    pipeline) run=("$build/bench/pipelineBench" 0.25 3) ;;
    fanout) run=("$build/bench/fanoutBench" 5 "$build/zeltoDemoApp/zeltoDemo" 3) ;;
    snapshots) run=("$top/bench/snapshotBench.sh" "$build/zeltoDemoApp/zeltoDemo"
                    "$build/bench/plainHttpServer" 3 3) ;;
    file) run=("$build/bench/fileBench" 200 5) ;;
    live) run=("$build/bench/liveBench" "$build/zeltoDemoApp/zeltoDemo" 12) ;;
    # The encoder's figures, then the browser's latency (Chromium, playwright-core).
    h264) "$top/scripts/install-test-tools.sh" >/dev/null
          run=(bash -c "'$build/bench/h264Bench' 5 && node '$top/bench/h264LatencyBench.mjs' '$build/zeltoDemoApp/zeltoDemo' 6 3") ;;
    *) echo "unknown benchmark $b" >&2; exit 2 ;;
  esac
  # Goal lines ("@goal|bench|figure|value|op|target") go to the summary only.
  set +e
  "${run[@]}" | tee -a "$goals" | grep -v '^@goal|'
  status=${PIPESTATUS[0]}
  set -e
  [ "$status" -eq 0 ] || { echo "$b failed (status $status)" >&2; exit 1; }
  echo
done

echo "=== Figures and their goals ==="
grep '^@goal|' "$goals" | awk -F'|' '
BEGIN { printf "%-10s %-58s %10s %9s  %s\n", "benchmark", "figure", "measured", "goal", "met" }
{
  goal = "-"; met = ""
  if ($5 != "") {
    goal = $5 " " $6
    ok = ($5 == ">=") ? ($4 + 0 >= $6 + 0) : ($4 + 0 <= $6 + 0)
    met = ok ? "yes" : "NO"
    total++; if (!ok) missed++
  }
  printf "%-10s %-58s %10s %9s  %s\n", $2, $3, $4, goal, met
}
END { printf "\n%d goals, %d met, %d missed\n", total, total - missed, missed }'
