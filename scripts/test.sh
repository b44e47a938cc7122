#!/bin/sh
# Builds everything with warnings as errors and runs the whole test suite;
# then runs it again with the program linked with glibc (the fallback build)
# and under AddressSanitizer and UndefinedBehaviorSanitizer,
# runs the load test, fuzzes each libFuzzer target for a bounded time, and
# runs a shortened benchmark (to see that it runs; its figures are not checked).
# Run as root on a machine that lacks a package, it installs it first.
#
# WICKERFERRY_FUZZ_SECONDS sets the time of each fuzz target (default 60).
set -eu
cd "$(dirname "$0")/.."

packages="cmake g++ musl-dev libgtest-dev python3 pyflakes3 curl openssl systemd util-linux clang-format clang-tidy
xinetd ucspi-tcp libwrap0 libbsd0 libevent-2.1-7 libtirpc3 mandoc man-db nftables
clang libclang-rt-14-dev valgrind
haproxy iproute2
nodejs nginx-light apache2 lighttpd"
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

# openbsd-inetd conflicts with xinetd as a package: the service tests run it
# unpacked into build-packages/ (its libraries are in the list above).
if [ ! -x build-packages/openbsd-inetd/usr/sbin/inetd ] && command -v apt-get >/dev/null; then
    rm -rf build-packages/download
    mkdir -p build-packages/download
    if (cd build-packages/download && apt-get download -qq -o APT::Sandbox::User=root openbsd-inetd); then
        dpkg -x build-packages/download/openbsd-inetd_*.deb build-packages/openbsd-inetd
    else
        echo "openbsd-inetd could not be downloaded: its tests will be skipped"
    fi
    rm -rf build-packages/download
fi

cmake --workflow --preset ci

echo "== the whole suite again, the program linked with glibc (the fallback build)"
cmake --workflow --preset glibc-ci

echo "== the whole suite under ASan and UBSan"
cmake --workflow --preset sanitize

echo "== load test (shortened)"
python3 tests/load/load.py --program build-ci/wickerferry --clients 500 --seconds 8

probe=$(mktemp -d)
echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' >"$probe/probe.cpp"
if command -v clang++ >/dev/null &&
    clang++ -fsanitize=fuzzer "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
    echo "== fuzzing"
    cmake --workflow --preset fuzz
    rm -rf "$probe"
    fuzz/run.sh -t "${WICKERFERRY_FUZZ_SECONDS:-60}"
else
    rm -rf "$probe"
    echo "SKIPPED fuzzing: clang++ with libFuzzer is missing (Debian: clang libclang-rt-14-dev)"
fi

echo "== benchmark (shortened)"
status=0
bench/run --quick --program build-ci/wickerferry --fallback-program build-glibc-ci/wickerferry \
    --out build-ci/bench || status=$?
if [ "$status" = 3 ]; then
    echo "SKIPPED benchmark: its tools are missing (run as root to install them)"
elif [ "$status" != 0 ]; then
    exit "$status"
fi
