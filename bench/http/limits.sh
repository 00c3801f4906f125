#!/usr/bin/env bash
# Figures for hostile clients against a release vellicor on loopback (see hostile.py):
#   1. one client holding every connection it can (reopening those closed to make room):
#      /health and an authenticated GET from another client (target: each within 1 s);
#   2. 1,000 connections trickling header bytes: the same timings (target: within 1 s);
#   3. 1,000 connections with unfinished 1 MiB heads, then bodies: resident memory growth
#      (target: < 256 MB);
#   4. 16 legacy-secret flooders for 20 s against an organisation of 50 agents: server CPU
#      (target: <= 2 cores on average) and a valid agent's latency (target: < 1.5x unloaded);
#   5. DISTINCT made-up secrets (default 1,000,000, one per request): memory growth (target:
#      < 100 MB);
#   6. /health at 64 keep-alive connections against BASE_BIN (a release binary of the revision
#      to compare with), taken in turn for ROUNDS rounds (target: within 10%).
# Environment: BASE_BIN (skip 6 when unset), ROUNDS (3), DURATION (10), DISTINCT (1000000).
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/http/common.sh
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
DISTINCT=${DISTINCT:-1000000}
PORT=${PORT:-18090}

release_vellicor
scratch limits

rss() { awk '/^VmRSS:/ {printf "%.0f", $2 / 1024}' "/proc/$vpid/status"; }

echo "== 1. one client holds every connection it can"
start_server "$bin"
python3 bench/http/hostile.py hold "$vpid" "$PORT" "$op" idle

echo "== 2. 1,000 connections trickling header bytes"
start_server "$bin"
python3 bench/http/hostile.py trickle "$vpid" "$PORT" "$op" | sed -n '1,2p;$p'

echo "== 3. unfinished 1 MiB heads and bodies"
start_server "$bin"
python3 bench/http/hostile.py heads "$vpid" "$PORT"
start_server "$bin"
python3 bench/http/hostile.py bodies "$vpid" "$PORT"

echo "== 4. legacy-secret flooders"
start_server "$bin"
python3 bench/http/hostile.py legacy "$vpid" "$PORT" "$op" org_bench000001

echo "== 5. $DISTINCT distinct made-up secrets"
start_server "$bin"
before=$(rss)
# wrk runs for a time, not a count: run until at least DISTINCT requests were sent.
sent=0
while [ "$sent" -lt "$DISTINCT" ]; do
  n=$(wrk -t4 -c64 -d10s -s bench/http/madeup.lua "http://127.0.0.1:$PORT/" | awk '/requests in/ {print $1}')
  sent=$((sent + n))
done
after=$(rss)
echo "made-up secrets: $sent requests, RSS $before -> $after MiB (+$((after - before)) MiB)"

if [ -n "${BASE_BIN:-}" ]; then
  echo "== 6. /health, 64 keep-alive connections, ${DURATION}s x $ROUNDS rounds (this / base)"
  compare_health fixed
fi
