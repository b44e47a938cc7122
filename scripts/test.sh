#!/bin/sh
# Builds everything with warnings as errors and runs the whole test suite.
# Run as root on a machine that lacks a package, it installs it first.
set -eu
cd "$(dirname "$0")/.."

packages="cmake g++ libgtest-dev python3 curl openssl systemd util-linux clang-format clang-tidy
xinetd mandoc man-db"
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    missing=""
    for package in $packages; do
        dpkg -s "$package" >/dev/null 2>&1 || missing="$missing $package"
    done
    if [ -n "$missing" ]; then
        echo "installing:$missing"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null
    fi
fi

cmake --workflow --preset ci
