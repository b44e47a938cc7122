"""The deployment files as an administrator gets them.

`cmake --install` runs into a temporary DESTDIR; the installed units are
checked by systemd's own verifier, the man page by mandoc, groff and man.
The xinetd service and the inetd line run under their real super-servers in
tests/service.
"""

import functools
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness
import harness.install
from harness import BUILD_DIR, SOURCE_DIR

UNIT_DIR = "lib/systemd/system"
EXAMPLES_DIR = "share/doc/wickerferry/examples"
PLACEHOLDER = re.compile(r"@[A-Za-z_]+@")


@functools.lru_cache(maxsize=None)
def installed_tree():
    """Installs the build once for the module; returns (destdir, prefix)."""
    tree = harness.install.Installed(BUILD_DIR)
    if "warning" in tree.stderr.lower():
        tree.close()
        raise AssertionError("cmake --install warned:\n" + tree.output)
    return tree.directory, tree.prefix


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
                UNIT_DIR + "/wickerferry-proxy.target",
                UNIT_DIR + "/wickerferry-proxy@.service",
                UNIT_DIR + "/wickerferry-proxy-spread.service",
                UNIT_DIR + "/wickerferry-proxy-log@.socket",
                UNIT_DIR + "/wickerferry-proxy-log@.service",
                "lib/systemd/system-generators/wickerferry-proxy-generator",
                "libexec/wickerferry/spread",
                "libexec/wickerferry/log-sink",
                "libexec/wickerferry/listener",
                EXAMPLES_DIR + "/wickerferry.xinetd",
                EXAMPLES_DIR + "/inetd.conf",
                EXAMPLES_DIR + "/haproxy.cfg",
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
            EXAMPLES_DIR + "/inetd.conf": r"^127\.0\.0\.1:3128\s+stream\s+tcp4\s+nowait\.\d+\s+nobody\s+%s\s+wickerferry$",
        }
        for name, pattern in lines.items():
            with self.subTest(name):
                text = read_text(installed(name))
                self.assertRegex(text, re.compile(pattern % re.escape(program), re.M))
                self.assertIsNone(PLACEHOLDER.search(text))
        for name in (UNIT_DIR + "/wickerferry.socket", UNIT_DIR + "/wickerferry-proxy@.service",
                     UNIT_DIR + "/wickerferry-proxy-spread.service",
                     UNIT_DIR + "/wickerferry-proxy-log@.service",
                     "lib/systemd/system-generators/wickerferry-proxy-generator"):
            self.assertIsNone(PLACEHOLDER.search(read_text(installed(name))), name)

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
            # The production instances start the listener through the shell.
            os.makedirs(root + "/bin")
            shutil.copy(os.path.realpath("/bin/sh"), root + "/bin/sh")
            units = [os.path.join(prefix, UNIT_DIR, name)
                     for name in ("wickerferry.socket", "wickerferry@.service",
                                  "wickerferry-proxy.target", "wickerferry-proxy@.service",
                                  "wickerferry-proxy-spread.service",
                                  "wickerferry-proxy-log@.socket",
                                  "wickerferry-proxy-log@.service")]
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


if __name__ == "__main__":
    unittest.main()
