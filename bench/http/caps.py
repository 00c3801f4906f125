#!/usr/bin/env python3
"""Figures for the bounds on what one client can make the daemon and the file store hold.

Usage: caps.py MODE ARGS...
  daemon PID PORT TOKEN [RUNS]   RUNS (default 10) clients at once ask the daemon to run a
                                 command printing 100 MB of NUL bytes; the daemon's resident
                                 memory before, its peak (VmHWM) after, the answers' statuses
                                 and sizes, and the wall time
  store PORT OPERATOR OTHER [SESSIONS] [TEXT]
                                 SESSIONS (default 40) sessions, each with a task, whose texts
                                 are TEXT bytes each (default: the caps, 4096 and 65536 for a
                                 task description), made by agents of OPERATOR's organisation;
                                 then the latency of small writes (a session each) by an agent
                                 of OTHER's organisation, before and after
"""
import http.client
import json
import statistics
import sys
import threading
import time


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def call(port, method, path, secret, body=None, headers=None, timeout=600):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    h = {"Authorization": "Bearer " + secret}
    if headers:
        h.update(headers)
    data = json.dumps(body).encode() if body is not None else None
    conn.request(method, path, body=data, headers=h)
    resp = conn.getresponse()
    out = resp.read()
    conn.close()
    return resp.status, out


def daemon(pid, port, token, runs=10):
    pid, port, runs = int(pid), int(port), int(runs)
    before = status_kib(pid, "VmRSS")
    results = [None] * runs

    def one(i):
        st, body = call(port, "POST", "/execute", token,
                        {"argv": ["/bin/sh", "-c", "head -c 100000000 /dev/zero"]})
        results[i] = (st, len(body))

    start = time.monotonic()
    threads = [threading.Thread(target=one, args=(i,)) for i in range(runs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - start
    peak = status_kib(pid, "VmHWM")
    codes = {}
    for st, size in results:
        codes.setdefault(st, []).append(size)
    print(f"runs at once: {runs}; wall time {took:.1f} s")
    for st, sizes in sorted(codes.items()):
        print(f"  {len(sizes)} answered {st}, body bytes max {max(sizes)}")
    print(f"daemon RSS before: {before / 1024:.0f} MiB; peak (VmHWM): {peak / 1024:.0f} MiB; "
          f"growth {(peak - before) / 1024:.0f} MiB")


def register_agent(port, op, principal):
    st, body = call(port, "POST", "/v1/agents", op,
                    {"implementation": "bench", "principal_id": principal})
    assert st == 201, body[:200]
    return json.loads(body)["secret"]


def timed_writes(port, secret, n, tag):
    times = []
    for i in range(n):
        t0 = time.monotonic()
        st, body = call(port, "POST", "/v1/sessions", secret, {"environment": "dev"},
                        {"Idempotency-Key": f"{tag}-{i}"})
        times.append(time.monotonic() - t0)
        assert st == 201, body[:200]
    times.sort()
    return statistics.median(times) * 1000, times[int(len(times) * 0.9)] * 1000


def created(port, path, secret, body, key, what):
    """POSTs body under the idempotency key; the answer's body when it was 201, else None after
    saying what failed."""
    st, out = call(port, "POST", path, secret, body, {"Idempotency-Key": key})
    if st != 201:
        print(f"{what}: {st} {out[:160]!r}")
        return None
    return out


def store(port, op, other, sessions=40, text=None):
    port, sessions = int(port), int(sessions)
    field = int(text) if text else 4096
    description = int(text) if text else 65536
    other_agent = register_agent(port, other, "prin_benchother01")
    med, p90 = timed_writes(port, other_agent, 20, "before")
    print(f"small write before: median {med:.1f} ms, p90 {p90:.1f} ms")

    # Ten agents share the load so no key meets the rate limit.
    agents = [register_agent(port, op, "prin_benchowner01") for _ in range(10)]
    t0 = time.monotonic()
    for i in range(sessions):
        secret = agents[i % len(agents)]
        body = created(port, "/v1/sessions", secret,
                       {"environment": "e" * field, "repository": "r" * field,
                        "branch": "b" * field, "task_id": "t" * field,
                        "parent_session_id": "p" * field},
                       f"big-{i}", f"session {i}")
        if body is None:
            return
        sid = json.loads(body)["id"]
        if created(port, "/v1/tasks", secret,
                   {"session_id": sid, "title": "t" * field, "description": "d" * description,
                    "repository": "r" * field, "branch": "b" * field,
                    "base_commit": "c" * field},
                   f"bigtask-{i}", f"task {i}") is None:
            return
    print(f"{sessions} sessions and tasks at {field} bytes a field "
          f"({description} a description) made in {time.monotonic() - t0:.1f} s")
    med, p90 = timed_writes(port, other_agent, 20, "after")
    print(f"small write after: median {med:.1f} ms, p90 {p90:.1f} ms")
    st, body = call(port, "GET", "/v1/sessions", op)
    print(f"session list answer: {len(body) / 1024:.0f} KiB")


if __name__ == "__main__":
    mode, args = sys.argv[1], sys.argv[2:]
    {"daemon": daemon, "store": store}[mode](*args)
