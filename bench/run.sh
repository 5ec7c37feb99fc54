#!/usr/bin/env bash
# The gateway's benchmark: builds a release binary, makes its own data (a SQLite file and a
# throwaway PostgreSQL server), starts one gateway logged in to each and an nginx as the
# reference web server, loads them with ab, and prints one table of medians, spreads, peak
# memory and the ratios against the targets. Everything listens on 127.0.0.1 below the
# ephemeral port range, every command is bounded in time, and everything started is stopped.
# PostgreSQL's rows are also measured against pgbench running the same statement prepared.
#
#   bench/run.sh                   3 runs of every workload (BENCH_RUNS=5 for more)
#   BENCH_ONLY=pg bench/run.sh     only the PostgreSQL rows workloads (10,000 and 200,000 rows)
#
# Settings (environment): BENCH_RUNS (3), BENCH_REQUESTS (requests per ab run of select 1,
# 5000), BENCH_SMALL_REPEAT (statements per run of the 10,000-row select, 100), BENCH_LIMIT
# (seconds for the whole run, 900).
set -euo pipefail

if [ -z "${BENCH_INNER:-}" ]; then
    # The whole run is bounded; on the deadline the trap below still stops what was started.
    exec timeout --signal=TERM --kill-after=30 "${BENCH_LIMIT:-900}" \
        env BENCH_INNER=1 bash "$0" "$@"
fi

root=$(cd "$(dirname "$0")/.." && pwd)
runs=${BENCH_RUNS:-3}
requests=${BENCH_REQUESTS:-5000}
repeat=${BENCH_SMALL_REPEAT:-100}
only=${BENCH_ONLY:-}
case "$only" in "" | pg) ;; *) echo "bench: BENCH_ONLY is empty or pg" >&2; exit 2 ;; esac
build=$root/build-bench
# Whether the workloads of a group run: all of them, or only PostgreSQL's rows.
want() { [ -z "$only" ] || [ "$only" = "$1" ]; }

pg_password=bench-secret
pg_user=gateway_test
small_sql='select * from small'
big_sql='select * from big'

# ---------------------------------------------------------------------------------------------
# Set-up: packages, binaries, a temp folder and the clean-up trap.

"$root/scripts/install-deps.sh" apache2-utils nginx sqlite3 curl

echo "Building the release binary and the JSON reference writer in $build ..."
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DGATEWAY_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
cmake -S "$root/bench/qtjson" -B "$build/qtjson" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build/qtjson" -j "$(nproc)" >/dev/null
gateway_bin=$build/app/dbgateway
qtjson_bin=$build/qtjson/qtjson

bench_name=gwbench
# shellcheck source=bench/common.sh
source "$root/bench/common.sh"

# ---------------------------------------------------------------------------------------------
# Data: the same two tables in SQLite and PostgreSQL.

echo "Creating the data ..."
create_tables

# ---------------------------------------------------------------------------------------------
# Servers: a gateway per database and nginx.

gw_port_sqlite=$(free_port)
start_gateway sqlite "$gw_port_sqlite" "{\"dbType\":0,\"dbName\":\"$sqlite_db\"}"
if [ -n "$have_pg" ]; then
    gw_port_pg=$(free_port)
    start_gateway pg "$gw_port_pg" "$pg_login"
fi

nginx_port=$(free_port)
nginx_body='{"Query":"select 1","Response":[{"0":"1"}],"Padding":"0123456"}'
mkdir -p "$tmp/nginx"
{
    [ "$(id -u)" -eq 0 ] && echo "user root;"
    cat <<CONF
worker_processes 1;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_timeout 0;
    client_body_temp_path $tmp/nginx/body;
    proxy_temp_path $tmp/nginx/proxy;
    fastcgi_temp_path $tmp/nginx/fastcgi;
    uwsgi_temp_path $tmp/nginx/uwsgi;
    scgi_temp_path $tmp/nginx/scgi;
    server {
        listen 127.0.0.1:$nginx_port;
        default_type application/json;
        location / { return 200 '$nginx_body'; }
    }
}
CONF
} >"$tmp/nginx/nginx.conf"
nginx -e "$tmp/nginx/error.log" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
pids+=("$!")
wait_for_port "$nginx_port"

# ---------------------------------------------------------------------------------------------
# Measuring helpers.

query_body() { printf '{"MessageType":"Query","queryString":"%s"}' "$1" >"$2"; }
query_body "select 1" "$tmp/select1.json"
query_body "$small_sql" "$tmp/small.json"
query_body "$big_sql" "$tmp/big.json"
printf '{"MessageType":"Query","queryString":"select ?","params":[1]}' >"$tmp/param-sqlite.json"
printf '{"MessageType":"Query","queryString":"select $1","params":[1]}' >"$tmp/param-pg.json"



declare -A median spread peak
record() {
    # $1: key, $2: unit format, rest: values
    local key=$1 fmt=$2
    shift 2
    read -r m lo hi <<<"$(stats "$@")"
    median[$key]=$m
    spread[$key]=$(printf "$fmt-$fmt" "$lo" "$hi")
}

# ---------------------------------------------------------------------------------------------
# Workloads.

sqlite_pid=$gw_pid_sqlite
idle_sqlite=$(kib "$sqlite_pid" VmRSS)
if [ -n "$have_pg" ]; then
    pg_pid=$gw_pid_pg
    idle_pg=$(kib "$pg_pid" VmRSS)
fi

want all && echo "select 1: $runs runs of $requests requests, 1 and 16 clients ..."
for clients in 1 16; do
    want all || break
    nginx_rates=() sqlite_rates=() pg_rates=() sqlite_peaks=() pg_peaks=()
    for _ in $(seq 1 "$runs"); do
        nginx_rates+=("$(ab_rate "$clients" "$requests" "http://127.0.0.1:$nginx_port/" "")")
        reset_peak "$sqlite_pid"
        sqlite_rates+=("$(ab_rate "$clients" "$requests" \
            "http://127.0.0.1:$gw_port_sqlite/runquery" "$tmp/select1.json")")
        sqlite_peaks+=("$(kib "$sqlite_pid" VmHWM)")
        if [ -n "$have_pg" ]; then
            reset_peak "$pg_pid"
            pg_rates+=("$(ab_rate "$clients" "$requests" \
                "http://127.0.0.1:$gw_port_pg/runquery" "$tmp/select1.json")")
            pg_peaks+=("$(kib "$pg_pid" VmHWM)")
        fi
    done
    record "nginx$clients" "%.0f" "${nginx_rates[@]}"
    record "sqlite$clients" "%.0f" "${sqlite_rates[@]}"
    peak[sqlite$clients]=$(max_of "${sqlite_peaks[@]}")
    if [ -n "$have_pg" ]; then
        record "pg$clients" "%.0f" "${pg_rates[@]}"
        peak[pg$clients]=$(max_of "${pg_peaks[@]}")
    fi
done

if want all; then
    echo "select 1, select ? with params and GET /health: $runs runs of $requests requests, 1 client ..."
    plain_sqlite=() param_sqlite=() health_sqlite=() plain_pg=() param_pg=() health_pg=()
    for _ in $(seq 1 "$runs"); do
        plain_sqlite+=("$(ab_rate 1 "$requests" "http://127.0.0.1:$gw_port_sqlite/runquery" \
            "$tmp/select1.json")")
        param_sqlite+=("$(ab_rate 1 "$requests" "http://127.0.0.1:$gw_port_sqlite/runquery" \
            "$tmp/param-sqlite.json")")
        health_sqlite+=("$(ab_rate 1 "$requests" "http://127.0.0.1:$gw_port_sqlite/health" "")")
        if [ -n "$have_pg" ]; then
            plain_pg+=("$(ab_rate 1 "$requests" "http://127.0.0.1:$gw_port_pg/runquery" \
                "$tmp/select1.json")")
            param_pg+=("$(ab_rate 1 "$requests" "http://127.0.0.1:$gw_port_pg/runquery" \
                "$tmp/param-pg.json")")
            health_pg+=("$(ab_rate 1 "$requests" "http://127.0.0.1:$gw_port_pg/health" "")")
        fi
    done
    record plainsqlite "%.0f" "${plain_sqlite[@]}"
    record paramsqlite "%.0f" "${param_sqlite[@]}"
    record healthsqlite "%.0f" "${health_sqlite[@]}"
    peak[paramsqlite]=$(kib "$sqlite_pid" VmHWM)
    peak[healthsqlite]=${peak[paramsqlite]}
    if [ -n "$have_pg" ]; then
        record plainpg "%.0f" "${plain_pg[@]}"
        record parampg "%.0f" "${param_pg[@]}"
        record healthpg "%.0f" "${health_pg[@]}"
        peak[parampg]=$(kib "$pg_pid" VmHWM)
        peak[healthpg]=${peak[parampg]}
    fi
fi

want all && echo "10,000 rows: $runs runs of $repeat statements ..."
gw_small=() shell_small=() small_peaks=()
for _ in $(seq 1 "$runs"); do
    want all || break
    reset_peak "$sqlite_pid"
    gw_small+=("$(ab_rate 1 "$repeat" "http://127.0.0.1:$gw_port_sqlite/runquery" \
        "$tmp/small.json")")
    small_peaks+=("$(kib "$sqlite_pid" VmHWM)")
    start=$(now_ns)
    { echo ".mode json"; for _ in $(seq 1 "$repeat"); do echo "$small_sql;"; done; } \
        | timeout 120 sqlite3 "$sqlite_db" >/dev/null
    end=$(now_ns)
    shell_small+=("$(awk -v n="$repeat" -v ns=$((end - start)) 'BEGIN { print n * 1e9 / ns }')")
done
if want all; then
    record gwsmall "%.0f" "${gw_small[@]}"
    record shellsmall "%.0f" "${shell_small[@]}"
    peak[gwsmall]=$(max_of "${small_peaks[@]}")
fi
small_bytes=$(timeout 30 curl -s -X POST --data-binary @"$tmp/small.json" \
    "http://127.0.0.1:$gw_port_sqlite/runquery" | wc -c)

if [ -n "$have_pg" ]; then
    echo "10,000 rows, PostgreSQL: $runs runs of $repeat statements, and pgbench ..."
    # pgbench runs the same statement prepared and discards the rows.
    echo "$small_sql;" >"$tmp/small.pgbench"
    pg_small=() pgbench_small=() pg_small_peaks=()
    for _ in $(seq 1 "$runs"); do
        reset_peak "$pg_pid"
        pg_small+=("$(ab_rate 1 "$repeat" "http://127.0.0.1:$gw_port_pg/runquery" \
            "$tmp/small.json")")
        pg_small_peaks+=("$(kib "$pg_pid" VmHWM)")
        pgbench_small+=("$(PGPASSWORD=$pg_password timeout 120 pgbench -n -M prepared -c 1 \
            -t "$repeat" -f "$tmp/small.pgbench" -h 127.0.0.1 -p "$pg_port" -U "$pg_user" \
            gateway_test 2>/dev/null | awk '/^tps = / { print $3; exit }')")
    done
    record pgsmall "%.0f" "${pg_small[@]}"
    record pgbenchsmall "%.0f" "${pgbench_small[@]}"
    peak[pgsmall]=$(max_of "${pg_small_peaks[@]}")
fi

fetch_big() {
    # $1: port; the answer goes to $2
    timeout 120 curl -s -f -X POST -H 'Content-Type: application/json' \
        --data-binary @"$tmp/big.json" -o "$2" "http://127.0.0.1:$1/runquery"
}

want all && echo "200,000 rows: $runs runs of one request ..."
gw_big=() shell_big=() big_peaks=()
for _ in $(seq 1 "$runs"); do
    want all || break
    reset_peak "$sqlite_pid"
    gw_big+=("$(time_ms fetch_big "$gw_port_sqlite" /dev/null)")
    big_peaks+=("$(kib "$sqlite_pid" VmHWM)")
    shell_big+=("$(time_ms timeout 120 sqlite3 -cmd ".mode json" "$sqlite_db" "$big_sql")")
done
if want all; then
    record gwbig "%.0f" "${gw_big[@]}"
    record shellbig "%.0f" "${shell_big[@]}"
    peak[gwbig]=$(max_of "${big_peaks[@]}")
fi

# The same bytes as Qt's JSON writer, proven on every run.
md5_gw_sqlite= md5_qt_sqlite=
if want all; then
    fetch_big "$gw_port_sqlite" "$tmp/gw-sqlite.json"
    timeout 120 "$qtjson_bin" sqlite "$sqlite_db" "$big_sql" "$tmp/qt-sqlite.json"
    md5_gw_sqlite=$(md5sum <"$tmp/gw-sqlite.json" | cut -c1-32)
    md5_qt_sqlite=$(md5sum <"$tmp/qt-sqlite.json" | cut -c1-32)
fi

if [ -n "$have_pg" ]; then
    echo "200,000 rows, PostgreSQL: $runs runs of one request ..."
    pg_big=() psql_big=() pg_big_peaks=()
    for _ in $(seq 1 "$runs"); do
        reset_peak "$pg_pid"
        pg_big+=("$(time_ms fetch_big "$gw_port_pg" /dev/null)")
        pg_big_peaks+=("$(kib "$pg_pid" VmHWM)")
        psql_big+=("$(PGPASSWORD=$pg_password time_ms timeout 120 psql -X -A -h 127.0.0.1 \
            -p "$pg_port" -U "$pg_user" -d gateway_test -c "$big_sql")")
    done
    record pgbig "%.0f" "${pg_big[@]}"
    record psqlbig "%.0f" "${psql_big[@]}"
    peak[pgbig]=$(max_of "${pg_big_peaks[@]}")
    fetch_big "$gw_port_pg" "$tmp/gw-pg.json"
    timeout 120 "$qtjson_bin" psql 127.0.0.1 "$pg_port" "$pg_user" "$pg_password" gateway_test \
        "$big_sql" "$tmp/qt-pg.json"
    md5_gw_pg=$(md5sum <"$tmp/gw-pg.json" | cut -c1-32)
    md5_qt_pg=$(md5sum <"$tmp/qt-pg.json" | cut -c1-32)
fi

# ---------------------------------------------------------------------------------------------
# The table.

verdict() { awk -v r="$1" -v op="$2" -v t="$3" \
    'BEGIN { ok = (op == ">=") ? (r >= t) : (r <= t); print ok ? "yes" : "NO" }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

row() { printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$@"; }
rate_row() {
    # $1: label, $2: key, $3: reference key, $4: reference name, $5: target ratio
    local r
    r=$(ratio "${median[$2]}" "${median[$3]}")
    row "$1" "$(printf '%.0f/s (%s)' "${median[$2]}" "${spread[$2]}")" \
        "$4 $(printf '%.0f/s (%s)' "${median[$3]}" "${spread[$3]}")" "$r" "≥ $5" \
        "$(verdict "$r" ">=" "$5")" "$(mib "${peak[$2]}")"
}
time_row() {
    local r
    r=$(ratio "${median[$2]}" "${median[$3]}")
    row "$1" "$(printf '%.0f ms (%s)' "${median[$2]}" "${spread[$2]}")" \
        "$4 $(printf '%.0f ms (%s)' "${median[$3]}" "${spread[$3]}")" "$r" "≤ $5" \
        "$(verdict "$r" "<=" "$5")" "$(mib "${peak[$2]}")"
}

echo
echo "Gateway benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, medians of $runs runs (min-max)"
echo
row "workload" "gateway" "reference" "ratio" "target" "reached" "gateway peak RSS"
row "---" "---" "---" "---" "---" "---" "---"
if want all; then
    rate_row "select 1, 1 client, SQLite" sqlite1 nginx1 nginx 0.8
    rate_row "select 1, 16 clients, SQLite" sqlite16 nginx16 nginx 0.8
    if [ -n "$have_pg" ]; then
        rate_row "select 1, 1 client, PostgreSQL" pg1 nginx1 nginx 0.7
        rate_row "select 1, 16 clients, PostgreSQL" pg16 nginx16 nginx 0.7
    fi
    rate_row "select ? with params [1], 1 client, SQLite" paramsqlite plainsqlite "select 1" 0.9
    rate_row "GET /health, 1 client, SQLite" healthsqlite plainsqlite "select 1" 0.9
    if [ -n "$have_pg" ]; then
        rate_row "select \$1 with params [1], 1 client, PostgreSQL" parampg plainpg "select 1" 0.9
        rate_row "GET /health, 1 client, PostgreSQL" healthpg plainpg "select 1" 0.9
    fi
    rate_row "10,000 rows ($((small_bytes / 1000)) kB), SQLite" gwsmall shellsmall \
        "sqlite3 shell" 0.8
fi
if [ -n "$have_pg" ]; then
    rate_row "10,000 rows, PostgreSQL" pgsmall pgbenchsmall "pgbench -M prepared" 0.8
fi
big_bytes=$(wc -c <"$tmp/gw-pg.json" 2>/dev/null || echo 0)
if want all; then
    big_bytes=$(wc -c <"$tmp/gw-sqlite.json")
    time_row "200,000 rows ($((big_bytes / 1000)) kB), SQLite" gwbig shellbig "sqlite3 shell" 1.5
    limit_kib=$((idle_sqlite + 2 * big_bytes / 1024))
    row "200,000 rows, SQLite: peak memory" "$(mib "${peak[gwbig]}")" \
        "idle $(mib "$idle_sqlite") + 2 × answer = $(mib "$limit_kib")" \
        "$(ratio "${peak[gwbig]}" "$limit_kib")" "≤ 1" \
        "$(verdict "${peak[gwbig]}" "<=" "$limit_kib")" "$(mib "${peak[gwbig]}")"
fi
if [ -n "$have_pg" ]; then
    time_row "200,000 rows, PostgreSQL" pgbig psqlbig "psql -A" 1.0
    limit_pg=$((idle_pg + 2 * big_bytes / 1024))
    row "200,000 rows, PostgreSQL: peak memory (no target)" "$(mib "${peak[pgbig]}")" \
        "idle $(mib "$idle_pg") + 2 × answer = $(mib "$limit_pg")" \
        "$(ratio "${peak[pgbig]}" "$limit_pg")" "-" "-" "$(mib "${peak[pgbig]}")"
fi
echo
same() { [ "$1" = "$2" ] && echo "identical" || echo "DIFFERENT"; }
echo "200,000-row answer ($big_bytes bytes), md5 of the gateway's bytes and of Qt's JSON writer's:"
want all && echo "  SQLite:     $md5_gw_sqlite  $md5_qt_sqlite  $(same "$md5_gw_sqlite" "$md5_qt_sqlite")"
if [ -n "$have_pg" ]; then
    echo "  PostgreSQL: $md5_gw_pg  $md5_qt_pg  $(same "$md5_gw_pg" "$md5_qt_pg")"
fi
[ "$md5_gw_sqlite" = "$md5_qt_sqlite" ] && { [ -z "$have_pg" ] || [ "$md5_gw_pg" = "$md5_qt_pg" ]; }
