#!/usr/bin/python3
"""tavoshm-modbus's cost beside tavoshm-http's: CPU time per second of the
server while one client reads the whole region at 10 Hz. For the Modbus
server, a poll is every register (3174, in reads of at most 125 that cut no
field, on one connection); for the web view, a poll is one GET /metrics, with
its poller reading the whole region at the same 10 Hz (--interval 100). The
goal: the Modbus server within 2x of the web view. The clients' own CPU time
is not counted. Not part of the test suite.

    bench/modbus_bench.py [SECONDS]     (default 5 s a case)

Builds a Release tree in build/bench-modbus, then runs in a private /dev/shm
(tests/support/private-shm.sh)."""

import csv
import io
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TREE = os.path.join(ROOT, "build", "bench-modbus")
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

from http_bench import cpu_seconds   # noqa: E402  (every thread's CPU time)

MODBUS = os.path.join(TREE, "tools", "modbus", "tavoshm-modbus")
POLL_HZ = 10


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", TREE, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DTAVOSHM_BUILD_TESTS=OFF", "-DTAVOSHM_BUILD_MQTT=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", TREE, "-j", os.environ.get("TAVOSHM_JOBS", "4")], check=True,
                   stdout=subprocess.DEVNULL)


def reads_of_all_registers():
    """(first, count) reads of at most 125 registers, each ending where a field ends."""
    rows = list(csv.DictReader(io.StringIO(subprocess.run([MODBUS, "--register-map"], capture_output=True,
                                                          text=True, check=True).stdout)))
    rows = [row for row in rows if row["type"] != "discrete"]
    reads, first, end = [], 0, 0
    for row in rows:
        start, stop = int(row["register"]), int(row["register"]) + int(row["count"])
        if stop - first > 125:
            reads.append((first, end - first))
            first = start
        end = stop
    return reads + [(first, end - first)]


def receive(s, size):
    data = b""
    while len(data) < size:
        data += s.recv(size - len(data)) or b"?" * size
    return data


def poll_modbus(port, stop, polls):
    reads = reads_of_all_registers()
    with socket.create_connection(("127.0.0.1", port)) as s:
        while not stop.wait(1 / POLL_HZ):
            for n, (first, count) in enumerate(reads):
                s.sendall(struct.pack(">HHHBBHH", n, 0, 6, 1, 3, first, count))
                header = receive(s, 7)
                answer = receive(s, struct.unpack(">H", header[4:6])[0] - 1)
                assert answer[0] == 3, answer
            polls.append(len(reads))


def poll_metrics(port, stop, polls):
    while not stop.wait(1 / POLL_HZ):
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics") as answer:
            polls.append(len(answer.read()))


def measure(command, port_pattern, poll, seconds):
    import re
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    port = int(re.search(port_pattern, process.stderr.readline()).group(1))
    stop, polls = threading.Event(), []
    client = threading.Thread(target=poll, args=(port, stop, polls))
    client.start()
    try:
        time.sleep(1)
        own, start, before = cpu_seconds(process.pid), time.monotonic(), len(polls)
        time.sleep(seconds)
        elapsed = time.monotonic() - start
        return (cpu_seconds(process.pid) - own) / elapsed, (len(polls) - before) / elapsed
    finally:
        stop.set()
        client.join()
        process.terminate()
        process.wait(timeout=10)


def main(seconds):
    publisher = subprocess.Popen([os.path.join(TREE, "tools", "tavoshm-publisher")], stdout=subprocess.PIPE, text=True)
    publisher.stdout.readline()
    try:
        http = [os.path.join(TREE, "tools", "http", "tavoshm-http"), "--listen", "127.0.0.1:0", "--interval", "100",
                "--static", os.path.join(ROOT, "tools", "http", "page")]
        web, web_hz = measure(http, r"127\.0\.0\.1:(\d+)/", poll_metrics, seconds)
        modbus, modbus_hz = measure([MODBUS, "--listen", "127.0.0.1:0"], r"127\.0\.0\.1:(\d+): ", poll_modbus,
                                    seconds)
        print(f"{'case (one client, whole region at 10 Hz)':<52} {'CPU ms/s':>9} {'polls/s':>8}")
        print(f"{'tavoshm-http, GET /metrics, poller at 100 ms':<52} {web * 1000:>9.2f} {web_hz:>8.1f}")
        print(f"{'tavoshm-modbus, 3174 registers in reads of <= 125':<52} {modbus * 1000:>9.2f} {modbus_hz:>8.1f}")
        print(f"ratio tavoshm-modbus / tavoshm-http: {modbus / web:.2f} (goal: 2 or less)")
    finally:
        publisher.terminate()
        publisher.wait(timeout=10)


if __name__ == "__main__":
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 5
    if os.environ.get("TAVOSHM_MODBUS_BENCH_INSIDE"):
        main(seconds)
    else:
        build()
        os.environ["TAVOSHM_MODBUS_BENCH_INSIDE"] = "1"
        os.execv(os.path.join(ROOT, "tests", "support", "private-shm.sh"),
                 ["private-shm.sh", "/usr/bin/python3", os.path.abspath(__file__), *sys.argv[1:]])
