#!/usr/bin/env python3
"""Hostile clients against a running vellicor serve, with figures for each.

Usage: hostile.py MODE PID PORT [ARGS...]
  trickle PID PORT OPERATOR_SECRET 1,000 connections each trickling a header byte a second;
                                   the same two timings
  heads PID PORT                   1,000 connections each sending 1 MiB of unfinished head;
                                   resident memory before and after
  bodies PID PORT                  1,000 connections each declaring a 1 MiB body and sending
                                   all but its last byte; resident memory before and after
  legacy PID PORT OPERATOR_SECRET ORG
                                   registers 50 agents, then 16 flooders send made-up legacy
                                   agent secrets naming ORG for 20 s; server CPU (cores) and a
                                   valid agent's median latency unloaded and loaded
  keyflood PID PORT OPERATOR_SECRET api|console
                                   mints 100 operator keys, then 64 flooders send wrong secrets
                                   under those key ids (a fresh tail each, so the per-prefix
                                   limit never applies) to the API or the console for 20 s;
                                   server CPU (cores), the answers, and a cached agent's median
                                   latency unloaded and loaded
  hold PID PORT OPERATOR_SECRET idle|trickle
                                   a holder process opens every connection it can and reopens
                                   each one the server closes (idle, or trickling a header byte
                                   a second on each); meanwhile another client sends /health
                                   and an authenticated GET 20 times each on new connections:
                                   how many were answered within 1 s, and the slowest
"""
import json
import os
import resource
import socket
import statistics
import sys
import threading
import time


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def request(port, method, path, headers=None, body=b"", timeout=10):
    """One request on a fresh connection; returns (status, seconds, body)."""
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        head = f"{method} {path} HTTP/1.1\r\nHost: b\r\nConnection: close\r\n"
        for k, v in (headers or {}).items():
            head += f"{k}: {v}\r\n"
        if body or method == "POST":
            head += f"Content-Length: {len(body)}\r\n"
        s.sendall(head.encode() + b"\r\n" + body)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else 0
    return status, time.monotonic() - start, data.split(b"\r\n\r\n", 1)[-1]


def timings(port, secret, label):
    for name, headers, path in (("/health", {}, "/health"),
                                ("authenticated GET /v1/agents", {"Authorization": "Bearer " + secret}, "/v1/agents")):
        try:
            status, secs, _ = request(port, "GET", path, headers, timeout=30)
            print(f"{label}: {name}: {status} in {secs * 1000:.1f} ms")
        except OSError as e:
            print(f"{label}: {name}: failed: {e}")


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def trickle(pid, port, secret, n=1000, seconds=10):
    raise_nofile()
    timings(port, secret, "unloaded")
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /health HTTP/1.1\r\n")
        socks.append(s)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for s in socks:
            try:
                s.send(b"X")
            except OSError:
                pass
        timings(port, secret, f"trickling x{n}")
        time.sleep(1)
    for s in socks:
        s.close()


def unfinished(pid, port, kind, n=1000):
    raise_nofile()
    before = rss_mib(pid)
    socks = []
    mib = 1 << 20
    for i in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.setblocking(False)
        if kind == "heads":
            data = b"GET /health HTTP/1.1\r\nX-Fill: " + b"a" * (mib - 40)
        else:
            data = (b"POST /v1/agents HTTP/1.1\r\nHost: b\r\nContent-Length: %d\r\n\r\n" % mib) + b"b" * (mib - 1)
        socks.append([s, memoryview(data)])
    # Push as much of each as the server takes, for a few seconds.
    end = time.monotonic() + 15
    while time.monotonic() < end:
        progress = False
        for item in socks:
            s, rest = item
            if not rest:
                continue
            try:
                sent = s.send(rest[:262144])
                item[1] = rest[sent:]
                progress = progress or sent > 0
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                item[1] = memoryview(b"")
        if not progress:
            time.sleep(0.2)
    time.sleep(1)
    after = rss_mib(pid)
    pending = sum(1 for _, rest in socks if rest)
    print(f"{kind}: {n} connections with unfinished 1 MiB {kind}: RSS {before:.0f} -> {after:.0f} MiB "
          f"(+{after - before:.0f} MiB); {pending} still had bytes the server had not taken")
    for s, _ in socks:
        s.close()


def flooded(pid, flood, flooders, seconds, sample):
    """Runs flood(k, stop) in `flooders` threads for `seconds` while sample(count) takes a latency
    sample from the second second on; returns (the sample, server cores used, seconds taken)."""
    stop = threading.Event()
    cpu0, t0 = cpu_seconds(pid), time.monotonic()
    threads = [threading.Thread(target=flood, args=(k, stop)) for k in range(flooders)]
    for t in threads:
        t.start()
    time.sleep(1)
    loaded = sample(int((seconds - 2) / 0.25))
    while time.monotonic() - t0 < seconds:
        time.sleep(0.1)
    cpu1, t1 = cpu_seconds(pid), time.monotonic()
    stop.set()
    for t in threads:
        t.join()
    return loaded, (cpu1 - cpu0) / (t1 - t0), t1 - t0


def legacy(pid, port, operator, org, flooders=16, seconds=20, agents=50):
    agent_secret = None
    for i in range(agents):
        status, _, body = request(port, "POST", "/v1/agents", {"Authorization": "Bearer " + operator},
                                  json.dumps({"principal_id": "prin_bench00001", "implementation": "bench"}).encode())
        if status != 201:
            print(f"legacy: registering agent {i}: {status} {body[:200]}")
            return
        agent_secret = json.loads(body)["secret"]

    def valid_latencies(count):
        out = []
        for _ in range(count):
            status, secs, _ = request(port, "GET", "/v1/sessions", {"Authorization": "Bearer " + agent_secret})
            out.append(secs)
            time.sleep(0.2)
        return out

    unloaded = valid_latencies(15)
    counts = {}

    def flood(k, stop):
        n = 0
        while not stop.is_set():
            try:
                status, _, _ = request(port, "GET", "/v1/agents",
                                       {"Authorization": f"Bearer st_made{k}x{n}", "X-Org-ID": org}, timeout=60)
                counts[status] = counts.get(status, 0) + 1
            except OSError:
                pass
            n += 1

    loaded, cores, took = flooded(pid, flood, flooders, seconds, valid_latencies)
    print(f"legacy: {flooders} flooders for {took:.0f} s: server used {cores:.2f} cores; "
          f"answers {dict(sorted(counts.items()))}")
    mu, ml = statistics.median(unloaded), statistics.median(loaded)
    print(f"legacy: valid agent median latency unloaded {mu * 1000:.1f} ms, loaded {ml * 1000:.1f} ms "
          f"({ml / mu:.2f}x)")


def cached_agent(port, operator):
    """Registers an agent and makes its secret known to the server (one verified use)."""
    status, _, body = request(port, "POST", "/v1/agents", {"Authorization": "Bearer " + operator},
                              json.dumps({"principal_id": "prin_bench00001", "implementation": "bench"}).encode())
    if status != 201:
        sys.exit(f"registering an agent: {status} {body[:200]}")
    secret = json.loads(body)["secret"]
    request(port, "GET", "/v1/policy", {"Authorization": "Bearer " + secret})
    return secret


def latencies(port, secret, count, pause=0.2):
    out = []
    for _ in range(count):
        status, secs, _ = request(port, "GET", "/v1/policy", {"Authorization": "Bearer " + secret})
        if status != 200:
            print(f"cached agent answered {status}")
        out.append(secs)
        time.sleep(pause)
    return out


def keyflood(pid, port, operator, via, flooders=64, seconds=20, keys=100):
    key_ids = []
    for i in range(keys):
        status, _, body = request(port, "POST", "/v1/tokens", {"Authorization": "Bearer " + operator},
                                  json.dumps({"name": f"bench{i}"}).encode())
        if status != 201:
            sys.exit(f"keyflood: minting key {i}: {status} {body[:200]}")
        key_ids.append(json.loads(body)["key_id"])
    agent = cached_agent(port, operator)
    unloaded = latencies(port, agent, 15)
    counts = {}
    lock = threading.Lock()

    def flood(k, stop):
        n = 0
        while not stop.is_set():
            tail = os.urandom(24).hex()
            secret = f"sto_{key_ids[(k * 7 + n) % keys]}_{tail}"
            if via == "api":
                path, headers = "/v1/agents", {"Authorization": "Bearer " + secret}
            else:
                path, headers = "/console/", {"X-Operator-Token": secret}
            try:
                status, _, _ = request(port, "GET", path, headers, timeout=60)
            except OSError:
                status = 0
            with lock:
                counts[status] = counts.get(status, 0) + 1
            n += 1

    loaded, cores, took = flooded(pid, flood, flooders, seconds, lambda count: latencies(port, agent, count))
    print(f"keyflood {via}: {flooders} flooders under {keys} key ids for {took:.0f} s: server used "
          f"{cores:.2f} cores; answers {dict(sorted(counts.items()))}")
    mu, ml = statistics.median(unloaded), statistics.median(loaded)
    print(f"keyflood {via}: cached agent median latency unloaded {mu * 1000:.1f} ms, loaded {ml * 1000:.1f} ms "
          f"(+{(ml - mu) * 1000:.1f} ms); loaded p90 {sorted(loaded)[int(len(loaded) * 0.9)] * 1000:.1f} ms")


def holder(port, mode, ready, stop, most=6000):
    """Runs in a process of its own: opens connections until it cannot, reopens closed ones."""
    import selectors
    raise_nofile()
    sel = selectors.DefaultSelector()
    socks = set()

    def open_one():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=2)
        except OSError:
            return False
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        socks.add(s)
        if mode == "trickle":
            try:
                s.send(b"GET /health HTTP/1.1\r\n")
            except OSError:
                pass
        return True

    while len(socks) < most and open_one():
        pass
    ready.set()
    reopened = 0
    last_trickle = time.monotonic()
    while not stop.is_set():
        for key, _ in sel.select(timeout=0.05):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                sel.unregister(s)
                socks.discard(s)
                s.close()
                if open_one():
                    reopened += 1
        if mode == "trickle" and time.monotonic() - last_trickle >= 1:
            last_trickle = time.monotonic()
            for s in list(socks):
                try:
                    s.send(b"X")
                except OSError:
                    pass
        while len(socks) < most and open_one():
            reopened += 1
    print(f"hold {mode}: holder had {len(socks)} connections open at the end; reopened {reopened} "
          f"the server had closed")
    for s in socks:
        s.close()


def hold(pid, port, secret, mode, tries=20):
    import multiprocessing
    ready, stop = multiprocessing.Event(), multiprocessing.Event()
    proc = multiprocessing.Process(target=holder, args=(port, mode, ready, stop))
    proc.start()
    ready.wait(120)
    time.sleep(2)
    results = {"/health": [], "authenticated GET /v1/agents": []}
    for _ in range(tries):
        for name, path, headers in (("/health", "/health", {}),
                                    ("authenticated GET /v1/agents", "/v1/agents", {"Authorization": "Bearer " + secret})):
            start = time.monotonic()
            try:
                status, secs, _ = request(port, "GET", path, headers, timeout=5)
            except OSError:
                status, secs = 0, time.monotonic() - start
            results[name].append((status, secs))
        time.sleep(0.25)
    stop.set()
    proc.join()
    for name, rs in results.items():
        ok = sum(1 for st, secs in rs if st == 200 and secs < 1)
        print(f"hold {mode}: {name}: {ok}/{len(rs)} answered 200 within 1 s; slowest "
              f"{max(secs for _, secs in rs) * 1000:.0f} ms; statuses {sorted(set(st for st, _ in rs))}")


def main():
    mode, pid, port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    if mode == "trickle":
        trickle(pid, port, sys.argv[4])
    elif mode in ("heads", "bodies"):
        unfinished(pid, port, mode)
    elif mode == "legacy":
        legacy(pid, port, sys.argv[4], sys.argv[5])
    elif mode == "keyflood":
        keyflood(pid, port, sys.argv[4], sys.argv[5])
    elif mode == "hold":
        hold(pid, port, sys.argv[4], sys.argv[5])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
