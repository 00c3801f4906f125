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

release_vellicor
scratch lockout

bins=("$bin")
[ -n "${BASE_BIN:-}" ] && bins+=("$BASE_BIN")
for b in "${bins[@]}"; do
  label=this
  [ "$b" != "$bin" ] && label=base
  for via in api console; do
    echo "== 1. [$label] wrong secrets under 100 key ids via the $via"
    start_server "$b"
    python3 bench/http/hostile.py keyflood "$vpid" "$PORT" "$op" "$via"
  done
  for mode in idle trickle; do
    echo "== 2. [$label] one client holds every connection it can ($mode), open-file limit 2048"
    start_server "$b" 2048
    python3 bench/http/hostile.py hold "$vpid" "$PORT" "$op" "$mode"
    grep -h "http:" "$tmp/err" | tail -3 || true
  done
done

if [ -n "${BASE_BIN:-}" ]; then
  echo "== 3. /health, 64 keep-alive connections, ${DURATION}s x $ROUNDS rounds (this / base)"
  compare_health turns
fi
