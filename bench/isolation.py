#!/usr/bin/env python3
"""Clients for bench/isolation.sh, on 127.0.0.1 only.

  isolation.py answer PORT ROWS       one answer of ROWS generated rows: its status line, size and
                                      md5 beside those of the same rows written by Python's JSON
                                      writer, and the time it took in ms
  isolation.py share PORT ROWS COUNT  one client pulls an answer of ROWS rows at 64 KiB a second
                                      while another sends COUNT `select 1` one after the other,
                                      3 ms apart: their latencies in ms (median, 90th percentile,
                                      max), the bytes the slow client took in that time, the
                                      seconds, and whether its answer was still coming
"""
import hashlib
import json
import socket
import statistics
import sys
import time

# Fixed-width rows, so the answer's size follows from the row count: {"0":"%010d","1":"%0200d"}.
ROW_SQL = ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {rows}) "
           "SELECT printf('%010d', i), printf('%0200d', i) FROM n")


def request(sql):
    body = json.dumps({"MessageType": "Query", "queryString": sql}).encode()
    head = ("POST /runquery HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: %d\r\n\r\n" % len(body)).encode()
    return head + body


def connect(port, receive_buffer=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(600)
    sock.connect(("127.0.0.1", port))
    return sock


def expected_chunks(sql, rows):
    """The answer as the JSON writer writes it, in pieces: {"Query":sql,"Response":[rows]}."""
    yield ('{"Query":%s,"Response":[' % json.dumps(sql, separators=(",", ":"))).encode()
    batch = 20000
    for start in range(1, rows + 1, batch):
        end = min(start + batch, rows + 1)
        text = ",".join(json.dumps({"0": "%010d" % i, "1": "%0200d" % i}, separators=(",", ":"))
                        for i in range(start, end))
        yield ((",") if start > 1 else "").encode() + text.encode()
    yield b"]}"


def answer(port, rows):
    sql = ROW_SQL.format(rows=rows)
    start = time.monotonic()
    sock = connect(port)
    sock.sendall(request(sql))
    head = b""
    while b"\r\n\r\n" not in head:
        piece = sock.recv(65536)
        if not piece:
            sys.exit("isolation.py: the connection closed before the answer's head")
        head += piece
    head, body_start = head.split(b"\r\n\r\n", 1)
    status = head.split(b"\r\n", 1)[0].decode()
    digest = hashlib.md5(body_start)
    size = len(body_start)
    while True:
        piece = sock.recv(1 << 20)
        if not piece:
            break
        digest.update(piece)
        size += len(piece)
    sock.close()
    elapsed = (time.monotonic() - start) * 1000
    reference = hashlib.md5()
    reference_size = 0
    for chunk in expected_chunks(sql, rows):
        reference.update(chunk)
        reference_size += len(chunk)
    print(status, size, digest.hexdigest(), reference_size, reference.hexdigest(), "%.0f" % elapsed)


def share(port, rows, count):
    # The slow reader: a small receive buffer, 64 KiB a second taken as time passes.
    rate = 64 * 1024
    slow = connect(port, receive_buffer=rate)
    slow.sendall(request(ROW_SQL.format(rows=rows)))
    first = slow.recv(65536)
    if not first.startswith(b"HTTP/1.1 200"):
        sys.exit("isolation.py: the slow client's answer: %r" % first[:80])
    started = time.monotonic()
    taken = 0
    slow.setblocking(False)
    select = request("select 1")
    latencies = []
    for _ in range(count):
        due = int((time.monotonic() - started) * rate) - taken
        try:
            while due > 0:
                piece = slow.recv(due)
                if not piece:
                    sys.exit("isolation.py: the slow answer ended early")
                due -= len(piece)
                taken += len(piece)
        except BlockingIOError:
            pass
        start = time.monotonic()
        sock = connect(port)
        sock.sendall(select)
        received = b""
        while True:
            piece = sock.recv(4096)
            if not piece:
                break
            received += piece
        sock.close()
        latencies.append((time.monotonic() - start) * 1000)
        if not received.startswith(b"HTTP/1.1 200") or not received.endswith(
                b'{"Query":"select 1","Response":[{"0":"1"}]}'):
            sys.exit("isolation.py: a select 1 answered %r" % received[:80])
        # The selects are spread over a few seconds, so that the slow answer moves meanwhile.
        time.sleep(0.003)
    # The slow answer is still being pulled: it was not finished before the selects ran.
    try:
        still_coming = len(slow.recv(1)) == 1
    except BlockingIOError:
        still_coming = True
    seconds = time.monotonic() - started
    slow.close()
    latencies.sort()
    print("%.2f %.2f %.2f %d %.1f %s" % (statistics.median(latencies),
                                         latencies[int(len(latencies) * 0.9) - 1], latencies[-1],
                                         taken, seconds, "pulling" if still_coming else "done"))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "answer":
        answer(int(sys.argv[2]), int(sys.argv[3]))
    elif len(sys.argv) == 5 and sys.argv[1] == "share":
        share(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
