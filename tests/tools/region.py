"""Shared by the tool tests: the stand-in publisher as a process, and the
region's bytes read and placed directly through /dev/shm, independent of
libtavoshm. Run only inside a private /dev/shm (tests/support/private-shm.sh).
"""

import os
import signal
import struct
import subprocess
import sys

TOOL = os.environ["TAVOSHM_TOOL"]
PUBLISHER = os.environ["TAVOSHM_PUBLISHER"]
OBJECT_PATH = "/dev/shm/shm_tavo"
REGION_SIZE = 18848
SKIP = 77


def refuse_unless_private():
    """A test must never meet a real region: leave when one is there."""
    if os.path.exists(OBJECT_PATH):
        print(f"skipped: {OBJECT_PATH} exists; these tests run only in an empty private /dev/shm",
              file=sys.stderr)
        sys.exit(SKIP)


def tool(*args, **kwargs):
    """Runs the tavoshm tool as a user would; arguments may be str or bytes."""
    return subprocess.run([TOOL, *args], capture_output=True, timeout=30, **kwargs)


def start_publisher(*args):
    """Starts the publisher and waits for its line saying the region is filled."""
    process = subprocess.Popen([PUBLISHER, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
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


def remove_object():
    try:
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
