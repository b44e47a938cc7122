"""The report of one benchmark run, from its saved results alone: reads
DIR/results.json (written by bench/measure.py) and writes DIR/results.md (the
tables) and DIR/results.png (the plot, drawn by bench/plot.gp with gnuplot).
Given several runs' directories after --compare, it prints instead the
table of the headline ratios, each run's min / median / max side by side,
which says whether a second run reproduces the first.

    python3 bench/report.py DIR
    python3 bench/report.py --compare DIR1 DIR2...
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
# The figures of a whole run; bench/measure.py --only takes some of them.
SECTIONS = ("instructions", "requests", "transfers", "process", "spawn")


def log(text):
    print(text, file=sys.stderr, flush=True)


def mib(rate):
    return "%.0f" % (rate / (1 << 20))


def rate(value):
    """Requests per second: whole numbers, but one decimal below 100."""
    return "%.1f" % value if value < 100 else "%.0f" % value


def spread(value):
    """A ratio as "min / median / max" over the rounds (one number in older results)."""
    if isinstance(value, dict):
        return "%.2f / %.2f / %.2f" % (value["min"], value["median"], value["max"])
    return "%.2f" % value


def ratio(row, key):
    return spread(row[key]) if key in row else ""


def span(row, key, show):
    """A figure's least and greatest value over the rounds, as "min – max"."""
    if key not in row:
        return ""
    low, high = row[key]
    return "%s – %s" % (show(low), show(high))


def spread_table(results):
    """(N, [the row at each concurrency of the scan, or None]) for each N measured."""
    found = []
    if "requests" not in results:
        return found
    for count in results.get("spread_counts", []):
        name = "wickerferry/tcpserver*%d" % count
        found.append((count, [results["requests"].get(str(level), {}).get(name)
                              for level in results["spread_concurrency"]]))
    return found


def write_report(results, out_dir):
    """Writes DIR/results.md from the results of one run."""
    lines = []
    emit = lines.append
    machine = results["machine"]
    emit("Command: `%s`  " % results["command"])
    emit("Machine: %d CPUs, Linux %s; %d rounds per figure (%d for requests per second), each "
         "figure the median, with its least and greatest; each ratio taken within a round, "
         "shown as min / median / max over the rounds.%s" % (
             machine["cpus"], machine["kernel"], results["rounds"], results["request_rounds"],
             " Quick mode: the figures are not meaningful." if results["quick"] else ""))
    sections = results.get("sections", SECTIONS)
    if results.get("contenders") or set(sections) != set(SECTIONS):
        emit("")
        emit("A partial run: %s%s." % (
            ", ".join(sections),
            "; contenders " + ", ".join(results["contenders"]).replace("*", "\\*")
            if results.get("contenders") else ""))
    emit("")
    emit("Peers: " + "; ".join(results["versions"].values()) + ".")
    emit("")
    for section in (requests_section, spread_section, spawn_section, instructions_section,
                    transfers_section, memory_section, process_section):
        section(results, emit)
    with open(os.path.join(out_dir, "results.md"), "w") as out:
        out.write("\n".join(lines))


def requests_section(results, emit):
    if "requests" not in results:
        return
    emit("### Requests per second, 1 KiB response, one connection per request")
    emit("")
    emit("%g s per figure, latency in ms. wickerferry and floor run under "
         "systemd-socket-activate, NAME/SUPER-SERVER under that super-server "
         "(bench/contenders/; xinetd and inetd with the shipped files, their limits raised), "
         "NAME/tcpserver\\*N under N tcpservers behind one address (an nftables rule hands "
         "each connection to the next, numgen inc mod N), wickerferry/production\\*N is the "
         "production deployment with N instances under a real systemd booted in namespaces "
         "of its own (wrk and nginx in its network and its CPU control group), "
         "wickerferry/socket-units the per-connection socket units (a unit and a dynamic "
         "user per request) in the same. tinyproxy/box is tinyproxy placed as those "
         "deployments' clients are: in the network namespace and the CPU control group of "
         "the box of the deployment with the most instances, its origin and wrk beside it. "
         "Ratios: to the floor program under the same super-server, and to tinyproxy (a "
         "deployment in a box to tinyproxy/box, tinyproxy/box to the plain one), in the "
         "same round." % results["seconds"])
    emit("")
    emit("| concurrency | contender | requests/s | min – max | p50 | p99 | to floor "
         "| to tinyproxy | p50 to tinyproxy's | requests, all rounds | failed "
         "| socket errors |")
    emit("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for concurrency, entry in results["requests"].items():
        for name, row in entry.items():
            emit("| %s | %s | %s | %s | %.2f | %.2f | %s | %s | %s | %d | %d | %d |" % (
                concurrency, name.replace("*", "\\*"), rate(row["rps"]),
                span(row, "rps_range", rate), row["p50"], row["p99"],
                ratio(row, "ratio_to_floor"), ratio(row, "ratio_to_tinyproxy"),
                ratio(row, "p50_ratio_to_tinyproxy"),
                row["requests"], row["failed"], row["socket_errors"]))
    emit("")
    emit("Failed: answers with an error status. Socket errors: wrk's reads and writes on a "
         "connection that the contender closed after an answer that did not say so "
         "(tinyproxy drops the client's Connection: close); wrk reconnects, and the requests "
         "themselves succeeded.")
    emit("")


def spread_section(results, emit):
    spread = spread_table(results)
    if spread:
        emit("### Requests per second by the number of tcpservers behind one address")
        emit("")
        emit("wickerferry under N tcpservers, each its own accept loop on its own port, behind "
             "one address; the ratio to tinyproxy in the same round in brackets.")
        emit("")
        levels = results["spread_concurrency"]
        emit("| instances | " + " | ".join("c=%d" % level for level in levels) + " |")
        emit("|---:|" + "---:|" * len(levels))
        for count, cells in spread:
            emit("| %d | %s |" % (count, " | ".join(
                "%.0f (%s)" % (row["rps"], ratio(row, "ratio_to_tinyproxy")) if row else ""
                for row in cells)))
        emit("")


def spawn_section(results, emit):
    spawn = results.get("spawn")
    if spawn:
        emit("### Spawn rate: one request served by hand, the program started in a loop")
        emit("")
        emit("bench/spawn_rate.c starts the program with the request in a file on standard "
             "input and /dev/null on standard output, waits for it and starts it again; one "
             "loop, then %d at once (one per core). CPU time and page faults are the "
             "children's, per spawn. Ratios: to wickerferry (the default build) in the same "
             "round." % spawn["loops"])
        emit("")
        emit("| program | one loop: spawns/s | µs each | CPU µs | page faults | to wickerferry "
             "| %d loops: spawns/s | to wickerferry |" % spawn["loops"])
        emit("|---|---:|---:|---:|---:|---:|---:|---:|")
        for name, entry in spawn.items():
            if name == "loops":
                continue
            one, every = entry["one"], entry["all"]
            emit("| %s | %.0f | %.0f | %.0f | %.1f | %s | %.0f | %s |" % (
                name, one["rate"], 1e6 / one["rate"] if one["rate"] else 0, one["cpu_us"],
                one["faults"], spread(one["ratio_to_wickerferry"]), every["rate"],
                spread(every["ratio_to_wickerferry"])))
        emit("")


def instructions_section(results, emit):
    counts = results.get("instructions")
    if not counts:
        return
    emit("### Instructions per request (callgrind, from exec to exit)")
    emit("")
    emit("| program | instructions | of which in main |")
    emit("|---|---:|---:|")
    emit("| wickerferry, small GET | %d | %d |" % (counts["wickerferry"],
                                                 counts["wickerferry in main"]))
    emit("| floor program, small GET | %d | %d |" % (counts["floor"], counts["floor in main"]))
    emit("| wickerferry, 400 reply to a malformed line | %d | |" % counts["wickerferry 400 reply"])
    emit("| wickerferry, 503 reply to a refused connection | %d | |"
         % counts["wickerferry 503 reply"])
    emit("")
    emit("Ratio wickerferry / floor: **%s** (min / median / max)." % spread(counts["ratio"]))
    emit("")


REFERENCES = ("direct", "socat", "floor", "tinyproxy", "squid", "tunnel_up")


def transfers_section(results, emit):
    if "transfers" not in results:
        return
    emit("### Bytes per second (MiB/s), %d MiB relayed and tunnelled down, %d MiB tunnelled "
         "and relayed up" % (results["big_bytes"] >> 20, results["up_bytes"] >> 20))
    emit("")
    emit("relay: a GET by absolute URL; tunnel down and up: through CONNECT (up to a sink "
         "that confirms the bytes); relay up: a POST with a Content-Length by absolute URL to "
         "that sink, its body sent at once (not for the floor program, which sends the origin "
         "a GET of its own); relay up after 100: the same POST with Expect: 100-continue, its "
         "body sent once the 100 Continue is back, as curl sends a body of over 1 MiB (not for "
         "tinyproxy either, which does not pass the 100 on before it has the body). "
         "direct goes to the far end itself, socat through a bare relay of two connections "
         "with 1 MiB buffers (the cost of any relay on loopback). Ratios are rates, each "
         "taken within a round, min / median / max: above 1 means faster than the other "
         "contender; to tunnel up is the same contender's relayed upload over its tunnelled "
         "one.")
    emit("")
    emit("| transfer | contender | MiB/s | min – max | " + " | ".join(
        "to " + other.replace("_", " ") for other in REFERENCES) + " | failed tries |")
    emit("|---|---|---:|---:|" + "---:|" * len(REFERENCES) + "---:|")
    for kind, entry in results["transfers"].items():
        for name, row in entry.items():
            cells = [ratio(row, "ratio_to_" + other) for other in REFERENCES]
            emit("| %s | %s | %s | %s | %s | %d |" % (
                kind, name, mib(row["bytes_per_second"]),
                span(row, "bytes_per_second_range", mib), " | ".join(cells), row["failures"]))
    emit("")


def memory_section(results, emit):
    memory = results.get("memory")
    if not memory:
        return
    emit("### Peak memory during the relayed download (VmHWM, KiB)")
    emit("")
    emit("| process | peak RSS |")
    emit("|---|---:|")
    for name, what in (("wickerferry", "wickerferry (one process per request)"),
                       ("floor", "floor program (one process per request)"),
                       ("tinyproxy", "tinyproxy (one process, a thread per connection)"),
                       ("squid", "squid (one process for all connections)")):
        if name in memory:
            emit("| %s | %d |" % (what, memory[name]))
    emit("")
    if "ratio" in memory:
        emit("Ratio wickerferry / floor: **%s** (min / median / max)." % spread(memory["ratio"]))
        emit("")


def process_section(results, emit):
    process = results.get("process")
    if not process:
        return
    emit("### One request run by hand (hyperfine, request from a file, answer to /dev/null)")
    emit("")
    emit("wickerferry %.3f ms, floor %.3f ms, ratio **%s** (min / median / max)." % (
        process["wickerferry"] * 1000, process["floor"] * 1000, spread(process["ratio"])))
    emit("")


def write_plot(results, out_dir):
    """Writes DIR/results.png, with a panel for each kind of figure the run
    took; says so and goes on where gnuplot is missing or fails, or where
    the run took none of them. Returns whether it wrote the plot."""
    if shutil.which("gnuplot") is None:
        log("gnuplot is not installed: no plot")
        return False
    requests = results.get("requests", {})
    levels = [str(level) for level in results["concurrency"] if str(level) in requests]
    # A line for each contender measured at every concurrency but the floor
    # program's, whose figures are in the table.
    names = [name for name in requests.get(levels[0], {}) if not name.startswith("floor")
             and all(name in requests[level] for level in levels)] if levels else []
    transfers = results.get("transfers", {})
    movers = list(next(iter(transfers.values()))) if transfers else []
    if not names and not movers:
        log("no plot: the run took neither the request rate nor the byte figures")
        return False
    spread = spread_table(results)
    with tempfile.TemporaryDirectory(prefix="wickerferry-plot-") as scratch:
        paths = {kind: os.path.join(scratch, kind + ".dat")
                 for kind in ("requests", "spread", "transfers")}
        with open(paths["requests"], "w") as out:
            out.write("c " + " ".join(names) + "\n")
            for level in levels:
                out.write(level + " " + " ".join("%.1f" % requests[level][name]["rps"]
                                                 for name in names) + "\n")
        with open(paths["spread"], "w") as out:
            out.write("N " + " ".join("c=%d" % level for level in results.get(
                "spread_concurrency", [])) + "\n")
            for count, cells in spread:
                out.write("%d " % count + " ".join("%.1f" % row["rps"] if row else "?"
                                                   for row in cells) + "\n")
        with open(paths["transfers"], "w") as out:
            out.write("kind " + " ".join(movers) + "\n")
            for kind, entry in transfers.items():
                out.write('"%s" ' % kind + " ".join(
                    mib(entry[n]["bytes_per_second"]) if n in entry else "?" for n in movers)
                    + "\n")
        variables = ('out="%s"; requests="%s"; request_columns=%d; spread="%s"; '
                     'spread_columns=%d; transfers="%s"; transfer_columns=%d' % (
                         os.path.join(out_dir, "results.png"), paths["requests"],
                         len(names) + 1 if names else 0, paths["spread"],
                         len(results.get("spread_concurrency", [])) + 1 if spread else 0,
                         paths["transfers"], len(movers) + 1 if movers else 0))
        done = subprocess.run(["gnuplot", "-e", variables, os.path.join(HERE, "plot.gp")],
                              text=True, capture_output=True)
    if done.returncode != 0:
        log("gnuplot failed: " + done.stderr)
        return False
    return True


def write(out_dir):
    """Writes the table and the plot of the run whose results are in `out_dir`;
    says what it wrote."""
    with open(os.path.join(out_dir, "results.json")) as saved:
        results = json.load(saved)
    write_report(results, out_dir)
    plotted = write_plot(results, out_dir)
    log("wrote %s/results.md%s" % (out_dir, " and %s/results.png" % out_dir if plotted else ""))


PRODUCTION = "wickerferry/production*%d"
# The headline ratios: what each says, and where it is in results.json
# (PRODUCTION with the number of cores filled in).
HEADLINES = (
    ("production, one instance per core, c=64, to tinyproxy placed alike",
     ("requests", "64", PRODUCTION, "ratio_to_tinyproxy")),
    ("production, one instance per core, c=256, to tinyproxy placed alike",
     ("requests", "256", PRODUCTION, "ratio_to_tinyproxy")),
    ("production, one instance per core, c=1, p50 to tinyproxy's placed alike",
     ("requests", "1", PRODUCTION, "p50_ratio_to_tinyproxy")),
    ("production, one instance per core, c=1, to tinyproxy placed alike",
     ("requests", "1", PRODUCTION, "ratio_to_tinyproxy")),
    ("tinyproxy placed so, c=64, to tinyproxy outside the box",
     ("requests", "64", "tinyproxy/box", "ratio_to_tinyproxy")),
    ("tinyproxy placed so, c=256, to tinyproxy outside the box",
     ("requests", "256", "tinyproxy/box", "ratio_to_tinyproxy")),
    ("production, one instance, c=64, to tinyproxy placed alike",
     ("requests", "64", "wickerferry/production*1", "ratio_to_tinyproxy")),
    ("one tcpserver by hand, c=64, to the floor under it",
     ("requests", "64", "wickerferry/tcpserver", "ratio_to_floor")),
    ("the listener by hand, four threads, c=64, to the floor under it",
     ("requests", "64", "wickerferry/listener", "ratio_to_floor")),
    ("relay down, to socat", ("transfers", "relay", "wickerferry", "ratio_to_socat")),
    ("tunnel down, to socat", ("transfers", "tunnel down", "wickerferry", "ratio_to_socat")),
    ("tunnel up, to socat", ("transfers", "tunnel up", "wickerferry", "ratio_to_socat")),
    ("relayed upload, to socat", ("transfers", "relay up", "wickerferry", "ratio_to_socat")),
    ("relayed upload, to the tunnel's upload",
     ("transfers", "relay up", "wickerferry", "ratio_to_tunnel_up")),
    ("relayed upload after 100 Continue, to socat",
     ("transfers", "relay up after 100", "wickerferry", "ratio_to_socat")),
    ("relayed upload after 100 Continue, to the tunnel's upload",
     ("transfers", "relay up after 100", "wickerferry", "ratio_to_tunnel_up")),
    ("instructions per small GET, to the floor", ("instructions", "ratio")),
    ("peak memory during the relay, to the floor", ("memory", "ratio")),
    ("spawn rate by hand, one loop, glibc build to musl build",
     ("spawn", "fallback", "one", "ratio_to_wickerferry")),
)


def headline(results, path):
    """The ratio at `path` in `results`, or None where the run did not take it."""
    value = results
    for key in path:
        if isinstance(key, str) and "%d" in key:
            key = key % results.get("machine", {}).get("cpus", 0)
        if not isinstance(value, dict) or key not in value:
            return None
        value = value[key]
    return value


def compare(directories):
    """The headline ratios of several runs side by side, as a Markdown table."""
    runs = []
    for directory in directories:
        with open(os.path.join(directory, "results.json")) as saved:
            runs.append(json.load(saved))
    lines = ["| ratio | " + " | ".join("run %d" % (index + 1) for index in range(len(runs)))
             + " |", "|---|" + "---:|" * len(runs)]
    for label, path in HEADLINES:
        cells = [headline(results, path) for results in runs]
        if any(cell is not None for cell in cells):
            lines.append("| %s | %s |" % (label, " | ".join(
                "" if cell is None else spread(cell) for cell in cells)))
    return "\n".join(lines) + "\n"


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--compare":
        sys.stdout.write(compare(sys.argv[2:]))
        return
    if len(sys.argv) != 2:
        sys.exit("usage: bench/report.py DIR | --compare DIR1 DIR2... (directories that hold "
                 "results.json)")
    write(sys.argv[1])


if __name__ == "__main__":
    main()
