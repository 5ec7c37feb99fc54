# Helpers shared by the benchmark scripts. Source it after setting $root (the repository) and
# $bench_name (the temp folder's prefix): it makes the temp folder $tmp and the clean-up trap,
# which stops every process whose id is in $pids and the PostgreSQL server when $pg_started is
# set, then removes $tmp.

tmp=$(mktemp -d "/tmp/$bench_name.XXXXXX")
chmod 755 "$tmp" # the PostgreSQL server runs as its own user below it

pids=()
pg_started=
cleanup() {
    trap - EXIT INT TERM
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    [ -n "$pg_started" ] && "$root/tests/pgserver.sh" stop "$tmp/pg" || true
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'echo "bench: interrupted" >&2; exit 130' INT TERM

# Builds the gateway's release binary in $build and sets $gateway_bin to it.
build_gateway() {
    echo "Building the release binary in $build ..."
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DGATEWAY_TESTS=OFF >/dev/null
    cmake --build "$build" -j "$(nproc)" --target dbgateway >/dev/null
    gateway_bin=$build/app/dbgateway
}

# Starts $gateway_bin on 127.0.0.1 and a free port with TMPDIR in $tmp/spill, so that its spill
# files go to the run's own folder, which the clean-up removes; sets $port and $pid.
start_spilling_gateway() {
    port=$(free_port)
    mkdir -p "$tmp/spill"
    TMPDIR=$tmp/spill "$gateway_bin" -bind 127.0.0.1 -port "$port" >"$tmp/gateway.log" 2>&1 &
    pid=$!
    pids+=("$pid")
    wait_for_port "$port"
}

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

used_ports=" "
free_port() {
    local port
    for _ in $(seq 1 50); do
        port=$((20000 + RANDOM % 10000))
        case "$used_ports" in *" $port "*) continue ;; esac
        port_in_use "$port" && continue
        used_ports+="$port "
        echo "$port"
        return 0
    done
    echo "bench: no free port found" >&2
    return 1
}

wait_for_port() {
    for _ in $(seq 1 100); do
        port_in_use "$1" && return 0
        sleep 0.1
    done
    echo "bench: nothing listens on port $1" >&2
    return 1
}

# "median min max" of the numbers given.
stats() {
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
        END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
              printf "%s %s %s\n", m, v[1], v[NR] }'
}

# Requests per second of one ab run; fails on any failed or non-2xx request.
ab_rate() {
    # $1: clients, $2: requests, $3: URL, $4: POST body file or empty for GET
    local out
    local args=(-q -s 20 -n "$2" -c "$1")
    [ -n "$4" ] && args+=(-p "$4" -T application/json)
    out=$(timeout 120 ab "${args[@]}" "$3" 2>&1) || {
        echo "bench: ab failed on $3: $out" >&2
        exit 1
    }
    local failed non2xx
    failed=$(awk '/^Failed requests:/ {print $3}' <<<"$out")
    non2xx=$(awk '/^Non-2xx responses:/ {print $3}' <<<"$out")
    if [ "${failed:-0}" != 0 ] || [ -n "$non2xx" ]; then
        echo "bench: $3 had failed ($failed) or non-2xx (${non2xx:-0}) answers" >&2
        exit 1
    fi
    awk '/^Requests per second:/ {print $4}' <<<"$out"
}
