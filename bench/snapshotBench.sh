#!/usr/bin/env bash
# Snapshot benchmark: .index requests/s against the demo IOC, against a plain
# thread-per-connection server (plainHttpServer) and against nginx, the last
# two serving the same JPEG from a file, all on loopback in the same run.
#
# Method: every server runs pinned (taskset) to the same server CPUs, nginx with
# one worker per server CPU; the load generator (wrk) runs pinned to other
# CPUs. The IOC's detector takes a single image and stops, so the IOC serves
# and does not encode meanwhile. Two modes: new connections (wrk sends
# "Connection: close") and keep-alive (wrk's default HTTP/1.1 connections; a
# server that closes anyway makes wrk reconnect). Rounds alternate the servers;
# the figures are medians over the rounds, ratios are taken of the medians.
# CPU per request: the server's CPU time (user + system, every thread or
# worker, /proc/PID/stat) during its runs over the requests wrk counted.
#
# Usage: snapshotBench.sh zeltoDemo plainHttpServer [seconds per run, 3] [rounds, 3]
#   ZELTO_BENCH_SERVER_CPUS  CPUs of the servers (default: the first 2 this shell may use)
#   ZELTO_BENCH_LOAD_CPUS    CPUs of wrk (default: the 4 after those)
set -euo pipefail
demo=$1
plain=$2
seconds=${3:-3}
rounds=${4:-3}
work=$(mktemp -d)

# This shell's CPUs, one a line, from a list like "0-3,8,10-11".
allowed=$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ last = NF > 1 ? $2 : $1; for (c = $1; c <= last; c++) print c }')
if [ "$(echo "$allowed" | wc -l)" -lt 3 ]; then
  echo "snapshotBench: needs at least 3 CPUs to keep the load generator off the servers' CPUs" >&2
  exit 1
fi
server_cpus=${ZELTO_BENCH_SERVER_CPUS:-$(echo "$allowed" | head -2 | paste -sd,)}
load_cpus=${ZELTO_BENCH_LOAD_CPUS:-$(echo "$allowed" | tail -n +3 | head -4 | paste -sd,)}
workers=$(echo "$server_cpus" | tr ',' '\n' |
  awk -F- '{ n += NF > 1 ? $2 - $1 + 1 : 1 } END { print n }')
wrk_threads=$(echo "$load_cpus" | tr ',' '\n' |
  awk -F- '{ n += NF > 1 ? $2 - $1 + 1 : 1 } END { print n }')
connections=16

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ioc_port=$(free_port)
plain_port=$(free_port)
nginx_port=$(free_port)
cleanup() {
  [ -n "${ioc_pid:-}" ] && kill "$ioc_pid" 2>/dev/null || true
  [ -n "${plain_pid:-}" ] && kill "$plain_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  sleep 0.5
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/st.cmd" <<SCRIPT
simDetectorConfig("SIM1", 1024, 1024, 1, 0, 0, 50, 0)
paramSet SIM1 COLOR_MODE 0
paramSet SIM1 IMAGE_MODE 0
zeltoServerConfigure($ioc_port)
zeltoStreamConfigure("CAM1", 2, 0, "SIM1", 0, 50, 0, 50, 0)
paramSet CAM1 ZELTO_ALWAYS_ON 1
paramSet CAM1 ENABLE_CALLBACKS 1
paramSet SIM1 ACQUIRE 1
SCRIPT
taskset -c "$server_cpus" "$demo" -S "$work/st.cmd" >/dev/null 2>&1 &
ioc_pid=$!
for _ in $(seq 50); do
  curl -s -D "$work/headers" -o "$work/CAM1.jpg" "http://127.0.0.1:$ioc_port/CAM1.index" || true
  grep -qi '^Content-Type: image/jpeg' "$work/headers" 2>/dev/null && break
  sleep 0.2
done
grep -qi '^Content-Type: image/jpeg' "$work/headers" || { echo "snapshotBench: the IOC has no image" >&2; exit 1; }

taskset -c "$server_cpus" "$plain" "$plain_port" "$work/CAM1.jpg" &
plain_pid=$!

mkdir -p "$work/html" "$work/tmp"
cp "$work/CAM1.jpg" "$work/html/CAM1.index"
cat >"$work/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  types { image/jpeg index; }
  server { listen 127.0.0.1:$nginx_port; root $work/html; }
}
CONF
taskset -c "$server_cpus" nginx -c "$work/nginx.conf" -e "$work/error.log"
sleep 0.5
nginx_master=$(cat "$work/nginx.pid")

# CPU seconds of the given processes and of their children's processes (nginx's workers).
cpu_seconds() {
  local pids="$*" p
  for p in $*; do pids="$pids $(ps -o pid= --ppid "$p" 2>/dev/null || true)"; done
  for p in $pids; do cat "/proc/$p/stat" 2>/dev/null || true; done |
    awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); s += $12 + $13 } END { printf "%.4f", s / hz }'
}

# One wrk run: prints "requests/s requests".
load() {
  local url=$1 mode=$2 header=()
  [ "$mode" = close ] && header=(-H "Connection: close")
  taskset -c "$load_cpus" wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" "${header[@]}" "$url" |
    awk '/requests in/ {n = $1} /Requests\/sec/ {r = $2} END {print r, n}'
}

echo "Snapshots: wrk -t$wrk_threads -c$connections -d${seconds}s on CPUs $load_cpus; servers on CPUs"
echo "$server_cpus (nginx: $workers workers; IOC and plain server: a thread per connection);"
echo "JPEG of $(stat -c %s "$work/CAM1.jpg") bytes (1024x1024 demo image), $rounds alternating rounds."
echo "Machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)."
echo

declare -A pid_of=([ioc]=$ioc_pid [plain]=$plain_pid [nginx]=$nginx_master)
declare -A port_of=([ioc]=$ioc_port [plain]=$plain_port [nginx]=$nginx_port)
results=$work/results
: >"$results"
for round in $(seq "$rounds"); do
  for mode in close keepalive; do
    for server in ioc plain nginx; do
      c0=$(cpu_seconds "${pid_of[$server]}")
      read -r rate requests < <(load "http://127.0.0.1:${port_of[$server]}/CAM1.index" "$mode")
      c1=$(cpu_seconds "${pid_of[$server]}")
      echo "$mode $server $round $rate $requests $c0 $c1" >>"$results"
    done
  done
done

# Medians per mode and server, then the ratios with their goals.
awk '
function median(list,   n, a, i, j, t) {
  n = split(list, a, " ")
  for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
{
  key = $1 " " $2
  rates[key] = rates[key] " " $4
  cpu[key] = cpu[key] " " ($5 > 0 ? ($7 - $6) / $5 * 1e6 : 0)
  runs[key] = runs[key] sprintf(" %.0f", $4)
}
END {
  split("close keepalive", modes, " "); split("ioc plain nginx", servers, " ")
  name["close"] = "new connections"; name["keepalive"] = "keep-alive"
  label["ioc"] = "IOC"; label["plain"] = "plain server"; label["nginx"] = "nginx"
  printf "%-16s %-13s %12s %14s   %s\n", "mode", "server", "median req/s", "CPU us/request", "runs"
  for (m = 1; m <= 2; m++) for (s = 1; s <= 3; s++) {
    key = modes[m] " " servers[s]
    r[key] = median(rates[key])
    printf "%-16s %-13s %12.0f %14.1f  %s\n", name[modes[m]], label[servers[s]], r[key], median(cpu[key]), runs[key]
  }
  printf "\n"
  printf "@goal|snapshots|new connections: IOC / plain server|%.2f|>=|1.0\n", r["close ioc"] / r["close plain"]
  printf "@goal|snapshots|new connections: IOC / nginx|%.2f|>=|0.6\n", r["close ioc"] / r["close nginx"]
  printf "@goal|snapshots|keep-alive: IOC / nginx|%.2f|>=|0.5\n", r["keepalive ioc"] / r["keepalive nginx"]
  printf "@goal|snapshots|keep-alive: IOC / plain server|%.2f||\n", r["keepalive ioc"] / r["keepalive plain"]
}' "$results"
