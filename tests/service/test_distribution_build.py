"""The build as a distribution makes it: the Debian package's build takes
dpkg-buildflags' flags and no project flag contradicts them, and a plain
configure on a machine without musl links the program dynamically with
glibc instead of stopping, and says why.
"""

import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

import harness
import kit

PACKAGE_SCRIPT = os.path.join(harness.SOURCE_DIR, "scripts", "package.sh")


def musl_dirs():
    """Where Debian's musl-dev puts musl's headers and libraries."""
    machine = subprocess.run(["cc", "-dumpmachine"], capture_output=True, text=True,
                             check=True, timeout=30).stdout.strip()
    triplet = machine.replace("-gnu", "-musl")
    return ["/usr/include/" + triplet, "/usr/lib/" + triplet]


class PackageBuild(unittest.TestCase):
    """scripts/package.sh, as a distribution's build machine runs it."""

    @classmethod
    def setUpClass(cls):
        for tool, package in (("dpkg-buildpackage", "dpkg-dev"), ("dh", "debhelper")):
            if shutil.which(tool) is None:
                raise unittest.SkipTest("%s is not installed (Debian: %s)" % (tool, package))
        if subprocess.run(["dpkg", "-s", "musl-dev"], capture_output=True,
                          timeout=30).returncode != 0:
            raise unittest.SkipTest("musl-dev is not installed: the package links musl")
        cls.work = tempfile.mkdtemp(prefix="package-build-", dir=harness.BUILD_DIR)
        cls.addClassCleanup(shutil.rmtree, cls.work, True)
        done = subprocess.run([PACKAGE_SCRIPT, "--out", cls.work], capture_output=True,
                              text=True, timeout=900, stdin=subprocess.DEVNULL,
                              env=dict(os.environ, DEB_BUILD_OPTIONS="nocheck parallel=4"))
        cls.log = done.stdout + done.stderr
        if done.returncode != 0:
            raise AssertionError("scripts/package.sh failed:\n" + cls.log[-6000:])
        cls.deb = done.stdout.strip().splitlines()[-1]

    def flags(self, kind):
        environment = dict(os.environ, DEB_BUILD_MAINT_OPTIONS="hardening=+all")
        done = subprocess.run(["dpkg-buildflags", "--get", kind], capture_output=True, text=True,
                              check=True, timeout=30, env=environment)
        # The prefix map names the build's own directory.
        return [flag for flag in done.stdout.split() if not flag.startswith("-ffile-prefix-map")]

    def commands(self, pattern):
        """The compiler's command lines in the build's log that match `pattern`."""
        found = [line for line in self.log.splitlines()
                 if re.search(r"(^|\s)/usr/bin/c\+\+ ", line) and re.search(pattern, line)]
        self.assertTrue(found, "no command line matches %r" % pattern)
        return [shlex.split(line.split("/usr/bin/c++ ", 1)[1]) for line in found]

    def test_the_program_is_compiled_with_the_distribution_s_flags(self):
        wanted = self.flags("CXXFLAGS") + self.flags("CPPFLAGS")
        for words in self.commands(r" -c \S*/src/\S+\.cpp"):
            missing = [flag for flag in wanted if flag not in words]
            self.assertEqual(missing, [], " ".join(words))
            fortify = [word for word in words if word.startswith("-D_FORTIFY_SOURCE")]
            self.assertEqual(fortify, [flag for flag in wanted
                                       if flag.startswith("-D_FORTIFY_SOURCE")], " ".join(words))

    def test_the_program_is_linked_statically_with_musl_and_the_distribution_s_flags(self):
        self.assertIn("wickerferry is linked statically as a PIE with musl", self.log)
        for words in self.commands(r" -o wickerferry( |$)"):
            missing = [flag for flag in self.flags("LDFLAGS") if flag not in words]
            self.assertEqual(missing, [], " ".join(words))
            self.assertIn("-static-pie", words)
            # A static link has no shared library to leave out.
            self.assertEqual([word for word in words if "as-needed" in word], [])

    def test_the_package_names_the_musl_it_was_built_with(self):
        version = subprocess.run(["dpkg-query", "-W", "-f", "${source:Version}", "musl-dev"],
                                 capture_output=True, text=True, check=True, timeout=30).stdout
        done = subprocess.run(["dpkg-deb", "--field", self.deb, "Built-Using", "Depends"],
                              capture_output=True, text=True, check=True, timeout=30)
        self.assertIn("Built-Using: musl (= %s)" % version, done.stdout)
        self.assertIn("Depends: nftables\n", done.stdout)


class WithoutMusl(unittest.TestCase):
    """A configure where musl is missing: musl-dev's directories are covered
    by empty ones in a mount namespace of the configure's own."""

    @classmethod
    def setUpClass(cls):
        kit.require_root_namespaces("hiding musl from the configure step")

    def configure(self, *options):
        build = tempfile.mkdtemp(prefix="without-musl-", dir=harness.BUILD_DIR)
        self.addCleanup(shutil.rmtree, build, True)
        covers = "".join('[ -d "%s" ] && mount -t tmpfs tmpfs "%s"; ' % (path, path)
                         for path in musl_dirs())
        script = covers + 'exec "$@"'
        done = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
             "cmake", "-S", harness.SOURCE_DIR, "-B", build, "-DBUILD_TESTING=OFF", *options],
            capture_output=True, text=True, timeout=300)
        return build, done

    def test_a_plain_configure_links_glibc_dynamically_and_says_why(self):
        build, done = self.configure()
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("wickerferry is linked dynamically as a PIE with glibc: musl is not"
                      " installed (Debian: musl-dev)", done.stdout)
        built = subprocess.run(["cmake", "--build", build, "--target", "wickerferry", "-j4"],
                               capture_output=True, text=True, timeout=600)
        self.assertEqual(built.returncode, 0, built.stdout[-3000:] + built.stderr)
        headers = subprocess.run(["readelf", "--program-headers", "--wide",
                                  os.path.join(build, "wickerferry")],
                                 capture_output=True, text=True, check=True, timeout=30).stdout
        self.assertIn("Requesting program interpreter", headers)

    def test_asking_for_musl_without_it_stops_and_names_the_package(self):
        _, done = self.configure("-DWICKERFERRY_LIBC=musl")
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("musl is not installed (Debian: musl-dev)", done.stderr)


if __name__ == "__main__":
    unittest.main()
