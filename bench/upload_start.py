"""Where the CPU goes in the three uploads of the benchmark, with each end
on a CPU of its own: the client (this process), the program under
systemd-socket-activate (each connection's process inherits the CPU) and
bench/sink.py. For the tunnel's upload, the relayed upload with its body
sent at once, and the same after a 100 Continue, it prints the median rate,
the rate over the tunnel's taken within each round, and each CPU's busy
share with the part of it spent in interrupts and softirqs, over ROUNDS
alternating rounds.

    python3 bench/upload_start.py [--program build/wickerferry] [--rounds 12] [--mib 256]

On loopback both ends of every connection are this machine's, and the
shares show which end's CPU holds the pace of a transfer. The program logs
each request as it always does, to /dev/log.
"""

import argparse
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "integration"))

import probes  # noqa: E402
from harness import SocketActivated, free_port, stop_process, wait_listening  # noqa: E402

KINDS = ("tunnel up", "relay up", "relay up after 100")


def cpu_times(cpus):
    """Per CPU: (busy, total, interrupts and softirqs) in ticks since boot."""
    found = {}
    with open("/proc/stat") as stat:
        for line in stat:
            name, *fields = line.split()
            if name[3:].isdigit() and int(name[3:]) in cpus:
                ticks = [int(value) for value in fields]
                idle = ticks[3] + ticks[4]  # idle and iowait
                found[int(name[3:])] = (sum(ticks) - idle, sum(ticks), ticks[5] + ticks[6])
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", default=os.path.join(os.path.dirname(HERE), "build",
                                                          "wickerferry"))
    parser.add_argument("--rounds", type=int, default=12)
    parser.add_argument("--mib", type=int, default=256)
    args = parser.parse_args()
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 4:
        sys.exit("needs four CPUs: three for the ends, and the first left to the rest")
    ends = dict(zip(("client", "program", "sink"), allowed[1:4]))
    size = args.mib << 20

    port = free_port()
    sink = subprocess.Popen([sys.executable, os.path.join(HERE, "sink.py"), str(port)])
    activated = None
    try:
        if not wait_listening("127.0.0.1", port, sink):
            sys.exit("the sink did not listen")
        activated = SocketActivated(args.program)
        os.sched_setaffinity(sink.pid, {ends["sink"]})
        os.sched_setaffinity(activated.process.pid, {ends["program"]})
        os.sched_setaffinity(0, {ends["client"]})
        runs = {
            "tunnel up": lambda: probes.upload(activated.port, port, size),
            "relay up": lambda: probes.post(activated.port, port, size),
            "relay up after 100": lambda: probes.post(activated.port, port, size, expect=True),
        }
        seconds = {kind: [] for kind in KINDS}
        ticks = {kind: {cpu: [0, 0, 0] for cpu in ends.values()} for kind in KINDS}
        for index in range(args.rounds):
            for kind in KINDS[index % 3:] + KINDS[:index % 3]:
                before = cpu_times(ends.values())
                seconds[kind].append(runs[kind]())
                after = cpu_times(ends.values())
                for cpu, sums in ticks[kind].items():
                    for field in range(3):
                        sums[field] += after[cpu][field] - before[cpu][field]
    finally:
        if activated is not None:
            activated.close()
        stop_process(sink)

    print("%d MiB each, %d rounds; CPUs: %s" % (args.mib, args.rounds, ", ".join(
        "%s %d" % (end, cpu) for end, cpu in ends.items())))
    for kind in KINDS:
        ratios = [tunnel / took for tunnel, took in zip(seconds["tunnel up"], seconds[kind])]
        spread = ("%.2f / %.2f / %.2f" % (min(ratios), statistics.median(ratios), max(ratios))
                  if kind != "tunnel up" else "-")
        shares = "  ".join(
            "%s %.0f%% busy (%.0f%% in interrupts)" % (
                end, 100 * ticks[kind][cpu][0] / max(1, ticks[kind][cpu][1]),
                100 * ticks[kind][cpu][2] / max(1, ticks[kind][cpu][1]))
            for end, cpu in ends.items())
        print("%-19s %5.0f MiB/s  to the tunnel's %-18s  %s" % (
            kind, size / statistics.median(seconds[kind]) / (1 << 20), spread, shares))


if __name__ == "__main__":
    main()
