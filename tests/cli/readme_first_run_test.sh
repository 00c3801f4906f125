#!/usr/bin/env bash
# Runs the shell blocks of the README's "A first run" as written, from the repository root,
# against a built vellicor. The only changes are the three lines that set the binary, the
# address served and the local upstream's port; each must be in the README exactly once. The
# run must reach a verified receipt chain and a verified attestation, with the decisions the
# README describes on the way. Pasted into a shell while another program holds the server's
# address or the upstream's port, the run must stop in its subshell with a failed status before
# any call, show the server's log or the upstream's error, leave nothing running and leave the
# shell open.
#
# Usage: readme_first_run_test.sh VELLICOR_BINARY SOURCE_DIR
set -euo pipefail
bin=$1
src=$2

work=$(mktemp -d /tmp/vellicor-first-run.XXXXXX)
group=
cleanup() {
  [ -z "$group" ] || kill -KILL -- "-$group" 2>/dev/null || true
  release_port
  rm -rf "$work"
}
trap cleanup EXIT
. "$src/tests/cli/script_test_lib.sh"
port=$(free_port)
upstream_port=$(free_port)

# The ```sh blocks between the heading "## A first run" and the next heading of that level.
awk '
  /^## / { section = ($0 == "## A first run") }
  section && /^```/ { block = !block && $0 == "```sh"; next }
  section && block
' "$src/README.md" >"$work/blocks.sh"
[ -s "$work/blocks.sh" ] || fail "README has no sh block under \"## A first run\""

substitute() {  # substitute FROM TO [FILE]: FROM begins exactly one line; that line becomes TO
  local n file=${3:-$work/blocks.sh}
  n=$(grep -c -F -x -e "$1" <(cut -c "1-${#1}" "$file")) || true
  [ "$n" = 1 ] || fail "README's first run sets \"$1\" $n times, not once"
  FROM=$1 TO=$2 python3 -c '
import os, sys
lines = open(sys.argv[1]).read().split("\n")
out = [os.environ["TO"] if l.startswith(os.environ["FROM"]) else l for l in lines]
open(sys.argv[1], "w").write("\n".join(out))' "$file"
}
substitute "VELLICOR=build/release/src/vellicor " "VELLICOR=$bin"
cp "$work/blocks.sh" "$work/pasted.sh"
substitute "ADDR=127.0.0.1:8080 " "ADDR=127.0.0.1:$port"
substitute "UPSTREAM_PORT=9000 " "UPSTREAM_PORT=$upstream_port"

# Nothing from the developer's environment configures the server.
unset VELLICOR_DSN VELLICOR_DATA_DIR VELLICOR_KEYS VELLICOR_BOOTSTRAP_ORG VELLICOR_BROKER_KEY \
  SLACK_WEBHOOK_URL VELLICOR_SIEM_URL VELLICOR_OIDC_ISSUER http_proxy HTTP_PROXY

# paste_held ADDR_PORT UPSTREAM_PORT: pastes the run serving on ADDR_PORT with its upstream on
# UPSTREAM_PORT, one of them held_port, as an interactive shell runs it: without stopping at
# failures, and with a line after it that shows the subshell's status and that the shell is
# still there. The run must fail before any call and leave nothing running: the other port
# comes free, and no process of its session remains.
paste_held() {
  cp "$work/pasted.sh" "$work/held.sh"
  substitute "ADDR=127.0.0.1:8080 " "ADDR=127.0.0.1:$1" "$work/held.sh"
  substitute "UPSTREAM_PORT=9000 " "UPSTREAM_PORT=$2" "$work/held.sh"
  echo 'echo "the run ended with status $?; the shell is still open"' >>"$work/held.sh"
  (cd "$src" && TMPDIR=$work exec setsid timeout -s KILL 120 bash "$work/held.sh") \
    >"$work/out" 2>"$work/err" &
  group=$!
  wait "$group" || fail "the shell ended with status $?"
  local last other=$1
  last=$(tail -n 1 "$work/out")
  [[ $last =~ ^"the run ended with status "([0-9]+)"; the shell is still open"$ ]] ||
    fail "the shell did not go on"
  [ "${BASH_REMATCH[1]}" != 0 ] || fail "the run ended with status 0"
  ! grep -q -e '^sto_' -e '^{' -e 'Traceback' -e 'unreachable' "$work/out" "$work/err" ||
    fail "the run went on"
  [ "$1" != "$held_port" ] || other=$2
  python3 -c 'import os, socket, sys, time
def running(session):  # a live process of the session, zombies aside
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            stat = open("/proc/%s/stat" % pid).read()
        except OSError:
            continue
        state, _, _, sid = stat[stat.rindex(")") + 2:].split()[:4]
        if state != "Z" and int(sid) == session:
            return True
    return False
for _ in range(50):
    try:
        socket.create_server(("127.0.0.1", int(sys.argv[1]))).close()
        if not running(int(sys.argv[2])):
            sys.exit(0)
    except OSError:
        pass
    time.sleep(0.1)
sys.exit(1)' "$other" "$group" || fail "what the run started still runs"
  group=
}

fail_label="held address"
hold_port
paste_held "$held_port" "$upstream_port"
grep -q -F "listen 127.0.0.1:$held_port: bind: " "$work/out" || fail "the server's log not shown"
release_port

fail_label="held upstream port"
hold_port
paste_held "$port" "$held_port"
grep -q -F "127.0.0.1:$held_port: Address already in use" "$work/out" ||
  fail "the upstream's error not shown"
release_port
fail_label=

# In a session of its own, so that whatever it leaves running is ended with it.
(cd "$src" && TMPDIR=$work exec setsid bash -euo pipefail "$work/blocks.sh") \
  >"$work/out" 2>"$work/err" &
group=$!
# A watchdog in a group of its own, ended with its sleep when the run is over.
setsid bash -c 'sleep 240; kill -KILL -- "-$1"' watchdog "$group" >/dev/null 2>&1 &
watchdog=$!
status=0
wait "$group" || status=$?
kill -- "-$watchdog" 2>/dev/null || true
[ "$status" = 0 ] || fail "the first run ended with status $status"

expect() {  # expect REGEX WHAT: some line of the output matches
  grep -q -E -e "$1" "$work/out" || fail "no answer shows $2"
}
expect '^sto_[0-9a-f_]+$' "the first operator's secret"
expect '"decision":"ALLOW".*"why":"No rule matched; default allow under policy\."' \
  "read_file allowed with the default why"
expect '^\{"approval_id":"appr_[^"]+","decision":\{.*"decision":"REQUIRE_APPROVAL"' \
  "write_file held for approval"
expect '"decision":"approved"' "the approval granted"
expect '"receipt_id":"rcpt_.*"outcome":"executed".*ran write_file' "the approved call run"
expect '"why":"Destructive tool demo/purge_cache has no policy rule\."' \
  "the destructive tool denied"
expect '^\{"verified":true\}$' "a verified receipt chain"
expect '^\{"statement":\{.*\},"verified":true\}$' "a verified attestation"
echo "README first run: verified chain and attestation"
