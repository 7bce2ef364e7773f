"""tavoshm-modbus as its users meet it: the stand-in publisher in a private
/dev/shm, the server on a free port of 127.0.0.1, and real clients from
Debian: python3-pymodbus (3.x takes the unit as slave=, 2.x as unit=), mbpoll,
and plain sockets for what no client sends on purpose. Each class runs as a
test of its own: python3 test_modbus.py CLASS."""

import contextlib
import csv
import io
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from region import (
    EMULATOR, OBJECT_PATH, kill, make_object, place, publishing, readline_within, refuse_unless_private,
    remove_object, spawn, start_publisher, stop_publisher, tool, wait_until)

SERVER = [*EMULATOR, os.environ["TAVOSHM_MODBUS"]]
DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "doc", "modbus.md")
REGISTER_COUNT = 3174
NUMERIC_FIELDS = 1437
INTEGER_BANK, REAL_BANK = 951, 1463      # the registers of 0x1800 and 0x1C00
MAP = """offset,name,unit,scale,writable,description
0x1800,boiler.flow_temp,°C,0.1,yes,"Flow temperature, in tenths"
0x1804,boiler.setpoint,"deg, C",,,Setpoint: not marked writable
0x1C00,bank.real0,,,yes,First real
0x0846,system.word1,,,yes,Second u16 of the system block
"""
STALE_AFTER = 1   # seconds: many ticks of the stand-in's --live 20, also on a loaded machine
CONDITIONS_MAP = f"""offset,name,unit,scale,stale_after,low,high,hysteresis
8,demo.tick,,,{STALE_AFTER},,,
0x1800,boiler.flow_temp,°C,0.1,,10,80,5
0x1804,boiler.setpoint,°C,,,,7000,
"""
# The discrete inputs of CONDITIONS_MAP: (input, offset, name).
CONDITIONS_INPUTS = [("0", "", "live"), ("1", "6144", "boiler.flow_temp:low"), ("2", "6144", "boiler.flow_temp:high"),
                     ("3", "6148", "boiler.setpoint:high")]
# struct formats of each kind, little-endian as the region keeps them
FORMATS = {"i8": "b", "u8": "B", "i16": "h", "u16": "H", "i32": "i", "u64": "Q", "f32": "f", "f64": "d"}

try:
    from pymodbus.client import ModbusTcpClient          # 3.x
    UNIT = {"slave": 1}
except ImportError:                                       # 2.x, Debian 11
    from pymodbus.client.sync import ModbusTcpClient
    UNIT = {"unit": 1}


@contextlib.contextmanager
def region():
    """A publisher for the time of a with block; its object removed after."""
    try:
        with publishing():
            yield
    finally:
        remove_object()


def server_command(*args):
    return [*SERVER, *args]


class Server:
    """tavoshm-modbus on a free port of 127.0.0.1, its port from its start line."""

    def __init__(self, *args):
        self.process = spawn(server_command("--listen", "127.0.0.1:0", *args), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        self.start_line = readline_within(self.process, self.process.stderr)
        match = re.search(r" on 127\.0\.0\.1:(\d+): ", self.start_line)
        if not match:
            kill(self.process)
            raise RuntimeError(f"no start line: {self.start_line!r}")
        self.port = int(match.group(1))

    def client(self, **kwargs):
        client = ModbusTcpClient("127.0.0.1", port=self.port, timeout=5, **kwargs)
        if not client.connect():
            raise RuntimeError("pymodbus did not connect")
        return client

    def stop(self):
        """Stops it with SIGTERM: its exit status and the rest of its stderr."""
        self.process.terminate()
        try:
            _, err = self.process.communicate(timeout=10)
        finally:
            kill(self.process)
        return self.process.returncode, err


def library_texts():
    """Every field's text as the library gives it, by offset, through the tool."""
    return {e["offset"]: e["value"] for e in json.loads(tool("dump", "--json").stdout)}


def register_map(*args, discrete=False):
    """The register map's rows of registers, or with `discrete` those of the discrete inputs."""
    result = subprocess.run(server_command("--register-map", *args), capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    return [row for row in csv.DictReader(io.StringIO(result.stdout)) if (row["type"] == "discrete") == discrete]


def words_to_bytes(words, little):
    """The registers of one value as its bytes, most significant first."""
    ordered = list(reversed(words)) if little else words
    return b"".join(struct.pack(">H", w) for w in ordered)


def decode(kind, words, little, reals):
    """A field's value from its registers, as the library's text forms it."""
    if kind == "f64" and reals == "f32":
        return "%f" % struct.unpack(">f", words_to_bytes(words[:2], little))[0]
    if len(words) == 1:
        value = struct.unpack(">h" if kind in ("i8", "i16") else ">H", struct.pack(">H", words[0]))[0]
        return str(value)
    data = words_to_bytes(words, little)
    value = struct.unpack(">" + FORMATS[kind], data)[0]
    return "%f" % value if kind in ("f32", "f64") else str(value)


def expected_text(kind, text, reals):
    """What a client decodes for a field's library text: an f64 as f32 is rounded to nearest."""
    if kind == "f64" and reals == "f32":
        return "%f" % struct.unpack("<f", struct.pack("<f", float(text)))[0]
    return text


def chunks(rows, most=125):
    """Reads of at most `most` registers that cut no field: (first, count, rows)."""
    batch = []
    for row in rows:
        first, taken = int(row["register"]), 4 if row["type"].startswith("f32 from") else int(row["count"])
        if batch and first + taken - int(batch[0]["register"]) > most:
            yield int(batch[0]["register"]), batch_end - int(batch[0]["register"]), batch
            batch = []
        batch.append(row)
        batch_end = first + taken
    yield int(batch[0]["register"]), batch_end - int(batch[0]["register"]), batch


def raw_request(port, pdu, unit=1, transaction=7, protocol=0, source="127.0.0.1"):
    """Sends one request frame on a new connection: the answer's PDU, or None when it was closed."""
    with socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0)) as s:
        s.sendall(struct.pack(">HHHB", transaction, protocol, len(pdu) + 1, unit) + pdu)
        return receive_pdu(s)


def receive_pdu(s):
    header = receive(s, 7)
    if len(header) < 7:
        return None
    return receive(s, struct.unpack(">H", header[4:6])[0] - 1)


def receive(s, size):
    data = b""
    while len(data) < size:
        try:
            piece = s.recv(size - len(data))
        except (ConnectionResetError, socket.timeout):
            return data
        if not piece:
            return data
        data += piece
    return data


def read_pdu(first, count, function=3):
    return struct.pack(">BHH", function, first, count)


def exception_of(answer):
    """The exception code of an answer PDU, or None for a normal answer."""
    return answer[1] if answer and answer[0] & 0x80 else None


class WithServer(unittest.TestCase):
    """A publisher and a server for the class."""

    server_args = []
    publisher_args = []
    map_text = MAP

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.map = os.path.join(cls.scratch.name, "fields.csv")
        with open(cls.map, "w") as out:
            out.write(cls.map_text)
        cls.publisher = start_publisher(*cls.publisher_args)
        cls.server = Server(*[cls.map if arg == "MAP" else arg for arg in cls.server_args])

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.publisher.send_signal(signal.SIGCONT)
        stop_publisher(cls.publisher)
        cls.scratch.cleanup()
        remove_object()


class CommandLine(unittest.TestCase):
    def test_the_register_map_numbers_every_numeric_field_in_layout_order(self):
        rows = register_map()
        self.assertEqual(len(rows), NUMERIC_FIELDS)
        kinds = {int(line.split()[0]): line.split()[2] for line in tool("layout").stdout.decode().splitlines()[1:]}
        numeric = [offset for offset, kind in sorted(kinds.items()) if kind != "text"]
        self.assertEqual([int(r["offset"]) for r in rows], numeric)
        width = {"1": 1, "2": 2, "4": 4}
        expected = 0
        for row in rows:
            self.assertEqual(int(row["register"]), expected, row)
            expected += width[row["count"]]
        self.assertEqual(expected, REGISTER_COUNT)
        by_offset = {int(r["offset"]): r for r in rows}
        self.assertEqual(by_offset[0x1800], {"register": "951", "count": "2", "type": "i32 (high word first)",
                                             "offset": "6144", "name": "", "unit": "", "scale": "", "writable": ""})
        self.assertEqual(by_offset[0x1C00]["register"], str(REAL_BANK))
        self.assertEqual(by_offset[0x1C00]["type"], "f64 (high word first)")
        self.assertEqual(by_offset[0x0844]["type"], "u16")

    def test_options_show_in_the_register_map_and_never_move_a_field(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "fields.csv")
            with open(path, "w") as out:
                out.write(MAP)
            plain = register_map()
            rows = register_map("--map", path, "--reals", "f32", "--word-order", "little", "--allow-writes")
        self.assertEqual([r["register"] for r in rows], [r["register"] for r in plain])
        by_offset = {int(r["offset"]): r for r in rows}
        self.assertEqual(by_offset[0x1800], {"register": "951", "count": "2", "type": "i32 (low word first)",
                                             "offset": "6144", "name": "boiler.flow_temp", "unit": "°C",
                                             "scale": "0.1", "writable": "yes"})
        self.assertEqual((by_offset[0x1804]["unit"], by_offset[0x1804]["writable"]), ("deg, C", ""))
        self.assertEqual((by_offset[0x1C00]["count"], by_offset[0x1C00]["type"], by_offset[0x1C00]["writable"]),
                         ("2", "f32 from f64 (low word first)", "yes"))
        self.assertEqual([o for o, r in by_offset.items() if r["writable"]], [0x0846, 0x1800, 0x1C00])
        # Without a map every field of the writable groups but the texts.
        writable = [int(r["offset"]) for r in register_map("--allow-writes") if r["writable"]]
        self.assertEqual(len(writable), 1 + 12 + 256 + 256)

    def test_the_doc_pages_registers_are_the_servers(self):
        with open(DOC) as page:
            doc = page.read()
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "fields.csv")
            with open(path, "w") as out:
                out.write("offset,name,unit,scale,writable\n0x1800,boiler.flow_temp,°C,0.1,yes\n")
            rows = register_map("--map", path, "--allow-writes")
        printed = [",".join(row.values()) for row in rows]
        excerpt = re.search(r"^register,count,type.*?\n(.*?)```", doc, re.S | re.M).group(1).splitlines()
        self.assertTrue(excerpt and all(line in printed for line in excerpt), excerpt)
        by_offset = {int(r["offset"]): int(r["register"]) for r in rows}
        for wire, one_based, inputs, holding in re.findall(r"^\| (\d+)[^|]*\| (\d+) \| (\d+) \| (\d+) \|$", doc, re.M):
            self.assertEqual((int(one_based), int(inputs), int(holding)),
                             (int(wire) + 1, int(wire) + 30001, int(wire) + 40001))
            self.assertIn(int(wire), by_offset.values())
        self.assertEqual(by_offset[0x1800], 951)
        self.assertIn("-r %d " % (by_offset[0x1800] + 1), doc)

    def test_help_version_and_bad_command_lines(self):
        help_text = subprocess.run(server_command("--help"), capture_output=True, text=True).stdout
        for option in ["--listen", "--allow-from CIDR]...", "--word-order", "--reals", "--allow-writes",
                       "--max-clients", "--idle-timeout", "--register-map", "CAP_NET_BIND_SERVICE"]:
            self.assertIn(option, help_text)
        version = subprocess.run(server_command("--version"), capture_output=True, text=True).stdout
        self.assertRegex(version, r"^tavoshm-modbus \S+\nlibtavoshm 0,0,0,2\nlibmodbus 3\.\d+\.\d+\n$")
        for args in [["--word-order", "middle"], ["--reals", "f16"], ["--allow-from", "10.0.0.0/33"],
                     ["--allow-from", "nowhere"], ["--listen", "127.0.0.1"], ["--max-clients", "0"],
                     ["--idle-timeout", "0"], ["--reals", "f32", "--reals", "f64"], ["extra"]]:
            with self.subTest(args=args):
                result = subprocess.run(server_command(*args), capture_output=True, text=True, timeout=10)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("usage: tavoshm-modbus", result.stderr)
        result = subprocess.run(server_command("--allow-from", "10.0.0.0/8", "--allow-from", "::1", "--register-map"),
                                capture_output=True, text=True, timeout=10)
        self.assertEqual(result.returncode, 0, result.stderr)


class Registers(unittest.TestCase):
    """Every numeric field's registers, read with pymodbus and decoded, give
    the library's text for the field, in each word order and form of reals."""

    def test_every_field_in_each_encoding(self):
        with region():
            for order in ["big", "little"]:
                for reals in ["f64", "f32"]:
                    with self.subTest(order=order, reals=reals):
                        self.check_every_field(["--word-order", order, "--reals", reals], order == "little", reals)

    def check_every_field(self, args, little, reals):
        texts = library_texts()
        rows = register_map(*args)
        server = Server(*args)
        self.assertIn("low word first" if little else "high word first", server.start_line)
        client = server.client()
        try:
            for n, (first, count, batch) in enumerate(chunks(rows)):
                read = client.read_input_registers if n % 2 else client.read_holding_registers
                answer = read(first, count, **UNIT)
                self.assertFalse(answer.isError(), (first, count, answer))
                for row in batch:
                    at = int(row["register"]) - first
                    words = answer.registers[at:at + int(row["count"])]
                    kind = row["type"].split()[0] if not row["type"].startswith("f32 from") else "f64"
                    offset = int(row["offset"])
                    self.assertEqual(decode(kind, words, little, reals), expected_text(kind, texts[offset], reals),
                                     row)
                    if row["type"].startswith("f32 from"):
                        self.assertEqual(answer.registers[at + 2:at + 4], [0, 0], "padding reads 0")
        finally:
            client.close()
            self.assertEqual(server.stop()[0], 0)

    def test_functions_03_and_04_read_the_same_registers(self):
        with region():
            server = Server()
            client = server.client()
            try:
                holding = client.read_holding_registers(INTEGER_BANK, 124, **UNIT).registers
                self.assertEqual(client.read_input_registers(INTEGER_BANK, 124, **UNIT).registers, holding)
                self.assertEqual(holding[:4], [0, 0x1800, 0, 0x1804])
            finally:
                client.close()
                server.stop()


class Exceptions(WithServer):
    def test_unowned_and_partial_ranges_answer_02(self):
        client = self.server.client()
        try:
            for first, count in [(REGISTER_COUNT, 1), (REGISTER_COUNT - 4, 5), (65535, 1), (INTEGER_BANK + 1, 1),
                                 (INTEGER_BANK, 3), (REAL_BANK, 2), (REAL_BANK + 2, 2), (0x0FFF, 10)]:
                with self.subTest(first=first, count=count):
                    answer = client.read_holding_registers(first, count, **UNIT)
                    self.assertTrue(answer.isError(), answer)
                    self.assertEqual(answer.exception_code, 2)
            last = client.read_holding_registers(REGISTER_COUNT - 4, 4, **UNIT).registers
            self.assertEqual(last, list(struct.unpack(">4H", struct.pack(">Q", 18840 * 10**12))))
        finally:
            client.close()

    def test_counts_functions_and_malformed_frames(self):
        port = self.server.port
        for pdu, code in [(read_pdu(0, 0), 3), (read_pdu(0, 126), 3), (read_pdu(0, 125, 4), None),
                          (b"\x01\x00\x00\x00\x01", 1), (b"\x2b\x0e\x01\x00", 1),
                          (b"\x10\x07\x17\x00\x01\x02\x00\x01", 1),
                          (b"\x06\x07\x17\x00\x01", 1)]:
            with self.subTest(pdu=pdu):
                answer = raw_request(port, pdu)
                self.assertIsNotNone(answer)
                self.assertEqual(exception_of(answer), code, answer)
        # A malformed frame closes its own connection only.
        with socket.create_connection(("127.0.0.1", port), timeout=5) as good:
            for frame in [struct.pack(">HHHB", 1, 1, 6, 1) + read_pdu(0, 1),    # protocol 1
                          struct.pack(">HHHB", 1, 0, 300, 1),                   # longer than the protocol allows
                          struct.pack(">HHHB", 1, 0, 8, 1) + read_pdu(0, 1) + b"xx"]:  # a read with bytes after it
                with self.subTest(frame=frame), socket.create_connection(("127.0.0.1", port), timeout=5) as bad:
                    bad.sendall(frame)
                    self.assertEqual(receive(bad, 1), b"")
                    good.sendall(struct.pack(">HHHB", 2, 0, 6, 1) + read_pdu(0, 1))
                    self.assertEqual(receive_pdu(good), b"\x03\x02\xff\xff")


class Waiting(unittest.TestCase):
    def test_no_region_answers_04_and_creates_nothing_then_a_replaced_one_stops_it(self):
        server = Server()
        try:
            self.assertEqual(exception_of(raw_request(server.port, read_pdu(INTEGER_BANK, 2))), 4)
            self.assertFalse(os.path.exists(OBJECT_PATH))
            self.assertIn("waiting for /shm_tavo", readline_within(server.process, server.process.stderr))
            make_object(100, 0o600)
            self.assertEqual(exception_of(raw_request(server.port, read_pdu(INTEGER_BANK, 2))), 4)
            remove_object()
            publisher = start_publisher()
            self.assertEqual(raw_request(server.port, read_pdu(INTEGER_BANK, 2)), b"\x03\x04\x00\x00\x18\x00")
            stop_publisher(publisher)
            publisher = start_publisher()
            # Seen within a second, with or without a request.
            self.assertTrue(wait_until(lambda: server.process.poll() is not None, 10))
            _, err = server.process.communicate(timeout=10)
            self.assertEqual(server.process.returncode, 1, err)
            self.assertIn("removed or replaced", err)
            stop_publisher(publisher)
        finally:
            kill(server.process)
            remove_object()

    def test_without_heartbeats_input_0_is_1_while_the_region_is_there(self):
        server = Server()
        try:
            self.assertEqual(raw_request(server.port, read_pdu(0, 1, 2)), b"\x02\x01\x00")
            self.assertFalse(os.path.exists(OBJECT_PATH))
            with region():
                self.assertEqual(raw_request(server.port, read_pdu(0, 1, 2)), b"\x02\x01\x01")
        finally:
            kill(server.process)


class WritesOff(WithServer):
    def test_writes_are_refused_without_allow_writes(self):
        before = library_texts()
        client = self.server.client()
        try:
            for answer in [client.write_registers(INTEGER_BANK, [0, 5], **UNIT),
                           client.write_register(941, 5, **UNIT)]:
                self.assertTrue(answer.isError(), answer)
                self.assertEqual(answer.exception_code, 1)
        finally:
            client.close()
        self.assertEqual(library_texts(), before)


class Writes(WithServer):
    server_args = ["--allow-writes"]

    def write_changes_exactly(self, write, changes):
        before = library_texts()
        answer = write()
        self.assertFalse(answer.isError(), answer)
        after = library_texts()
        self.assertEqual({o: t for o, t in after.items() if before[o] != t}, changes)
        for offset, text in changes.items():
            self.assertEqual(tool("read", str(offset)).stdout.decode().strip(), text)

    def test_whole_fields_are_written_and_nothing_else(self):
        client = self.server.client()
        try:
            self.write_changes_exactly(lambda: client.write_registers(INTEGER_BANK + 2, [0xFFFF, 0xFFF9], **UNIT),
                                       {0x1804: "-7"})
            self.write_changes_exactly(lambda: client.write_registers(INTEGER_BANK + 4, [0, 1, 0, 2], **UNIT),
                                       {0x1808: "1", 0x180C: "2"})
            words = list(struct.unpack(">4H", struct.pack(">d", -2.5)))
            self.write_changes_exactly(lambda: client.write_registers(REAL_BANK + 4, words, **UNIT),
                                       {0x1C08: "-2.500000"})
            self.write_changes_exactly(lambda: client.write_register(940, 77, **UNIT), {0x0846: "77"})
            self.write_changes_exactly(lambda: client.write_registers(937, [0, 12], **UNIT), {0x0840: "12"})
        finally:
            client.close()

    def test_partial_and_unwritable_writes_are_refused_with_nothing_written(self):
        client = self.server.client()
        before = library_texts()
        try:
            for name, answer in [
                    ("half an i32", client.write_register(INTEGER_BANK, 1, **UNIT)),
                    ("an i32 and half the next", client.write_registers(INTEGER_BANK, [0, 1, 0], **UNIT)),
                    ("half an f64", client.write_registers(REAL_BANK, [0, 0], **UNIT)),
                    ("a field of no writable group", client.write_registers(0, [1], **UNIT)),
                    ("the last real and the u16 after it", client.write_registers(REAL_BANK + 1020, [0, 0, 0, 0, 1],
                                                                                   **UNIT)),
                    ("past the last register", client.write_register(REGISTER_COUNT, 1, **UNIT))]:
                with self.subTest(name):
                    self.assertTrue(answer.isError(), answer)
                    self.assertEqual(answer.exception_code, 2)
        finally:
            client.close()
        self.assertEqual(library_texts(), before)


class WritesWithMap(WithServer):
    server_args = ["--allow-writes", "--map", "MAP", "--reals", "f32", "--word-order", "little"]

    def test_only_fields_marked_writable_and_f32_reals(self):
        client = self.server.client()
        try:
            words = list(reversed(struct.unpack(">2H", struct.pack(">f", 0.1))))
            self.assertFalse(client.write_registers(REAL_BANK, words, **UNIT).isError())
            self.assertEqual(tool("read", "0x1C00").stdout.decode().strip(), "0.100000")
            self.assertFalse(client.write_registers(INTEGER_BANK, [5, 0], **UNIT).isError())
            self.assertEqual(tool("read", "0x1800").stdout.decode().strip(), "5")
            before = library_texts()
            for first, words in [(INTEGER_BANK + 2, [5, 0]), (REAL_BANK + 4, [0, 0]), (REAL_BANK, [0, 0, 0, 0]),
                                 (REAL_BANK + 2, [0, 0])]:
                with self.subTest(first=first):
                    self.assertEqual(client.write_registers(first, words, **UNIT).exception_code, 2)
            self.assertEqual(library_texts(), before)
        finally:
            client.close()


class Clients(unittest.TestCase):
    """--allow-from, --max-clients and --idle-timeout."""

    def test_a_client_outside_allow_from_is_refused(self):
        with region():
            server = Server("--allow-from", "127.0.0.2/32", "--allow-from", "10.0.0.0/8")
            try:
                self.assertIsNone(raw_request(server.port, read_pdu(0, 1)))
                self.assertEqual(raw_request(server.port, read_pdu(0, 1), source="127.0.0.2"), b"\x03\x02\xff\xff")
                self.assertIn("refused a connection from 127.0.0.1: not in --allow-from", server.stop()[1])
            finally:
                kill(server.process)

    def test_connection_limit_and_idle_timeout(self):
        with region():
            server = Server("--max-clients", "2", "--idle-timeout", "1")
            try:
                first = socket.create_connection(("127.0.0.1", server.port), timeout=5)
                second = socket.create_connection(("127.0.0.1", server.port), timeout=5)
                time.sleep(0.2)
                self.assertIsNone(raw_request(server.port, read_pdu(0, 1)))
                # The idle ones are closed within about two seconds; then a new one is served.
                self.assertEqual(receive(first, 1), b"")
                self.assertEqual(receive(second, 1), b"")
                self.assertEqual(raw_request(server.port, read_pdu(0, 1)), b"\x03\x02\xff\xff")
                first.close()
                second.close()
                err = server.stop()[1]
                self.assertIn("2 connections are open (--max-clients)", err)
                self.assertIn("no whole request for 1 s (--idle-timeout)", err)
            finally:
                kill(server.process)


class Conditions(WithServer):
    """The map's heartbeat and limits as discrete inputs (function 02), the
    stand-in publisher in --live mode counting ticks at offset 8."""

    server_args = ["--map", "MAP"]
    publisher_args = ["--live", "20"]
    map_text = CONDITIONS_MAP

    def setUp(self):
        self.client = self.server.client()

    def tearDown(self):
        self.client.close()

    def inputs(self, first=0, count=len(CONDITIONS_INPUTS)):
        answer = self.client.read_discrete_inputs(first, count, **UNIT)
        self.assertFalse(answer.isError(), answer)
        return [int(bit) for bit in answer.bits[:count]]

    def test_the_register_map_lists_the_inputs(self):
        rows = register_map("--map", self.map, discrete=True)
        self.assertEqual([(r["register"], r["offset"], r["name"]) for r in rows], CONDITIONS_INPUTS)
        self.assertEqual({(r["count"], r["unit"], r["scale"], r["writable"]) for r in rows}, {("1", "", "", "")})
        self.assertEqual([(r["register"], r["offset"], r["name"]) for r in register_map(discrete=True)],
                         [("0", "", "live")])
        with open(DOC) as page:
            excerpt = re.findall(r"^\d+,1,discrete,.*$", page.read(), re.M)
        self.assertTrue(excerpt and all(line in [",".join(r.values()) for r in rows] for line in excerpt), excerpt)

    def test_input_0_follows_the_heartbeat(self):
        self.assertTrue(wait_until(lambda: self.inputs(0, 1) == [1]), "never live")
        self.publisher.send_signal(signal.SIGSTOP)
        try:
            stopped = time.monotonic()
            # Within stale_after and one look of the server's loop.
            self.assertTrue(wait_until(lambda: self.inputs(0, 1) == [0], STALE_AFTER + 1, 0.1), "never stale")
            self.assertGreaterEqual(time.monotonic() - stopped, STALE_AFTER)
        finally:
            self.publisher.send_signal(signal.SIGCONT)
        self.assertTrue(wait_until(lambda: self.inputs(0, 1) == [1], STALE_AFTER + 1, 0.1), "not live again")

    def test_alarms_hold_until_back_past_the_hysteresis(self):
        # Tenths of °C at 0x1800: 10 to 80 °C with 5 back; the setpoint (6148) below its 7000.
        for tenths, low, high in [(6144, 0, 1), (790, 0, 1), (740, 0, 0), (90, 1, 0), (140, 1, 0), (160, 0, 0)]:
            with self.subTest(tenths=tenths):
                place(0x1800, struct.pack("<i", tenths))
                self.assertEqual(self.inputs(1, 3), [low, high, 0])

    def test_reads_past_the_last_input_answer_02(self):
        for first, count in [(len(CONDITIONS_INPUTS), 1), (1, len(CONDITIONS_INPUTS)), (65535, 1)]:
            with self.subTest(first=first, count=count):
                answer = self.client.read_discrete_inputs(first, count, **UNIT)
                self.assertTrue(answer.isError(), answer)
                self.assertEqual(answer.exception_code, 2)
        for count, code in [(0, 3), (2001, 3), (2000, 2)]:
            self.assertEqual(exception_of(raw_request(self.server.port, read_pdu(0, count, 2))), code, count)


class Mbpoll(unittest.TestCase):
    """mbpoll as a SCADA engineer runs it: -B for the high word first, -r
    1-based, so register R of the map is -r R+1."""

    def mbpoll(self, port, *args):
        result = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(port), "-a", "1", "-1", "-B", *args, "127.0.0.1"],
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return re.findall(r"^\[(\d+)\]:\s+(\S+)$", result.stdout, re.M)

    def test_an_i32_and_an_f32_real(self):
        if not shutil.which("mbpoll"):
            self.skipTest("no mbpoll (Debian: mbpoll)")
        with region():
            server = Server("--reals", "f32")
            try:
                self.assertEqual(self.mbpoll(server.port, "-t", "4:int", "-r", str(INTEGER_BANK + 1), "-c", "2"),
                                 [(str(INTEGER_BANK + 1), "6144"), (str(INTEGER_BANK + 3), "6148")])
                self.assertEqual(self.mbpoll(server.port, "-t", "3:float", "-r", str(REAL_BANK + 1)),
                                 [(str(REAL_BANK + 1), "7168.25")])
            finally:
                server.stop()

    def test_the_discrete_inputs(self):
        if not shutil.which("mbpoll"):
            self.skipTest("no mbpoll (Debian: mbpoll)")
        with tempfile.TemporaryDirectory() as d, region():
            path = os.path.join(d, "fields.csv")
            with open(path, "w") as out:
                out.write(CONDITIONS_MAP)
            server = Server("--map", path)
            try:
                # 1-based: input 0 is -r 1; the stand-in's still tick reads 0, 0x1800 (614.4 °C) high.
                self.assertEqual(self.mbpoll(server.port, "-t", "1", "-r", "1", "-c", "4"),
                                 [("1", "0"), ("2", "0"), ("3", "1"), ("4", "0")])
            finally:
                server.stop()


if __name__ == "__main__":
    refuse_unless_private()
    unittest.main(verbosity=2)
