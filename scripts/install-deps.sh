#!/usr/bin/env bash
# Installs the Debian packages the gateway, its tests and its benchmark need, when any is missing.
# Usage: scripts/install-deps.sh [extra-package ...]
set -euo pipefail

# dpkg-dev and systemd: the package test (dpkg-shlibdeps, systemd-analyze); nginx: the test of
# several gateway processes behind a load balancer; libssl-dev: the check that a TLS key belongs
# to its certificate; openssl: the HTTPS tests make their certificates with it.
packages=(cmake g++ make qtbase5-dev libqt5sql5-sqlite libqt5sql5-psql libhttp-parser-dev
    libpq-dev libsqlite3-dev libssl-dev postgresql dpkg-dev systemd nginx openssl "$@")

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing Debian packages (apt-get; a minute or more the first time): ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages and not root: install them with apt-get first." >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
echo "  updating the package lists"
apt-get update -qq
echo "  installing"
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
