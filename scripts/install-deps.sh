#!/bin/sh
# Installs the Debian packages that wickerferry's build, tests, package and
# benchmark need, whichever are missing, and unpacks openbsd-inetd into
# build-packages/ for the service tests (as a package it conflicts with
# xinetd).
#
#   scripts/install-deps.sh [build] [test] [package] [bench]
#
# Without arguments, all four. Run as root on Debian. Elsewhere, or as
# another user, it names what is missing and exits with status 3; the tests
# that need a missing package skip themselves.
#
# The packages' own services (nginx, Squid on port 3128, the production
# deployment's port, tinyproxy, haproxy, xinetd) are not left running or
# enabled: while apt runs, a policy-rc.d that it writes refuses every
# service start, and afterwards the units that the installation enabled or
# started are disabled and stopped again. That is undone on every exit,
# interrupted or not: the policy is removed again whenever it was this
# script that wrote it.
set -eu
cd "$(dirname "$0")/.."

build="cmake g++ musl-dev pkgconf"
test="libgtest-dev python3 pyflakes3 curl openssl systemd util-linux clang-format clang-tidy
xinetd ucspi-tcp libwrap0 libbsd0 libevent-2.1-7 libtirpc3 mandoc man-db nftables
clang libclang-rt-14-dev valgrind haproxy iproute2 nodejs nginx-light apache2 lighttpd"
package="dpkg-dev debhelper lintian"
bench="nginx-light tinyproxy squid wrk hyperfine gnuplot-nox valgrind systemd util-linux
ucspi-tcp xinetd nftables iproute2 gcc libc6-dev python3 cmake g++ musl-dev socat"

groups=${*:-build test package bench}
wanted=""
for group in $groups; do
    case $group in
    build) wanted="$wanted $build" ;;
    test) wanted="$wanted $test" ;;
    package) wanted="$wanted $package" ;;
    bench) wanted="$wanted $bench" ;;
    *)
        echo "usage: scripts/install-deps.sh [build] [test] [package] [bench]" >&2
        exit 2
        ;;
    esac
done

missing=""
if command -v dpkg >/dev/null; then
    for name in $wanted; do
        case " $missing " in *" $name "*) continue ;; esac
        dpkg -s "$name" >/dev/null 2>&1 || missing="$missing $name"
    done
fi

policy=/usr/sbin/policy-rc.d
made_policy=""
state=""

units() {
    systemctl list-unit-files --state=enabled --no-legend --no-pager 2>/dev/null | awk '{print $1}'
    if [ -d /run/systemd/system ]; then
        systemctl list-units --state=active --no-legend --no-pager --plain 2>/dev/null |
            awk '{print "active " $1}'
    fi
}

restore() {
    if [ -n "$state" ]; then
        units | sort >"$state/after"
        comm -13 "$state/before" "$state/after" | while read -r first second; do
            if [ "$first" = active ]; then
                systemctl stop "$second" >/dev/null 2>&1 || true
            else
                systemctl disable --quiet "$first" >/dev/null 2>&1 || true
            fi
        done
        rm -rf "$state"
        state=""
    fi
    if [ -n "$made_policy" ]; then
        rm -f "$policy"
        made_policy=""
    fi
}

on_exit() {
    status=$?
    trap - EXIT INT TERM HUP
    restore
    exit "$status"
}

if [ -n "$missing" ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    trap on_exit EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP
    echo "installing:$missing"
    if command -v systemctl >/dev/null; then
        state=$(mktemp -d)
        units | sort >"$state/before"
    fi
    if [ ! -e "$policy" ]; then
        made_policy=yes
        printf '#!/bin/sh\n# Written by wickerferry'"'"'s install-deps.sh while it installs.\nexit 101\n' \
            >"$policy"
        chmod 755 "$policy"
    fi
    apt-get update -qq
    # shellcheck disable=SC2086 # one word per package
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing >/dev/null
    missing=""
    restore
    trap - EXIT INT TERM HUP
fi

case " $groups " in
*" test "*)
    if [ ! -x build-packages/openbsd-inetd/usr/sbin/inetd ] && [ "$(id -u)" = 0 ] &&
        command -v apt-get >/dev/null; then
        rm -rf build-packages/download
        mkdir -p build-packages/download
        if (cd build-packages/download &&
            apt-get download -qq -o APT::Sandbox::User=root openbsd-inetd); then
            dpkg -x build-packages/download/openbsd-inetd_*.deb build-packages/openbsd-inetd
        else
            echo "openbsd-inetd could not be downloaded: its tests will be skipped"
        fi
        rm -rf build-packages/download
    fi
    ;;
esac

if [ -n "$missing" ]; then
    echo "install-deps.sh: missing; install as root (Debian):$missing" >&2
    exit 3
fi
