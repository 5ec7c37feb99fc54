#!/usr/bin/env bash
# Builds the Debian package from a build tree, unpacks it into a temporary root and checks it:
# the files and their modes, the control data (dependencies, conffiles, maintainer scripts),
# that the packaged binary runs and reads the example login file, and that systemd accepts the
# units (systemd-analyze verify on the unpacked root, with the host's own units beside ours, so
# it needs no running systemd). Then checks what `cmake --install` puts under another prefix.
#   tst_package.sh BUILD_DIR
set -euo pipefail

build=${1:?usage: tst_package.sh BUILD_DIR}
tmp=$(mktemp -d /tmp/gwpackage.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
check() {
    # $1: what, rest: the command that must succeed
    local what=$1
    shift
    "$@" || fail "$what"
}
contains() { grep -qxF -- "$2" "$1"; }

# --- The package -------------------------------------------------------------------------------
timeout 300 cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1 \
    || { cat "$tmp/cpack.log" >&2; echo "FAIL: cpack" >&2; exit 1; }
debs=("$tmp"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: no single .deb in $tmp/out" >&2; exit 1; }
deb=${debs[0]}
root=$tmp/root
dpkg-deb -x "$deb" "$root"

units=$root/usr/lib/systemd/system
check "binary in usr/bin" test -x "$root/usr/bin/dbgateway"
check "dbgateway.service" test -f "$units/dbgateway.service"
check "dbgateway@.service" test -f "$units/dbgateway@.service"
check "sysusers file" contains "$root/usr/lib/sysusers.d/dbgateway.conf" \
    'u dbgateway - "Database gateway" /var/lib/dbgateway /usr/sbin/nologin'
check "example login file in the docs" test -f "$root/usr/share/doc/dbgateway/login.json"
check "environment file readable by root only" \
    test "$(stat -c %a "$root/etc/default/dbgateway")" = 600
check "environment file names the login file" contains "$root/etc/default/dbgateway" \
    "DBGATEWAY_OPTIONS=-port 58081 -login /etc/dbgateway/login.json"
check "token file readable by its owner only" \
    test "$(stat -c %a "$root/etc/dbgateway/tokens")" = 600
check "token file lists no token" test -z "$(grep -v '^#' "$root/etc/dbgateway/tokens")"
check "environment file has the password variable" contains "$root/etc/default/dbgateway" \
    "DBGATEWAY_DB_PASSWORD="

for unit in dbgateway.service dbgateway@.service; do
    for line in "User=dbgateway" "Group=dbgateway" "EnvironmentFile=-/etc/default/dbgateway" \
        "NoNewPrivileges=yes" "ProtectSystem=strict" "PrivateTmp=yes" "KillSignal=SIGTERM" \
        "RestartPreventExitStatus=2" "WantedBy=multi-user.target"; do
        check "$unit: $line" contains "$units/$unit" "$line"
    done
done
check "dbgateway.service command" contains "$units/dbgateway.service" \
    'ExecStart=/usr/bin/dbgateway $DBGATEWAY_OPTIONS'
check "dbgateway@.service command" contains "$units/dbgateway@.service" \
    'ExecStart=/usr/bin/dbgateway -reuseport $DBGATEWAY_OPTIONS'

# The control data.
dpkg-deb -e "$deb" "$tmp/control"
depends=$(dpkg-deb -f "$deb" Depends)
for package in libqt5core5a libqt5network5 libqt5sql5 libqt5sql5-sqlite libqt5sql5-psql \
    libhttp-parser2.9 libpq5 libsqlite3-0; do
    [[ ",$depends," =~ [,\ ]$package[\ ,] ]] || fail "Depends lacks $package: $depends"
done
check "conffiles: environment file" contains "$tmp/control/conffiles" /etc/default/dbgateway
check "conffiles: login file" contains "$tmp/control/conffiles" /etc/dbgateway/login.json
check "conffiles: token file" contains "$tmp/control/conffiles" /etc/dbgateway/tokens
for script in postinst postrm; do
    check "$script executable" test -x "$tmp/control/$script"
    check "$script is valid shell" sh -n "$tmp/control/$script"
done

# The packaged binary runs, and the example login file reads as a login: pointed at a port where
# nothing listens, the login fails (status 1, not 2 for an unreadable file) with the driver's
# reason, and the password from the environment never shows.
status=0
"$root/usr/bin/dbgateway" -port abc 2>"$tmp/port.log" || status=$?
check "packaged binary refuses a bad port" test "$status" = 2
# A port nothing listens on, on this host: the login must fail, whatever the example names.
sed -e 's/"serverPort": [0-9]*/"serverPort": 1/' -e 's/"serverAdr": "[^"]*"/"serverAdr": "127.0.0.1"/' \
    "$root/etc/dbgateway/login.json" >"$tmp/login.json"
grep -q '"serverPort": 1,' "$tmp/login.json" && grep -q '"serverAdr": "127.0.0.1"' "$tmp/login.json" \
    || fail "the example login file no longer has the serverAdr and serverPort lines this test rewrites"
status=0
DBGATEWAY_DB_PASSWORD=pk-secret-42 timeout 30 "$root/usr/bin/dbgateway" -port 0 -bind 127.0.0.1 \
    -login "$tmp/login.json" >"$tmp/login.log" 2>&1 || status=$?
check "example login file: login fails with status 1" test "$status" = 1
check "example login file: the failure line" grep -q "^Login from \"$tmp/login.json\" failed: " \
    "$tmp/login.log"
grep -q pk-secret-42 "$tmp/login.log" && fail "the password is in the log"

# --- systemd accepts the units -----------------------------------------------------------------
# With --root, verify resolves everything inside the unpacked root (the binary, the units the
# ours depend on); the host's units supply the targets there. Any message counts as a failure:
# verify reports unknown keys and bad values only as warnings.
cp -an /usr/lib/systemd/system/. "$units/"
verify() {
    timeout 60 systemd-analyze verify --man=no --root="$root" "$@" 2>&1
}
for unit in dbgateway.service dbgateway@1.service dbgateway@2.service; do
    out=$(verify "$unit") || fail "systemd-analyze verify $unit: $out"
    [ -z "$out" ] || fail "systemd-analyze verify $unit: $out"
done
# The same check finds a fault: a misspelt key, and a command that is not in the root.
sed 's/^NoNewPrivileges=/NoNewPrivilege=/' "$units/dbgateway.service" >"$units/broken-key.service"
sed 's|^ExecStart=/usr/bin/|ExecStart=/usr/sbin/|' "$units/dbgateway.service" \
    >"$units/broken-command.service"
for unit in broken-key.service broken-command.service; do
    out=$(verify "$unit") || true
    [ -n "$out" ] || fail "systemd-analyze verify found nothing wrong in $unit"
done

# --- cmake --install under another prefix ------------------------------------------------------
prefix=$tmp/prefix
timeout 120 cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 \
    || { cat "$tmp/install.log" >&2; fail "cmake --install"; }
check "install: binary" test -x "$prefix/bin/dbgateway"
check "install: unit command" contains "$prefix/lib/systemd/system/dbgateway.service" \
    "ExecStart=$prefix/bin/dbgateway \$DBGATEWAY_OPTIONS"
check "install: environment file below the prefix" contains \
    "$prefix/lib/systemd/system/dbgateway@.service" "EnvironmentFile=-$prefix/etc/default/dbgateway"
check "install: login file" test -f "$prefix/etc/dbgateway/login.json"
check "install: sysusers file" test -f "$prefix/lib/sysusers.d/dbgateway.conf"

if [ "$failures" -ne 0 ]; then
    echo "$failures checks failed" >&2
    exit 1
fi
echo "package $(basename "$deb"): all checks passed"
