"""tavoshm-mqtt against a real broker (Debian's mosquitto on 127.0.0.1, a free
port, started and stopped here) and the stand-in publisher, in a private
/dev/shm. What the bridge publishes is checked with a paho-mqtt client; the
region's bytes are read and placed directly. Each class runs as a test of its
own: python3 test_mqtt.py CLASS."""

import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from broker import Broker, Watcher, wait_until
from region import EMULATOR, place, raw, refuse_unless_private, remove_object, start_publisher, stop_publisher, tool

BRIDGE = [*EMULATOR, os.environ["TAVOSHM_MQTT"]]
FIELD_COUNT = 1441
LIVE_FIELDS = {8, 232, 1808}   # what the stand-in's --live moves


def library_texts():
    """Every field's text as shm_read(offset, 1) gives it, through the tool."""
    return {e["offset"]: e["value"] for e in json.loads(tool("dump", "--json").stdout)}


class Bridge:
    """The bridge as a process of its own, its stderr kept in a file."""

    def __init__(self, port, *args, prefix="t/dev", env=None):
        self.log = tempfile.TemporaryFile()
        prefix_args = ["--prefix", prefix] if prefix else []
        self.process = subprocess.Popen([*BRIDGE, "--host", "127.0.0.1", "--port", str(port), *prefix_args, *args],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.log,
                                        env=dict(os.environ, **(env or {})))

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
                self.process.kill()
                self.process.wait()
        return self.process.returncode

    def close(self):
        self.stop(signal.SIGKILL)
        self.log.close()


class WithBroker(unittest.TestCase):
    """A broker, a stand-in publisher (unless `publisher_args` is None) and a
    checking client on everything, for the class; bridges stopped after each
    test."""

    publisher_args = []

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.broker = Broker(cls.scratch.name).start()
        cls.publisher = start_publisher(*cls.publisher_args) if cls.publisher_args is not None else None
        cls.watcher = Watcher(cls.broker.port())

    @classmethod
    def tearDownClass(cls):
        cls.watcher.close()
        if cls.publisher:
            stop_publisher(cls.publisher)
        cls.broker.stop()
        cls.scratch.cleanup()
        remove_object()

    def setUp(self):
        self.bridges = []

    def tearDown(self):
        for bridge in self.bridges:
            bridge.close()

    def bridge(self, *args, port=None, **kwargs):
        bridge = Bridge(port or self.broker.port(), *args, **kwargs)
        self.bridges.append(bridge)
        return bridge

    def await_status(self, prefix, status, bridge, seconds=20, since=0):
        self.assertTrue(self.watcher.wait_latest(prefix + "/status", status, seconds, since),
                        f"{prefix}/status never became {status!r}; bridge said:\n{bridge.stderr()}")


class CommandLine(unittest.TestCase):
    def run_bridge(self, *args, env=None):
        return subprocess.run([*BRIDGE, *args], capture_output=True, text=True, timeout=30,
                              env=dict(os.environ, **(env or {})))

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
            ]
            for args, named in cases:
                with self.subTest(args=args):
                    result = self.run_bridge(*args)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(named, result.stderr)
        result = self.run_bridge(env={"TAVOSHM_MQTT_PASSWORD": "pw"})
        self.assertEqual(result.returncode, 2)
        self.assertIn("needs --username", result.stderr)

    def test_help_and_version(self):
        self.assertTrue(self.run_bridge("--help").stdout.startswith("usage: tavoshm-mqtt"))
        result = self.run_bridge("--version")
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout, r"^tavoshm-mqtt \d+\.\d+\.\d+\.\d+\nlibtavoshm 0,0,0,2\nlibmosquitto 2\.\d+\.\d+\n$")


class Values(WithBroker):
    publisher_args = ["--live", "2"]
    interval_ms = 200

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The default prefix, from the host name.
        cls.prefix = "tavoshm/" + socket.gethostname()
        cls.started = Bridge(cls.broker.port(), "--interval", str(cls.interval_ms), "--snapshot", "1", prefix=None)

    @classmethod
    def tearDownClass(cls):
        cls.started.close()
        super().tearDownClass()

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

    def test_fields_chooses_what_is_published(self):
        bridge = self.bridge("--fields", "0x1800:3,2048,6148:2,18840:9", prefix="t/some")
        self.await_status("t/some", "online", bridge)
        time.sleep(0.3)
        topics = {m.topic for m in self.watcher.messages if m.topic.startswith("t/some/field/")}
        self.assertEqual(topics, {f"t/some/field/{offset}" for offset in [6144, 6148, 6152, 2048, 18840]})


class Writes(WithBroker):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.writing = Bridge(cls.broker.port(), "--allow-writes", "--protocol", "5", "--qos", "1",
                             "--client-id", "writing", prefix="t/rw")
        cls.reading = Bridge(cls.broker.port(), "--client-id", "reading", prefix="t/ro")

    @classmethod
    def tearDownClass(cls):
        cls.writing.close()
        cls.reading.close()
        super().tearDownClass()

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
    publisher_args = None   # each test starts what it needs

    def tearDown(self):
        super().tearDown()
        if getattr(self, "publisher_process", None):
            stop_publisher(self.publisher_process)
        remove_object()

    def start_publisher(self, *args):
        self.publisher_process = start_publisher(*args)

    def test_stops_cleanly_with_status_offline(self):
        self.start_publisher()
        for sig, protocol in [(signal.SIGINT, "3.1.1"), (signal.SIGTERM, "5")]:
            with self.subTest(signal=sig, protocol=protocol):
                bridge = self.bridge("--protocol", protocol, "--qos", "1", prefix="t/stop")
                self.await_status("t/stop", "online", bridge)
                self.assertEqual(bridge.stop(sig), 0, bridge.stderr())
                self.await_status("t/stop", "offline", bridge, 5)
                self.assertIn("stopped; status offline", bridge.stderr())

    def test_the_last_will_says_offline_when_the_bridge_dies(self):
        self.start_publisher()
        bridge = self.bridge("--keepalive", "5", prefix="t/will")
        self.await_status("t/will", "online", bridge)
        bridge.stop(signal.SIGKILL)
        self.await_status("t/will", "offline", bridge)

    def test_reconnects_and_republishes_after_the_broker_restarts(self):
        self.start_publisher()
        bridge = self.bridge(prefix="t/again")
        self.await_status("t/again", "online", bridge)
        self.watcher.close()
        self.broker.kill()   # retained messages go with it: no persistence
        time.sleep(0.5)
        self.broker.start()
        type(self).watcher = Watcher(self.broker.port())
        self.assertTrue(self.watcher.wait_for(
            lambda m: len({x.topic for x in m if x.topic.startswith("t/again/field/")}) == FIELD_COUNT, 30),
            bridge.stderr())
        self.await_status("t/again", "online", bridge)
        self.assertIn("lost the broker at 127.0.0.1", bridge.stderr())
        self.assertEqual(self.watcher.latest("t/again/field/6144"), b"6144")

    def test_status_no_region_until_the_region_comes(self):
        bridge = self.bridge("--interval", "50", prefix="t/late")
        self.await_status("t/late", "no-region", bridge)
        time.sleep(0.5)
        self.start_publisher("--force")   # the bridge's first call made the object, empty
        self.await_status("t/late", "online", bridge)
        self.assertTrue(self.watcher.wait_for(
            lambda m: len({x.topic for x in m if x.topic.startswith("t/late/field/")}) == FIELD_COUNT))
        said = bridge.stderr()
        self.assertGreater(said.count("Error! SHM:"), 3)                 # the library, at each attempt
        self.assertEqual(said.count("tavoshm-mqtt: the region /shm_tavo can't be attached"), 1)   # the bridge, once
        self.assertIn("the region /shm_tavo is attached", said)


def readme_acl():
    """The broker ACL that the README gives for a fleet."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")) as f:
        readme = f.read()
    block = readme[readme.index("pattern write tavoshm/%u"):]
    return "".join(line.strip() + "\n" for line in block[:block.index("```")].splitlines())


class Login(WithBroker):
    """A broker with a password file and the README's ACL: the device "device"
    publishes under tavoshm/device, the watcher logs in as "operator"."""

    password = "pw-" + os.urandom(12).hex()
    operator_password = "op-" + os.urandom(12).hex()
    prefix = "tavoshm/device"

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        directory = cls.scratch.name
        passwords = os.path.join(directory, "passwords")
        descriptor = os.open(passwords, os.O_WRONLY | os.O_CREAT, 0o600)
        os.write(descriptor, f"device:{cls.password}\noperator:{cls.operator_password}\n".encode())
        os.close(descriptor)
        subprocess.run(["mosquitto_passwd", "-U", passwords], check=True, timeout=30)   # hashes it in place
        acl = os.path.join(directory, "acl")
        with open(acl, "w") as f:
            f.write(readme_acl())
        cls.broker = Broker(directory, f"allow_anonymous false\npassword_file {passwords}\nacl_file {acl}\n").start()
        cls.publisher = start_publisher()
        cls.watcher = Watcher(cls.broker.port(), "tavoshm/#", "operator", cls.operator_password)

    def password_file(self, password, mode=0o600):
        path = os.path.join(self.scratch.name, f"password-{len(self.bridges)}")
        with open(path, "w") as f:
            f.write(password + "\n")
        os.chmod(path, mode)
        return path

    def test_right_credentials_are_taken_and_the_password_shows_nowhere(self):
        cases = [   # how the password comes, whether the bridge warns of the file's mode
            ("file", 0o600, False), ("file readable by others", 0o644, True), ("environment", None, False)]
        for how, mode, warns in cases:
            with self.subTest(how=how):
                since = len(self.watcher.messages)   # this bridge's messages only
                login = ["--username", "device", "--allow-writes"]
                if mode is None:
                    bridge = self.bridge(*login, prefix=self.prefix, env={"TAVOSHM_MQTT_PASSWORD": self.password})
                else:
                    bridge = self.bridge(*login, "--password-file", self.password_file(self.password, mode),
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
                self.assertIn(said, bridge.stderr().lower())
                self.assertNotIn(self.password, bridge.stderr())


class Tls(WithBroker):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        d = cls.scratch.name
        cls.files = {name: os.path.join(d, name) for name in
                     ["ca.crt", "ca.key", "other-ca.crt", "other-ca.key", "broker.crt", "broker.key",
                      "elsewhere.crt", "elsewhere.key", "client.crt", "client.key"]}
        f = cls.files
        for ca in ["ca", "other-ca"]:
            cls.openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", f[ca + ".key"], "-out", f[ca + ".crt"], "-subj", "/CN=" + ca, "-days", "2")
        for name, names in [("broker", "IP:127.0.0.1"), ("elsewhere", "DNS:elsewhere.test"), ("client", "DNS:client")]:
            cls.certificate(name, names)
        server = f"cafile {f['ca.crt']}\ncertfile {f['broker.crt']}\nkeyfile {f['broker.key']}\n"
        cls.broker = Broker(d, listeners={
            "plain": "",
            "tls": server,
            "elsewhere": f"cafile {f['ca.crt']}\ncertfile {f['elsewhere.crt']}\nkeyfile {f['elsewhere.key']}\n",
            "client-cert": server + "require_certificate true\n",
        }).start()
        cls.capath = os.path.join(d, "capath")
        os.mkdir(cls.capath)
        with open(f["ca.crt"], "rb") as source, open(os.path.join(cls.capath, "ca.pem"), "wb") as copy:
            copy.write(source.read())
        cls.openssl("rehash", cls.capath)
        cls.publisher = start_publisher()
        cls.watcher = Watcher(cls.broker.port())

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


if __name__ == "__main__":
    refuse_unless_private()
    unittest.main(verbosity=2)
