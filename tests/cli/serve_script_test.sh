#!/usr/bin/env bash
# Runs scripts/serve against a built vellicor (VELLICOR_SERVE_BIN: nothing is built) with
# arguments spelled in the ways the option parser takes them, and checks that a newcomer can
# sign in: unless the arguments name -bootstrap-org, the demo organisation is bootstrapped, and
# whenever a first operator secret is printed, the console address follows on the port served
# and signs the browser in with it.
#
# A serve that cannot listen prints neither a secret nor a console address, and the script ends
# with its status.
#
# Usage: serve_script_test.sh VELLICOR_BINARY SOURCE_DIR
set -euo pipefail
bin=$1
src=$2

work=$(mktemp -d /tmp/vellicor-serve-script.XXXXXX)
group=
stop() {
  [ -z "$group" ] || { kill -KILL -- "-$group" 2>/dev/null; wait "$group" 2>/dev/null; } || true
  group=
}
trap 'stop; release_port; rm -rf "$work"' EXIT
. "$src/tests/cli/script_test_lib.sh"

# wait_for TEXT: waits until the script's output holds TEXT.
wait_for() {
  for _ in $(seq 300); do
    grep -q -F -e "$1" "$work/out" && return 0
    kill -0 "$group" 2>/dev/null || fail "scripts/serve ended before printing \"$1\""
    sleep 0.1
  done
  fail "no \"$1\" within 30 s"
}

unset VELLICOR_DSN VELLICOR_DATA_DIR VELLICOR_KEYS VELLICOR_BOOTSTRAP_ORG VELLICOR_BROKER_KEY \
  SLACK_WEBHOOK_URL VELLICOR_SIEM_URL VELLICOR_OIDC_ISSUER http_proxy HTTP_PROXY

# name | arguments (PORT stands for a free port) | organisation bootstrapped, or "-" for none
cases=(
  "addr given|-addr 127.0.0.1:PORT|org_demo00000001"
  "own org, flags with two dashes|--bootstrap-org org_mine00000001 --addr=127.0.0.1:PORT|org_mine00000001"
  "own org after =, addr after =|-bootstrap-org=org_mine00000002 -addr=127.0.0.1:PORT|org_mine00000002"
  "bootstrap switched off|--bootstrap-org= --addr 127.0.0.1:PORT|-"
)
for row in "${cases[@]}"; do
  IFS='|' read -r fail_label args org <<<"$row"
  port=$(free_port)
  read -r -a argv <<<"${args//PORT/$port}"
  : >"$work/out"
  VELLICOR_SERVE_BIN=$bin setsid "$src/scripts/serve" "${argv[@]}" >"$work/out" 2>"$work/err" &
  group=$!
  wait_for " api on 127.0.0.1:$port, console on "

  if [ "$org" = - ]; then
    grep -q -e '^sto_' -e 'open the console' "$work/out" && fail "a secret or console address"
    stop
    continue
  fi
  grep -q -F -x "first operator for $org — secret shown once, never stored:" "$work/out" ||
    fail "no first operator for $org"
  [ "$org" = org_demo00000001 ] || ! grep -q org_demo00000001 "$work/out" ||
    fail "the demo organisation bootstrapped beside $org"
  wait_for "open the console: "
  secret=$(grep -E -x 'sto_[0-9a-f_]+' "$work/out") || fail "no secret line"
  url=$(sed -n 's/^open the console: //p' "$work/out")
  [ "$url" = "http://127.0.0.1:$port/console/?token=$secret" ] || fail "console address $url"

  # The address signs the browser in: the secret moves into the cookie, and with it the console
  # opens.
  status=$(curl -s -o /dev/null -w '%{http_code}' -c "$work/cookies" "$url")
  [ "$status" = 303 ] || fail "opening the console address answered $status"
  grep -q vellicor_console "$work/cookies" || fail "no console cookie"
  status=$(curl -s -o /dev/null -w '%{http_code}' -b "$work/cookies" \
    "http://127.0.0.1:$port/console/")
  [ "$status" = 200 ] || fail "the signed-in console answered $status"
  stop
done

# Another program holds the port: serve ends before printing anything, so no secret or console
# address is handed to that program, and the script ends with serve's status.
fail_label="held port"
hold_port
status=0
VELLICOR_SERVE_BIN=$bin timeout 60 "$src/scripts/serve" -addr "127.0.0.1:$held_port" \
  >"$work/out" 2>"$work/err" || status=$?
[ "$status" = 1 ] || fail "scripts/serve ended with status $status, not serve's 1"
[ ! -s "$work/out" ] || fail "output from a serve that could not listen"
grep -q -F "listen 127.0.0.1:$held_port: bind: " "$work/err" || fail "no listen error"
echo "scripts/serve: console addresses sign in; a held port prints none"
