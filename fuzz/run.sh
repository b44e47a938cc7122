#!/bin/sh
# Fuzzes each target of the fuzz build for a bounded time, all at once, and
# fails on any finding (a crash, a property violated, a leak, a hang).
#
#   fuzz/run.sh [-t SECONDS] [-d BUILD_DIR] [TARGET...]
#
# TARGET is request, framing or exchange (default: every *_fuzz built).
# New inputs go to a scratch corpus; the seed corpus in fuzz/corpus/TARGET
# is read, never written. A finding is kept as BUILD_DIR/fuzz-findings/*.
set -eu
cd "$(dirname "$0")/.."
seconds=60
build=build-fuzz
while getopts t:d: option; do
    case $option in
    t) seconds=$OPTARG ;;
    d) build=$OPTARG ;;
    *) echo "usage: $0 [-t SECONDS] [-d BUILD_DIR] [TARGET...]" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
if [ $# -eq 0 ]; then
    for program in "$build"/fuzz/*_fuzz; do
        [ -x "$program" ] || continue
        name=$(basename "$program")
        set -- "$@" "${name%_fuzz}"
    done
fi
if [ $# -eq 0 ]; then
    echo "no fuzz targets in $build/fuzz: run 'cmake --workflow --preset fuzz' first" >&2
    exit 1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
findings="$build/fuzz-findings"
mkdir -p "$findings"
pids=""
for target in "$@"; do
    mkdir -p "$scratch/$target"
    # -max_len covers a full 9999-byte line with room behind it;
    # -timeout flags a single input that runs for more than 10 s as a hang.
    "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -max_len=16384 -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/$target-" \
        "$scratch/$target" "fuzz/corpus/$target" >"$scratch/$target.log" 2>&1 &
    pids="$pids $!"
done

failed=0
for pid in $pids; do
    target=$1
    shift
    if wait "$pid"; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/$target.log")
        echo "fuzz $target: no finding in $seconds s ($runs runs)"
    else
        failed=1
        echo "fuzz $target: FINDING (kept in $findings)"
        grep -m1 -A30 'ERROR\|property violated\|deadly signal\|Timeout\|out-of-memory' \
            "$scratch/$target.log" || true
        tail -8 "$scratch/$target.log"
    fi
done
exit $failed
