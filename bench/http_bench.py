#!/usr/bin/python3
"""tavoshm-http's cost: CPU time per second of the server polling the whole
region at 10 Hz with no client, with 1 and with 50 event-stream clients,
with the region quiet and with every field changing between two polls,
beside the reads alone (`tavoshm watch` of all 1441 fields at the same
rate, which reads them through the library just as often and serves
nothing). The clients read their streams on raw sockets; their own CPU time
is not counted. Not part of the test suite.

    bench/http_bench.py [SECONDS]     (default 5 s a case)

Builds a Release tree in build/bench-http, then runs in a private /dev/shm
(tests/support/private-shm.sh). The region images that change every field
are the MQTT benchmark's (bench/mqtt_bench.py); with every field changing,
each poll sends every field to each client."""

import os
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TREE = os.path.join(ROOT, "build", "bench-http")
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import mqtt_bench   # noqa: E402  (its region changer and process counters)

mqtt_bench.TREE = TREE


def cpu_seconds(pid):
    """CPU time of every thread of the process (schedstat of the process is
    its first thread's alone)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/schedstat") as f:
            total += int(f.read().split()[0])
    return total / 1e9


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", TREE, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DTAVOSHM_BUILD_TESTS=OFF", "-DTAVOSHM_BUILD_MQTT=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", TREE, "-j", os.environ.get("TAVOSHM_JOBS", "4")], check=True,
                   stdout=subprocess.DEVNULL)


def measure(command, clients, seconds, changing_hz):
    from web import Server, Streams
    stop = threading.Event()
    changer = threading.Thread(target=mqtt_bench.change_every_field, args=(changing_hz, stop)) if changing_hz else None
    if changer:
        changer.start()
    if command:
        process, server, streams = subprocess.Popen(command, stdout=subprocess.DEVNULL), None, None
        pid = process.pid
    else:
        server = Server("--interval", "100")
        streams = Streams(server, clients) if clients else None
        process, pid = None, server.process.pid
    try:
        time.sleep(2)   # streams open, the first snapshot sent
        own, start = cpu_seconds(pid), time.monotonic()
        time.sleep(seconds)
        own = (cpu_seconds(pid) - own) / (time.monotonic() - start)
        peak = mqtt_bench.peak_memory_mib(pid)
        received = sum(streams.bytes) / 1024 / (time.monotonic() - start + 2) if streams else 0
    finally:
        if streams:
            streams.close()
        if server:
            server.stop()
        if process:
            process.terminate()
            process.wait(timeout=10)
        stop.set()
        if changer:
            changer.join()
    return own, peak, received


def environment():
    """The programs of the benchmark's tree, for the tests' helpers."""
    os.environ.update(TAVOSHM_HTTP=os.path.join(TREE, "tools", "http", "tavoshm-http"),
                      TAVOSHM_TOOL=os.path.join(TREE, "tools", "cli", "tavoshm"),
                      TAVOSHM_PUBLISHER=os.path.join(TREE, "tools", "publisher", "tavoshm-publisher"))


def main(seconds):
    environment()
    publisher = subprocess.Popen([os.environ["TAVOSHM_PUBLISHER"]], stdout=subprocess.PIPE, text=True)
    publisher.stdout.readline()
    try:
        print(f"{'case (10 Hz polls)':<46} {'CPU ms/s':>9} {'peak RSS':>9} {'streamed KiB/s':>15}")
        for changing in (False, True):
            what = "every field changing" if changing else "quiet"
            cases = [(f"reads alone, {what}", [os.environ["TAVOSHM_TOOL"], "watch", "--interval", "100",
                                              "0", "1441"], 0)]
            cases += [(f"server, {n} event clients, {what}", None, n) for n in (0, 1, 50)]
            for name, command, clients in cases:
                own, peak, received = measure(command, clients, seconds, 20 if changing else 0)
                print(f"{name:<46} {own * 1000:>9.2f} {peak:>5.1f} MiB {received:>15.0f}", flush=True)
    finally:
        publisher.terminate()
        publisher.wait(timeout=10)


if __name__ == "__main__":
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 5
    if os.environ.get("TAVOSHM_HTTP_BENCH_INSIDE"):
        main(seconds)
    else:
        build()
        os.environ["TAVOSHM_HTTP_BENCH_INSIDE"] = "1"
        os.execv(os.path.join(ROOT, "tests", "support", "private-shm.sh"),
                 ["private-shm.sh", "/usr/bin/python3", os.path.abspath(__file__), *sys.argv[1:]])
