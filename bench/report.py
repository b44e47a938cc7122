"""The report of one benchmark run, from its saved results alone: reads
DIR/results.json (written by bench/measure.py) and writes DIR/results.md (the
tables) and DIR/results.png (the plot, drawn by bench/plot.gp with gnuplot).

    python3 bench/report.py DIR
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def log(text):
    print(text, file=sys.stderr, flush=True)


def mib(rate):
    return "%.0f" % (rate / (1 << 20))


def rate(value):
    """Requests per second: whole numbers, but one decimal below 100."""
    return "%.1f" % value if value < 100 else "%.0f" % value


def ratio(row, key):
    return "%.2f" % row[key] if key in row else ""


def spread_table(results):
    """(N, [the row at each concurrency of the scan, or None]) for each N measured."""
    found = []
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
         "figure the median, each ratio the median of the ratios within a round.%s" % (
             machine["cpus"], machine["kernel"], results["rounds"], results["request_rounds"],
             " Quick mode: the figures are not meaningful." if results["quick"] else ""))
    emit("")
    emit("Peers: " + "; ".join(results["versions"].values()) + ".")
    emit("")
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
         "user per request) in the same. Ratios: to the floor program under the same "
         "super-server, and to tinyproxy, in the same round." % results["seconds"])
    emit("")
    emit("| concurrency | contender | requests/s | p50 | p99 | to floor | to tinyproxy "
         "| requests, all rounds | failed | socket errors |")
    emit("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for concurrency, entry in results["requests"].items():
        for name, row in entry.items():
            emit("| %s | %s | %s | %.2f | %.2f | %s | %s | %d | %d | %d |" % (
                concurrency, name.replace("*", "\\*"), rate(row["rps"]), row["p50"], row["p99"],
                ratio(row, "ratio_to_floor"), ratio(row, "ratio_to_tinyproxy"),
                row["requests"], row["failed"], row["socket_errors"]))
    emit("")
    emit("Failed: answers with an error status. Socket errors: wrk's reads and writes on a "
         "connection that the contender closed after an answer that did not say so "
         "(tinyproxy drops the client's Connection: close); wrk reconnects, and the requests "
         "themselves succeeded.")
    emit("")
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
            emit("| %s | %.0f | %.0f | %.0f | %.1f | %.2f | %.0f | %.2f |" % (
                name, one["rate"], 1e6 / one["rate"] if one["rate"] else 0, one["cpu_us"],
                one["faults"], one["ratio_to_wickerferry"], every["rate"],
                every["ratio_to_wickerferry"]))
        emit("")
    counts = results["instructions"]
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
    emit("Ratio wickerferry / floor: **%.2f**." % counts["ratio"])
    emit("")
    emit("### Bytes per second (MiB/s), %d MiB relayed and tunnelled down, %d MiB up" % (
        results["big_bytes"] >> 20, results["up_bytes"] >> 20))
    emit("")
    emit("Ratios are rates: above 1 means faster than the other contender.")
    emit("")
    emit("| transfer | contender | MiB/s | to direct | to floor | to tinyproxy | to squid "
         "| failed tries |")
    emit("|---|---|---:|---:|---:|---:|---:|---:|")
    for kind, entry in results["transfers"].items():
        for name, row in entry.items():
            cells = [("%.2f" % row["ratio_to_" + other]) if "ratio_to_" + other in row else ""
                     for other in ("direct", "floor", "tinyproxy", "squid")]
            emit("| %s | %s | %s | %s | %d |" % (kind, name, mib(row["bytes_per_second"]),
                                                 " | ".join(cells), row["failures"]))
    emit("")
    memory = results["memory"]
    emit("### Peak memory during the relayed download (VmHWM, KiB)")
    emit("")
    emit("| process | peak RSS |")
    emit("|---|---:|")
    emit("| wickerferry (one process per request) | %d |" % memory["wickerferry"])
    emit("| floor program (one process per request) | %d |" % memory["floor"])
    emit("| tinyproxy (one process, a thread per connection) | %d |" % memory["tinyproxy"])
    emit("| squid (one process for all connections) | %d |" % memory["squid"])
    emit("")
    emit("Ratio wickerferry / floor: **%.2f**." % memory["ratio"])
    emit("")
    process = results["process"]
    emit("### One request run by hand (hyperfine, request from a file, answer to /dev/null)")
    emit("")
    emit("wickerferry %.3f ms, floor %.3f ms, ratio **%.2f**." % (
        process["wickerferry"] * 1000, process["floor"] * 1000, process["ratio"]))
    emit("")
    with open(os.path.join(out_dir, "results.md"), "w") as out:
        out.write("\n".join(lines))


def write_plot(results, out_dir):
    """Writes DIR/results.png; says so and goes on where gnuplot is missing or fails."""
    if shutil.which("gnuplot") is None:
        log("gnuplot is not installed: no plot")
        return
    levels = [str(level) for level in results["concurrency"]]
    requests = results["requests"]
    # A line for each contender measured at every concurrency but the floor
    # program's, whose figures are in the table.
    names = [name for name in requests[levels[0]] if not name.startswith("floor")
             and all(name in requests[level] for level in levels)]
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
        movers = ["direct", "wickerferry", "floor", "tinyproxy", "squid"]
        with open(paths["transfers"], "w") as out:
            out.write("kind " + " ".join(movers) + "\n")
            for kind, entry in results["transfers"].items():
                out.write('"%s" ' % kind
                          + " ".join(mib(entry[n]["bytes_per_second"]) for n in movers) + "\n")
        variables = ('out="%s"; requests="%s"; request_columns=%d; spread="%s"; '
                     'spread_columns=%d; transfers="%s"' % (
                         os.path.join(out_dir, "results.png"), paths["requests"], len(names) + 1,
                         paths["spread"], len(results.get("spread_concurrency", [])) + 1
                         if spread else 0, paths["transfers"]))
        done = subprocess.run(["gnuplot", "-e", variables, os.path.join(HERE, "plot.gp")],
                              text=True, capture_output=True)
    if done.returncode != 0:
        log("gnuplot failed: " + done.stderr)


def write(out_dir):
    """Writes the table and the plot of the run whose results are in `out_dir`."""
    with open(os.path.join(out_dir, "results.json")) as saved:
        results = json.load(saved)
    write_report(results, out_dir)
    write_plot(results, out_dir)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: bench/report.py DIR (the directory that holds results.json)")
    write(sys.argv[1])
    log("wrote %s/results.md and %s/results.png" % (sys.argv[1], sys.argv[1]))


if __name__ == "__main__":
    main()
