#!/usr/bin/env python3
"""Clients for bench/concurrency.sh, on 127.0.0.1 only.

  concurrency.py during PORT LONG OTHER COUNT
        one client sends the statement LONG; 0.3 s later another sends COUNT requests one after
        the other: GET /health, GET /nowhere, or a statement (OTHER). Prints their latencies in
        ms (median, 90th percentile, max), the statuses seen, and whether LONG was still running
        when the last of them was answered ("overlap=yes")
  concurrency.py parallel PORT CLIENTS SQL
        CLIENTS clients send SQL at the same moment; prints the seconds until the last answer and
        the statuses seen
  concurrency.py cancel PORT SQL PGPORT
        one client sends SQL (a PostgreSQL statement that runs a long time), waits until the
        server runs it, then closes its connection; prints the ms until the server no longer runs
        it (PGPASSWORD in the environment; psql as the test user)
  concurrency.py cancel-sqlite PORT SQL
        the same for SQLite with one connection: the ms from the close until the next statement
        (select 1) is answered, which needs the connection the cancelled statement held
"""
import json
import socket
import statistics
import subprocess
import sys
import threading
import time


def request_bytes(what):
    if what.startswith("GET "):
        return ("%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % what).encode()
    body = json.dumps({"MessageType": "Query", "queryString": what}).encode()
    head = ("POST /runquery HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: %d\r\n\r\n" % len(body)).encode()
    return head + body


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=120)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def exchange(port, what):
    """The answer's status and the seconds it took."""
    start = time.perf_counter()
    sock = connect(port)
    sock.sendall(request_bytes(what))
    data = b""
    while True:
        piece = sock.recv(65536)
        if not piece:
            break
        data += piece
    sock.close()
    status = data.split(b" ", 2)[1].decode() if data.startswith(b"HTTP/1.1 ") else "none"
    return status, time.perf_counter() - start


def during(port, long_sql, other, count):
    done = threading.Event()

    def run_long():
        exchange(port, long_sql)
        done.set()

    thread = threading.Thread(target=run_long, daemon=True)
    thread.start()
    time.sleep(0.3)
    latencies, statuses = [], set()
    for _ in range(count):
        status, seconds = exchange(port, other)
        statuses.add(status)
        latencies.append(seconds * 1000)
    overlap = not done.is_set()
    thread.join(120)
    latencies.sort()
    p90 = latencies[int(len(latencies) * 0.9) - 1]
    print("%.2f %.2f %.2f %s overlap=%s" % (statistics.median(latencies), p90, latencies[-1],
                                            ",".join(sorted(statuses)),
                                            "yes" if overlap else "no"))


def parallel(port, clients, sql):
    statuses = []
    barrier = threading.Barrier(clients)

    def one():
        barrier.wait()
        statuses.append(exchange(port, sql)[0])

    start = time.perf_counter()
    threads = [threading.Thread(target=one) for _ in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    print("%.3f %s" % (time.perf_counter() - start, ",".join(sorted(set(statuses)))))


def pg_runs(pg_port, sql):
    literal = "'" + sql.replace("'", "''") + "'"
    out = subprocess.run(
        ["psql", "-X", "-At", "-h", "127.0.0.1", "-p", str(pg_port), "-U", "gateway_test",
         "-d", "gateway_test", "-c",
         "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query = " + literal],
        capture_output=True, text=True, timeout=30)
    return out.stdout.strip() not in ("", "0")


def cancel(port, sql, pg_port):
    sock = connect(port)
    sock.sendall(request_bytes(sql))
    deadline = time.time() + 30
    while not pg_runs(pg_port, sql):
        if time.time() > deadline:
            sys.exit("concurrency: the statement never ran")
        time.sleep(0.05)
    sock.close()
    closed = time.perf_counter()
    while pg_runs(pg_port, sql):
        if time.perf_counter() - closed > 30:
            sys.exit("concurrency: the statement still runs 30 s after its client went")
        time.sleep(0.005)
    print("%.1f" % ((time.perf_counter() - closed) * 1000))


def cancel_sqlite(port, sql):
    sock = connect(port)
    sock.sendall(request_bytes(sql))
    time.sleep(0.5)
    sock.close()
    closed = time.perf_counter()
    status, _ = exchange(port, "select 1")
    print("%.1f %s" % ((time.perf_counter() - closed) * 1000, status))


def main():
    command = sys.argv[1]
    if command == "during":
        during(int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5]))
    elif command == "parallel":
        parallel(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    elif command == "cancel":
        cancel(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
    elif command == "cancel-sqlite":
        cancel_sqlite(int(sys.argv[2]), sys.argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
