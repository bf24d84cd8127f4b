#!/usr/bin/env python3
"""GET /health latency for bench_upload.sh: one request per new connection,
as a health checker sends them, one after another.

    health_latency.py PORT COUNT          COUNT requests
    health_latency.py PORT until PIDS...  until every process in PIDS has ended

Prints the count, p50, p99 and the slowest, in milliseconds.
"""
import os
import socket
import sys
import time

REQUEST = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"


def one(port):
    started = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port)) as conn:
        conn.sendall(REQUEST)
        answer = b""
        while True:
            got = conn.recv(4096)
            if not got:
                break
            answer += got
    elapsed = time.perf_counter() - started
    if not answer.startswith(b"HTTP/1.1 200"):
        raise SystemExit("health_latency: answer " + repr(answer[:40]))
    return elapsed * 1000


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie has ended too.
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def percentile(sorted_values, p):
    index = min(len(sorted_values) - 1, max(0, round(p / 100 * len(sorted_values)) - 1))
    return sorted_values[index]


def main():
    port = int(sys.argv[1])
    times = []
    if sys.argv[2] == "until":
        pids = [int(p) for p in sys.argv[3:]]
        while any(alive(p) for p in pids):
            times.append(one(port))
            time.sleep(0.005)
    else:
        for _ in range(int(sys.argv[2])):
            times.append(one(port))
            time.sleep(0.005)
    times.sort()
    print(f"{len(times)} {percentile(times, 50):.3f} {percentile(times, 99):.3f} {times[-1]:.3f}")


if __name__ == "__main__":
    main()
