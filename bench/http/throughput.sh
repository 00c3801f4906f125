#!/usr/bin/env bash
# Authenticated throughput of a release vellicor against /health in the same run, measured with
# wrk on loopback at CONNS keep-alive connections:
#   1. /health, then GET /v1/usage spread over KEYS operator keys (so that the limit of 120
#      requests a minute per secret never binds), each key used once before the run so that
#      its verification is already remembered; the memory store (target >= 50,000 req/s and
#      >= 0.25 of /health);
#   2. the same on PostgreSQL when VELLICOR_BENCH_DSN or VELLICOR_TEST_DSN names a server
#      (target >= 5,000 req/s);
#   3. the in-process benchmarks of the MCP call path (mcp_bench: 8 and 64 agents, the chain
#      verified afterwards) and of receipts on PostgreSQL (pg_bench: 8 organisations against
#      one, and one organisation's issue while 32 threads verify another's 10,000-receipt chain).
# A key answers 429 after 120 requests a minute, so DURATION x rate must stay under 120 x KEYS;
# answers other than 2xx are reported and make the figure void.
# Environment: DURATION (wrk seconds, default 5), CONNS (64), THREADS (4), KEYS (5120),
# VPORT (18090), SKIP_MEMORY (set to leave out step 1), SKIP_BENCH (set to leave out step 3).
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/http/common.sh
. scripts/deps.sh
ensure_packages
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

DURATION=${DURATION:-5}
CONNS=${CONNS:-64}
THREADS=${THREADS:-4}
KEYS=${KEYS:-5120}
VPORT=${VPORT:-18090}
DSN=${VELLICOR_BENCH_DSN:-${VELLICOR_TEST_DSN:-}}

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target vellicor mcp_bench pg_bench >/dev/null
bin=$build/src/vellicor

tmp=$(mktemp -d /tmp/vellicor-throughput.XXXXXX)
vpid=
cleanup() {
  [ -n "$vpid" ] && kill "$vpid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

rate() { awk '/^Requests\/sec:/ {print $2}'; }

# mint N SECRET: N operator secrets minted with SECRET (at most 100, below its rate limit).
mint() {
  seq 1 "$1" | xargs -P 8 -I@ curl -s -X POST -H "Authorization: Bearer $2" -d '{}' \
    "http://127.0.0.1:$VPORT/v1/tokens" | python3 -c '
import json, sys
dec = json.JSONDecoder()
text = sys.stdin.read()
i = 0
while i < len(text):
    obj, i = dec.raw_decode(text, i)
    print(obj["secret"])
'
}

# measure LABEL: /health and the authenticated GET against the running server, side by side.
measure() {
  local boot
  boot=$(sed -n 2p "$tmp/out")
  mint 100 "$boot" >"$tmp/first"
  cp "$tmp/first" "$tmp/keys"
  local per=$(((KEYS - 100 + 99) / 100))
  head -n "$per" "$tmp/first" | while read -r k; do mint 100 "$k"; done >>"$tmp/keys"
  head -n "$KEYS" "$tmp/keys" >"$tmp/k" && mv "$tmp/k" "$tmp/keys"
  echo "minted $(wc -l <"$tmp/keys") keys"
  xargs -P 8 -I@ curl -s -o /dev/null -H "Authorization: Bearer @" \
    "http://127.0.0.1:$VPORT/v1/usage" <"$tmp/keys"
  local h a out
  h=$(wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" "http://127.0.0.1:$VPORT/health" | rate)
  out=$(KEYS_FILE="$tmp/keys" wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --timeout 30s \
    -s bench/http/auth.lua "http://127.0.0.1:$VPORT/v1/usage")
  a=$(echo "$out" | rate)
  echo "$out" | grep -E "Latency|Non-2xx|Socket errors" || true
  if echo "$out" | grep -q "Non-2xx"; then
    echo "$1: VOID, some answers were not 2xx (rate limit reached? more KEYS or shorter DURATION)"
  fi
  echo "$1: /health $h req/s, authenticated GET /v1/usage $a req/s"
  awk -v a="$a" -v h="$h" 'BEGIN {printf "authenticated / health: %.3f\n", a / h}'
}

start() {
  "$bin" serve -addr "127.0.0.1:$VPORT" -bundle policies/demo/vellicor.policy.toml \
    -bootstrap-org org_bench000001 "$@" >"$tmp/out" 2>"$tmp/err" &
  vpid=$!
  wait_port "$VPORT"
}

echo "load before the run: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
if [ -z "${SKIP_MEMORY:-}" ]; then
  echo "== memory store, $CONNS connections, ${DURATION}s"
  start
  measure memory
  kill "$vpid"; wait "$vpid" 2>/dev/null || true; vpid=
fi

if [ -n "$DSN" ]; then
  echo "== PostgreSQL, $CONNS connections, ${DURATION}s"
  db=vellicor_tp_$$
  psql "$DSN" -qc "CREATE DATABASE $db" >/dev/null
  start -dsn "$DSN dbname=$db"
  measure postgresql
  kill "$vpid"; wait "$vpid" 2>/dev/null || true; vpid=
  psql "$DSN" -qc "DROP DATABASE $db" >/dev/null || true
fi

if [ -z "${SKIP_BENCH:-}" ]; then
  echo "== MCP calls through the API (in process, loopback upstream)"
  "$build/bench/mcp_bench" --benchmark_filter='ToolCallThroughAPI|VerifyChainAfterCalls'
  if [ -n "$DSN" ]; then
    echo "== receipts on PostgreSQL"
    "$build/bench/pg_bench" --benchmark_filter='IssueReceiptOrgs|IssueWhileAnotherOrgVerifies'
  fi
fi
echo "load after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
