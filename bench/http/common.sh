# Shared by the HTTP benchmark scripts; sourced, not run.

# wait_port PORT: waits up to 20 s for a listener on 127.0.0.1:PORT.
wait_port() {
  for _ in $(seq 1 400); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "port $1 never opened" >&2
  return 1
}

# release_vellicor: builds vellicor in build/release (with -j3, to leave the machine some room)
# and sets bin to the binary's absolute path.
release_vellicor() {
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLICOR_TESTS=OFF \
    -DVELLICOR_BENCH=OFF >/dev/null
  cmake --build build/release --target vellicor -- -j3 >/dev/null
  bin=$(realpath build/release/src/vellicor)
}

# scratch NAME: makes the directory tmp (/tmp/vellicor-NAME.XXXXXX) and, on exit, stops the
# server (see stop_server) and removes tmp.
scratch() {
  tmp=$(mktemp -d "/tmp/vellicor-$1.XXXXXX")
  vpid=""
  trap 'stop_server; rm -rf "$tmp"' EXIT
}

# stop_server: stops the server whose pid is in vpid, if any, and waits for it. Its exit status
# after the signal is no failure of the script.
stop_server() {
  if [ -n "$vpid" ]; then
    kill "$vpid" 2>/dev/null || true
    wait "$vpid" 2>/dev/null || true
  fi
  vpid=""
}

# start_server BINARY [OPEN_FILES]: a fresh `serve` of the demo bundle on 127.0.0.1:PORT with an
# operator for org_bench000001, its pid in vpid and the operator's secret in op; OPEN_FILES, when
# given, is the server's open-file limit. Its output goes to $tmp/out and $tmp/err.
start_server() {
  stop_server
  (
    [ -n "${2:-}" ] && ulimit -n "$2"
    exec "$1" serve -addr "127.0.0.1:$PORT" -bundle policies/demo/vellicor.policy.toml \
      -bootstrap-org org_bench000001
  ) >"$tmp/out" 2>"$tmp/err" &
  vpid=$!
  wait_port "$PORT"
  op=$(sed -n 2p "$tmp/out")
}

# compare_health turns|fixed: /health at 64 keep-alive connections for DURATION s, on bin and on
# BASE_BIN in turn, for ROUNDS rounds; prints each round's rates and the ratio of the sums. With
# "turns" the two take turns going first, so neither gains from the machine's drift; with "fixed"
# bin always goes first.
compare_health() {
  local r t b tsum=0 bsum=0
  for r in $(seq 1 "$ROUNDS"); do
    if [ "$1" = turns ] && [ $((r % 2)) -eq 0 ]; then
      start_server "$BASE_BIN"; b=$(health_rate); start_server "$bin"; t=$(health_rate)
    else
      start_server "$bin"; t=$(health_rate); start_server "$BASE_BIN"; b=$(health_rate)
    fi
    echo "round $r: this $t req/s, base $b req/s"
    tsum=$(awk -v a="$tsum" -v b="$t" 'BEGIN {print a + b}')
    bsum=$(awk -v a="$bsum" -v b="$b" 'BEGIN {print a + b}')
  done
  awk -v a="$tsum" -v b="$bsum" 'BEGIN {printf "health this/base: %.3f (target >= 0.9)\n", a / b}'
}

health_rate() {
  wrk -t4 -c64 -d"${DURATION}s" "http://127.0.0.1:$PORT/health" | awk '/^Requests\/sec:/ {print $2}'
}
