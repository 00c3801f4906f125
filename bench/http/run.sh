#!/usr/bin/env bash
# HTTP load figures for a release vellicor, measured with wrk on loopback:
#   1. /health at 64 connections against nginx answering the same fixed JSON, the two taken in
#      turn for ROUNDS rounds; the ratio of the summed request rates (target >= 0.8);
#   2. an authenticated GET at 64 connections spread over KEYS operator keys (so that the
#      per-key rate limit never binds), against the bcrypt cost-10 verifications per second that
#      libxcrypt reaches on all cores in the same run (target >= 0.9);
#   3. resident memory with 1,000 idle keep-alive connections, and the CPU an idle server
#      spends with them open (target: none).
# Environment: DURATION (wrk seconds, default 10), ROUNDS (3), CONNS (64), THREADS (4),
# KEYS (100), IDLE (1000 connections).
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/http/common.sh
. scripts/deps.sh
ensure_packages
if ! command -v nginx >/dev/null; then
  echo "installing: nginx" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends nginx >&2 || { apt-get update -q >&2; apt-get install -y --no-install-recommends nginx >&2; }
fi
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
CONNS=${CONNS:-64}
THREADS=${THREADS:-4}
KEYS=${KEYS:-100}
IDLE=${IDLE:-1000}
VPORT=${VPORT:-18080}
NPORT=${NPORT:-18081}

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLICOR_TESTS=OFF -DVELLICOR_BENCH=OFF >/dev/null
cmake --build "$build" --target vellicor >/dev/null
bin=$build/src/vellicor

tmp=$(mktemp -d /tmp/vellicor-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

start_vellicor() {
  "$bin" serve -addr "127.0.0.1:$VPORT" -bundle policies/demo/vellicor.policy.toml \
    -bootstrap-org org_bench000001 >"$tmp/out" 2>"$tmp/err" &
  vpid=$!
  pids+=("$vpid")
  wait_port "$VPORT"
}

rate() { awk '/^Requests\/sec:/ {print $2}'; }

# nginx with the same answer, as many workers as cores, keep-alive without a request cap.
mkdir -p "$tmp/nginx"
cat >"$tmp/nginx.conf" <<CONF
worker_processes auto;
daemon on;
pid $tmp/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 600s;
  client_body_temp_path $tmp/nginx;
  proxy_temp_path $tmp/nginx;
  fastcgi_temp_path $tmp/nginx;
  uwsgi_temp_path $tmp/nginx;
  scgi_temp_path $tmp/nginx;
  server {
    listen 127.0.0.1:$NPORT;
    location = /health {
      default_type application/json;
      return 200 '{"status":"ok"}';
    }
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx.conf" -e "$tmp/nginx/error.log"
wait_port "$NPORT"

start_vellicor
boot=$(sed -n 2p "$tmp/out")

echo "== /health, $CONNS connections, ${DURATION}s x $ROUNDS rounds (vellicor / nginx)"
vsum=0
nsum=0
for r in $(seq 1 "$ROUNDS"); do
  v=$(wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" "http://127.0.0.1:$VPORT/health" | rate)
  n=$(wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" "http://127.0.0.1:$NPORT/health" | rate)
  echo "round $r: vellicor $v req/s, nginx $n req/s"
  vsum=$(awk -v a="$vsum" -v b="$v" 'BEGIN {print a + b}')
  nsum=$(awk -v a="$nsum" -v b="$n" 'BEGIN {print a + b}')
done
awk -v a="$vsum" -v b="$nsum" 'BEGIN {printf "health ratio vellicor/nginx: %.3f (target >= 0.8)\n", a / b}'

echo "== authenticated GET /v1/tokens, $CONNS connections, $KEYS operator keys"
: >"$tmp/keys"
seq 1 "$KEYS" | xargs -P 8 -I@ curl -s -X POST -H "Authorization: Bearer $boot" -d '{}' \
  "http://127.0.0.1:$VPORT/v1/tokens" | python3 -c '
import json, sys
dec = json.JSONDecoder()
text = sys.stdin.read()
i = 0
while i < len(text):
    obj, i = dec.raw_decode(text, i)
    print(obj["secret"])
' >"$tmp/keys"
echo "minted $(wc -l <"$tmp/keys") keys"
g++ -O2 -std=c++20 -o "$tmp/bcrypt_rate" bench/http/bcrypt_rate.cpp -lcrypt -pthread
bound=$("$tmp/bcrypt_rate" 5)
echo "bcrypt cost-10 verifications/s on $(nproc) cores: $bound"
out=$(KEYS_FILE="$tmp/keys" wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --timeout 60s -s bench/http/auth.lua \
  "http://127.0.0.1:$VPORT/v1/tokens")
echo "$out" | grep -E "Requests/sec|Non-2xx|Latency|Socket errors" || true
a=$(echo "$out" | rate)
awk -v a="$a" -v b="$bound" 'BEGIN {printf "authenticated GET / bcrypt bound: %.3f (target >= 0.9)\n", a / b}'

echo "== $IDLE idle keep-alive connections (fresh server)"
kill "$vpid"
wait "$vpid" 2>/dev/null || true
start_vellicor
python3 bench/http/idle_conns.py "$vpid" "$VPORT" "$IDLE" 10
