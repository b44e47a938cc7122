#!/bin/sh
# Builds everything with warnings as errors and runs the whole test suite;
# then runs it again with the program linked dynamically with glibc (the
# fallback build) and under AddressSanitizer and UndefinedBehaviorSanitizer,
# builds the Debian package and runs lintian on it, runs the load test,
# fuzzes each libFuzzer target for a bounded time, and runs a shortened
# benchmark (to see that it runs; its figures are not checked). Run as root
# on a machine that lacks a package, it installs it first
# (scripts/install-deps.sh).
#
# WICKERFERRY_FUZZ_SECONDS sets the time of each fuzz target (default 60).
set -eu
cd "$(dirname "$0")/.."

# The Debian packages it needs, whichever are missing (as root), and
# openbsd-inetd unpacked for the service tests.
status=0
scripts/install-deps.sh || status=$?
[ "$status" = 0 ] || [ "$status" = 3 ] || exit "$status"

cmake --workflow --preset ci

echo "== the whole suite again, the program linked dynamically with glibc (the fallback build)"
cmake --workflow --preset glibc-ci

echo "== the whole suite under ASan and UBSan"
cmake --workflow --preset sanitize

echo "== the Debian package (build-deb/), and lintian on it"
if command -v dpkg-buildpackage >/dev/null && command -v dh >/dev/null && command -v lintian >/dev/null
then
    mkdir -p build-deb
    if ! scripts/package.sh >build-deb/build.log 2>&1; then
        tail -n 60 build-deb/build.log
        echo "scripts/package.sh failed: build-deb/build.log has its whole output"
        exit 1
    fi
    ls build-deb/wickerferry_*.deb
    lintian --pedantic --display-info --fail-on error,warning build-deb/wickerferry_*.changes
    # What debian/ overrides, each with its reason (an override counts as a
    # finding for --fail-on, so it is only shown).
    lintian --pedantic --display-info --show-overrides build-deb/wickerferry_*.changes || true
else
    echo "SKIPPED the Debian package: dpkg-dev, debhelper or lintian is missing"
fi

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
