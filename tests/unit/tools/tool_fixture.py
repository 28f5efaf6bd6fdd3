"""Runs a packaging tool through tool_runner with files passed as descriptors."""
import os
import subprocess
import tempfile
import unittest

RUNNER = os.environ.get("TOOL_RUNNER", "")


class ToolResult:
    def __init__(self, completed):
        self.code = completed.returncode
        self.stdout = completed.stdout.decode("utf-8", "replace")
        self.stderr = completed.stderr.decode("utf-8", "replace")

    @property
    def signed_code(self):
        return self.code - 256 if self.code > 127 else self.code


class ToolCase(unittest.TestCase):
    """A temporary folder and descriptors that live for one test."""

    def setUp(self):
        if not RUNNER:
            self.skipTest("TOOL_RUNNER is not set")
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name
        self._fds = []
        self._count = 0

    def tearDown(self):
        for fd in self._fds:
            os.close(fd)
        self._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def _open(self, name, flags):
        fd = os.open(self.path(name), flags, 0o600)
        self._fds.append(fd)
        return fd

    def input_fd(self, data, name=None, position=0):
        """A descriptor (as text) of a new file holding `data`, at `position`."""
        self._count += 1
        name = name or "in%d" % self._count
        with open(self.path(name), "wb") as f:
            f.write(data)
        fd = self._open(name, os.O_RDONLY)
        os.lseek(fd, position, os.SEEK_SET)
        return str(fd)

    def output_fd(self, name=None):
        """A descriptor (as text) of a new empty file, and the file's path."""
        self._count += 1
        name = name or "out%d" % self._count
        fd = self._open(name, os.O_RDWR | os.O_CREAT | os.O_TRUNC)
        return str(fd), self.path(name)

    def run_tool(self, tool, *args):
        fds = [int(a) for a in self._fds]
        completed = subprocess.run([RUNNER, tool, *args], pass_fds=fds, capture_output=True,
                                   timeout=60)
        return ToolResult(completed)

    @staticmethod
    def read(path):
        with open(path, "rb") as f:
            return f.read()
