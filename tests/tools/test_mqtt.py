"""tavoshm-mqtt against a real broker (Debian's mosquitto on 127.0.0.1, a free
port, started and stopped here) and the stand-in publisher, in a private
/dev/shm. What the bridge publishes is checked with a paho-mqtt client; the
region's bytes are read and placed directly. Each class runs as a test of its
own: python3 test_mqtt.py CLASS."""

import contextlib
import itertools
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from broker import DIE_WITH_TEST, Broker, Watcher, free_port, kill_group, wait_until
from region import (EMULATOR, OBJECT_PATH, REGION_SIZE, RELEASE, make_object, place, placed, raw,
                    refuse_unless_private, remove_object, start_publisher, tool)

BRIDGE = [*EMULATOR, os.environ["TAVOSHM_MQTT"]]
FIELD_COUNT = 1441
LIVE_FIELDS = {8, 232, 1808}   # what the stand-in's --live moves


def library_texts():
    """Every field's text as shm_read(offset, 1) gives it, through the tool."""
    return {e["offset"]: e["value"] for e in json.loads(tool("dump", "--json").stdout)}


def end_publisher(process):
    """Stops the stand-in (which then removes its object), killing it if it
    does not stop."""
    if process.poll() is None:
        process.terminate()
        try:
            process.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            kill_group(process)
    process.communicate()


class Bridge:
    """The bridge as a process of its own, its stderr kept in a file; it leads
    a process group, dies with the test process, and stops when closed or at
    the end of a with block, whatever happened."""

    def __init__(self, port, *args, prefix="t/dev", env=None, host="127.0.0.1", runner=()):
        self.log = tempfile.TemporaryFile()
        prefix_args = ["--prefix", prefix] if prefix else []
        host_args = ["--host", host] + (["--port", str(port)] if port else [])
        self.process = subprocess.Popen([*DIE_WITH_TEST, *runner, *BRIDGE, *host_args, *prefix_args, *args],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log,
                                        env=dict(os.environ, **(env or {})), start_new_session=True)

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def stderr(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def wait(self, seconds=20):
        try:
            return self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
            if self.wait() is None:
                kill_group(self.process)
        return self.process.returncode

    def memory_kib(self):
        """Resident memory, from /proc (the emulator's own, under one)."""
        with open(f"/proc/{self.process.pid}/status") as f:
            return int(next(line for line in f if line.startswith("VmRSS:")).split()[1])

    def close(self):
        kill_group(self.process)
        self.log.close()


class WithBroker(unittest.TestCase):
    """A broker, a stand-in publisher (unless `publisher_args` is None) and a
    checking client on everything, for the class; bridges stopped after each
    test. Whatever was started is stopped, also when a later start fails."""

    publisher_args = []
    broker_settings = "allow_anonymous true\n"
    watcher_login = ("#", None, None)   # topic, user name, password

    @classmethod
    def prepare(cls, directory):
        """The broker's settings and listeners, made in its directory."""
        return cls.broker_settings, None

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.scratch.cleanup)
        cls.addClassCleanup(remove_object)
        cls.broker = Broker(cls.scratch.name, *cls.prepare(cls.scratch.name))
        cls.addClassCleanup(cls.broker.stop)
        cls.broker.start()
        if cls.publisher_args is not None:
            cls.publisher = cls.start_class_process(start_publisher, *cls.publisher_args)
        cls.start_watcher()

    @classmethod
    def start_watcher(cls):
        cls.watcher = Watcher(cls.broker.port(), *cls.watcher_login)
        cls.addClassCleanup(cls.watcher.close)

    @classmethod
    def start_class_process(cls, start, *args):
        process = start(*args)
        cls.addClassCleanup(end_publisher, process)
        return process

    @classmethod
    def class_bridge(cls, *args, **kwargs):
        bridge = Bridge(cls.broker.port(), *args, **kwargs)
        cls.addClassCleanup(bridge.close)
        return bridge

    def bridge(self, *args, port=None, **kwargs):
        bridge = Bridge(self.broker.port() if port is None else port, *args, **kwargs)
        self.addCleanup(bridge.close)
        return bridge

    def await_status(self, prefix, status, bridge, seconds=20, since=0):
        self.assertTrue(self.watcher.wait_latest(prefix + "/status", status, seconds, since),
                        f"{prefix}/status never became {status!r}; bridge said:\n{bridge.stderr()}")

    def retained(self, topic, seconds=0.5):
        """What the broker keeps retained on `topic`, as a subscriber that
        comes now gets it (messages published live meanwhile left out)."""
        with Watcher(self.broker.port(), topic) as late:
            late.wait_for(lambda m: m, seconds)
            return [(m.payload, m.retain) for m in late.messages if m.retain]


class CommandLine(unittest.TestCase):
    def setUp(self):
        # A port that nothing listens on: a bridge that got past its command
        # line would say it can't reach the broker.
        self.port = free_port()

    def run_bridge(self, *args, env=None):
        result = subprocess.run([*DIE_WITH_TEST, *BRIDGE, *args], capture_output=True, timeout=30,
                                env=dict(os.environ, **(env or {})))
        result.stdout, result.stderr = (out.decode(errors="replace") for out in (result.stdout, result.stderr))
        return result

    def test_the_port_by_default_and_a_stop_before_any_connection(self):
        # 192.0.2.1 is for documentation only: no broker is ever met there.
        with tempfile.NamedTemporaryFile() as ca:
            for args, port in [([], 1883), (["--cafile", ca.name], 8883)]:
                with self.subTest(args=args[:1]), Bridge(None, *args, host="192.0.2.1") as bridge:
                    self.assertTrue(wait_until(lambda: "publishing" in bridge.stderr()), bridge.stderr())
                    self.assertIn(f" to 192.0.2.1:{port} under ", bridge.stderr().splitlines()[0])
                    self.assertEqual(bridge.stop(), 0)
                    self.assertTrue(bridge.stderr().endswith("stopped, not connected to the broker\n"),
                                    bridge.stderr())

    def test_bad_command_lines_name_the_argument(self):
        with tempfile.NamedTemporaryFile() as cert:
            cases = [
                (["--port", "0"], "--port"), (["--qos", "3"], "--qos"), (["--interval", "0"], "--interval"),
                (["--keepalive", "2"], "--keepalive"), (["--protocol", "4"], "--protocol"),
                (["--fields", "9"], "no field begins at offset 9"), (["--fields", "6144:0"], "--fields COUNT"),
                (["--fields", "6144,"], "--fields OFFSET"), (["--prefix", "a/#"], "--prefix"),
                (["--prefix", "$SYS/x"], "--prefix"), (["--cert", cert.name], "--cert and --key"),
                (["--cert", cert.name, "--key", cert.name], "--cafile or --capath"),
                (["--cafile", "/nonexistent/ca.crt"], "--cafile"),
                (["--username", "u", "--password-file", "/nonexistent"], "--password-file"),
                (["--password", "secret"], "unknown option '--password'"),   # never on a command line
                (["--username"], "--username"), (["--bogus"], "--bogus"), (["extra"], "unexpected argument"),
                (["--snapshot", "0"], "--snapshot"), (["--max-packet", "100"], "--max-packet"),
                (["--host", ""], "--host"), (["--host", "a b"], "--host"),
                (["--client-id", b"dev\xff"], "--client-id"), (["--client-id", ""], "--client-id"),
                (["--client-id", "a\x01"], "--client-id"), (["--prefix", b"t/\xffx"], "--prefix"),
                (["--prefix", "t/\x1b[2J"], "--prefix"), (["--username", b"\xc0\xafu"], "--username"),
            ]
            for args, named in cases:
                with self.subTest(args=args):
                    broker = [] if "--host" in args else ["--host", "127.0.0.1", "--port", str(self.port)]
                    result = self.run_bridge(*broker, *args)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(named, result.stderr)
                    self.assertNotIn("connect", result.stderr)   # said before anything connects
        result = self.run_bridge(env={"TAVOSHM_MQTT_PASSWORD": "pw"})
        self.assertEqual(result.returncode, 2)
        self.assertIn("needs --username", result.stderr)

    def test_a_failure_is_said_once_whatever_its_words(self):
        # A stand-in broker that drops every other connection at once and
        # answers the others with a packet MQTT has not got: each attempt
        # fails, in words that alternate.
        server = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(server.close)

        def serve():
            for n in itertools.count():
                try:
                    connection, _ = server.accept()
                except OSError:
                    return
                with connection:
                    if n % 2:
                        connection.recv(1024)
                        connection.sendall(b"\xf0\x00")

        threading.Thread(target=serve, daemon=True).start()
        with Bridge(server.getsockname()[1]) as bridge:
            time.sleep(2.5)   # attempts after 0, 0.5 and 1.5 s at the latest
            log = bridge.stderr()
        self.assertEqual(sum("can't reach the broker" in line for line in log.splitlines()), 1, log)

    def test_help_and_version(self):
        self.assertTrue(self.run_bridge("--help").stdout.startswith("usage: tavoshm-mqtt"))
        result = self.run_bridge("--version")
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout,
                         rf"^tavoshm-mqtt {re.escape(RELEASE)}\nlibtavoshm 0,0,0,2\nlibmosquitto 2\.\d+\.\d+\n$")


class Values(WithBroker):
    publisher_args = ["--live", "2"]
    interval_ms = 200

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The default prefix, from the host name.
        cls.prefix = "tavoshm/" + socket.gethostname()
        cls.started = cls.class_bridge("--interval", str(cls.interval_ms), "--snapshot", "1", prefix=None)

    def field_messages(self, messages):
        return [m for m in messages if m.topic.startswith(self.prefix + "/field/")]

    def wait_for_every_field(self):
        self.assertTrue(self.watcher.wait_for(lambda m: len({x.topic for x in self.field_messages(m)}) == FIELD_COUNT,
                                              30), self.started.stderr())
        self.await_status(self.prefix, "online", self.started)

    def test_every_field_arrives_retained_with_the_library_text(self):
        self.wait_for_every_field()
        expected = library_texts()
        self.assertEqual(len(expected), FIELD_COUNT)
        late = Watcher(self.broker.port(), self.prefix + "/#")   # one that comes later gets it all retained
        try:
            self.assertTrue(late.wait_for(lambda m: len(self.field_messages(m)) >= FIELD_COUNT))
            got = {}   # the first of each, the retained one: a live field may change meanwhile
            for m in self.field_messages(late.messages):
                got.setdefault(int(m.topic.rsplit("/", 1)[1]), m)
        finally:
            late.close()
        self.assertEqual(sorted(got), sorted(expected))
        self.assertTrue(all(m.retain for m in got.values()))
        for offset in sorted(set(expected) - LIVE_FIELDS):
            self.assertEqual(got[offset].payload.decode(), expected[offset], f"field {offset}")

    def test_a_change_arrives_within_two_intervals_and_nothing_unchanged_again(self):
        self.wait_for_every_field()
        at = 0x2C48   # an i32 that nothing else moves
        for value in [-5, 77, 123456]:
            with self.subTest(value=value):
                topic = f"{self.prefix}/field/{at}"
                placed_at = time.monotonic()
                place(at, struct.pack("<i", value))
                self.assertTrue(self.watcher.wait_latest(topic, str(value).encode()))
                took = self.watcher.on(topic)[-1].time - placed_at
                self.assertLess(took, 2 * self.interval_ms / 1000, f"{took:.3f} s")
        time.sleep(1.5)
        counts = {}
        for message in self.field_messages(self.watcher.messages):
            counts[message.topic] = counts.get(message.topic, 0) + 1
        # The stand-in's moving i32 at 8 (which first holds its offset) came
        # tick by tick, none lost.
        ticks = [int(m.payload) for m in self.watcher.on(f"{self.prefix}/field/8")][1:]
        self.assertGreater(len(ticks), 2)
        self.assertEqual(ticks, list(range(ticks[0], ticks[0] + len(ticks))))
        still = {f"{self.prefix}/field/{offset}" for offset in LIVE_FIELDS | {at}}
        self.assertEqual({topic: n for topic, n in counts.items() if topic not in still and n != 1}, {})

    def test_a_snapshot_holds_every_published_value(self):
        self.wait_for_every_field()
        topic = self.prefix + "/snapshot"
        self.assertTrue(self.watcher.wait_for(lambda m: any(x.topic == topic for x in m), 5))
        snapshot = json.loads(self.watcher.latest(topic))
        self.assertEqual(len(snapshot), FIELD_COUNT)
        texts = library_texts()
        self.assertEqual(snapshot["2048"], texts[2048])
        self.assertEqual(snapshot["18840"], texts[18840])
        self.assertEqual(list(snapshot), [str(offset) for offset in sorted(texts)])

    def test_texts_with_commas_and_the_longest_texts_arrive_whole(self):
        self.wait_for_every_field()
        longest = struct.pack("<d", -sys.float_info.max)   # 317 characters, more than a buffer holds for 256
        pieces = {0x2C00: b"a,b,,c\0", **{0x1C00 + 8 * k: longest for k in range(256)}}
        before = raw()
        try:
            for offset, data in pieces.items():
                place(offset, data)
            texts = library_texts()
            wanted = {f"{self.prefix}/field/{offset}": texts[offset].encode() for offset in [*pieces, 0x2C24]}
            self.assertEqual(len(texts[0x1C00]), 317)
            latest = lambda messages: {m.topic: m.payload for m in messages}
            self.assertTrue(self.watcher.wait_for(lambda m: wanted.items() <= latest(m).items()),
                            {t: latest(self.watcher.messages).get(t) for t in wanted})
        finally:
            for offset, data in pieces.items():
                place(offset, before[offset:offset + len(data)])

    def test_fields_chooses_what_is_published_each_once_with_its_own_value(self):
        texts = library_texts()
        cases = [   # --fields, the offsets published
            ("0x1800:3,2048,6148:2,18840:9", [6144, 6148, 6152, 2048, 18840]),   # overlapping, cut at the end
            ("6144,6152", [6144, 6152]),                                       # not neighbours
            ("7168,6144:2,7184,2048,0x2C00,7176", [6144, 6148, 7168, 7176, 7184, 2048, 0x2C00]),
            ("2116:12,2120,2116:3", [2116 + 2 * k for k in range(12)]),
        ]
        for n, (fields, offsets) in enumerate(cases):
            with self.subTest(fields=fields):
                prefix = f"t/some{n}"
                bridge = self.bridge("--fields", fields, prefix=prefix)
                self.await_status(prefix, "online", bridge)
                time.sleep(0.3)
                published = [(int(m.topic.rsplit("/", 1)[1]), m.payload.decode()) for m in self.watcher.messages
                             if m.topic.startswith(prefix + "/field/")]
                self.assertEqual(sorted(published), sorted((offset, texts[offset]) for offset in offsets))

    def test_snapshots_come_at_their_period_as_json(self):
        self.wait_for_every_field()
        topic = self.prefix + "/snapshot"
        awkward = b'say "hi"\\ \x01\x1f\x7f\n\0'
        with placed({0x2C24: awkward}):
            since = len(self.watcher.messages)
            time.sleep(3.2)
            snapshots = [m for m in self.watcher.messages[since:] if m.topic == topic]
            self.assertIn(len(snapshots), [3, 4])
            self.assertEqual([retain for _, retain in self.retained(topic)], [True])
            latest = json.loads(snapshots[-1].payload)
            self.assertEqual(latest[str(0x2C24)], awkward[:-1].decode())
            self.assertTrue(all(isinstance(value, str) and value for value in latest.values()))


class Writes(WithBroker):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.writing = cls.class_bridge("--allow-writes", "--protocol", "5", "--qos", "1", "--client-id", "writing",
                                       prefix="t/rw")
        cls.reading = cls.class_bridge("--client-id", "reading", prefix="t/ro")

    def setUp(self):
        super().setUp()
        for prefix, bridge in [("t/rw", self.writing), ("t/ro", self.reading)]:
            self.await_status(prefix, "online", bridge)

    def write(self, topic, payload, retain=False):
        """Publishes a write and waits for its result."""
        before = len(self.watcher.on(topic + "/result"))
        self.watcher.publish(topic, payload, retain)
        self.assertTrue(self.watcher.wait_for(lambda m: sum(x.topic == topic + "/result" for x in m) > before),
                        self.writing.stderr())
        return self.watcher.latest(topic + "/result").decode()

    def test_writes_give_their_result_and_change_exactly_the_named_fields(self):
        cases = [   # topic below t/rw, payload, result, bytes it places
            ("write/6144", b"10,-3,0", "0", {6144: struct.pack("<3i", 10, -3, 0)}),
            ("write/7176", b"1.5,-2.25", "0", {7176: struct.pack("<2d", 1.5, -2.25)}),
            ("write/6146", b"7", "0", {6144: struct.pack("<i", 7)}),           # the field that holds the byte
            ("sys-write/2048", b"alpha,beta,42", "0", {2048: b"alpha\0", 2080: b"beta\0", 2112: struct.pack("<i", 42)}),
            ("sys-write/2116", b",".join(b"%d" % k for k in range(1, 13)), "0", {2116: struct.pack("<12H", *range(1, 13))}),
            ("write/7164", b"1,2", "0", {7164: struct.pack("<i", 1)}),   # never into the next bank
            ("write/6144", b"7" + b" " * 65535, "0", {6144: struct.pack("<i", 7)}),   # 64 KiB, the largest taken
            ("write/100", b"1", "1", {}),
            ("sys-write/2080", b"x", "1", {}),
            ("write/6144", b"abc", "0", {}),   # no number: the writer leaves the field
            ("write/abc", b"1", 'error: bad offset "abc": give a decimal one (or hex with 0x); nothing written', {}),
            ("write/\u202e4416", b"1", r'error: bad offset "\u202E4416": give a decimal one (or hex with 0x); '
             "nothing written", {}),   # what a terminal would act on comes escaped, in the result and in the log
            ("write/6144", b"1\x002", "error: payload holds a NUL byte; nothing written", {}),
            ("write/6144", b"1," * 32769, "error: payload over 65536 bytes; nothing written", {}),
            ("write/6144", b"\xff1", "error: payload is no UTF-8 text; nothing written", {}),
            ("sys-write/2048", b"", "error: empty payload; nothing written", {}),
        ]
        for topic, payload, result, pieces in cases:
            with self.subTest(topic=topic, payload=payload[:20]):
                before = raw()
                self.assertEqual(self.write("t/rw/" + topic, payload), result)
                expected = bytearray(before)
                for offset, data in pieces.items():
                    expected[offset:offset + len(data)] = data
                self.assertEqual(raw(), bytes(expected))
                shown = topic.replace("\u202e", "\\u202E")
                self.assertIn(f'write "t/rw/{shown}": {result}\n', self.writing.stderr())
                for offset, data in pieces.items():
                    place(offset, before[offset:offset + len(data)])

    def test_a_retained_write_sent_live(self):
        # MQTT 5 keeps the flag on its way (Retain-As-Published): refused.
        # MQTT 3.1.1 clears it on live delivery: it writes once, as the
        # bridge's page and --help say.
        refused = b"error: retained message ignored; a write acts only when sent (clear it with an empty retained " \
                  b"message)"
        for protocol, result, writes in [("5", refused, False), ("3.1.1", b"0", True)]:
            with self.subTest(protocol=protocol):
                prefix = "t/live" + protocol.replace(".", "")
                bridge = self.bridge("--allow-writes", "--protocol", protocol, prefix=prefix)
                self.await_status(prefix, "online", bridge)
                before = raw()
                self.watcher.publish(prefix + "/write/6408", b"4321", retain=True)
                self.assertTrue(self.watcher.wait_latest(prefix + "/write/6408/result", result), bridge.stderr())
                self.assertEqual(raw()[6408:6412], struct.pack("<i", 4321) if writes else before[6408:6412])
                self.watcher.publish(prefix + "/write/6408", b"", retain=True)   # cleared
                place(6408, before[6408:6412])

    def test_a_result_is_not_retained(self):
        self.assertEqual(self.write("t/rw/write/6412", b"6412"), "0")
        self.assertFalse([m for m in self.watcher.on("t/rw/write/6412/result") if m.retain])
        self.assertEqual(self.retained("t/rw/write/6412/result"), [])

    def test_the_qos_and_retain_flags_of_what_the_bridge_sends(self):
        # As the broker received them, from its log.
        for qos in [0, 1, 2]:
            with self.subTest(qos=qos):
                prefix = f"t/qos{qos}"
                bridge = self.bridge("--qos", str(qos), "--fields", "6144", "--client-id", f"qos{qos}",
                                     prefix=prefix)
                self.await_status(prefix, "online", bridge)
                for topic in ["field/6144", "status"]:
                    self.assertRegex(self.broker.log(),
                                     rf"Received PUBLISH from qos{qos} \(d0, q{qos}, r1, m\d+, '{prefix}/{topic}'")
                bridge.stop()
                self.assertRegex(self.broker.log(),
                                 rf"Received PUBLISH from qos{qos} \(d0, q{qos}, r1, m\d+, '{prefix}/status', "
                                 r"\.\.\. \(7 bytes\)\)")   # offline

    def test_nothing_is_taken_when_writes_are_not_allowed(self):
        self.assertIn("Received SUBSCRIBE from writing", self.broker.log())
        self.assertNotIn("Received SUBSCRIBE from reading", self.broker.log())
        before = raw()
        self.watcher.publish("t/ro/write/6144", b"99")
        self.write("t/rw/write/100", b"1")   # a write through the broker after it, done
        time.sleep(0.2)
        self.assertEqual(raw(), before)
        self.assertEqual(self.watcher.on("t/ro/write/6144/result"), [])
        self.assertNotIn("write", self.reading.stderr().replace("writes off", ""))

    def test_a_retained_write_never_acts(self):
        for protocol in ["3.1.1", "5"]:
            with self.subTest(protocol=protocol):
                prefix = "t/late" + protocol.replace(".", "")
                self.watcher.publish(prefix + "/write/6400", b"777", retain=True)
                before = raw()
                bridge = self.bridge("--allow-writes", "--protocol", protocol, prefix=prefix)
                self.await_status(prefix, "online", bridge)
                # Its subscriptions came before its status: a write sent now comes
                # after the retained one, which never acted.
                before_result = len(self.watcher.on(prefix + "/write/6404/result"))
                self.watcher.publish(prefix + "/write/6404", b"5")
                self.assertTrue(self.watcher.wait_for(
                    lambda m: sum(x.topic == prefix + "/write/6404/result" for x in m) > before_result))
                self.assertEqual(raw()[6400:6404], before[6400:6404])
                self.assertEqual(raw()[6404:6408], struct.pack("<i", 5))
                results = [m.payload for m in self.watcher.on(prefix + "/write/6400/result")]
                # MQTT 5 asks the broker to send no retained message; 3.1.1 gets it and says why it did nothing.
                self.assertEqual(results, [] if protocol == "5" else [b"error: retained message ignored; a write acts "
                                                                     b"only when sent (clear it with an empty retained "
                                                                     b"message)"])
                self.watcher.publish(prefix + "/write/6400", b"", retain=True)   # cleared
                bridge.stop()
                place(6404, before[6404:6408])


class Connection(WithBroker):
    def test_stops_cleanly_with_status_offline_retained(self):
        for sig, protocol in [(signal.SIGINT, "3.1.1"), (signal.SIGTERM, "5"), (signal.SIGHUP, "3.1.1")]:
            with self.subTest(signal=sig, protocol=protocol):
                bridge = self.bridge("--protocol", protocol, "--qos", "1", prefix="t/stop")
                self.await_status("t/stop", "online", bridge)
                self.assertEqual(bridge.stop(sig), 0, bridge.stderr())
                self.await_status("t/stop", "offline", bridge, 5)
                self.assertIn("stopped; status offline", bridge.stderr())
                self.assertEqual(self.retained("t/stop/status"), [(b"offline", True)])

    def test_the_last_will_says_offline_retained_when_the_bridge_dies(self):
        bridge = self.bridge("--keepalive", "5", prefix="t/will")
        self.await_status("t/will", "online", bridge)
        bridge.stop(signal.SIGKILL)
        self.await_status("t/will", "offline", bridge)
        self.assertEqual(self.retained("t/will/status"), [(b"offline", True)])

    def test_a_stopped_broker_gets_nothing_piled_up_for_it(self):
        # Every field of the integer bank changes at each poll while the
        # broker is stopped: a bridge that queued them would grow and, at
        # the broker's return, flood it with values long overwritten.
        bridge = self.bridge("--qos", "1", "--interval", "10", "--fields", "6144:256", prefix="t/pressure")
        self.await_status("t/pressure", "online", bridge)
        topic = "t/pressure/field/6144"
        self.assertTrue(self.watcher.wait_latest(topic, b"6144"))
        before = bridge.memory_kib()
        self.broker.pause()
        try:
            deadline = time.monotonic() + 3
            value = 0
            while time.monotonic() < deadline:
                value += 1
                place(6144, struct.pack("<256i", *[value] * 256))
                time.sleep(0.01)
            grown = bridge.memory_kib() - before
        finally:
            self.broker.resume()
        since = len(self.watcher.messages)
        self.assertTrue(self.watcher.wait_latest(topic, str(value).encode(), since=since), bridge.stderr())
        time.sleep(0.5)
        arrived = [int(m.payload) for m in self.watcher.messages[since:] if m.topic == topic]
        self.assertLess(grown, 2048, f"the bridge grew by {grown} KiB")
        # A few rounds that were on their way when the broker stopped, then
        # the latest value: never a backlog of the values in between.
        self.assertLess(len(arrived), 30, arrived)
        self.assertEqual(arrived[-1], value)


    def test_a_message_of_the_packet_limit_is_sent_and_one_a_byte_over_is_not(self):
        # The field message PREFIX/field/6144 is the largest the bridge sends
        # here, 2 bytes over its status "online". The prefix's length sets
        # the message's remaining length, whose own length on the wire grows
        # a byte at 128 and at 16384.
        payload = library_texts()[6144].encode()
        cases = [   # remaining length of the field message, QoS, protocol
            (127, 0, "3.1.1"), (128, 0, "3.1.1"), (16383, 0, "3.1.1"), (16384, 0, "3.1.1"),
            (127, 1, "3.1.1"), (128, 1, "3.1.1"), (16384, 1, "3.1.1"), (128, 1, "5"), (16384, 0, "5"),
        ]
        for n, (remaining, qos, protocol) in enumerate(cases):
            overhead = 2 + len("/field/6144") + len(payload) + 2 * (qos > 0) + (protocol == "5")
            prefix = f"t/pk{n}/" + "x" * (remaining - overhead - len(f"t/pk{n}/"))
            size = 1 + (1 if remaining < 128 else 2 if remaining < 16384 else 3) + remaining
            for limit in [size, size - 1] + ([size - 2] if qos and size > 129 else []):
                with self.subTest(remaining=remaining, qos=qos, protocol=protocol, limit=limit - size):
                    since = len(self.watcher.messages)
                    bridge = self.bridge("--fields", "6144", "--qos", str(qos), "--protocol", protocol,
                                         "--max-packet", str(limit), prefix=prefix)
                    # The field goes out before the status, in order.
                    self.await_status(prefix, "online", bridge, since=since)
                    sent = [m.payload for m in self.watcher.messages[since:] if m.topic == prefix + "/field/6144"]
                    self.assertEqual(sent, [payload] if limit == size else [], bridge.stderr())
                    self.assertEqual("warning: not sending" in bridge.stderr(), limit < size, bridge.stderr())
                    bridge.close()

    def test_after_a_stall_the_missed_polls_are_not_made_up(self):
        # Stopped for ten intervals, the bridge then polls at its interval:
        # never the missed polls back to back, each of which would publish
        # the field that changes all the time.
        bridge = self.bridge("--interval", "100", "--fields", "6144", prefix="t/stall")
        self.await_status("t/stall", "online", bridge)
        topic = "t/stall/field/6144"
        bridge.process.send_signal(signal.SIGSTOP)
        changing = threading.Event()
        value = itertools.count(1)

        def change():
            while not changing.is_set():
                place(6144, struct.pack("<i", next(value)))

        changer = threading.Thread(target=change)
        try:
            time.sleep(1)
            changer.start()
            resumed = time.monotonic()
            bridge.process.send_signal(signal.SIGCONT)
            time.sleep(0.8)
        finally:
            changing.set()
            bridge.process.send_signal(signal.SIGCONT)
            if changer.is_alive():
                changer.join()
        place(6144, struct.pack("<i", 6144))
        after = [m.time - resumed for m in self.watcher.on(topic) if m.time >= resumed]
        # Polls at 0, 0.1, ... 0.5 s after the stall: 6, where making up
        # the ten missed ones first gives 16.
        early = [t for t in after if t < 0.55]
        self.assertGreaterEqual(len(early), 2, after)
        self.assertLessEqual(len(early), 8, after)


class Reconnect(WithBroker):
    def outage(self, seconds):
        """Kills the broker (its retained messages go with it) for `seconds`;
        returns when it takes connections again."""
        self.watcher.close()
        self.broker.kill()
        time.sleep(seconds)
        self.broker.start()
        back = time.monotonic()
        self.start_watcher()
        return back

    def test_back_soon_after_each_outage_and_everything_again(self):
        bridge = self.bridge(prefix="t/again")
        self.await_status("t/again", "online", bridge)
        for n, outage_s in enumerate([3, 0.3]):
            if n:
                time.sleep(10.5)
            with self.subTest(outage=n + 1):
                back = self.outage(outage_s)
                self.assertTrue(self.watcher.wait_for(
                    lambda m: len({x.topic for x in m if x.topic.startswith("t/again/field/")}) == FIELD_COUNT, 30),
                    bridge.stderr())
                self.await_status("t/again", "online", bridge)
                took = self.watcher.on("t/again/status")[0].time - back
                # Delays of 0.5, 1, 2 and 4 s (each jittered by up to half)
                # cover the first outage; the link then stays up long enough
                # for the second to start again from the first step (where
                # the next delay would be 8 s).
                self.assertLess(took, 5 if n == 0 else 2.5, f"{took:.2f} s; bridge said:\n{bridge.stderr()}")
                self.assertEqual(self.watcher.latest("t/again/field/6144"), b"6144")
        said = bridge.stderr().splitlines()
        # Every change of state is said, however soon it repeats.
        changes = [line for line in said if "connected to 127.0.0.1" in line or "lost the broker" in line]
        self.assertEqual(len(changes), 5, said)
        self.assertIn("connected to", changes[-1])


    def test_a_change_of_state_lets_a_failure_be_said_again(self):
        # Can't reach (said), connected and lost (changes), can't reach
        # again: said again, well within the minute that repeats wait.
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        broker = Broker(directory.name)
        self.addCleanup(broker.stop)
        bridge = self.bridge(port=broker.port(), prefix="t/said")
        unreachable = "can't reach the broker"
        self.assertTrue(wait_until(lambda: unreachable in bridge.stderr()), bridge.stderr())
        broker.start()
        self.assertTrue(wait_until(lambda: "connected to" in bridge.stderr()), bridge.stderr())
        broker.kill()
        self.assertTrue(wait_until(lambda: bridge.stderr().count(unreachable) == 2), bridge.stderr())


class Region(WithBroker):
    """The region as the bridge meets it: late, replaced, truncated."""

    publisher_args = None   # each test starts what it needs

    def setUp(self):
        self.addCleanup(remove_object)

    def start_publisher(self, *args):
        process = start_publisher(*args)
        self.addCleanup(end_publisher, process)
        return process

    def test_waits_for_the_region_creating_nothing_and_says_so_once(self):
        bridge = self.bridge("--interval", "20", "--snapshot", "1", "--allow-writes", prefix="t/late")
        self.await_status("t/late", "no-region", bridge)
        self.watcher.publish("t/late/write/6144", b"1")   # no region: the writer's own word for it
        self.assertTrue(self.watcher.wait_latest("t/late/write/6144/result", b"2"), bridge.stderr())
        time.sleep(1.2)
        self.assertFalse(os.path.exists(OBJECT_PATH))
        self.assertEqual(self.watcher.on("t/late/snapshot"), [])   # no empty snapshot
        publisher = self.start_publisher()   # no --force: nothing was there
        self.await_status("t/late", "online", bridge)
        self.assertEqual(os.stat(OBJECT_PATH).st_mode & 0o777, 0o600)   # the publisher's own object
        self.assertTrue(self.watcher.wait_for(
            lambda m: len({x.topic for x in m if x.topic.startswith("t/late/field/")}) == FIELD_COUNT))
        said = bridge.stderr()
        self.assertNotIn("Error! SHM:", said)
        self.assertEqual(said.count("waiting for the region /shm_tavo: it does not exist yet"), 1, said)
        self.assertIn("the region /shm_tavo is attached", said)
        self.assertIsNone(publisher.poll())

    def test_a_failing_attach_is_tried_again_seldom_and_said_once(self):
        # stat and access (by the real user, root) find the object ready,
        # while the library's open (by the effective user) is refused: every
        # attempt fails, and the library says so at each.
        if os.geteuid() != 0:
            self.skipTest("needs root, to run the bridge with another effective user")
        if EMULATOR:   # the target's loader then ignores the library path the emulator gives it
            self.skipTest("under an emulator a bridge of two users can't find the target's libraries")
        self.start_publisher()
        bridge = self.bridge("--interval", "20", prefix="t/refused", runner=["setpriv", "--euid", "65534",
                                                                           "--clear-groups"])
        self.await_status("t/refused", "no-region", bridge)
        time.sleep(2.5)   # 125 intervals
        said = bridge.stderr()
        self.assertEqual(said.count("Error! SHM:"), 1, said)
        self.assertEqual(said.count("can't be attached"), 1, said)
        self.assertIsNone(bridge.process.poll())

    def test_the_stand_in_takes_over_an_empty_object_a_client_left(self):
        make_object(0, 0o705)
        publisher = self.start_publisher()
        self.assertEqual(os.path.getsize(OBJECT_PATH), REGION_SIZE)
        self.assertEqual(os.stat(OBJECT_PATH).st_mode & 0o777, 0o600)
        end_publisher(publisher)
        self.assertFalse(os.path.exists(OBJECT_PATH))
        make_object(1, 0o600)   # anything else is left alone
        self.assertRaisesRegex(RuntimeError, "already exists", start_publisher)
        self.assertEqual(os.path.getsize(OBJECT_PATH), 1)

    def restart_publisher(self):
        end_publisher(self.publisher)
        self.publisher = start_publisher()

    def truncate(self):
        os.truncate(OBJECT_PATH, 8192)   # the watched fields stay inside: no bus error warns

    def test_a_replaced_or_truncated_region_goes_stale_and_the_bridge_exits(self):
        stale_result = b"error: the region /shm_tavo was replaced or truncated since the bridge attached; " \
                       b"nothing written"
        cases = [   # what happens to the object, the bridge's interval, whether a write comes first, what it says
            (self.restart_publisher, "20", False, "removed or replaced"),
            (self.restart_publisher, "3600000", True, "removed or replaced"),
            (self.truncate, "20", False, "truncated below"),
            (self.truncate, "3600000", True, "truncated below"),
        ]
        for n, (change, interval, write, said) in enumerate(cases):
            with self.subTest(change=change.__name__, write=write), self.publishing():
                prefix = f"t/stale{n}"
                bridge = self.bridge("--interval", interval, "--fields", "6144:2", "--allow-writes", "--qos", "1",
                                     prefix=prefix)
                self.await_status(prefix, "online", bridge)
                change()
                if write:
                    before = raw()
                    # An hour's interval: the write finds it out by itself.
                    self.watcher.publish(prefix + "/write/6144", b"99")
                    self.assertTrue(self.watcher.wait_latest(prefix + "/write/6144/result", stale_result),
                                    bridge.stderr())
                    self.assertEqual(raw(), before)
                self.await_status(prefix, "stale", bridge, 5)
                self.assertEqual(bridge.wait(5), 1, bridge.stderr())
                self.assertIn(said, bridge.stderr())
                self.assertEqual(self.retained(prefix + "/status"), [(b"stale", True)])

    @contextlib.contextmanager
    def publishing(self):
        """A stand-in for the time of a with block (restart_publisher may
        replace it), stopped and its object gone at the end."""
        self.publisher = start_publisher()
        try:
            yield
        finally:
            end_publisher(self.publisher)
            remove_object()


class Limits(WithBroker):
    """A broker that takes messages of up to 8192 bytes, less than a whole
    region's snapshot."""

    broker_settings = "allow_anonymous true\nmax_packet_size 8192\n"

    def connections(self, bridge):
        return bridge.stderr().count("connected to 127.0.0.1")

    def test_an_oversized_message_is_never_sent_and_the_link_stays(self):
        cases = [   # protocol, arguments, where the limit comes from
            ("3.1.1", ["--max-packet", "8192"], "of --max-packet"),
            ("5", [], "that the broker takes"),   # announced in its CONNACK
        ]
        for n, (protocol, args, limit) in enumerate(cases):
            with self.subTest(protocol=protocol):
                prefix = f"t/big{n}"
                bridge = self.bridge("--protocol", protocol, "--snapshot", "1", *args, prefix=prefix)
                self.await_status(prefix, "online", bridge)
                time.sleep(2.3)   # two snapshots due
                said = bridge.stderr()
                self.assertEqual(self.connections(bridge), 1, said)
                self.assertEqual(said.count(f'warning: not sending "{prefix}/snapshot"'), 1, said)
                self.assertIn(limit, said)
                self.assertEqual(self.watcher.on(prefix + "/snapshot"), [])
                self.assertEqual([m.payload for m in self.watcher.on(prefix + "/status")], [b"online"])

    def test_a_broker_that_drops_the_link_at_once_sees_the_bridge_back_ever_more_slowly(self):
        # The bridge told the broker takes more than it does: every snapshot
        # costs the connection a second after it was made.
        bridge = self.bridge("--snapshot", "1", "--max-packet", "1000000", "--fields", "0:1441", prefix="t/flap")
        self.await_status("t/flap", "online", bridge)
        started = time.monotonic()
        time.sleep(7)
        # Delays of 0.5, 1 and 2 s, each jittered down by up to half, after
        # a second's connection each: at most 4 connections in 7 s, where a
        # delay that starts again at each connect makes 5 or more.
        self.assertLessEqual(self.connections(bridge), 4, bridge.stderr())
        self.assertGreaterEqual(self.connections(bridge), 2, bridge.stderr())
        self.assertGreater(time.monotonic() - started, 6.9)


def readme_acl():
    """The broker ACL that the bridge's page gives for a fleet."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "doc", "mqtt.md")) as f:
        readme = f.read()
    block = readme[readme.index("pattern write tavoshm/%u"):]
    return "".join(line.strip() + "\n" for line in block[:block.index("```")].splitlines())


class Login(WithBroker):
    """A broker with a password file and the bridge page's ACL: the device "device"
    publishes under tavoshm/device, the watcher logs in as "operator"."""

    password = "pw-" + os.urandom(12).hex()
    operator_password = "op-" + os.urandom(12).hex()
    prefix = "tavoshm/device"

    watcher_login = ("tavoshm/#", "operator", operator_password)
    password_files = 0

    @classmethod
    def prepare(cls, directory):
        passwords = os.path.join(directory, "passwords")
        descriptor = os.open(passwords, os.O_WRONLY | os.O_CREAT, 0o600)
        os.write(descriptor, f"device:{cls.password}\noperator:{cls.operator_password}\n".encode())
        os.close(descriptor)
        subprocess.run(["mosquitto_passwd", "-U", passwords], check=True, timeout=30)   # hashes it in place
        acl = os.path.join(directory, "acl")
        with open(acl, "w") as f:
            f.write(readme_acl())
        return f"allow_anonymous false\npassword_file {passwords}\nacl_file {acl}\n", None

    def password_file(self, password, mode=0o600, end="\n"):
        type(self).password_files += 1
        path = os.path.join(self.scratch.name, f"password-{self.password_files}")
        with open(path, "w", newline="") as f:
            f.write(password + end)
        os.chmod(path, mode)
        return path

    def test_right_credentials_are_taken_and_the_password_shows_nowhere(self):
        cases = [   # how the password comes, whether the bridge warns of the file's mode
            ("file", 0o600, False), ("file readable by others", 0o644, True),
            ("file readable by its group", 0o640, True), ("file with CRLF", 0o600, False),
            ("environment", None, False)]
        for how, mode, warns in cases:
            with self.subTest(how=how):
                since = len(self.watcher.messages)   # this bridge's messages only
                login = ["--username", "device", "--allow-writes"]
                if mode is None:
                    bridge = self.bridge(*login, prefix=self.prefix, env={"TAVOSHM_MQTT_PASSWORD": self.password})
                else:
                    end = "\r\n" if "CRLF" in how else "\n"
                    bridge = self.bridge(*login, "--password-file", self.password_file(self.password, mode, end),
                                         prefix=self.prefix)
                self.await_status(self.prefix, "online", bridge, since=since)
                self.assertTrue(self.watcher.wait_latest(self.prefix + "/field/6144", b"6144", since=since))
                # The ACL lets the operator write and the device answer.
                self.watcher.publish(self.prefix + "/write/6400", b"6400")
                self.assertTrue(self.watcher.wait_latest(self.prefix + "/write/6400/result", b"0", since=since),
                                bridge.stderr())
                shown = [subprocess.run(["ps", "-eww", "-o", "args"], capture_output=True, text=True).stdout]
                if not EMULATOR:   # the emulator keeps its own copy of the environment
                    shown.append(subprocess.run(["ps", "axeww"], capture_output=True, text=True).stdout)
                    with open(f"/proc/{bridge.process.pid}/environ", "rb") as f:
                        shown.append(f.read().decode(errors="replace"))
                self.assertEqual(bridge.stop(), 0, bridge.stderr())
                shown += [bridge.stderr(), self.broker.log()]
                for text in shown:
                    self.assertNotIn(self.password, text)
                self.assertEqual("may be read by others" in bridge.stderr(), warns)

    def test_wrong_credentials_are_refused_with_a_clear_word(self):
        cases = [   # arguments, what the broker said
            (["--username", "device", "--password-file", "WRONG"], "not authorised"),
            (["--username", "device", "--password-file", "WRONG", "--protocol", "5"], "not authorized"),
            (["--username", "nobody", "--password-file", "RIGHT"], "not authorised"),
            ([], "not authorised"),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                args = [self.password_file("wrong-" + self.password) if a == "WRONG" else
                        self.password_file(self.password) if a == "RIGHT" else a for a in args]
                bridge = self.bridge(*args)
                self.assertEqual(bridge.wait(), 1, bridge.stderr())
                self.assertIn("refused the connection", bridge.stderr())
                self.assertIn("check --username and the password", bridge.stderr())
                self.assertIn(said, bridge.stderr().lower())
                self.assertNotIn(self.password, bridge.stderr())


class Tls(WithBroker):
    @classmethod
    def prepare(cls, d):
        cls.files = {name: os.path.join(d, name) for name in
                     ["ca.crt", "ca.key", "other-ca.crt", "other-ca.key", "broker.crt", "broker.key",
                      "elsewhere.crt", "elsewhere.key", "client.crt", "client.key"]}
        f = cls.files
        for ca in ["ca", "other-ca"]:
            cls.openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", f[ca + ".key"], "-out", f[ca + ".crt"], "-subj", "/CN=" + ca, "-days", "2")
        for name, names in [("broker", "IP:127.0.0.1"), ("elsewhere", "DNS:elsewhere.test"), ("client", "DNS:client")]:
            cls.certificate(name, names)
        cls.capath = os.path.join(d, "capath")
        os.mkdir(cls.capath)
        with open(f["ca.crt"], "rb") as source, open(os.path.join(cls.capath, "ca.pem"), "wb") as copy:
            copy.write(source.read())
        cls.openssl("rehash", cls.capath)
        server = f"cafile {f['ca.crt']}\ncertfile {f['broker.crt']}\nkeyfile {f['broker.key']}\n"
        return cls.broker_settings, {
            "plain": "",
            "tls": server,
            "elsewhere": f"cafile {f['ca.crt']}\ncertfile {f['elsewhere.crt']}\nkeyfile {f['elsewhere.key']}\n",
            "client-cert": server + "require_certificate true\n",
        }

    @classmethod
    def openssl(cls, *args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)

    @classmethod
    def certificate(cls, name, names):
        f, csr = cls.files, os.path.join(cls.scratch.name, name + ".csr")
        extensions = os.path.join(cls.scratch.name, name + ".ext")
        with open(extensions, "w") as out:
            out.write(f"subjectAltName={names}\n")
        cls.openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                    f[name + ".key"], "-out", csr, "-subj", "/CN=" + name)
        cls.openssl("x509", "-req", "-in", csr, "-CA", f["ca.crt"], "-CAkey", f["ca.key"], "-CAcreateserial",
                    "-out", f[name + ".crt"], "-days", "2", "-extfile", extensions)

    def test_the_broker_is_checked_and_a_client_certificate_given(self):
        f = self.files
        cases = [   # listener, arguments, what the bridge says when it can't connect (None: it connects)
            ("tls", ["--cafile", f["ca.crt"]], None),
            ("tls", ["--capath", self.capath], None),
            ("tls", ["--cafile", f["other-ca.crt"]], "certificate verify failed"),   # not from the CA trusted
            ("elsewhere", ["--cafile", f["ca.crt"]], "host name verification failed"),   # for another name
            ("client-cert", ["--cafile", f["ca.crt"], "--cert", f["client.crt"], "--key", f["client.key"]], None),
            # The broker wants one; under TLS 1.3 its alert may come after the
            # client's handshake is done, and then the next read fails.
            ("client-cert", ["--cafile", f["ca.crt"]], "certificate required|Protocol error|connection was lost"),
        ]
        for n, (listener, args, said) in enumerate(cases):
            with self.subTest(listener=listener, args=[os.path.basename(a) for a in args]):
                prefix = f"t/tls{n}"
                bridge = self.bridge(*args, port=self.broker.port(listener), prefix=prefix)
                if said is None:
                    self.await_status(prefix, "online", bridge)
                else:
                    self.assertTrue(wait_until(lambda: "trying again" in bridge.stderr()), bridge.stderr())
                    self.assertRegex(bridge.stderr(), said)
                    self.assertIsNone(self.watcher.latest(prefix + "/status"))
                    self.assertIsNone(bridge.process.poll())   # it goes on trying
                bridge.stop(signal.SIGKILL)

    def test_a_failure_that_repeats_is_said_once(self):
        # Each attempt meets the same failure, told by libmosquitto's own
        # lines and the bridge's: each kind said once, however its words
        # vary from one attempt to the next.
        for listener, ca in [("tls", "other-ca.crt"), ("client-cert", "ca.crt")]:
            with self.subTest(listener=listener):
                bridge = self.bridge("--cafile", self.files[ca], port=self.broker.port(listener), prefix="t/tlsr")
                self.assertTrue(wait_until(lambda: "trying again" in bridge.stderr()), bridge.stderr())
                time.sleep(2)   # at least two more attempts
                said = [line for line in bridge.stderr().splitlines()   # but the start's and the region's
                        if "publishing" not in line]
                own = [line for line in said if "trying again" in line]
                self.assertEqual(len(own), 1, said)   # the bridge's own once
                # libmosquitto's at most once (a TLS 1.3 alert after the
                # handshake may leave it nothing to say)
                self.assertLessEqual(len(said) - len(own), 1, said)
                bridge.close()


if __name__ == "__main__":
    refuse_unless_private()
    unittest.main(verbosity=2)
