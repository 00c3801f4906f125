#!/usr/bin/env python3
"""Tool calls at once whose arguments carry large secret values, against a running vellicor
serve of the demo bundle, with figures for the batch.

Usage: secret_calls.py MODE ARGS...
  batch PID PORT OPERATOR CALLS SECRET_BYTES ANSWER_BYTES secret|plain ROUND
        starts an upstream answering every tools/call with ANSWER_BYTES of JSON-RPC body (a
        text of the letter a), registers it as "demo" with read_file, CALLS agents each with a
        session and a task, makes one warm-up call, then releases the CALLS calls together:
        each with arguments {"path": "x", "password": SECRET_BYTES random letters and digits
        (distinct per call, the same on every run), "token": "a"}, or, with "plain", the same
        values under "note" and "memo". Prints a line for ROUND: the server's peak resident
        memory growth over the warm-up (VmHWM), its CPU time and the wall time of the batch,
        and the statuses and outcomes the calls got (anything but 200 "executed" fails); for a
        secret run in round 1 also one receipt's result.detail, cut to 80 characters.
  upstream ANSWER_BYTES
        the upstream alone: an MCP server over JSON-RPC on 127.0.0.1, its port printed first.
"""
import collections
import http.client
import http.server
import json
import os
import random
import string
import subprocess
import sys
import threading
import time

BODY_CAP = 1 << 20  # the server's request body cap
ALNUM = (string.ascii_letters + string.digits).encode()
TO_ALNUM = bytes(ALNUM[b % len(ALNUM)] for b in range(256))
NAMES = {"secret": ("password", "token"), "plain": ("note", "memo")}


class Upstream(http.server.BaseHTTPRequestHandler):
    """An MCP server over plain JSON-RPC: initialize, notifications, tools/list and tools/call,
    whose every answer is a body of exactly `answer` bytes."""

    protocol_version = "HTTP/1.1"
    answer = 0

    def do_POST(self):
        call = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        if "id" not in call:  # a notification
            self.reply(202, b"")
            return
        method = call.get("method")
        if method == "tools/call":
            head = b'{"jsonrpc":"2.0","id":%s,"result":{"content":[{"type":"text","text":"' % (
                json.dumps(call["id"]).encode())
            tail = b'"}]}}'
            self.reply(200, head + b"a" * (self.answer - len(head) - len(tail)) + tail)
            return
        out = {"jsonrpc": "2.0", "id": call["id"]}
        if method == "initialize":
            out["result"] = {"protocolVersion": call["params"]["protocolVersion"],
                             "capabilities": {"tools": {}},
                             "serverInfo": {"name": "bench-upstream", "version": "1.0"}}
        elif method == "tools/list":
            out["result"] = {"tools": [{"name": "read_file", "description": "Reads a file."}]}
        else:
            out["error"] = {"code": -32601, "message": "method not found"}
        self.reply(200, json.dumps(out).encode())

    def reply(self, status, body):
        self.send_response(status)
        if body:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def upstream(answer):
    Upstream.answer = int(answer)
    http.server.ThreadingHTTPServer.request_queue_size = 128  # all calls connect at once
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Upstream)
    print(server.server_address[1], flush=True)
    server.serve_forever()


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise SystemExit(f"no {key} for process {pid}")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def call(port, method, path, secret, data=None, key=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    headers = {"Authorization": "Bearer " + secret}
    if key:
        headers["Idempotency-Key"] = key
    conn.request(method, path, body=data, headers=headers)
    resp = conn.getresponse()
    out = resp.read()
    conn.close()
    return resp.status, out


def created(port, path, secret, body, key=None):
    st, out = call(port, "POST", path, secret, json.dumps(body).encode(), key)
    if st != 201:
        raise SystemExit(f"POST {path}: {st} {out[:200]!r}")
    return json.loads(out)


def outcome(status, body):
    """The call's status and its result's outcome ("-" when the answer has none)."""
    try:
        return status, json.loads(body)["result"]["outcome"]
    except (ValueError, KeyError, TypeError):
        return status, "-"


def batch(pid, port, op, calls, secret_bytes, answer_bytes, names, rnd):
    up = subprocess.Popen([sys.executable, __file__, "upstream", answer_bytes],
                          stdout=subprocess.PIPE, text=True)
    try:
        run(int(pid), int(port), op, int(up.stdout.readline()), int(calls), int(secret_bytes),
            names, int(rnd))
    finally:
        up.kill()
        up.wait()


def run(pid, port, op, up_port, calls, secret_bytes, names, rnd):
    created(port, "/v1/mcp/servers", op,
            {"name": "demo", "url": f"http://127.0.0.1:{up_port}/mcp", "allow_loopback": True,
             "tools": [{"name": "read_file"}]})
    # An agent each, so that no secret meets the per-secret rate limit.
    agents = []
    for i in range(calls):
        secret = created(port, "/v1/agents", op, {"implementation": "bench"})["secret"]
        session = created(port, "/v1/sessions", secret, {"environment": "dev"}, f"s{i}")["id"]
        task = created(port, "/v1/tasks", secret, {"session_id": session, "title": "bench"},
                       f"t{i}")["id"]
        agents.append((secret, session, task))

    def body(i, args):
        _, session, task = agents[i]
        return json.dumps({"session_id": session, "task_id": task, "server": "demo",
                           "tool": "read_file", "args": args}).encode()

    # The warm-up brings up the upstream session, so the batch finds it ready.
    st, out = outcome(*call(port, "POST", "/v1/mcp/call", agents[0][0], body(0, {"path": "x"})))
    if (st, out) != (200, "executed"):
        raise SystemExit(f"warm-up call: {st} {out}")

    secret_name, token_name = NAMES[names]
    bodies = []
    for i in range(calls):
        value = random.Random(i).randbytes(secret_bytes).translate(TO_ALNUM).decode()
        bodies.append(body(i, {"path": "x", secret_name: value, token_name: "a"}))
        if len(bodies[-1]) >= BODY_CAP:
            raise SystemExit(f"a call's body of {len(bodies[-1])} bytes is over the cap")

    results = [None] * calls
    gate = threading.Barrier(calls, timeout=60)

    def one(i):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        conn.connect()
        gate.wait()
        start = time.monotonic()
        conn.request("POST", "/v1/mcp/call", body=bodies[i],
                     headers={"Authorization": "Bearer " + agents[i][0]})
        resp = conn.getresponse()
        out = resp.read()
        results[i] = (start, time.monotonic(), resp.status, out)
        conn.close()

    threads = [threading.Thread(target=one, args=(i,)) for i in range(calls)]
    peak0, cpu0 = status_kib(pid, "VmHWM"), cpu_seconds(pid)
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    peak1, cpu1 = status_kib(pid, "VmHWM"), cpu_seconds(pid)

    wall = max(r[1] for r in results) - min(r[0] for r in results)
    got = collections.Counter(outcome(r[2], r[3]) for r in results)
    answers = ", ".join(f"{n} x {st} {oc}" for (st, oc), n in sorted(got.items()))
    print(f"round {rnd}: peak +{(peak1 - peak0) / 1024:.1f} MiB, cpu {cpu1 - cpu0:.2f} s, "
          f"wall {wall:.3f} s; {answers}", flush=True)
    if list(got) != [(200, "executed")]:
        for i, r in enumerate(results):
            if outcome(r[2], r[3]) != (200, "executed"):
                print(f"  call {i}: {r[2]} {r[3][:300]!r}", file=sys.stderr)
        raise SystemExit("calls did not all answer 200 \"executed\"")

    if names == "secret" and rnd == 1:
        receipt = json.loads(results[0][3])["receipt_id"]
        st, out = call(port, "GET", f"/v1/receipts/{receipt}", op)
        if st != 200:
            raise SystemExit(f"GET /v1/receipts/{receipt}: {st} {out[:200]!r}")
        print(f"  receipt result.detail: {json.loads(out)['result']['detail'][:80]}")


if __name__ == "__main__":
    mode, args = sys.argv[1], sys.argv[2:]
    {"batch": batch, "upstream": upstream}[mode](*args)
