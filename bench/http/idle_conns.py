#!/usr/bin/env python3
"""Opens N keep-alive connections to a server, answers one /health on each, then leaves them
idle and reports the server's resident memory and the CPU it spends while they are open.

Usage: idle_conns.py PID PORT [N] [IDLE_SECONDS]
"""
import os
import socket
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime + stime
    return ticks / os.sysconf("SC_CLK_TCK")


def main():
    pid, port = int(sys.argv[1]), int(sys.argv[2])
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    idle = float(sys.argv[4]) if len(sys.argv) > 4 else 10.0
    before = rss_kib(pid)
    conns = []
    req = b"GET /health HTTP/1.1\r\nHost: bench\r\n\r\n"
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(req)
        data = b""
        while b'{"status":"ok"}' not in data:
            chunk = s.recv(4096)
            if not chunk:
                raise SystemExit("connection closed early")
            data += chunk
        conns.append(s)
    time.sleep(1.0)
    after = rss_kib(pid)
    cpu0 = cpu_seconds(pid)
    time.sleep(idle)
    cpu1 = cpu_seconds(pid)
    print(f"rss_before_kib={before} rss_with_{n}_idle_kib={after} "
          f"per_conn_kib={(after - before) / n:.1f} "
          f"idle_cpu_seconds={cpu1 - cpu0:.2f} over {idle:.0f}s")
    for s in conns:
        s.close()


if __name__ == "__main__":
    main()
