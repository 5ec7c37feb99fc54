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

# Sets $gateway_bin to the binary named by GATEWAY_BIN (or by BENCH_GATEWAY, the name access.sh
# read before), or else builds the release binary.
given_or_built_gateway() {
    local given=${GATEWAY_BIN:-${BENCH_GATEWAY:-}}
    if [ -n "$given" ]; then
        gateway_bin=$given
    else
        build_gateway
    fi
}

# Starts $gateway_bin on 127.0.0.1 and a free port with TMPDIR in $tmp/spill, so that its spill
# files go to the run's own folder, which the clean-up removes; sets $port and $pid. Arguments
# go to the gateway.
start_spilling_gateway() {
    port=$(free_port)
    mkdir -p "$tmp/spill"
    TMPDIR=$tmp/spill "$gateway_bin" -bind 127.0.0.1 -port "$port" "$@" >"$tmp/gateway.log" 2>&1 &
    pid=$!
    pids+=("$pid")
    wait_for_port "$port"
}

# POSTs $2 to the path $1 of the gateway on $port; fails unless the answer says it succeeded.
post_ok() {
    local out
    out=$(timeout 120 curl -s --data "$2" "http://127.0.0.1:$port$1")
    case "$out" in
    *'"Status":"Fail"'* | '') echo "$bench_name: $1 failed: $out" >&2; exit 1 ;;
    esac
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
    # $1: clients, $2: requests, $3: URL, $4: POST body file or empty for GET, $5: a header line
    # ("Name: value") sent with every request, optional
    local out
    local args=(-q -s 20 -n "$2" -c "$1")
    [ -n "${5:-}" ] && args+=(-H "$5")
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

# The benchmark's tables, "small" (10,000 rows) and "big" (200,000 rows of ten columns), as SQL.
table_sql() {
    # $1: the generator of i from 1 to N, with N in place of @N@
    cat <<SQL
CREATE TABLE small(a INTEGER, b INTEGER, c INTEGER, d TEXT, e TEXT);
INSERT INTO small SELECT i, i * 7 % 1000, i % 97, 'name-' || i, 'tag ' || (i % 13)
    FROM ${1//@N@/10000};
CREATE TABLE big(a INTEGER, b INTEGER, c INTEGER, d INTEGER, e INTEGER, f INTEGER,
    g TEXT, h TEXT, i TEXT, j TEXT);
INSERT INTO big SELECT i, i % 1000, i * 3, i % 7, i * 11 % 100000, -i,
    'row-' || i, 'group ' || (i % 50), 'café ' || (i % 977), 'say "hi"'
    FROM ${1//@N@/200000};
SQL
}

# Makes the tables in the SQLite file $sqlite_db ($tmp/bench.sqlite).
create_sqlite_tables() {
    sqlite_db=$tmp/bench.sqlite
    {
        echo "BEGIN;"
        table_sql "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < @N@) SELECT i FROM n)"
        echo "COMMIT;"
    } | timeout 60 sqlite3 "$sqlite_db"
}

# Starts a throwaway PostgreSQL server (as root: it runs as its own user) in $tmp/pg with the
# password $pg_password, which the clean-up stops; sets its port, $pg_port, and the gateway's
# login to it as $pg_user, $pg_login.
start_postgres() {
    pg_started=1
    GATEWAY_TEST_PGPASSWORD=$pg_password timeout 120 "$root/tests/pgserver.sh" start "$tmp/pg" \
        >/dev/null
    pg_port=$(cat "$tmp/pg/port")
    pg_login="{\"dbType\":1,\"serverAdr\":\"127.0.0.1\",\"serverPort\":$pg_port,\"dbName\":\"gateway_test\",\"dbUserName\":\"$pg_user\",\"dbPassword\":\"$pg_password\"}"
}

# Makes the tables in the SQLite file $sqlite_db and, as root, in a throwaway PostgreSQL server
# (start_postgres), then sets $have_pg.
create_tables() {
    create_sqlite_tables

    have_pg=
    if [ "$(id -u)" -eq 0 ]; then
        start_postgres
        table_sql "generate_series(1, @N@) AS g(i)" \
            | PGPASSWORD=$pg_password timeout 120 psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 \
                -p "$pg_port" -U "$pg_user" -d gateway_test >/dev/null
        have_pg=1
    else
        echo "Not root: the PostgreSQL rows are left out (the throwaway server runs as its user)."
    fi
}

# Starts $gateway_bin on 127.0.0.1 and logs it in.
start_gateway() {
    # $1: name, $2: port, $3: login message; sets the pid in gw_pid_<name>
    "$gateway_bin" -bind 127.0.0.1 -port "$2" >"$tmp/gateway-$1.log" 2>&1 &
    local pid=$!
    pids+=("$pid")
    eval "gw_pid_$1=$pid"
    wait_for_port "$2"
    local answer
    answer=$(timeout 30 curl -s -X POST -H 'Content-Type: application/json' --data "$3" \
        "http://127.0.0.1:$2/login")
    case "$answer" in
    *'"Status":"Success"'*) ;;
    *) echo "bench: login of the $1 gateway failed: $answer" >&2; exit 1 ;;
    esac
}

# Starts BINARY on 127.0.0.1 and a free port with the options that follow LOGIN, and logs it in
# with the LOGIN message; sets $port and $pid (stop_gateway stops it). Its lines go to
# $tmp/gateway.log.
start_logged_in() {
    local binary=$1 login=$2
    shift 2
    port=$(free_port)
    "$binary" -bind 127.0.0.1 -port "$port" "$@" >>"$tmp/gateway.log" 2>&1 &
    pid=$!
    pids+=("$pid")
    wait_for_port "$port"
    log_in "$login"
}
# POSTs the login message $1 to $2/login (by default the gateway on $port) with the curl options
# that follow; fails unless the answer says the login succeeded.
log_in() {
    local login=$1 url=${2:-http://127.0.0.1:$port}
    shift $(($# < 2 ? $# : 2))
    local answer
    answer=$(timeout 30 curl -s "$@" --data "$login" "$url/login")
    case "$answer" in
    *'"Status":"Success"'*) ;;
    *) echo "bench: login failed: $answer" >&2; exit 1 ;;
    esac
}
stop_gateway() {
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

# Resets a process's peak resident memory (VmHWM); reads a field of its status in KiB.
reset_peak() { echo 5 >"/proc/$1/clear_refs"; }
kib() { awk -v key="$2:" '$1 == key {print $2}' "/proc/$1/status"; }

# The largest of the numbers given.
max_of() { printf '%s\n' "$@" | sort -g | tail -n 1; }

now_ns() { date +%s%N; }

# Milliseconds of one command.
time_ms() {
    local start end
    start=$(now_ns)
    "$@" >/dev/null
    end=$(now_ns)
    awk -v ns=$((end - start)) 'BEGIN { printf "%.1f\n", ns / 1e6 }'
}
