#!/usr/bin/env python3
"""Hostile clients against a running vellicor serve, with figures for each.

Usage: hostile.py MODE PID PORT [ARGS...]
  hog PID PORT OPERATOR_SECRET     one client opens connections until refused (the cap) and
                                   holds them; another times /health and an authenticated GET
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


def hog(pid, port, secret):
    raise_nofile()
    timings(port, secret, "unloaded")
    held = []
    refused = 0
    while refused < 3:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
        except OSError:
            break
        s.settimeout(0.005)
        try:
            # A connection over the cap is closed at once: the read ends (or resets).
            closed = s.recv(1) == b""
        except socket.timeout:
            closed = False
        except OSError:
            closed = True
        if closed:
            s.close()
            refused += 1
        else:
            held.append(s)
    print(f"hog: holding {len(held)} idle connections (the next ones were closed at once)")
    timings(port, secret, "hogged")
    print(f"hog: server RSS {rss_mib(pid):.0f} MiB")
    for s in held:
        s.close()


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
    stop = threading.Event()
    counts = {}

    def flood(k):
        n = 0
        while not stop.is_set():
            try:
                status, _, _ = request(port, "GET", "/v1/agents",
                                       {"Authorization": f"Bearer st_made{k}x{n}", "X-Org-ID": org}, timeout=60)
                counts[status] = counts.get(status, 0) + 1
            except OSError:
                pass
            n += 1

    cpu0, t0 = cpu_seconds(pid), time.monotonic()
    threads = [threading.Thread(target=flood, args=(k,)) for k in range(flooders)]
    for t in threads:
        t.start()
    time.sleep(1)
    loaded = valid_latencies(int((seconds - 2) / 0.25))
    while time.monotonic() - t0 < seconds:
        time.sleep(0.1)
    cpu1, t1 = cpu_seconds(pid), time.monotonic()
    stop.set()
    for t in threads:
        t.join()
    print(f"legacy: {flooders} flooders for {t1 - t0:.0f} s: server used {(cpu1 - cpu0) / (t1 - t0):.2f} cores; "
          f"answers {dict(sorted(counts.items()))}")
    mu, ml = statistics.median(unloaded), statistics.median(loaded)
    print(f"legacy: valid agent median latency unloaded {mu * 1000:.1f} ms, loaded {ml * 1000:.1f} ms "
          f"({ml / mu:.2f}x)")


def main():
    mode, pid, port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    if mode == "hog":
        hog(pid, port, sys.argv[4])
    elif mode == "trickle":
        trickle(pid, port, sys.argv[4])
    elif mode in ("heads", "bodies"):
        unfinished(pid, port, mode)
    elif mode == "legacy":
        legacy(pid, port, sys.argv[4], sys.argv[5])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
