"""Shared by the tool tests: the stand-in publisher as a process, and the
region's bytes read and placed directly through /dev/shm, independent of
libtavoshm. Run only inside a private /dev/shm (tests/support/private-shm.sh).

In a cross build the tools are the target's, started through the emulator
command in $TAVOSHM_EMULATOR (shell words).

Every process a test starts here runs in a process group of its own and is
stopped on every way out: by the test's own cleanup (kill), at the test
process's exit or on SIGTERM/SIGHUP (stop_all), and by the kernel when the
test process dies without a word (a parent-death signal).
"""

import atexit
import contextlib
import ctypes
import os
import shlex
import signal
import struct
import subprocess
import sys
import threading

from polling import free_port, wait_until  # the tests take them from here too

EMULATOR = shlex.split(os.environ.get("TAVOSHM_EMULATOR", ""))
TOOL = [*EMULATOR, os.environ["TAVOSHM_TOOL"]]
PUBLISHER = [*EMULATOR, os.environ["TAVOSHM_PUBLISHER"]]
OBJECT_PATH = "/dev/shm/shm_tavo"
# The release's version, which every tool's --version shows (the library's
# text is its own: 0,0,0,2).
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "VERSION")) as version_file:
    RELEASE = version_file.read().strip()
SKIP = 77


def refuse_unless_private():
    """A test must never meet a real region: leave when one is there."""
    if os.path.exists(OBJECT_PATH):
        print(f"skipped: {OBJECT_PATH} exists; these tests run only in an empty private /dev/shm",
              file=sys.stderr)
        sys.exit(SKIP)


_children = set()
_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_the_test():
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def spawn(command, preexec_fn=None, **kwargs):
    """Starts a process of the test's own (see above): a Popen."""
    def prepare():
        _die_with_the_test()
        if preexec_fn:
            preexec_fn()
    process = subprocess.Popen(command, start_new_session=True, preexec_fn=prepare, **kwargs)
    _children.add(process)
    return process


def kill(process):
    """Kills the process's whole group, if still there, and reaps it: a
    test's cleanup, safe to call more than once. Returns what was left in its
    pipes, (out, err)."""
    if process.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
    left = (None, None)
    with contextlib.suppress(ValueError, OSError):   # pipes already closed
        left = process.communicate(timeout=10)
    _children.discard(process)
    return left


def stop_all():
    for process in list(_children):
        kill(process)


atexit.register(stop_all)
for _signal in (signal.SIGTERM, signal.SIGHUP):
    signal.signal(_signal, lambda number, _: sys.exit(128 + number))   # exits through stop_all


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
    return spawn([*TOOL, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def readline_within(process, stream, seconds=10):
    """A line from one of the process's pipes, or "" when none comes in time:
    the process is then killed, so that a test fails instead of waiting."""
    timer = threading.Timer(seconds, process.kill)
    timer.start()
    try:
        return stream.readline()
    finally:
        timer.cancel()


def start_publisher(*args, **kwargs):
    """Starts the publisher and waits for its line saying the region is filled."""
    process = spawn([*PUBLISHER, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)
    line = readline_within(process, process.stdout)
    if "publishing" not in line:
        _, err = kill(process)
        raise RuntimeError(f"publisher did not start: {line!r} {err!r}")
    return process


@contextlib.contextmanager
def publishing(*args):
    """A publisher for the time of a with block, killed on the way out."""
    process = start_publisher(*args)
    try:
        yield process
    finally:
        kill(process)


def stop_publisher(process, sig=signal.SIGTERM):
    """Stops the publisher as a user would, with `sig`, and returns its exit
    status and output; kills it when it does not stop in time."""
    process.send_signal(sig)
    try:
        out, err = process.communicate(timeout=10)
    finally:
        kill(process)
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
