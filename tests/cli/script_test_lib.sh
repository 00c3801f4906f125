# Sourced by the shell tests of this folder. The sourcing test sets work (its scratch directory,
# where the program under test writes out and err) and, optionally, fail_label.

# fail MESSAGE: reports the failure with what the program under test wrote, and ends the test.
fail() {
  echo "FAIL${fail_label:+ [$fail_label]}: $*" >&2
  for f in out err; do
    [ -f "$work/$f" ] && { echo "--- $f" >&2; cat "$work/$f" >&2; }
  done
  exit 1
}

# free_port prints a loopback port that was free a moment ago.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# hold_port listens on a free loopback port and never accepts, as another program holding the
# port would. It sets held_port, and held_pid for release_port.
hold_port() {
  python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen()
print(s.getsockname()[1], flush=True)
time.sleep(600)' >"$work/held_port" &
  held_pid=$!
  for _ in $(seq 100); do
    [ -s "$work/held_port" ] && break
    sleep 0.1
  done
  held_port=$(cat "$work/held_port")
  [ -n "$held_port" ] || fail "no port held"
}

# release_port ends the listener of hold_port, if one runs.
release_port() {
  [ -z "${held_pid:-}" ] || kill "$held_pid" 2>/dev/null || true
  held_pid=
}
