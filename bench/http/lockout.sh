#!/usr/bin/env bash
# Figures for clients that try to lock out or starve others, against a release vellicor on
# loopback (see hostile.py):
#   1. 64 flooders send wrong secrets under 100 known operator key ids to the API, then to the
#      console's operator check, for 20 s each: server CPU (target: about 2 cores at most) and
#      a cached agent's latency (target: within a few ms of unloaded);
#   2. with the server's open-file limit at 2,048, one client holds every connection it can
#      open, idle and then trickling header bytes: another client's /health and authenticated
#      GET, 20 tries each (target: each answered within 1 s);
#   3. /health at 64 keep-alive connections against BASE_BIN (a release binary of the revision
#      to compare with), taken in turn for ROUNDS rounds (target: within 10%).
# With BASE_BIN set, 1 and 2 are also run against it for comparison.
# Environment: BASE_BIN (optional), ROUNDS (3), DURATION (10), PORT (18091).
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/http/common.sh
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
PORT=${PORT:-18091}

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLICOR_TESTS=OFF -DVELLICOR_BENCH=OFF >/dev/null
cmake --build "$build" --target vellicor -- -j3 >/dev/null
bin=$(realpath "$build/src/vellicor")

tmp=$(mktemp -d /tmp/vellicor-lockout.XXXXXX)
vpid=""
stop() {  # the server's exit status after the signal is no failure of the script
  if [ -n "$vpid" ]; then
    kill "$vpid" 2>/dev/null || true
    wait "$vpid" 2>/dev/null || true
  fi
  vpid=""
}
trap 'stop; rm -rf "$tmp"' EXIT

start() {  # start BINARY [OPEN_FILES]: a fresh server with an operator for org_bench000001
  stop
  (
    [ -n "${2:-}" ] && ulimit -n "$2"
    exec "$1" serve -addr "127.0.0.1:$PORT" -bundle policies/demo/vellicor.policy.toml \
      -bootstrap-org org_bench000001
  ) >"$tmp/out" 2>"$tmp/err" &
  vpid=$!
  wait_port "$PORT"
  op=$(sed -n 2p "$tmp/out")
}

bins=("$bin")
[ -n "${BASE_BIN:-}" ] && bins+=("$BASE_BIN")
for b in "${bins[@]}"; do
  label=this
  [ "$b" != "$bin" ] && label=base
  for via in api console; do
    echo "== 1. [$label] wrong secrets under 100 key ids via the $via"
    start "$b"
    python3 bench/http/hostile.py keyflood "$vpid" "$PORT" "$op" "$via"
  done
  for mode in idle trickle; do
    echo "== 2. [$label] one client holds every connection it can ($mode), open-file limit 2048"
    start "$b" 2048
    python3 bench/http/hostile.py hold "$vpid" "$PORT" "$op" "$mode"
    grep -h "http:" "$tmp/err" | tail -3 || true
  done
done

if [ -n "${BASE_BIN:-}" ]; then
  echo "== 3. /health, 64 keep-alive connections, ${DURATION}s x $ROUNDS rounds (this / base)"
  rate() { wrk -t4 -c64 -d"${DURATION}s" "http://127.0.0.1:$PORT/health" | awk '/^Requests\/sec:/ {print $2}'; }
  tsum=0
  bsum=0
  for r in $(seq 1 "$ROUNDS"); do
    # The two take turns going first, so neither gains from the machine's drift.
    if [ $((r % 2)) -eq 1 ]; then
      start "$bin"; t=$(rate); start "$BASE_BIN"; b=$(rate)
    else
      start "$BASE_BIN"; b=$(rate); start "$bin"; t=$(rate)
    fi
    echo "round $r: this $t req/s, base $b req/s"
    tsum=$(awk -v a="$tsum" -v b="$t" 'BEGIN {print a + b}')
    bsum=$(awk -v a="$bsum" -v b="$b" 'BEGIN {print a + b}')
  done
  awk -v a="$tsum" -v b="$bsum" 'BEGIN {printf "health this/base: %.3f (target >= 0.9)\n", a / b}'
fi
