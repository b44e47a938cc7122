"""Measures wickerferry beside the floor of its design and beside its peers.

Started by bench/run, which installs the tools and builds the programs. This
script runs itself again in private mount and network namespaces
(bench/private.sh), where /dev/log is a drain of its own and loopback is the
namespace's; there it starts everything on free ports with its own
configuration files in a temporary directory (bench/contenders.py), measures
(bench/probes.py), stops everything it started, and writes results.json into
the output directory. bench/report.py then writes results.md and results.png
from that file alone.

Every figure is the median of several rounds. Within a round the contenders
run one after another on the same machine, and every ratio is taken within a
round before its median is taken, so that a noisy machine moves numerator and
denominator together.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
for tests in ("integration", "load"):  # the harness; the load test's /proc readers
    sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", tests))

import contenders  # noqa: E402
import probes  # noqa: E402
import report  # noqa: E402
from contenders import SMALL_BYTES, log  # noqa: E402
from harness import free_port  # noqa: E402
from load import children, peak_kib  # noqa: E402


def rotated(names, index):
    """The contenders in the order of round `index`: each goes first in turn."""
    shift = index % len(names)
    return names[shift:] + names[:shift]


def median(values):
    return statistics.median(values) if values else float("nan")


# ---------------------------------------------------------------- the figures


def measure_instructions(args, directory, origin):
    log("instructions per request (callgrind)")
    small = ("GET http://127.0.0.1:%d/small HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
             "Connection: close\r\n\r\n" % (origin, origin)).encode()
    refused = ("GET http://127.0.0.1:%d/small HTTP/1.1\r\n\r\n" % free_port()).encode()
    cases = [("wickerferry", args.program, small, None),
             ("wickerferry in main", args.program, small, "main"),
             ("floor", args.floor, small, None),
             ("floor in main", args.floor, small, "main"),
             ("wickerferry 400 reply", args.program, b"garbage\r\n\r\n", None),
             ("wickerferry 503 reply", args.program, refused, None)]
    found = {}
    for name, program, request, toggle in cases:
        counts = []
        for index in range(max(1, min(args.rounds, 3))):
            total, answer = probes.callgrind(program, directory, request,
                                             "%s.%d" % (name.replace(" ", "-"), index), toggle)
            counts.append(total)
        if request is small and not answer.endswith(b"x" * SMALL_BYTES):
            raise RuntimeError("%s did not relay the small page: %r" % (name, answer[:200]))
        found[name] = median(counts)
        log("  %-24s %d" % (name, found[name]))
    found["ratio"] = found["wickerferry"] / found["floor"]
    return found


def floor_of(name):
    """The floor program under the same super-server as `name`, if it is measured so."""
    if name == "wickerferry":
        return "floor"
    if name.startswith("wickerferry/") and "*" not in name:
        return "floor/" + name.split("/", 1)[1]
    return None


def measure_requests(args, directory, origin, lineup):
    """wrk through each contender of `lineup`: (name, port, concurrencies, the
    command prefix that reaches it) each."""
    log("requests per second, %g s per figure, %d rounds" % (args.seconds, args.request_rounds))
    scripts = {name: probes.wrk_script(directory, contenders.file_name(name), origin,
                                       name != "nginx")
               for name, _, _, _ in lineup}
    port_of = {name: port for name, port, _, _ in lineup}
    prefix_of = {name: prefix for name, _, _, prefix in lineup}
    found = {}
    for concurrency in sorted({c for _, _, levels, _ in lineup for c in levels}):
        names = [name for name, _, levels, _ in lineup if concurrency in levels]
        rows = {name: [] for name in names}
        for index in range(args.request_rounds):
            for name in rotated(names, index):
                rows[name].append(probes.run_wrk(port_of[name], scripts[name], concurrency,
                                                 args.seconds, prefix_of[name]))
        entry = {}
        for name in names:
            entry[name] = {key: median([r[key] for r in rows[name] if r[key] is not None])
                           for key in ("rps", "p50", "p99")}
            for key in ("failed", "socket_errors", "requests"):
                entry[name][key] = sum(r[key] for r in rows[name])
            for key, other in (("ratio_to_floor", floor_of(name)),
                               ("ratio_to_tinyproxy", "tinyproxy")):
                if other in rows and other != name:
                    entry[name][key] = median(
                        [r["rps"] / o["rps"] for r, o in zip(rows[name], rows[other])])
        found[str(concurrency)] = entry
        for name in names:
            if entry[name]["failed"] * 100 > entry[name]["requests"]:
                raise RuntimeError("%s answered %d of %d requests with an error status" % (
                    name, entry[name]["failed"], entry[name]["requests"]))
        log("  c=%-3d " % concurrency + "  ".join(
            "%s %.0f/s" % (name, entry[name]["rps"]) for name in names))
    return found


def measure_spawn(args, directory, origin, programs):
    """Spawns per second of each program serving one request by hand, in a loop
    (bench/spawn_rate.c): one loop, then one loop per core."""
    cpus = os.cpu_count() or 1
    log("spawn rate, one request each, %g s per figure, 1 and %d loops, %d rounds"
        % (args.spawn_seconds, cpus, args.rounds))
    request = os.path.join(directory, "spawn-request")
    with open(request, "wb") as out:
        out.write(("GET http://127.0.0.1:%d/small HTTP/1.0\r\n\r\n" % origin).encode())
    names = list(programs)
    rows = {(name, loops): [] for name in names for loops in (1, cpus)}
    for index in range(args.rounds):
        for loops in (1, cpus):
            for name in rotated(names, index):
                rows[(name, loops)].append(probes.spawn_rate(
                    args.spawner, programs[name], request, loops, args.spawn_seconds))
    found = {"loops": cpus}
    for name in names:
        entry = {}
        for loops, key in ((1, "one"), (cpus, "all")):
            runs = rows[(name, loops)]
            entry[key] = {field: median([run[field] for run in runs])
                          for field in ("rate", "cpu_us", "faults")}
            entry[key]["ratio_to_wickerferry"] = median(
                [run["rate"] / base["rate"] for run, base in zip(runs, rows[("wickerferry",
                                                                            loops)])])
        found[name] = entry
        log("  %-12s one loop %.0f/s (%.0f us CPU, %.1f faults each), %d loops %.0f/s"
            % (name, entry["one"]["rate"], entry["one"]["cpu_us"], entry["one"]["faults"],
               cpus, entry["all"]["rate"]))
    return found


def measure_transfers(args, origin, sink, ports, listener_pid):
    big = args.big_mib << 20
    up = args.up_mib << 20
    log("bytes per second: %d MiB relayed and tunnelled down, %d MiB up, %d rounds"
        % (args.big_mib, args.up_mib, args.rounds))
    names = ["direct", "wickerferry", "floor", "tinyproxy", "squid"]
    kinds = [("relay", big), ("tunnel down", big), ("tunnel up", up)]
    seconds = {kind: {name: [] for name in names} for kind, _ in kinds}
    memory = {name: [] for name in ("wickerferry", "floor", "tinyproxy", "squid")}
    failures = {name: [] for name in names}

    def sampler(name, readings):
        def sample():
            pid = listener_pid[name]
            targets = children(pid) if name in ("wickerferry", "floor") else [pid]
            for target in targets:
                readings.append(peak_kib(target) or 0)
        return sample

    for index in range(args.rounds):
        for kind, size in kinds:
            for name in rotated(names, index):
                port = ports.get(name)
                readings = []
                for attempt in range(3):
                    # A failure is reported in the table; only a contender that
                    # fails three times in a row stops the benchmark.
                    try:
                        if kind == "tunnel up":
                            took = probes.upload(port, sink, size)
                        else:
                            sampled = kind == "relay" and name in memory
                            hook = sampler(name, readings) if sampled else None
                            took = probes.download(port, origin, size, kind == "tunnel down",
                                                   hook)
                        break
                    except (OSError, RuntimeError) as failure:
                        failures[name].append("%s: %s" % (kind, failure))
                        log("  %s, %s: %s" % (name, kind, failure))
                        if attempt == 2:
                            raise
                seconds[kind][name].append(took)
                if readings:
                    memory[name].append(max(readings))
    found = {}
    for kind, size in kinds:
        entry = {}
        for name in names:
            rates = [size / took for took in seconds[kind][name]]
            entry[name] = {"bytes_per_second": median(rates)}
            for other in ("direct", "floor", "tinyproxy", "squid"):
                if other != name:
                    entry[name]["ratio_to_" + other] = median(
                        [o / t for t, o in zip(seconds[kind][name], seconds[kind][other])])
        found[kind] = entry
        log("  %-12s " % kind + "  ".join(
            "%s %.0f MiB/s" % (name, entry[name]["bytes_per_second"] / (1 << 20))
            for name in names))
    for name, found_failures in failures.items():
        for kind, _ in kinds:
            found[kind][name]["failures"] = sum(1 for f in found_failures if f.startswith(kind))
    peak = {name: median(values) for name, values in memory.items()}
    peak["ratio"] = peak["wickerferry"] / peak["floor"] if peak.get("floor") else float("nan")
    log("  peak RSS KiB: " + "  ".join("%s %s" % item for item in peak.items()))
    return found, peak


def measure_process(args, directory, origin):
    """Wall time of one request run by hand: request from a file, answer to /dev/null."""
    log("one process by hand (hyperfine)")
    request = os.path.join(directory, "request")
    with open(request, "wb") as out:
        out.write(("GET http://127.0.0.1:%d/small HTTP/1.0\r\n\r\n" % origin).encode())
    export = os.path.join(directory, "hyperfine.json")
    ratios, medians = [], {"wickerferry": [], "floor": []}
    for _ in range(args.rounds):
        timings = probes.hyperfine_medians(
            ["%s < %s > /dev/null" % (args.program, request),
             "%s < %s > /dev/null" % (args.floor, request)], args.process_runs, export)
        medians["wickerferry"].append(timings[0])
        medians["floor"].append(timings[1])
        ratios.append(timings[0] / timings[1])
    found = {name: median(values) for name, values in medians.items()}
    found["ratio"] = median(ratios)
    log("  wickerferry %.3f ms, floor %.3f ms" % (found["wickerferry"] * 1000,
                                                  found["floor"] * 1000))
    return found


def versions():
    found = {}
    for name, command in (("nginx", ["nginx", "-v"]), ("tinyproxy", ["tinyproxy", "-v"]),
                          ("squid", ["squid", "-v"]), ("wrk", ["wrk", "-v"])):
        done = subprocess.run(command, capture_output=True, text=True)
        text = (done.stdout + done.stderr).strip().splitlines()
        found[name] = text[0].split(" [")[0].split(" Copyright")[0] if text else "?"
    return found


# ---------------------------------------------------------------- the run


def measure(args, directory, private):
    """Starts everything, takes every figure, stops everything; returns the results."""
    big = args.big_mib << 20
    up = args.up_mib << 20
    results = {"command": args.command, "rounds": args.rounds, "quick": args.quick,
               "request_rounds": args.request_rounds, "concurrency": args.concurrency,
               "spread_concurrency": args.spread_concurrency, "seconds": args.seconds,
               "big_bytes": big, "up_bytes": up, "syslog": private,
               "machine": {"cpus": os.cpu_count(), "kernel": os.uname().release}}
    # The super-server's note on every connection would cost it a write each.
    os.environ["SYSTEMD_LOG_LEVEL"] = "warning"
    services = contenders.Services(directory)
    try:
        if private:
            contenders.start_log_drain(services, os.path.join(directory, "log"))
        origin = contenders.start_origin(services, directory, big)
        sink = contenders.start_sink(services)
        ports = {
            "wickerferry": contenders.start_socket_activated(services, "wickerferry",
                                                             args.program),
            "floor": contenders.start_socket_activated(services, "floor", args.floor),
            "tinyproxy": contenders.start_tinyproxy(services, directory),
            "squid": contenders.start_squid(services, directory),
        }
        everywhere = args.concurrency
        lineup = [("wickerferry", ports["wickerferry"], everywhere, ()),
                  ("floor", ports["floor"], everywhere, ())]
        kinds = contenders.super_servers()
        for kind, server in kinds.items():
            for name, program in (("wickerferry", args.program), ("floor", args.floor)):
                label = "%s/%s" % (name, kind)
                lineup.append((label, contenders.start_super_server(
                    services, directory, label, server, program), everywhere, ()))
        lineup += [("tinyproxy", ports["tinyproxy"], everywhere, ()),
                   ("squid", ports["squid"], everywhere, ()), ("nginx", origin, everywhere, ())]
        lineup += start_spreads(args, services, directory, private, kinds)
        results["spread_counts"] = [int(name.rsplit("*", 1)[1]) for name, _, _, _ in lineup
                                    if "*" in name]
        lineup += start_production(args, services, directory, origin)
        results["versions"] = versions()
        results["instructions"] = measure_instructions(args, directory, origin)
        results["requests"] = measure_requests(args, directory, origin, lineup)
        results["transfers"], results["memory"] = measure_transfers(
            args, origin, sink, ports, services.pids)
        results["process"] = measure_process(args, directory, origin)
        programs = {"wickerferry": args.program, "floor": args.floor}
        if args.fallback_program:
            programs["fallback"] = args.fallback_program
        results["spawn"] = measure_spawn(args, directory, origin, programs)
    finally:
        services.stop_all()
    return results


def start_spreads(args, services, directory, private, kinds):
    """wickerferry under N tcpservers behind one address, for each N of the scan."""
    if "tcpserver" not in kinds:
        log("no bench/contenders/tcpserver.cmd: the spread over several instances is skipped")
        return []
    if not private:
        log("skipped the spread over several tcpservers: without a network namespace of its "
            "own its nftables rule would be this machine's")
        return []
    if shutil.which("nft") is None:
        log("skipped the spread over several tcpservers: nft is not installed (Debian: "
            "nftables)")
        return []
    found = []
    for count in args.spread_counts:
        name = "wickerferry/tcpserver*%d" % count
        try:
            port = contenders.start_spread(services, directory, name, kinds["tcpserver"],
                                           args.program, count)
        except RuntimeError as refused:
            log("skipped the spread over several tcpservers: %s" % refused)
            return []
        found.append((name, port, args.spread_concurrency, ()))
    return found


def start_production(args, services, directory, origin):
    """The shipped systemd deployments: the production deployment with one
    instance and with one per core, and the per-connection socket units."""
    cpus = os.cpu_count() or 1
    deployments = [("wickerferry/production*%d" % count, "wickerferry-proxy.target",
                    "WICKERFERRY_INSTANCES=%d\n" % count, args.concurrency)
                   for count in sorted({1, cpus})]
    # A unit per connection starts in about a second here: 256 connections at
    # once would keep systemd busy starting units for the clients of the
    # next figures.
    deployments.append(("wickerferry/socket-units", "wickerferry.socket", "",
                        [level for level in args.concurrency if level <= 64]))
    found = []
    build_dir = os.path.dirname(args.program)
    for name, wants, settings, levels in deployments:
        try:
            prefix = contenders.start_production(services, directory, build_dir, name, wants,
                                                 settings, origin)
        except RuntimeError as refused:
            log("skipped the deployments under systemd: %s" % refused)
            return found
        found.append((name, contenders.PRODUCTION_PORT, levels, prefix))
    return found


def private_namespace():
    """The unshare command that gives private mount and network namespaces, or None."""
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        return None
    for prefix in (["unshare", "-m", "-n"], ["unshare", "-r", "-m", "-n"]):
        done = subprocess.run(prefix + ["ip", "link", "set", "lo", "up"], capture_output=True)
        if done.returncode == 0:
            return prefix
    return None


def run(args):
    """Measures in the private namespaces where they can be had; returns an exit status."""
    directory = tempfile.mkdtemp(prefix="wickerferry-bench-")
    os.chmod(directory, 0o755)
    try:
        prefix = private_namespace()
        if prefix is None:
            log("no private mount and network namespaces here (unshare -m -n): the programs "
                "log to this machine's syslog, on its loopback")
            save(args, measure(args, directory, False))
            return 0
        inside = [sys.executable, os.path.abspath(__file__), "--inside", directory]
        return subprocess.run(prefix + ["sh", os.path.join(HERE, "private.sh"), directory]
                              + inside + sys.argv[1:]).returncode
    finally:
        # Removed from outside the namespaces, where nothing below it is mounted.
        if args.keep:
            log("kept %s" % directory)
        else:
            shutil.rmtree(directory, ignore_errors=True)


def save(args, results):
    with open(os.path.join(args.out, "results.json"), "w") as out:
        json.dump(results, out, indent=1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--spawner", required=True, help="bench/spawn_rate.c, built")
    parser.add_argument("--fallback-program", help="a second build, for the spawn rate")
    parser.add_argument("--out", default="build/bench")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
    parser.add_argument("--command", default="bench/run")
    parser.add_argument("--inside", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.quick:
        args.rounds, args.seconds, args.big_mib, args.up_mib = 3, 1, 64, 32
        args.request_rounds, args.process_runs, args.spawn_seconds = 3, 30, 0.5
        args.concurrency, args.spread_counts, args.spread_concurrency = [1, 16, 64], [1, 2], [64]
    else:
        args.rounds, args.seconds, args.big_mib, args.up_mib = 5, 5, 1024, 256
        args.request_rounds, args.process_runs, args.spawn_seconds = 3, 200, 3
        args.concurrency = [1, 16, 64, 256]
        args.spread_counts, args.spread_concurrency = [1, 2, 4, 8, 16], [64, 256]
    os.makedirs(args.out, exist_ok=True)
    if args.inside is not None:
        save(args, measure(args, args.inside, True))
        return 0
    status = run(args)
    if status == 0:
        report.write(args.out)
        log("wrote %s/results.md and %s/results.png" % (args.out, args.out))
    return status


if __name__ == "__main__":
    # A stopped run still stops what it started: the exit unwinds through
    # every context that started a process or booted a box.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
