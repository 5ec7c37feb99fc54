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
  isolation.py stall PORT PID STALLED UNREAD SQL WAIT
                                      STALLED connections send a request head and part of its
                                      body, then nothing; UNREAD connections (a 4 KiB receive
                                      buffer) send SQL and never read its answer. Once all are
                                      answered or waiting, the gateway's (PID) resident memory and
                                      descriptors; WAIT seconds later, whether each connection was
                                      closed, and the gateway's memory, descriptors and the time a
                                      fresh `select 1` takes. One line of "key=value" fields
"""
import hashlib
import json
import os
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


def select_one(port):
    """The time a `select 1` on a new connection takes, in ms; fails unless it is answered."""
    start = time.monotonic()
    sock = connect(port)
    sock.settimeout(10)
    sock.sendall(request("select 1"))
    received = b""
    while True:
        piece = sock.recv(4096)
        if not piece:
            break
        received += piece
    sock.close()
    elapsed = (time.monotonic() - start) * 1000
    if not received.startswith(b"HTTP/1.1 200") or not received.endswith(
            b'{"Query":"select 1","Response":[{"0":"1"}]}'):
        sys.exit("isolation.py: a select 1 answered %r" % received[:80])
    return elapsed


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
        latencies.append(select_one(port))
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


def gateway_state(pid):
    """The gateway's resident memory and peak (kB) and its open descriptors."""
    fields = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0])
    return fields["VmRSS"], fields["VmHWM"], len(os.listdir("/proc/%d/fd" % pid))


def closed(sock, limit, seconds):
    """Reads what is left on the socket up to an end of file or a reset: (bytes, how it ended),
    or how it ended "open" when neither comes within the limit of bytes and seconds."""
    sock.settimeout(seconds)
    received = b""
    deadline = time.monotonic() + seconds
    while len(received) < limit and time.monotonic() < deadline:
        try:
            piece = sock.recv(1 << 16)
        except ConnectionResetError:
            return received, "reset"
        except socket.timeout:
            break
        if not piece:
            return received, "eof"
        received += piece
    return received, "open"


def stall(port, pid, stalled_count, unread_count, sql, wait):
    idle_rss, _, idle_fds = gateway_state(pid)
    with open("/proc/%d/clear_refs" % pid, "w") as clear:
        clear.write("5")
    started = time.monotonic()
    # A body of 1,000 bytes of which 100 come: the gateway waits for the rest.
    head = ("POST /runquery HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: 1000\r\n\r\n").encode()
    stalled = []
    for _ in range(stalled_count):
        sock = connect(port)
        sock.sendall(head + b" " * 100)
        stalled.append(sock)
    unread = []
    for _ in range(unread_count):
        sock = connect(port, receive_buffer=4096)
        sock.sendall(request(sql))
        unread.append(sock)
    # Every unread answer has begun when its status line is there; peeking takes no byte of it.
    for sock in unread:
        sock.settimeout(300)
        if not sock.recv(12, socket.MSG_PEEK).startswith(b"HTTP/1.1 200"):
            sys.exit("isolation.py: an unread query was not answered 200")
    ready = time.monotonic()
    peak_rss, _, peak_fds = gateway_state(pid)
    busy_ms = select_one(port)
    _, peak_hwm, _ = gateway_state(pid)
    time.sleep(max(0.0, ready + wait - time.monotonic()))
    after_rss, _, after_fds = gateway_state(pid)
    answered_408 = stalled_closed = unread_closed = 0
    unread_most = 0
    for sock in stalled:
        received, end = closed(sock, 1 << 16, 1)
        stalled_closed += end != "open"
        answered_408 += received.startswith(b"HTTP/1.1 408")
        sock.close()
    for sock in unread:
        # A dropped answer ends after what the kernel still held; one still sent goes on to its end.
        received, end = closed(sock, 64 << 20, 5)
        unread_closed += end != "open"
        unread_most = max(unread_most, len(received))
        sock.close()
    fresh_ms = select_one(port)
    print("idle_rss=%d idle_fds=%d setup_s=%.1f peak_rss=%d peak_hwm=%d peak_fds=%d busy_ms=%.2f "
          "after_rss=%d after_fds=%d stalled_closed=%d answered_408=%d unread_closed=%d "
          "unread_most=%d fresh_ms=%.2f" % (
              idle_rss, idle_fds, ready - started, peak_rss, peak_hwm, peak_fds, busy_ms,
              after_rss, after_fds, stalled_closed, answered_408, unread_closed, unread_most,
              fresh_ms))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "answer":
        answer(int(sys.argv[2]), int(sys.argv[3]))
    elif len(sys.argv) == 5 and sys.argv[1] == "share":
        share(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    elif len(sys.argv) == 8 and sys.argv[1] == "stall":
        stall(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6],
              float(sys.argv[7]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
