#!/usr/bin/env bash
# Snapshot benchmark: .index requests/s on new connections (wrk, "Connection:
# close") against the demo IOC, and against nginx serving the same JPEG from a
# file, both on loopback in the same run. Usage: snapshotBench.sh zeltoDemo [seconds]
set -euo pipefail
demo=$1
seconds=${2:-3}
work=$(mktemp -d)
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ioc_port=$(free_port)
nginx_port=$(free_port)
cleanup() {
  [ -n "${ioc_pid:-}" ] && kill "$ioc_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  sleep 0.5
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/st.cmd" <<SCRIPT
simDetectorConfig("SIM1", 1024, 1024, 1, 0, 0, 50, 0)
paramSet SIM1 COLOR_MODE 0
paramSet SIM1 IMAGE_MODE 2
paramSet SIM1 ACQ_PERIOD 0.04
paramSet SIM1 ACQUIRE 1
zeltoServerConfigure($ioc_port)
zeltoStreamConfigure("CAM1", 2, 0, "SIM1", 0, 50, 0, 50, 0)
paramSet CAM1 ZELTO_ALWAYS_ON 1
paramSet CAM1 ENABLE_CALLBACKS 1
SCRIPT
"$demo" -S "$work/st.cmd" >/dev/null 2>&1 &
ioc_pid=$!
sleep 2
curl -s -o "$work/CAM1.jpg" "http://127.0.0.1:$ioc_port/CAM1.index"

mkdir -p "$work/html" "$work/tmp"
cp "$work/CAM1.jpg" "$work/html/CAM1.index"
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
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
nginx -c "$work/nginx.conf" -e "$work/error.log"
sleep 0.5

rate() { wrk -t2 -c10 -d"${seconds}s" -H "Connection: close" "$1" | awk '/Requests\/sec/ {print $2}'; }
echo "Snapshots: wrk -t2 -c10 -d${seconds}s -H 'Connection: close', new connection per request,"
echo "JPEG of $(stat -c %s "$work/CAM1.jpg") bytes (1024x1024 demo image); nginx: 1 worker, same file."
for run in 1 2 3; do
  z=$(rate "http://127.0.0.1:$ioc_port/CAM1.index")
  n=$(rate "http://127.0.0.1:$nginx_port/CAM1.index")
  awk -v r="$run" -v z="$z" -v n="$n" 'BEGIN { printf "run %d: IOC %8.0f req/s  nginx %8.0f req/s  ratio %.2f\n", r, z, n, z / n }'
done
