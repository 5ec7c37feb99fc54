#!/usr/bin/env bash
# Partly sent request bodies against the release binary: HELD_CLIENTS connections (24) each send
# a head with `Content-Length: 67108864`, then 64 MiB less one byte of its body, and hold. The
# bodies that fit the server's budget for unfinished bodies are read; every other one must be
# answered 503 at once. The gateway's resident memory while they hold must stay within the budget
# (256 MiB) and 64 MiB more of idle. Then, once they have gone, a trickle: a body that sends one
# byte every 2 seconds must be answered 408 within the body limit (60 s) and 10 s more.
# Everything listens on 127.0.0.1, every command is bounded in time, everything started is
# stopped and the temp folder removed. Exits 1 when a target is missed.
#
#   bench/heldbodies.sh
#
# Settings (environment): HELD_CLIENTS (24), HELD_LIMIT (seconds for the whole run, 600).
set -euo pipefail

if [ -z "${BENCH_INNER:-}" ]; then
    exec timeout --signal=TERM --kill-after=30 "${HELD_LIMIT:-600}" \
        env BENCH_INNER=1 bash "$0" "$@"
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
clients=${HELD_CLIENTS:-24}

"$root/scripts/install-deps.sh" curl python3

bench_name=gwheld
# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
build_gateway

start_spilling_gateway
log_in "{\"dbType\":0,\"dbName\":\"$tmp/held.sqlite\"}"
sleep 11 # freed memory goes back to the system every 10 s: idle is read after that
idle=$(kib "$pid" VmRSS)
reset_peak "$pid"

echo "$clients connections each sending 64 MiB - 1 of a 64 MiB body, then holding ..."
line=$(timeout 300 python3 - "$port" "$pid" "$clients" <<'PY'
import socket, sys, time

port, pid, clients = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
size = 64 * 1024 * 1024
head = b"POST /runquery HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % size
piece = b"x" * (1024 * 1024)

def rss(key):
    with open("/proc/%s/status" % pid) as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])

held, busy, other = [], 0, 0
start = time.monotonic()
for _ in range(clients):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(head)
    s.settimeout(0.2)
    answered = b""
    try:
        answered = s.recv(4096)  # a refused body is answered at its head
    except socket.timeout:
        pass
    if answered:
        busy += answered.startswith(b"HTTP/1.1 503 ") and b"Server Busy" in answered
        other += not answered.startswith(b"HTTP/1.1 503 ")
        s.close()
        continue
    s.settimeout(30)
    for _ in range(64 - 1):
        s.sendall(piece)
    s.sendall(piece[:-1])
    held.append(s)
time.sleep(2)  # the last pieces reach the gateway
setup = time.monotonic() - start
holding = rss("VmRSS")
peak = rss("VmHWM")

# A trickle once the held bodies have gone (until then the budget has no room for it): one byte
# every 2 s, until the gateway answers.
for s in held:
    s.close()
time.sleep(1)
t = socket.create_connection(("127.0.0.1", port), timeout=5)
t.sendall(b"POST /runquery HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n")
t.settimeout(2)
began, answer = time.monotonic(), b""
while time.monotonic() - began < 120 and not answer:
    try:
        t.sendall(b"x")
        answer = t.recv(4096)
    except socket.timeout:
        continue
    except OSError:
        break
trickle_s = time.monotonic() - began
print("held=%d busy=%d other=%d setup_s=%.1f holding_rss=%d peak_hwm=%d trickle_status=%s "
      "trickle_s=%.0f" % (len(held), busy, other, setup, holding, peak,
                          answer[9:12].decode() or "none", trickle_s))
PY
)
declare -A f
for field in $line; do
    f[${field%%=*}]=${field#*=}
done

mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
missed=0
verdict() {
    # $1: the variable to set, $2: 0 when the target is reached
    if [ "$2" = 0 ]; then printf -v "$1" yes; else printf -v "$1" NO; missed=1; fi
}
budget=$((256 * 1024))
over=$((f[holding_rss] - idle))
# The budget holds four bodies of 64 MiB.
verdict ok_split $((f[held] + f[busy] != clients || f[other] != 0 || f[held] > 4))
verdict ok_rss $((over > budget + 64 * 1024))
# The status is "none" when no answer came.
trickled=1
[ "${f[trickle_status]}" = 408 ] && [ "${f[trickle_s]}" -le 70 ] && trickled=0
verdict ok_trickle "$trickled"
echo
echo "| | measured | target | reached |"
echo "| --- | --- | --- | --- |"
printf '| %s connections with 64 MiB - 1 of a 64 MiB body sent (in %s s) | %s read and held, %s answered 503 Server Busy | at most 4 read, the rest 503 at the head | %s |\n' \
    "$clients" "${f[setup_s]}" "${f[held]}" "${f[busy]}" "$ok_split"
printf '| resident memory while they hold | %s (idle %s, %s over; peak %s) | ≤ idle + 256 MiB + 64 MiB | %s |\n' \
    "$(mib "${f[holding_rss]}")" "$(mib "$idle")" "$(mib "$over")" "$(mib "${f[peak_hwm]}")" \
    "$ok_rss"
printf '| a body trickling one byte every 2 s | answered %s after %s s | 408 within 70 s | %s |\n' \
    "${f[trickle_status]}" "${f[trickle_s]}" "$ok_trickle"
exit "$missed"
