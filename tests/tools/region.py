"""Shared by the tool tests: the stand-in publisher as a process, and the
region's bytes read and placed directly through /dev/shm, independent of
libtavoshm. Run only inside a private /dev/shm (tests/support/private-shm.sh).

In a cross build the tools are the target's, started through the emulator
command in $TAVOSHM_EMULATOR (shell words).
"""

import contextlib
import os
import shlex
import signal
import struct
import subprocess
import sys
import threading

EMULATOR = shlex.split(os.environ.get("TAVOSHM_EMULATOR", ""))
TOOL = [*EMULATOR, os.environ["TAVOSHM_TOOL"]]
PUBLISHER = [*EMULATOR, os.environ["TAVOSHM_PUBLISHER"]]
OBJECT_PATH = "/dev/shm/shm_tavo"
SKIP = 77


def refuse_unless_private():
    """A test must never meet a real region: leave when one is there."""
    if os.path.exists(OBJECT_PATH):
        print(f"skipped: {OBJECT_PATH} exists; these tests run only in an empty private /dev/shm",
              file=sys.stderr)
        sys.exit(SKIP)


def tool(*args, **kwargs):
    """Runs the tavoshm tool as a user would; arguments may be str or bytes."""
    return subprocess.run([*TOOL, *args], capture_output=True, timeout=30, **kwargs)


def _region_size():
    """The region's size as the tool's layout listing gives it, from the
    region's map: the end of the last field."""
    offset, _, _, width = tool("layout", check=True).stdout.split(b"\n")[-2].split()
    return int(offset) + int(width)


REGION_SIZE = _region_size()


def start_tool(*args):
    """Starts the tool as a process of its own, with text pipes."""
    return subprocess.Popen([*TOOL, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def readline_within(process, stream, seconds=10):
    """A line from one of the process's pipes, or "" when none comes in time:
    the process is then killed, so that a test fails instead of waiting."""
    timer = threading.Timer(seconds, process.kill)
    timer.start()
    try:
        return stream.readline()
    finally:
        timer.cancel()


def start_publisher(*args):
    """Starts the publisher and waits for its line saying the region is filled."""
    process = subprocess.Popen([*PUBLISHER, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    if "publishing" not in line:
        process.kill()
        _, err = process.communicate()
        raise RuntimeError(f"publisher did not start: {line!r} {err!r}")
    return process


def stop_publisher(process, sig=signal.SIGTERM):
    process.send_signal(sig)
    out, err = process.communicate(timeout=10)
    return process.returncode, out, err


def raw():
    with open(OBJECT_PATH, "rb") as f:
        return f.read()


def raw_value(fmt, offset):
    return struct.unpack_from("<" + fmt, raw(), offset)[0]


def place(offset, data):
    with open(OBJECT_PATH, "r+b") as f:
        f.seek(offset)
        f.write(data)


@contextlib.contextmanager
def placed(pieces):
    """Places {offset: bytes} for the time of a with block, then puts back
    what was there, for tests that share one publisher."""
    before = raw()
    try:
        for offset, data in pieces.items():
            place(offset, data)
        yield
    finally:
        for offset, data in pieces.items():
            place(offset, before[offset:offset + len(data)])


def remove_object():
    """Removes whatever the name is (a test may leave a directory there)."""
    try:
        if os.path.isdir(OBJECT_PATH) and not os.path.islink(OBJECT_PATH):
            os.rmdir(OBJECT_PATH)
        else:
            os.unlink(OBJECT_PATH)
    except FileNotFoundError:
        pass


def make_object(size, mode, content=b""):
    fd = os.open(OBJECT_PATH, os.O_RDWR | os.O_CREAT | os.O_EXCL, mode)
    try:
        os.fchmod(fd, mode)
        os.ftruncate(fd, size)
        os.write(fd, content)
    finally:
        os.close(fd)
