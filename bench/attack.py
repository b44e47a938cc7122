#!/usr/bin/env python3
"""Slow clients against the production deployment, tinyproxy and Squid: how
long a legitimate request waits while an attacker holds K connections.

For each proxy and each attack, an attacker process opens K connections to
the proxy and holds them: idle (it sends nothing), trickling (a request line,
then one header line every 10 s, never the blank line), or idle from ten
source addresses of the loopback network (K / 10 each). Once they are open,
and a few seconds more, curl fetches 1 KiB through the proxy from nginx; the
figure is the time until that answer, or none if it did not come within the
limit. Then the attacker closes everything and the proxy gets time to
recover before the next row.

The production deployment is wickerferry-proxy.target as shipped, with one
instance per core, under a real systemd booted in namespaces of its own
(tests/service/systemd_boot.py), its nginx in the same network namespace;
tinyproxy and Squid run with the benchmark's configuration files
(bench/contenders/) in private mount and network namespaces.

    bench/attack.py [--quick] [--program PATH] [--out DIR] [--counts K,...]
                    [--only wickerferry|tinyproxy|squid]

Run as root with tinyproxy, squid, nginx, curl, tcpserver and nft installed
(bench/run installs them). Writes DIR/attack.json and DIR/attack.md (DIR:
build/bench); --quick holds 200 connections with a 5 s limit, for a check
that everything runs.
"""

import argparse
import asyncio
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
sys.path.insert(0, HERE)

import contenders  # noqa: E402

ATTACKS = ("idle", "trickle", "idle from 10 addresses")
TRICKLE_SECONDS = 10
SOURCES = ["127.0.%d.%d" % (1 + index // 250, 1 + index % 250) for index in range(10)]


def log(text):
    print(text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- the attacker

async def hold(port, count, mode, sources, origin):
    """Opens `count` connections and holds them until standard input closes."""
    opened = tried = 0
    writers = []
    gate = asyncio.Semaphore(256)

    async def one(index):
        nonlocal opened, tried
        async with gate:
            source = (sources[index % len(sources)], 0) if sources else None
            try:
                _, writer = await asyncio.wait_for(
                    asyncio.open_connection("127.0.0.1", port, local_addr=source), 10)
            except (OSError, asyncio.TimeoutError):
                return
            finally:
                tried += 1
        opened += 1
        writers.append(writer)
        if mode == "trickle":
            line = 0
            try:
                writer.write(b"GET http://127.0.0.1:%d/small HTTP/1.1\r\n" % origin)
                while True:
                    await writer.drain()
                    await asyncio.sleep(TRICKLE_SECONDS)
                    line += 1
                    writer.write(b"X-Trickle-%d: %d\r\n" % (line, line))
            except OSError:
                return

    tasks = [asyncio.ensure_future(one(index)) for index in range(count)]
    while tried < count:
        await asyncio.sleep(0.1)
    print(opened, flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    for task in tasks:
        task.cancel()
    for writer in writers:
        writer.transport.abort()


def attacker_main(args):
    limit = args.count + 256
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, max(limit, resource.getrlimit(
        resource.RLIMIT_NOFILE)[1])))
    sources = SOURCES if args.sources else []
    asyncio.run(hold(args.port, args.count, args.mode, sources, args.origin))


# ---------------------------------------------------------------- one row

def legitimate(prefix, port, origin, limit):
    """Seconds until curl's answer through the proxy, or None past `limit`."""
    started = time.monotonic()
    done = subprocess.run(
        list(prefix) + ["curl", "-q", "--silent", "--fail", "--output", "/dev/null",
                        "--max-time", str(limit), "--noproxy", "", "--proxy",
                        "http://127.0.0.1:%d" % port, "http://127.0.0.1:%d/small" % origin],
        capture_output=True, timeout=limit + 30)
    seconds = time.monotonic() - started
    return round(seconds, 2) if done.returncode == 0 else None


def memory_used():
    """KiB of the machine's memory in use: MemTotal less MemAvailable."""
    fields = {}
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            name, value = line.split(":")
            fields[name] = int(value.split()[0])
    return fields["MemTotal"] - fields["MemAvailable"]


def attack_row(prefix, port, origin, count, attack, args):
    """(connections the attacker got, seconds until the legitimate answer or
    None, KiB of the machine's memory per held connection: the proxy's part,
    the attacker's sockets and, where the proxy connects on, the origin's)."""
    before = memory_used()
    command = list(prefix) + [sys.executable, os.path.abspath(__file__), "--attacker",
                              "--port", str(port), "--origin", str(origin), "--count",
                              str(count), "--mode", attack.split()[0]]
    if "addresses" in attack:
        command.append("--sources")
    attacker = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                text=True, start_new_session=True)
    try:
        line = attacker.stdout.readline().strip()
        opened = int(line) if line.isdigit() else 0
        time.sleep(args.settle)
        after = memory_used()
        seconds = legitimate(prefix, port, origin, args.limit)
    finally:
        with_stdin_closed(attacker)
    time.sleep(args.recover)
    return opened, seconds, round((after - before) / opened) if opened else None


def with_stdin_closed(process):
    process.stdin.close()
    try:
        process.wait(60)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait(30)
    process.stdout.close()


# ---------------------------------------------------------------- the run

def inside(args, directory):
    """Inside the private namespaces: every proxy, every attack, every K."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for source in SOURCES:
        subprocess.run(["ip", "address", "add", source + "/32", "dev", "lo"], check=False)
    services = contenders.Services(directory)
    results = {"counts": args.counts, "limit": args.limit, "settle": args.settle,
               "cores": os.cpu_count(), "rows": []}
    try:
        origin = contenders.start_origin(services, directory, 1 << 20)
        proxies = []
        if args.only in (None, "tinyproxy"):
            proxies.append(("tinyproxy", contenders.start_tinyproxy(services, directory), ()))
        if args.only in (None, "squid"):
            proxies.append(("Squid", contenders.start_squid(services, directory), ()))
        try:
            if args.only not in (None, "wickerferry"):
                raise RuntimeError("--only %s" % args.only)
            prefix = contenders.start_production(
                services, directory, os.path.dirname(args.program),
                "wickerferry/production*cores", "wickerferry-proxy.target", "", origin)
            for source in SOURCES:
                subprocess.run(prefix + ["ip", "address", "add", source + "/32", "dev", "lo"],
                               check=False)
            proxies.insert(0, ("wickerferry-proxy.target", contenders.PRODUCTION_PORT, prefix))
        except RuntimeError as refused:
            log("skipped the production deployment: %s" % refused)
        for name, port, prefix in proxies:
            for attack in ATTACKS:
                for count in args.counts:
                    opened, seconds, memory = attack_row(prefix, port, origin, count, attack,
                                                         args)
                    log("%s, %d %s: %d open, answered %s; KiB per connection %s" % (
                        name, count, attack, opened,
                        "after %.2f s" % seconds if seconds is not None else "not in %d s"
                        % args.limit, memory))
                    results["rows"].append({"proxy": name, "attack": attack, "count": count,
                                            "opened": opened, "seconds": seconds,
                                            "kib_per_connection": memory})
    finally:
        services.stop_all()
    with open(os.path.join(args.out, "attack.json"), "w") as out:
        json.dump(results, out, indent=1)


def table(results, proxies, caption, cell):
    """One markdown table, a row per attack and K, a column per proxy: the
    `cell` of the row measured (an empty cell where none was)."""
    lines = [caption, "", "| attack | K | " + " | ".join(proxies) + " |",
             "|---|---:|" + "---:|" * len(proxies)]
    for attack in ATTACKS:
        for count in results["counts"]:
            cells = []
            for proxy in proxies:
                found = [row for row in results["rows"] if row["proxy"] == proxy
                         and row["attack"] == attack and row["count"] == count]
                cells.append(cell(found[0]) if found else "")
            lines.append("| %s | %d | %s |" % (attack, count, " | ".join(cells)))
    return lines


def waited(row):
    text = "no" if row["seconds"] is None else "%.2f" % row["seconds"]
    return text + (" (%d open)" % row["opened"] if row["opened"] < row["count"] else "")


def write_table(out):
    with open(os.path.join(out, "attack.json")) as source:
        results = json.load(source)
    proxies = []
    for row in results["rows"]:
        if row["proxy"] not in proxies:
            proxies.append(row["proxy"])
    lines = table(results, proxies,
                  "Seconds until a legitimate request through the proxy is answered while an "
                  "attacker holds K connections (%d cores; each figure one try, %d s after the "
                  "attacker's connections are open; \"no\" is no answer within %d s; the "
                  "connections the attacker got open in brackets where fewer than K)."
                  % (results["cores"], results["settle"], results["limit"]), waited)
    lines += [""] + table(
        results, proxies,
        "The machine's memory in use (MemTotal less MemAvailable) during the attack less "
        "before it, per connection held, KiB: the proxy's part, the attacker's sockets, and "
        "the origin's where the proxy connects on.",
        lambda row: "" if row.get("kib_per_connection") is None else
        "%s" % row["kib_per_connection"])
    with open(os.path.join(out, "attack.md"), "w") as written:
        written.write("\n".join(lines) + "\n")
    log("wrote %s" % os.path.join(out, "attack.md"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "wickerferry"),
                        help="a build in a CMake build directory, installed into the box")
    parser.add_argument("--out", default=os.path.join(ROOT, "build", "bench"))
    parser.add_argument("--counts", dest="counts_text",
                        help="the numbers of connections, comma-separated")
    parser.add_argument("--only", choices=("wickerferry", "tinyproxy", "squid"),
                        help="one proxy alone")
    parser.add_argument("--inside", help=argparse.SUPPRESS)
    parser.add_argument("--attacker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--port", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--origin", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--count", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--mode", help=argparse.SUPPRESS)
    parser.add_argument("--sources", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.attacker:
        attacker_main(args)
        return 0
    if args.quick:
        args.counts, args.limit, args.settle, args.recover = [200], 5, 1, 2
    else:
        args.counts, args.limit, args.settle, args.recover = [1000, 4000, 10000], 30, 5, 10
    if args.counts_text:
        args.counts = [int(count) for count in args.counts_text.split(",")]
    args.program = os.path.abspath(args.program)
    args.out = os.path.abspath(args.out)
    os.makedirs(args.out, exist_ok=True)
    if args.inside is not None:
        inside(args, args.inside)
        return 0
    if os.geteuid() != 0:
        log("bench/attack.py: run as root (namespaces, a booted systemd)")
        return 3
    for tool in ("tinyproxy", "squid", "nginx", "curl", "unshare", "ip"):
        if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool):
            log("bench/attack.py: %s is not installed" % tool)
            return 3
    directory = tempfile.mkdtemp(prefix="wickerferry-attack-")
    os.chmod(directory, 0o755)
    environment = dict(os.environ, PATH=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
    try:
        command = (["unshare", "-m", "-n", "sh", os.path.join(HERE, "private.sh"), directory,
                    sys.executable, os.path.abspath(__file__), "--inside", directory]
                   + sys.argv[1:])
        status = subprocess.run(command, env=environment).returncode
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    if status == 0:
        write_table(args.out)
    return status


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    sys.exit(main())
