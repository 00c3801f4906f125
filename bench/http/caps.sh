#!/usr/bin/env bash
# Figures for the bounds on the daemon and the file store (see caps.py), on a release build:
#   1. the enforcement daemon with ten clients at once each running a command that prints
#      100 MB of NUL bytes: the daemon's peak resident memory and what the clients got;
#   2. the file store (-data-dir) after 40 sessions, each with a task, with every text at its
#      cap: store.json's size and the latency of a small write in another organisation.
# Environment: BASE_BIN (a release binary of another revision: each figure is taken for it
# too), TEXT (bytes per text for 2; default the caps), PORT (18095).
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/http/common.sh
PORT=${PORT:-18095}

release_vellicor
scratch caps

# A stand-in for the enforcement tool: "version", and "exec --policy P -- argv..." runs argv.
cat >"$tmp/brovask" <<'SH'
#!/bin/sh
if [ "$1" = version ]; then echo "brovask-bench 1.0"; exit 0; fi
if [ "$1" = exec ]; then shift 4; exec "$@"; fi
exit 64
SH
chmod 755 "$tmp/brovask"
echo "deny rm" >"$tmp/policy.toml"
token=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')

daemon_figures() {  # daemon_figures BINARY
  stop_server
  BROVASK_BIN="$tmp/brovask" "$1" daemon -addr "127.0.0.1:$PORT" -policy "$tmp/policy.toml" \
    -token "$token" >"$tmp/out" 2>"$tmp/err" &
  vpid=$!
  wait_port "$PORT"
  python3 bench/http/caps.py daemon "$vpid" "$PORT" "$token" 10
  stop_server
}

store_figures() {  # store_figures BINARY
  stop_server
  rm -rf "$tmp/data"
  op=$("$1" bootstrap -org org_benchcaps001 -data-dir "$tmp/data" | sed -n 2p)
  other=$("$1" bootstrap -org org_benchcaps002 -data-dir "$tmp/data" | sed -n 2p)
  "$1" serve -addr "127.0.0.1:$PORT" -bundle policies/demo/vellicor.policy.toml \
    -data-dir "$tmp/data" >"$tmp/out" 2>"$tmp/err" &
  vpid=$!
  wait_port "$PORT"
  python3 bench/http/caps.py store "$PORT" "$op" "$other" 40 ${TEXT:-}
  echo "store.json: $(du -k "$tmp/data/store.json" | cut -f1) KiB"
  stop_server
}

echo "== 1. daemon: ten runs at once, each printing 100 MB of NUL bytes"
daemon_figures "$bin"
if [ -n "${BASE_BIN:-}" ]; then
  echo "-- the same with $BASE_BIN"
  daemon_figures "$BASE_BIN"
fi

echo "== 2. file store: write latency after 40 sessions and tasks at the caps"
store_figures "$bin"
if [ -n "${BASE_BIN:-}" ]; then
  echo "-- the same with $BASE_BIN"
  store_figures "$BASE_BIN"
fi
