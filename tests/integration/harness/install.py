"""The build installed by `cmake --install` into a DESTDIR of its own, as an
administrator gets the program and the shipped files."""

import os
import shutil
import subprocess
import tempfile


def configured_prefix(build_dir):
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            if line.startswith("CMAKE_INSTALL_PREFIX:"):
                return line.split("=", 1)[1].strip()
    raise AssertionError("CMAKE_INSTALL_PREFIX is not in the build's cache")


class Installed:
    """The build of `build_dir` installed under `directory`, at its
    configured `prefix`. Everyone may read the directory, since super-servers
    start the program as nobody. `stderr` is what the install wrote there;
    close() removes the directory."""

    def __init__(self, build_dir):
        self.directory = tempfile.mkdtemp(prefix="wickerferry-destdir-")
        os.chmod(self.directory, 0o755)
        try:
            self.prefix = configured_prefix(build_dir)
            done = subprocess.run(["cmake", "--install", build_dir, "--prefix", self.prefix],
                                  env=dict(os.environ, DESTDIR=self.directory),
                                  capture_output=True, text=True, timeout=120)
            if done.returncode != 0:
                raise AssertionError("cmake --install failed:\n" + done.stdout + done.stderr)
        except BaseException:
            self.close()
            raise
        self.output = done.stdout + done.stderr
        self.stderr = done.stderr

    def path(self, relative):
        """Where the file installed as PREFIX/`relative` is."""
        return self.directory + os.path.join(self.prefix, relative)

    def close(self):
        shutil.rmtree(self.directory, ignore_errors=True)
