#!/usr/bin/python3
"""The MQTT bridge's cost: CPU time per second of tavoshm-mqtt polling the
whole region at 10 Hz and at 100 Hz, with the region quiet and with every
field changing between two polls, beside the reads alone (`tavoshm watch` of
all 1441 fields at the same rate, which reads them through the library just
as often and publishes nothing). The broker is Debian's mosquitto on
127.0.0.1, started here; the broker's own CPU time and the messages it took
are shown too. Not part of the test suite.

    bench/mqtt_bench.py [SECONDS]     (default 5 s a case)

Builds a Release tree in build/bench-mqtt, then runs in a private /dev/shm
(tests/support/private-shm.sh). Needs mosquitto, libmosquitto-dev and
python3-paho-mqtt (Debian), as the tests do."""

import os
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TREE = os.path.join(ROOT, "build", "bench-mqtt")
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))

OBJECT_PATH = "/dev/shm/shm_tavo"
IMAGES = 16   # the changer cycles through this many regions, each field different in each


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", TREE, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DTAVOSHM_BUILD_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", TREE, "-j", os.environ.get("TAVOSHM_JOBS", "5")], check=True,
                   stdout=subprocess.DEVNULL)


def program(name):
    folders = {"tavoshm": "cli", "tavoshm-publisher": "publisher", "tavoshm-mqtt": "mqtt"}
    return os.path.join(TREE, "tools", folders[name], name)


def layout():
    lines = subprocess.run([program("tavoshm"), "layout"], check=True, capture_output=True, text=True).stdout
    return [(int(offset), kind, int(width)) for offset, _, kind, width in (line.split() for line in lines.splitlines()[1:])]


def image(fields, k):
    """A whole region in which every field's text differs from that of every other k."""
    forms = {"i8": "b", "u8": "B", "i16": "h", "u16": "H", "i32": "i", "u64": "Q", "f32": "f", "f64": "d"}
    last_offset, _, last_width = fields[-1]
    region = bytearray(last_offset + last_width)  # the region ends with its last field
    for offset, kind, width in fields:
        if kind == "text":
            region[offset:offset + width] = f"text {k}".encode().ljust(width, b"\0")
        else:
            value = k - 8 if kind == "i8" else k + 0.5 if kind in ("f32", "f64") else k
            struct.pack_into("<" + forms[kind], region, offset, value)
    return bytes(region)


def change_every_field(hz, stop):
    """Writes a new image of the region `hz` times a second until `stop` is set."""
    images = [image(layout(), k) for k in range(IMAGES)]
    descriptor = os.open(OBJECT_PATH, os.O_RDWR)
    try:
        k, next_at = 0, time.monotonic()
        while not stop.is_set():
            os.pwrite(descriptor, images[k % IMAGES], 0)
            k += 1
            next_at += 1 / hz
            stop.wait(max(0.0, next_at - time.monotonic()))
    finally:
        os.close(descriptor)


def peak_memory_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) / 1024


def cpu_seconds(pid):
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0]) / 1e9


class Received:
    """The broker's count of messages received, as $SYS gives it every second."""

    def __init__(self, port):
        import paho.mqtt.client as mqtt
        self.updates = []   # (time, count)
        self.changed = threading.Condition()
        self.client = mqtt.Client()
        self.client.on_connect = lambda c, u, f, rc: c.subscribe("$SYS/broker/messages/received")
        self.client.on_message = self._take
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()

    def _take(self, client, userdata, message):
        with self.changed:
            self.updates.append((time.monotonic(), int(message.payload)))
            self.changed.notify_all()

    def rate(self, start, end):
        """Messages a second between the first and the last update from `start` to `end`
        (the broker sends none while its count stays the same)."""
        with self.changed:
            inside = [(at, count) for at, count in self.updates if start <= at <= end]
        if len(inside) < 2:
            return 0.0
        return (inside[-1][1] - inside[0][1]) / (inside[-1][0] - inside[0][0])

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


def measure(command, broker, received, seconds, changing_hz):
    stop = threading.Event()
    changer = threading.Thread(target=change_every_field, args=(changing_hz, stop)) if changing_hz else None
    if changer:
        changer.start()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(2)   # connected, everything published once, and counted
        own, brokers, start = cpu_seconds(process.pid), cpu_seconds(broker.pid), time.monotonic()
        time.sleep(seconds)
        end = time.monotonic()
        own = (cpu_seconds(process.pid) - own) / (end - start)
        brokers = (cpu_seconds(broker.pid) - brokers) / (end - start)
        messages = received.rate(start, end)
        peak = peak_memory_mib(process.pid)
    finally:
        process.terminate()
        process.wait(timeout=10)
        stop.set()
        if changer:
            changer.join()
    return own, brokers, messages, peak


def main(seconds):
    from broker import Broker
    publisher = subprocess.Popen([program("tavoshm-publisher")], stdout=subprocess.PIPE, text=True)
    publisher.stdout.readline()
    with tempfile.TemporaryDirectory() as scratch:
        broker = Broker(scratch, "allow_anonymous true\nsys_interval 1\n").start()
        received = Received(broker.port())
        try:
            print(f"{'case':<42} {'CPU ms/s':>9} {'peak RSS':>9} {'broker ms/s':>12} {'msgs/s':>9}")
            every_field = str(len(layout()))
            for hz in (10, 100):
                interval = str(1000 // hz)
                for changing in (False, True):
                    what = "every field changing" if changing else "quiet"
                    cases = [
                        (f"bridge {hz} Hz, {what}", [program("tavoshm-mqtt"), "--host", "127.0.0.1", "--port",
                                                     str(broker.port()), "--prefix", "bench/dev",
                                                     "--interval", interval]),
                        (f"reads alone {hz} Hz, {what}", [program("tavoshm"), "watch", "--interval", interval,
                                                          "0", every_field]),
                    ]
                    for name, command in cases:
                        own, brokers, messages, peak = measure(command, broker.process, received, seconds,
                                                               2 * hz if changing else 0)
                        print(f"{name:<42} {own * 1000:>9.2f} {peak:>5.1f} MiB {brokers * 1000:>12.2f} "
                              f"{messages:>9.0f}", flush=True)
        finally:
            received.close()
            broker.stop()
            publisher.terminate()
            publisher.wait(timeout=10)


if __name__ == "__main__":
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 5
    if os.environ.get("TAVOSHM_MQTT_BENCH_INSIDE"):
        main(seconds)
    else:
        build()
        os.environ["TAVOSHM_MQTT_BENCH_INSIDE"] = "1"
        os.execv(os.path.join(ROOT, "tests", "support", "private-shm.sh"),
                 ["private-shm.sh", "/usr/bin/python3", os.path.abspath(__file__), *sys.argv[1:]])
