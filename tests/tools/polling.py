"""Waiting in the tool tests and benchmarks: a free port on 127.0.0.1, and a
condition polled until it holds or time runs out. No imports of the suite's
own, so that every test and benchmark can take it."""

import socket
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(condition, seconds=10, step=0.02):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()
