#!/usr/bin/env bash
# Figures for tool calls at once whose arguments carry large secret values, through a release
# vellicor on loopback and an upstream MCP server of its own (see secret_calls.py):
#   1. 8 calls at once, each with a ~1 MiB secret (1,040,000 random letters and digits under
#      "password") and the secret "a" (under "token"), the upstream answering 4 MiB of "a";
#   2. 16 calls at once, each with a 60 KiB secret and the secret "a", the upstream answering
#      1 MiB of "a".
# For each, and for the same values under names that are not secret ("note", "memo"): the
# server's peak resident memory growth over a warm-up call, its CPU time and the wall time of
# the batch, the statuses and outcomes of the calls (anything but 200 "executed" stops the
# script), and for the secret names one receipt's result.detail; each in a fresh server for
# ROUNDS rounds, then the lowest and highest of each figure.
# Environment: BASE_BIN (a release binary of another revision: each figure is taken for it
# too), ROUNDS (3), PORT (18096).
set -euo pipefail
cd "$(dirname "$0")/../.."
. bench/http/common.sh
ROUNDS=${ROUNDS:-3}
PORT=${PORT:-18096}

release_vellicor
scratch secret-calls

# serve BINARY: start_server, then the operator's secret once serve has printed it: the port
# opens before the secret is minted.
serve() {
  start_server "$1"
  until grep -qs ' api on ' "$tmp/out"; do
    kill -0 "$vpid" 2>/dev/null || { cat "$tmp/err" >&2; exit 1; }
    sleep 0.05
  done
  op=$(sed -n 2p "$tmp/out")
}

# batches BINARY CALLS SECRET_BYTES ANSWER_BYTES secret|plain: ROUNDS rounds, each in a fresh
# server, then the lowest and highest of each figure.
batches() {
  local r
  : >"$tmp/rounds"
  for r in $(seq 1 "$ROUNDS"); do
    serve "$1"
    python3 bench/http/secret_calls.py batch "$vpid" "$PORT" "$op" "$2" "$3" "$4" "$5" "$r" |
      tee -a "$tmp/rounds"
    stop_server
  done
  awk '/^round/ {
      for (i = 0; i < 3; i++) {
        v = $(4 + 3 * i) + 0
        if (!n || v < lo[i]) lo[i] = v
        if (!n || v > hi[i]) hi[i] = v
      }
      n++
    }
    END {
      printf "lowest:  peak +%.1f MiB, cpu %.2f s, wall %.3f s\n", lo[0], lo[1], lo[2]
      printf "highest: peak +%.1f MiB, cpu %.2f s, wall %.3f s\n", hi[0], hi[1], hi[2]
    }' "$tmp/rounds"
}

# scenario CALLS SECRET_BYTES ANSWER_BYTES: the batches on bin and on BASE_BIN, with the
# values under secret names and under others.
scenario() {
  local b
  for b in "$bin" ${BASE_BIN:+"$BASE_BIN"}; do
    echo "-- $b: password and token"
    batches "$b" "$@" secret
    echo "-- $b: the same values as note and memo"
    batches "$b" "$@" plain
  done
}

echo "== 1. 8 calls at once with a ~1 MiB secret; the upstream answers 4 MiB of \"a\""
scenario 8 1040000 $(((4 << 20) - 200))
echo "== 2. 16 calls at once, each with a 60 KiB secret and the secret \"a\"; 1 MiB answers of \"a\""
scenario 16 61440 $((1 << 20))
