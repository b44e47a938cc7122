"""Measures wickerferry beside the floor of its design and beside its peers.

Started by bench/run, which installs the tools and builds the programs. This
script runs itself again in private mount and network namespaces
(bench/private.sh), where /dev/log is a drain of its own and loopback is the
namespace's; there it starts everything on free ports with its own
configuration files in a temporary directory (bench/contenders.py), measures
(bench/probes.py), stops everything it started, and writes results.json into
the output directory. bench/report.py then writes results.md and results.png
from that file alone.

Every figure is taken in several rounds (three at least, unless --rounds
says fewer). Within a round the contenders run one after another on the
same machine, each first in turn, and every ratio is taken within a round,
so that a noisy machine moves numerator and denominator together; each
ratio is kept as the least, the median and the greatest over the rounds,
each absolute figure as its median with its least and greatest.

Placement. The contenders run in the private namespaces, on their loopback,
with wrk and the transfers' client beside them, all in the control groups
this script runs in: wickerferry and the floor program under each
super-server, tinyproxy, Squid, socat and nginx, the origin. A shipped
deployment under systemd runs in a box of its own (tests/service/
systemd_boot.py): its nginx and the wrk that measures it run in the box's
network namespace and CPU control group (box.network_command), as its
clients would. To compare it with like, a second tinyproxy, tinyproxy/box,
runs in the box of the deployment with the most instances with the same
prefix, and each deployment's ratio to tinyproxy is to that one, in the
same rounds; tinyproxy/box's own ratio is to the plain tinyproxy, the cost
of the placement.

The byte figures are taken outside the boxes. Before the first round the
origin's large file is read once through nginx, untimed, so that the first
round does not read it cold. direct fetches from the origin itself; socat
relays each connection to it (or to the upload sink) with 1 MiB buffers, the
cost of two hops on loopback with nothing else in between. The uploads go
to bench/sink.py: tunnel up through CONNECT, relay up as a POST with a
Content-Length through the proxy's relay by absolute URL (for direct and
socat, the same POST sent to the sink), its body sent at once; relay up
after 100 sends the same POST with Expect: 100-continue and its body once
the 100 Continue is back, as curl sends a body of over 1 MiB and as a
tunnel's client waits for the proxy's 200. tinyproxy does not pass the
origin's 100 Continue on before it has the body, which its client holds
back, so it has no figure of that kind.

--only, --contenders, --concurrency, --rounds and --seconds narrow a run to
some of its figures for a quick experiment (bench/run says how); the
results then hold what was measured, and the report shows that.
"""

import argparse
import contextlib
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


def spread(values):
    """The least, the median and the greatest of a figure's values, one a round."""
    values = [value for value in values if value is not None]
    if not values:
        return {"min": float("nan"), "median": float("nan"), "max": float("nan")}
    return {"min": min(values), "median": statistics.median(values), "max": max(values)}


def ratios(numerators, denominators):
    """The spread of the ratios of two figures taken in the same rounds."""
    return spread([n / d for n, d in zip(numerators, denominators) if d])


def selected(args, name):
    """Whether --contenders, if given, names the contender `name`."""
    return args.contenders is None or name in args.contenders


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
    found, counts = {}, {}
    for name, program, request, toggle in cases:
        counts[name] = []
        for index in range(max(1, min(args.rounds, 3))):
            total, answer = probes.callgrind(program, directory, request,
                                             "%s.%d" % (name.replace(" ", "-"), index), toggle)
            counts[name].append(total)
        if request is small and not answer.endswith(b"x" * SMALL_BYTES):
            raise RuntimeError("%s did not relay the small page: %r" % (name, answer[:200]))
        found[name] = median(counts[name])
        log("  %-24s %d" % (name, found[name]))
    found["ratio"] = ratios(counts["wickerferry"], counts["floor"])
    return found


def floor_of(name):
    """The floor program under the same super-server as `name`, if it is measured so."""
    if name == "wickerferry":
        return "floor"
    if name.startswith("wickerferry/") and "*" not in name:
        return "floor/" + name.split("/", 1)[1]
    return None


BOXED_TINYPROXY = "tinyproxy/box"


def tinyproxy_of(name, prefix):
    """The tinyproxy that `name`, reached with `prefix`, is compared with: a
    contender in a box with the tinyproxy in a box, the boxed tinyproxy with
    the plain one, everything else with the plain one."""
    return BOXED_TINYPROXY if prefix and name != BOXED_TINYPROXY else "tinyproxy"


def measure_requests(args, directory, origin, lineup):
    """wrk through each contender of `lineup`: (name, port, concurrencies, the
    command prefix that reaches it) each."""
    log("requests per second, %g s per figure, %d rounds" % (args.seconds, args.request_rounds))
    scripts = {name: probes.wrk_script(directory, contenders.file_name(name), origin,
                                       name != "nginx")
               for name, _, _, _ in lineup}
    port_of = {name: port for name, port, _, _ in lineup}
    prefix_of = {name: prefix for name, _, _, prefix in lineup}
    # Untimed, a second each: a deployment's first requests start what
    # starts on demand (the log sinks, the journal namespaces' journalds).
    for name, port, levels, prefix in lineup:
        probes.run_wrk(port, scripts[name], min(16, max(levels)), 1, prefix)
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
            rates = [r["rps"] for r in rows[name]]
            entry[name]["rps_range"] = [min(rates), max(rates)]
            for key in ("failed", "socket_errors", "requests"):
                entry[name][key] = sum(r[key] for r in rows[name])
            tinyproxy = tinyproxy_of(name, prefix_of[name])
            for key, field, other in (("ratio_to_floor", "rps", floor_of(name)),
                                      ("ratio_to_tinyproxy", "rps", tinyproxy),
                                      ("p50_ratio_to_tinyproxy", "p50", tinyproxy)):
                if other in rows and other != name:
                    entry[name][key] = ratios([r[field] for r in rows[name]],
                                              [o[field] for o in rows[other]])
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
            entry[key]["ratio_to_wickerferry"] = ratios(
                [run["rate"] for run in runs],
                [base["rate"] for base in rows[("wickerferry", loops)]])
        found[name] = entry
        log("  %-12s one loop %.0f/s (%.0f us CPU, %.1f faults each), %d loops %.0f/s"
            % (name, entry["one"]["rate"], entry["one"]["cpu_us"], entry["one"]["faults"],
               cpus, entry["all"]["rate"]))
    return found


TRANSFER_NAMES = ["direct", "socat", "wickerferry", "floor", "tinyproxy", "squid"]
TRANSFER_REFERENCES = ["direct", "socat", "floor", "tinyproxy", "squid"]


def transfer(name, kind, size, ends, ports, hook):
    """Seconds of one transfer of `kind` through `name`. direct and socat
    (ports["socat"]: its relays to the origin and to the sink) send each kind
    as it would reach the far end, a proxy as a client sends it to a proxy."""
    origin, sink = ports["socat"] if name == "socat" else ends
    proxy = None if name in ("direct", "socat") else ports[name]
    if kind == "tunnel up":
        return probes.upload(proxy, sink, size)
    if kind.startswith("relay up"):
        return probes.post(proxy, sink, size, expect=kind == "relay up after 100")
    return probes.download(proxy, origin, size, kind == "tunnel down", hook)


def measure_transfers(args, origin, sink, ports, listener_pid):
    big = args.big_mib << 20
    up = args.up_mib << 20
    log("bytes per second: %d MiB relayed and tunnelled down, %d MiB tunnelled and relayed "
        "up, %d rounds" % (args.big_mib, args.up_mib, args.rounds))
    names = [name for name in TRANSFER_NAMES if name in ports or name == "direct"]
    names = [name for name in names if selected(args, name)]
    kinds = [("relay", big), ("tunnel down", big), ("tunnel up", up), ("relay up", up),
             ("relay up after 100", up)]
    # The floor program sends the origin a GET of its own, with no body;
    # tinyproxy does not pass the 100 Continue on before it has the body.
    skipped = {"relay up": {"floor"}, "relay up after 100": {"floor", "tinyproxy"}}
    takes = {kind: [name for name in names if name not in skipped.get(kind, ())]
             for kind, _ in kinds}
    seconds = {kind: {name: [] for name in takes[kind]} for kind, _ in kinds}
    memory = {name: [] for name in ("wickerferry", "floor", "tinyproxy", "squid")
              if name in names}
    failures = {name: [] for name in names}

    def sampler(name, readings):
        def sample():
            pid = listener_pid[name]
            targets = children(pid) if name in ("wickerferry", "floor") else [pid]
            for target in targets:
                readings.append(peak_kib(target) or 0)
        return sample

    # The origin's file is read once, untimed, so that the first round's
    # figures do not pay for filling the page cache.
    probes.download(None, origin, big, False)
    for index in range(args.rounds):
        for kind, size in kinds:
            for name in rotated(takes[kind], index):
                readings = []
                for attempt in range(3):
                    # A failure is reported in the table; only a contender that
                    # fails three times in a row stops the benchmark.
                    try:
                        sampled = kind == "relay" and name in memory
                        took = transfer(name, kind, size, (origin, sink), ports,
                                        sampler(name, readings) if sampled else None)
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
        for name in takes[kind]:
            rates = [size / took for took in seconds[kind][name]]
            entry[name] = {"bytes_per_second": median(rates),
                           "bytes_per_second_range": [min(rates), max(rates)]}
            for other in TRANSFER_REFERENCES:
                if other != name and other in takes[kind]:
                    # Rates: the other's time over this one's.
                    entry[name]["ratio_to_" + other] = ratios(seconds[kind][other],
                                                              seconds[kind][name])
            if kind.startswith("relay up"):
                entry[name]["ratio_to_tunnel_up"] = ratios(seconds["tunnel up"][name],
                                                           seconds[kind][name])
            entry[name]["failures"] = sum(1 for f in failures[name] if f.startswith(kind + ":"))
        found[kind] = entry
        log("  %-12s " % kind + "  ".join(
            "%s %.0f MiB/s" % (name, entry[name]["bytes_per_second"] / (1 << 20))
            for name in takes[kind]))
    peak = {name: median(values) for name, values in memory.items()}
    if "wickerferry" in memory and "floor" in memory:
        peak["ratio"] = ratios(memory["wickerferry"], memory["floor"])
    log("  peak RSS KiB: " + "  ".join("%s %s" % (name, peak[name]) for name in memory))
    return found, peak


def measure_process(args, directory, origin):
    """Wall time of one request run by hand: request from a file, answer to /dev/null."""
    log("one process by hand (hyperfine)")
    request = os.path.join(directory, "request")
    with open(request, "wb") as out:
        out.write(("GET http://127.0.0.1:%d/small HTTP/1.0\r\n\r\n" % origin).encode())
    export = os.path.join(directory, "hyperfine.json")
    medians = {"wickerferry": [], "floor": []}
    for _ in range(args.rounds):
        timings = probes.hyperfine_medians(
            ["%s < %s > /dev/null" % (args.program, request),
             "%s < %s > /dev/null" % (args.floor, request)], args.process_runs, export)
        medians["wickerferry"].append(timings[0])
        medians["floor"].append(timings[1])
    found = {name: median(values) for name, values in medians.items()}
    found["ratio"] = ratios(medians["wickerferry"], medians["floor"])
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


SECTIONS = report.SECTIONS


def measure(args, directory, private):
    """Starts everything, takes every figure, stops everything; returns the results."""
    big = args.big_mib << 20
    up = args.up_mib << 20
    results = {"command": args.command, "rounds": args.rounds, "quick": args.quick,
               "request_rounds": args.request_rounds, "concurrency": args.concurrency,
               "spread_concurrency": args.spread_concurrency, "seconds": args.seconds,
               "big_bytes": big, "up_bytes": up, "syslog": private,
               "sections": args.only, "contenders": args.contenders,
               "machine": {"cpus": os.cpu_count(), "kernel": os.uname().release}}
    requests = "requests" in args.only
    transfers = "transfers" in args.only

    def wanted(name):
        return selected(args, name) and (requests or (transfers and name in TRANSFER_NAMES))

    # The super-server's note on every connection would cost it a write each.
    os.environ["SYSTEMD_LOG_LEVEL"] = "warning"
    services = contenders.Services(directory)
    try:
        if private:
            contenders.start_log_drain(services, os.path.join(directory, "log"))
        origin = contenders.start_origin(services, directory, big)
        ports = {}
        if transfers:
            sink = contenders.start_sink(services)
            if selected(args, "socat"):
                ports["socat"] = (contenders.start_socat(services, "socat to the origin", origin),
                                  contenders.start_socat(services, "socat to the sink", sink))
        for name, program in (("wickerferry", args.program), ("floor", args.floor)):
            if wanted(name):
                ports[name] = contenders.start_socket_activated(services, name, program)
        if wanted("tinyproxy"):
            ports["tinyproxy"] = contenders.start_tinyproxy(services, directory)
        if wanted("squid"):
            ports["squid"] = contenders.start_squid(services, directory)
        lineup = []
        if requests:
            lineup = start_lineup(args, services, directory, private, origin, ports)
        results["spread_counts"] = [int(name.rsplit("*", 1)[1]) for name, _, _, _ in lineup
                                    if "*" in name and "/tcpserver" in name]
        if args.contenders is not None:
            known = {name for name, _, _, _ in lineup} | set(ports) | {"direct"}
            unknown = [name for name in args.contenders if name not in known]
            if unknown:
                raise RuntimeError("not measured here: %s (measured: %s)" % (
                    ", ".join(unknown), ", ".join(sorted(known))))
        results["versions"] = versions()
        if "instructions" in args.only:
            results["instructions"] = measure_instructions(args, directory, origin)
        if requests:
            results["requests"] = measure_requests(args, directory, origin, lineup)
        if transfers:
            results["transfers"], results["memory"] = measure_transfers(
                args, origin, sink, ports, services.pids)
        if "process" in args.only:
            results["process"] = measure_process(args, directory, origin)
        if "spawn" in args.only:
            programs = {"wickerferry": args.program, "floor": args.floor}
            if args.fallback_program:
                programs["fallback"] = args.fallback_program
            results["spawn"] = measure_spawn(args, directory, origin, programs)
    finally:
        services.stop_all()
    return results


def start_lineup(args, services, directory, private, origin, ports):
    """Starts what only the request rate measures; returns the lineup of
    measure_requests, the selected contenders of it."""
    everywhere = args.concurrency
    lineup = [(name, ports[name], everywhere, ()) for name in ("wickerferry", "floor")
              if name in ports]
    kinds = contenders.super_servers()
    for kind, server in kinds.items():
        for name, program in (("wickerferry", args.program), ("floor", args.floor)):
            label = "%s/%s" % (name, kind)
            if selected(args, label):
                lineup.append((label, contenders.start_super_server(
                    services, directory, label, server, program), everywhere, ()))
    lineup += [(name, ports[name], everywhere, ()) for name in ("tinyproxy", "squid")
               if name in ports]
    if selected(args, "nginx"):
        lineup.append(("nginx", origin, everywhere, ()))
    lineup += start_spreads(args, services, directory, private, kinds)
    lineup += start_production(args, services, directory, origin)
    return lineup


def start_spreads(args, services, directory, private, kinds):
    """wickerferry under N tcpservers behind one address, for each N of the scan."""
    counts = [count for count in args.spread_counts
              if selected(args, "wickerferry/tcpserver*%d" % count)]
    if not counts:
        return []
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
    for count in counts:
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
    instance and with one per core, and the per-connection socket units; and
    tinyproxy in the box of the one with the most instances, placed as its
    clients are."""
    cpus = os.cpu_count() or 1
    build_dir = os.path.dirname(args.program)
    deployments = [("wickerferry/production*%d" % count, "wickerferry-proxy.target",
                    "WICKERFERRY_INSTANCES=%d\n" % count, args.concurrency, build_dir)
                   for count in sorted({1, cpus})]
    if args.baseline_program:
        # Another build's deployment beside this one's, in the same rounds:
        # what a change is worth, measured on its own.
        deployments.append(("baseline/production*%d" % cpus, "wickerferry-proxy.target",
                            "WICKERFERRY_INSTANCES=%d\n" % cpus, args.concurrency,
                            os.path.dirname(args.baseline_program)))
    # A unit per connection starts in about a second here: 256 connections at
    # once would keep systemd busy starting units for the clients of the
    # next figures.
    deployments.append(("wickerferry/socket-units", "wickerferry.socket", "",
                        [level for level in args.concurrency if level <= 64], build_dir))
    found = []
    host = None
    for name, wants, settings, levels, build_dir in deployments:
        if not selected(args, name):
            continue
        try:
            box = contenders.start_production(services, directory, build_dir, name, wants,
                                              settings, origin)
        except RuntimeError as refused:
            log("skipped the deployments under systemd: %s" % refused)
            break
        if host is None or name.startswith("wickerferry/production*%d" % cpus):
            host = box
        found.append((name, contenders.PRODUCTION_PORT, levels, box.network_command([])))
    if host is not None:
        try:
            port = contenders.start_tinyproxy(services, directory, BOXED_TINYPROXY, host)
        except RuntimeError as refused:
            log("skipped %s: %s" % (BOXED_TINYPROXY, refused))
            return found
        found.append((BOXED_TINYPROXY, port, args.concurrency, host.network_command([])))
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
        process = subprocess.Popen(prefix + ["sh", os.path.join(HERE, "private.sh"), directory]
                                   + inside + sys.argv[1:])
        try:
            return process.wait()
        except BaseException:
            # Stopped, the run inside stops what it started, which takes a
            # box some seconds: it is told (again, where the signal went to
            # the whole group) and waited for, and killed only if it hangs.
            with contextlib.suppress(ProcessLookupError):
                process.send_signal(signal.SIGTERM)
            try:
                process.wait(180)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
            raise
    finally:
        # Removed from outside the namespaces, where nothing below it is mounted.
        if args.keep:
            log("kept %s" % directory)
        else:
            shutil.rmtree(directory, ignore_errors=True)


def save(args, results):
    with open(os.path.join(args.out, "results.json"), "w") as out:
        json.dump(results, out, indent=1)


def names_list(text):
    """A comma list of names; the empty names left out."""
    return [name.strip() for name in text.split(",") if name.strip()]


def levels_list(text):
    """A comma list of concurrencies, each at least 1."""
    levels = sorted({int(word) for word in names_list(text)})
    if not levels or levels[0] < 1:
        raise argparse.ArgumentTypeError("concurrencies of at least 1, such as 1,64,256")
    return levels


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--spawner", required=True, help="bench/spawn_rate.c, built")
    parser.add_argument("--fallback-program", help="a second build, for the spawn rate")
    parser.add_argument("--baseline-program",
                        help="a build whose production deployment runs beside this one's")
    parser.add_argument("--out", default="build/bench")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
    parser.add_argument("--command", default="bench/run")
    parser.add_argument("--inside", help=argparse.SUPPRESS)
    parser.add_argument("--only", type=names_list, default=list(SECTIONS),
                        help="the figures to take, of: " + ", ".join(SECTIONS))
    parser.add_argument("--contenders", type=names_list,
                        help="the contenders of the request rate and the byte figures to "
                        "measure, by the names of the report (a deployment under systemd "
                        "brings %s along)" % BOXED_TINYPROXY)
    parser.add_argument("--concurrency", type=levels_list,
                        help="the concurrencies of every request-rate scan")
    parser.add_argument("--rounds", type=int, help="rounds of every figure")
    parser.add_argument("--seconds", type=float, help="seconds of each wrk run")
    args = parser.parse_args()
    unknown = [section for section in args.only if section not in SECTIONS]
    if unknown:
        parser.error("--only: no figures named %s (of: %s)" % (", ".join(unknown),
                                                            ", ".join(SECTIONS)))
    chosen = {"rounds": args.rounds, "seconds": args.seconds, "concurrency": args.concurrency}
    if args.quick:
        args.rounds, args.seconds, args.big_mib, args.up_mib = 3, 1, 64, 32
        args.request_rounds, args.process_runs, args.spawn_seconds = 3, 30, 0.5
        args.concurrency, args.spread_counts, args.spread_concurrency = [1, 16, 64], [1, 2], [64]
    else:
        args.rounds, args.seconds, args.big_mib, args.up_mib = 5, 5, 1024, 256
        args.request_rounds, args.process_runs, args.spawn_seconds = 3, 200, 3
        args.concurrency = [1, 16, 64, 256]
        args.spread_counts, args.spread_concurrency = [1, 2, 4, 8, 16], [64, 256]
    if chosen["rounds"] is not None:
        if chosen["rounds"] < 1:
            parser.error("--rounds: at least one")
        args.rounds = args.request_rounds = chosen["rounds"]
    if chosen["seconds"] is not None:
        if chosen["seconds"] <= 0:
            parser.error("--seconds: more than none")
        args.seconds = chosen["seconds"]
    if chosen["concurrency"] is not None:
        args.concurrency = args.spread_concurrency = chosen["concurrency"]
    os.makedirs(args.out, exist_ok=True)
    if args.inside is not None:
        save(args, measure(args, args.inside, True))
        return 0
    status = run(args)
    if status == 0:
        report.write(args.out)
    return status


def stop(number, _frame):
    """The first SIGTERM or SIGINT ends the run; later ones are ignored, so
    that they cannot cut short the unwinding that stops what it started."""
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    sys.exit(128 + number)


if __name__ == "__main__":
    # A stopped run still stops what it started: the exit unwinds through
    # every context that started a process or booted a box.
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    sys.exit(main())
