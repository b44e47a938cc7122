"""The deployment files as an administrator gets them.

`cmake --install` runs into a temporary DESTDIR; the installed units are
checked by systemd's own verifier, the man page by mandoc, groff and man,
and the installed xinetd service and inetd line, with only their port and
program path changed, are run by a real xinetd and inetd with curl going
through them to local origins over http:// and https://.
"""

import contextlib
import functools
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness
from harness import BUILD_DIR, SOURCE_DIR, free_port, stop_process, wait_listening

UNIT_DIR = "lib/systemd/system"
EXAMPLES_DIR = "share/doc/wickerferry/examples"
PLACEHOLDER = re.compile(r"@[A-Za-z_]+@")


def configured_prefix():
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            if line.startswith("CMAKE_INSTALL_PREFIX:"):
                return line.split("=", 1)[1].strip()
    raise AssertionError("CMAKE_INSTALL_PREFIX is not in the build's cache")


@functools.lru_cache(maxsize=None)
def installed_tree():
    """Installs the build into a DESTDIR of its own, once for the module.

    Returns (destdir, prefix). The directory is readable by everyone, since
    xinetd starts the program as nobody.
    """
    destdir = tempfile.mkdtemp(prefix="wickerferry-destdir-")
    os.chmod(destdir, 0o755)
    prefix = configured_prefix()
    done = subprocess.run(
        ["cmake", "--install", BUILD_DIR, "--prefix", prefix],
        env=dict(os.environ, DESTDIR=destdir), capture_output=True, text=True, timeout=120,
    )
    if done.returncode != 0 or "warning" in done.stderr.lower():
        raise AssertionError("cmake --install failed:\n%s%s" % (done.stdout, done.stderr))
    return destdir, prefix


def tearDownModule():
    if installed_tree.cache_info().currsize:
        shutil.rmtree(installed_tree()[0], ignore_errors=True)


def installed(relative):
    destdir, prefix = installed_tree()
    return destdir + os.path.join(prefix, relative)


def read_text(path):
    with open(path, encoding="utf-8") as source:
        return source.read()


class Install(unittest.TestCase):
    def test_installs_exactly_the_program_its_page_and_its_service_files(self):
        destdir, prefix = installed_tree()
        found = set()
        for directory, _, files in os.walk(destdir):
            found.update(os.path.relpath(os.path.join(directory, name), destdir) for name in files)
        expected = {
            os.path.join(prefix, name).lstrip("/")
            for name in (
                "sbin/wickerferry",
                "share/man/man8/wickerferry.8",
                UNIT_DIR + "/wickerferry.socket",
                UNIT_DIR + "/wickerferry@.service",
                EXAMPLES_DIR + "/wickerferry.xinetd",
                EXAMPLES_DIR + "/inetd.conf",
            )
        }
        self.assertEqual(found, expected)
        self.assertTrue(os.access(installed("sbin/wickerferry"), os.X_OK))
        self.assertEqual(read_text(installed("share/man/man8/wickerferry.8")),
                         read_text(os.path.join(SOURCE_DIR, "man/wickerferry.8")))

    def test_service_files_name_the_installed_program(self):
        program = os.path.join(installed_tree()[1], "sbin/wickerferry")
        lines = {
            UNIT_DIR + "/wickerferry@.service": r"^ExecStart=%s$",
            EXAMPLES_DIR + "/wickerferry.xinetd": r"^\s*server\s*=\s*%s$",
            EXAMPLES_DIR + "/inetd.conf": r"^127\.0\.0\.1:3128\s+stream\s+tcp\s+nowait\s+nobody\s+%s\s+wickerferry$",
        }
        for name, pattern in lines.items():
            with self.subTest(name):
                text = read_text(installed(name))
                self.assertRegex(text, re.compile(pattern % re.escape(program), re.M))
                self.assertIsNone(PLACEHOLDER.search(text))
        self.assertIsNone(PLACEHOLDER.search(read_text(installed(UNIT_DIR + "/wickerferry.socket"))))

    def test_man_page_names_the_files_that_are_installed(self):
        page = read_text(os.path.join(SOURCE_DIR, "man/wickerferry.8"))
        named = set(re.findall(r"^\.It Pa /usr/local/(\S+)$", page, re.M))
        installed_names = {
            os.path.relpath(os.path.join(directory, name), installed(""))
            for directory, _, files in os.walk(installed(""))
            for name in files
        }
        self.assertEqual(named, installed_names - {"share/man/man8/wickerferry.8"})


class SystemdUnits(unittest.TestCase):
    def test_verify_prints_nothing(self):
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze is not installed (Debian: systemd)")
        if shutil.which("man") is None:
            self.skipTest("man is not installed (Debian: man-db); the verifier looks the page up")
        system_units = "/usr/lib/systemd/system"
        if not os.path.isdir(system_units):
            system_units = "/lib/systemd/system"
        destdir, prefix = installed_tree()
        with tempfile.TemporaryDirectory(prefix="wickerferry-root-") as root:
            # The verifier resolves the program and the targets the units
            # pull in under its root: the installed tree plus systemd's own.
            shutil.copytree(destdir, root, dirs_exist_ok=True, symlinks=True)
            shutil.copytree(system_units, root + "/usr/lib/systemd/system", symlinks=True)
            units = [os.path.join(prefix, UNIT_DIR, name)
                     for name in ("wickerferry.socket", "wickerferry@.service")]
            environment = dict(os.environ, MANPATH=os.path.join(destdir + prefix, "share/man"),
                               SYSTEMD_LOG_LEVEL="info")

            def verify():
                return subprocess.run(["systemd-analyze", "verify", "--root=" + root] + units,
                                      env=environment, capture_output=True, text=True, timeout=60)

            done = verify()
            self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))

            # The verifier really looks: a unit with a fault makes it speak.
            service = root + units[1]
            with open(service, "a", encoding="utf-8") as unit:
                unit.write("NoSuchSetting=yes\n")
            self.assertIn("NoSuchSetting", verify().stderr)


class ManPage(unittest.TestCase):
    PAGE = os.path.join(SOURCE_DIR, "man/wickerferry.8")

    def run_tool(self, command, package, **options):
        if shutil.which(command[0]) is None:
            self.skipTest("%s is not installed (Debian: %s)" % (command[0], package))
        return subprocess.run(command, capture_output=True, text=True, timeout=60, **options)

    def test_lints_without_warnings(self):
        for command, package in ((["mandoc", "-T", "lint", "-W", "warning", self.PAGE], "mandoc"),
                                 (["groff", "-ww", "-mandoc", "-z", self.PAGE], "groff-base")):
            with self.subTest(command[0]):
                done = self.run_tool(command, package)
                self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))

    def test_man_shows_every_section_and_every_reply_of_the_program(self):
        environment = dict(os.environ, MANPAGER="cat", PAGER="cat", MANWIDTH="200", LC_ALL="C")
        done = self.run_tool(["man", "-l", self.PAGE], "man-db", env=environment)
        self.assertEqual(done.returncode, 0, done.stderr)
        text = " ".join(done.stdout.split())
        for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "FILES", "EXIT STATUS", "EXAMPLES",
                        "SEE ALSO", "SECURITY CONSIDERATIONS"):
            self.assertIn(" %s " % heading, text)
        for status, title, reply_text in harness.REPLIES:
            with self.subTest(status=status, text=reply_text):
                self.assertIn("%s %s" % (status, title), text)
                self.assertIn(reply_text, text)

    def test_reply_table_is_every_reply_of_the_program(self):
        # The page is held to the harness's table, which the black-box tests
        # hold the program to: a reply added to the source and left out of
        # the table (and so perhaps out of the page) fails here.
        source = read_text(os.path.join(SOURCE_DIR, "src/front/reply.h"))
        declared = re.findall(r"^inline constexpr ErrorReply \w+\{.*$", source, re.M)
        replies = [harness.Reply(int(status), title, text) for status, title, text in re.findall(
            r'^inline constexpr ErrorReply \w+\{(\d+), "([^"]+)", "([^"]+)"\};$', source, re.M)]
        self.assertEqual(len(replies), len(declared), "a declaration this test cannot read")
        self.assertEqual(sorted(replies), sorted(harness.REPLIES))


class SuperServer:
    """A super-server in the foreground, started with one service."""

    def __init__(self, command, port, log):
        self.log = log
        with open(log, "ab") as sink:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=sink,
                                            stderr=sink)
        if wait_listening("127.0.0.1", port, self.process):
            return
        self.close()
        raise AssertionError("%s did not start listening:\n%s" % (command[0], self.read_log()))

    def read_log(self):
        with contextlib.suppress(OSError):
            return read_text(self.log)
        return ""

    def close(self):
        stop_process(self.process)


def changed_example(example, port, program, patterns):
    """The example with its port and program path changed, and nothing else.

    `patterns` are the regular expressions of the port and the program in
    the example, each with one group that is replaced.
    """
    text = example
    for pattern, value in zip(patterns, (str(port), program)):

        def replace_group(match, value=value):
            line, offset = match.group(0), match.start()
            return line[: match.start(1) - offset] + value + line[match.end(1) - offset:]

        text, count = re.subn(pattern, replace_group, text, flags=re.M)
        if count != 1:
            raise AssertionError("the example has no single line matching %r" % pattern)
    return text


class SuperServers(unittest.TestCase):
    """The shipped xinetd file and inetd line run by the real super-servers,
    with curl fetching through them from local origins."""

    @classmethod
    def setUpClass(cls):
        harness.require("curl", "openssl")
        cls.workdir = tempfile.mkdtemp(prefix="wickerferry-superserver-")
        cls.addClassCleanup(shutil.rmtree, cls.workdir, True)
        files = os.path.join(cls.workdir, "files")
        os.mkdir(files)
        cls.body = os.urandom(3 << 20)
        with open(os.path.join(files, "blob"), "wb") as blob:
            blob.write(cls.body)
        cls.http_origin = harness.WebOrigin(files)
        cls.addClassCleanup(cls.http_origin.close)
        cls.https_origin = harness.WebOrigin(files, tls=True)
        cls.addClassCleanup(cls.https_origin.close)

    def start(self, example, patterns, command):
        """Runs `command` (ending in the configuration file) on the changed
        example; returns the port it serves."""
        port = free_port()
        config = os.path.join(self.workdir, os.path.basename(example))
        with open(config, "w", encoding="utf-8") as out:
            out.write(changed_example(read_text(installed(example)), port,
                                      installed("sbin/wickerferry"), patterns))
        server = SuperServer(command + [config], port, self.log_of(command[0]))
        self.addCleanup(server.close)
        return port, server

    def log_of(self, name):
        return os.path.join(self.workdir, name + ".log")

    def fetch_through(self, port, server):
        output = os.path.join(self.workdir, "fetched")
        expected = (len(self.body), hashlib.sha256(self.body).hexdigest())
        for origin in (self.http_origin, self.https_origin):
            with self.subTest(origin.scheme):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(output)
                done = harness.curl("http://127.0.0.1:%d" % port, origin.url("/blob"),
                                    "--output", output)
                self.assertEqual(done.returncode, 0, done.stderr.decode() + server.read_log())
                with open(output, "rb") as fetched:
                    data = fetched.read()
                self.assertEqual((len(data), hashlib.sha256(data).hexdigest()), expected)

    def test_xinetd_runs_the_shipped_service_file(self):
        if shutil.which("xinetd") is None:
            self.skipTest("xinetd is not installed: install xinetd (scripts/test.sh does, as root)")
        port, server = self.start(
            EXAMPLES_DIR + "/wickerferry.xinetd",
            (r"^\s*port\s*=\s*(3128)$", r"^\s*server\s*=\s*(\S+)$"),
            ["xinetd", "-dontfork", "-pidfile", os.path.join(self.workdir, "xinetd.pid"),
             "-filelog", self.log_of("xinetd"), "-f"],
        )
        self.fetch_through(port, server)

    def test_inetd_runs_the_shipped_line(self):
        if shutil.which("inetd") is None:
            self.skipTest("inetd is not installed: install openbsd-inetd (Debian lets it replace"
                          " xinetd, so scripts/test.sh installs xinetd only)")
        if os.geteuid() != 0:
            self.skipTest("the inetd line starts the program as nobody: run as root")
        pid_file = "/run/inetd.pid"  # openbsd-inetd always writes it
        with contextlib.suppress(OSError, ValueError):
            with open(pid_file, encoding="ascii") as existing:
                os.kill(int(existing.read()), 0)
            self.skipTest("an inetd runs on this machine; its pid file would be overwritten")
        port, server = self.start(
            EXAMPLES_DIR + "/inetd.conf",
            (r"^127\.0\.0\.1:(3128)\s", r"^127\.0\.0\.1:\S+\s+stream\s+tcp\s+nowait\s+nobody\s+(\S+)"),
            ["inetd", "-d", "-i"],
        )
        self.addCleanup(remove_pid_file, pid_file, server.process.pid)
        self.fetch_through(port, server)


def remove_pid_file(path, pid):
    with contextlib.suppress(OSError, ValueError):
        with open(path, encoding="ascii") as written:
            if int(written.read()) != pid:
                return
        os.unlink(path)


if __name__ == "__main__":
    unittest.main()
