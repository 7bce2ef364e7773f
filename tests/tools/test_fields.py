"""Fields by name: the field map cases of field_maps.json read by the tool
('tavoshm map check') and by the Python module's FieldMap; the tool's CSV
records against Python's csv module; the tool and the module by name against
the stand-in publisher, in a private /dev/shm. Expected values are computed
here with the decimal module from the values read by offset, and checked in
the region's bytes.

In a cross build the tool is the target's; the module's region calls need
the host's library, so they run only where $TAVOSHM_LIBRARY names one.
"""

import csv
import decimal
import io
import json
import math
import os
import random
import re
import shlex
import struct
import subprocess
import sys
import tempfile
import unittest

import tavoshm
from region import (EMULATOR, TOOL, placed, raw, raw_value, readline_within, refuse_unless_private, start_publisher, start_tool,
                    stop_publisher, tool)

HERE = os.path.dirname(os.path.abspath(__file__))
RECORDS = [*EMULATOR, os.environ["TAVOSHM_RECORDS"]]
PYTHON_TABLE = [*EMULATOR, os.environ["TAVOSHM_PYTHON_TABLE"]]
WITH_LIBRARY = bool(os.environ.get("TAVOSHM_LIBRARY"))

with open(os.path.join(HERE, "field_maps.json")) as cases_file:
    CASES, VALUES = (lambda table: (table["cases"], table["values"]))(json.load(cases_file))
# The other programs that take a map, where this build runs them.
MAP_TAKERS = [(name, [*EMULATOR, os.environ[variable]]) for name, variable in
              [("tavoshm-mqtt", "TAVOSHM_MQTT"), ("tavoshm-http", "TAVOSHM_HTTP")] if os.environ.get(variable)]


def map_bytes(case):
    pieces = case["map"] if isinstance(case["map"], list) else [case["map"]]
    text = "".join(piece if isinstance(piece, str) else piece[0] * piece[1] for piece in pieces)
    return text.encode("utf-8", "surrogateescape")


class TempFiles(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.folder.cleanup()

    def file(self, data, name="fields.csv"):
        path = os.path.join(self.folder.name, name)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        return path


class MapCases(TempFiles):
    def test_the_tool_and_the_module_read_every_case_alike(self):
        for n, case in enumerate(CASES):
            with self.subTest(case=case["case"]):
                path = self.file(map_bytes(case), f"case{n}.csv")
                checked = tool("map", "check", path)
                try:
                    fields = tavoshm.FieldMap.load(path)
                    python_error = None
                except tavoshm.MapError as error:
                    python_error = str(error)
                if "entries" in case:
                    self.assertEqual((checked.returncode, checked.stderr), (0, b""))
                    writable = sum(entry[4] for entry in case["entries"])
                    self.assertEqual(checked.stdout.decode(),
                                     f"{path}: {len(case['entries'])} named fields, {writable} of them writable\n")
                    self.assertIsNone(python_error)
                    self.assertEqual(self.tool_entries(path), case["entries"])
                    self.assertEqual([[e.offset, e.name, e.unit, e.scale_text, e.writable, e.description]
                                      for e in fields.entries], case["entries"])
                    limits = case.get("limits", [[entry[0], None, None, None, 0, None] for entry in case["entries"]])
                    self.assertEqual(self.tool_limits(path), limits)
                    self.assertEqual([[e.offset, e.stale_after, e.low, e.high, e.hysteresis, e.deadband]
                                      for e in fields.entries], limits)
                else:
                    line = f"{path}:{case['error']}" if "error" in case else f"{path}: {case['file_error']}"
                    self.assertEqual((checked.returncode, checked.stdout, checked.stderr.decode()),
                                     (2, b"", f"tavoshm: {line}\n"))
                    self.assertEqual(python_error, line)

    def tool_limits(self, path):
        columns = ("stale_after", "low", "high", "hysteresis", "deadband")
        fields = json.loads(tool("layout", "--json", "--map", path).stdout)
        return [[field["offset"], *(field.get(column, 0 if column == "hysteresis" else None) for column in columns)]
                for field in fields if "name" in field]

    def tool_entries(self, path):
        listed = tool("layout", "--json", "--map", path)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        entries = []
        for field in json.loads(listed.stdout):
            if "name" in field:
                scale = "" if field["scale"] is None else str(decimal.Decimal(str(field["scale"])).normalize())
                entries.append([field["offset"], field["name"], field["unit"], format_plain(scale) if scale else "",
                                field["writable"], field["description"]])
        return entries

    def test_the_template_names_every_field_and_checks(self):
        template = tool("map", "template")
        self.assertEqual(template.returncode, 0)
        path = self.file(template.stdout)
        fields = tavoshm.FieldMap.load(path)
        layout = tool("layout", "--json").stdout
        self.assertEqual([e.offset for e in fields.entries], [f["offset"] for f in json.loads(layout)])
        self.assertEqual(fields.by_offset(0x1800).name, "field_1800")
        self.assertIn("i32", fields.by_offset(0x1800).description)
        self.assertEqual(tool("map", "check", path).returncode, 0)
        refused = tool("map", "template", path)
        self.assertEqual((refused.returncode, refused.stdout), (2, b""))
        self.assertIn(b"'map template' takes no FILE", refused.stderr)

    def test_the_modules_field_table_is_the_maps(self):
        generated = subprocess.run(PYTHON_TABLE, capture_output=True, check=True, text=True).stdout
        with open(tavoshm.__file__) as module:
            source = module.read()
        begin = source.index(generated.splitlines()[0])
        self.assertEqual(source[begin:begin + len(generated)], generated,
                         "python/tavoshm.py's field table is stale: put tavoshm_python_table's output in its place")

    def test_no_command_starts_with_a_bad_map(self):
        """One wording and the program's prefix in every tool, from --map or $TAVOSHM_MAP."""
        bad = self.file("offset,name\n0,Bad\n")
        missing = os.path.join(self.folder.name, "missing.csv")
        faults = [(bad, f"{bad}:2: bad name 'Bad': lower-case letters, digits and _, from a letter on, groups joined by '.'"),
                  (missing, f"{missing}: can't open: No such file or directory")]
        runs = [("tavoshm", [*TOOL, *args], environment) for args, environment in
                [(["read", "0", "--map"], {}), (["layout"], {"TAVOSHM_MAP": None}),
                 (["write", "6144", "1", "5", "--map"], {}), (["map", "check"], {"TAVOSHM_MAP": None}),
                 (["metrics", os.path.join(self.folder.name, "x.prom"), "--map"], {})]]
        runs += [(name, command, {"TAVOSHM_MAP": None}) for name, command in MAP_TAKERS]
        for path, fault in faults:
            for program, command, environment in runs:
                with self.subTest(program=program, command=command[-1], path=path):
                    given = command + ([path] if command[-1] == "--map" else [])
                    result = subprocess.run(given, capture_output=True, timeout=30,
                                            env={**os.environ, **{k: path for k in environment}})
                    self.assertEqual((result.returncode, result.stdout, result.stderr.decode()),
                                     (2, b"", f"{program}: {fault}\n"))
        self.assertFalse(os.path.exists(os.path.join(self.folder.name, "x.prom")))
        with self.assertRaises(FileNotFoundError):
            tavoshm.FieldMap.load(missing)


class Values(unittest.TestCase):
    """The scaled-value cases of field_maps.json in both readers: display
    texts as they are, write items as the double (or the integer) they
    store, errors word for word."""

    def test_both_readers_give_each_value_alike(self):
        lines = "".join(f"{'scaled' if 'scaled' in case else 'item'}\t" + "\t".join(case.get("scaled") or case["item"]) + "\n"
                        for case in VALUES)
        result = subprocess.run([*RECORDS, "--values"], input=lines.encode(), capture_output=True, timeout=60, check=True)
        for case, line in zip(VALUES, result.stdout.decode().splitlines(), strict=True):
            kind, scale, value = case.get("scaled") or case["item"]
            with self.subTest(case=case):
                entry = tavoshm.NamedField(0, kind, 32 if kind == "text" else 8, "x",
                                           scale=float(scale) if scale else None,
                                           scale_text=format_plain(scale) if scale else "")
                if "scaled" in case:
                    self.assertEqual(line, "text\t" + case["text"])
                    self.assertEqual(tavoshm.FieldMap.scaled(entry, value), case["text"])
                elif "error" in case:
                    self.assertEqual(line, "error\t" + case["error"])
                    with self.assertRaises(ValueError) as raised:
                        tavoshm.FieldMap.unscaled_item(entry, value)
                    self.assertEqual(str(raised.exception), case["error"])
                else:
                    python_item = tavoshm.FieldMap.unscaled_item(entry, value)
                    tool_item = line.removeprefix("text\t")
                    self.assertEqual(stored(kind, tool_item), stored(kind, case["text"]))
                    self.assertEqual(stored(kind, python_item), stored(kind, case["text"]))

    def test_every_tenth_over_a_tenth_is_whole(self):
        values = [format_plain(decimal.Decimal(n) / 10) for n in range(-1000, 1001)]
        lines = "".join(f"item\tf64\t0.1\t{value}\n" for value in values)
        result = subprocess.run([*RECORDS, "--values"], input=lines.encode(), capture_output=True, timeout=60, check=True)
        entry = tavoshm.NamedField(0, "f64", 8, "x", scale=0.1, scale_text="0.1")
        for n, (value, line) in enumerate(zip(values, result.stdout.decode().splitlines(), strict=True), -1000):
            self.assertEqual(float(line.removeprefix("text\t")), n, value)
            self.assertEqual(float(tavoshm.FieldMap.unscaled_item(entry, value)), n, value)


def stored(kind, item):
    """The bytes an item stores in a field of KIND, as far as the kind tells."""
    if kind in ("f32", "f64"):
        return struct.pack("<d", float(item))
    return item


def format_plain(number):
    """A Decimal's text without exponent, trailing zeros or -0."""
    text = format(decimal.Decimal(number), "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


class CsvRecords(TempFiles):
    """The tool's CSV reader against Python's csv module (strict, as the
    module's FieldMap reads), on the cases and on random texts of the
    characters that matter."""

    def test_records_agree_with_the_csv_module(self):
        texts = [map_bytes(case).decode("utf-8", "surrogateescape") for case in CASES]
        texts = [text for text in texts if "\0" not in text and text.encode("utf-8", "replace") == text.encode("utf-8", "surrogateescape")]
        generator = random.Random(21)
        pieces = ["a", "b", ",", '"', '""', "\n", "\r", "\r\n", " ", "é"]
        texts += ["".join(generator.choice(pieces) for _ in range(generator.randrange(1, 16))) for _ in range(3000)]
        paths = [self.file(text, f"t{n}.csv") for n, text in enumerate(texts)]
        result = subprocess.run([*RECORDS, *paths], capture_output=True, timeout=120, check=True)
        for text, line in zip(texts, result.stdout.decode().splitlines()):
            with self.subTest(text=text[:100]):
                self.assertEqual(json.loads(line), python_records(text))


def python_records(text):
    reader = csv.reader(io.StringIO(text, newline=""), strict=True)
    records, line = [], 1
    while True:
        try:
            fields = next(reader)
        except StopIteration:
            return {"records": records, "error": None}
        except csv.Error as error:
            fault = ("malformed row: a quoted field never closes" if "unexpected end" in str(error)
                     else "malformed row: text after a closing quote")
            return {"records": records, "error": f"{line}: {fault}"}
        start, line = line, reader.line_num + 1
        if any(len(field.encode()) > 4096 for field in fields):   # the map's own limit
            return {"records": records, "error": f"{start}: a field longer than 4096 bytes"}
        if fields:
            records.append([start, fields])


# Every numeric kind scaled, a text, and a field of each writable group.
TEST_MAP = """offset,name,unit,scale,writable,description
0,kinds.i8,,0.5,,
4,kinds.u16,rpm,10,,
8,kinds.i32,,0.1,,"an i32, in tenths"
232,kinds.u64,s,0.001,,
268,kinds.u8,,2,,
1320,kinds.i16,,-0.25,,
1808,kinds.f32,,0.1,,
1872,kinds.f64,,100,,
0x2C00,plain.text,,,,
0x2C48,plain.i32,‮kW,,,"right‮left, as a terminal must not show it"
2048,sys.text_a,,,yes,
2080,sys.text_b,,,yes,
2112,sys.number,,2,yes,
2118,sys.speed,rpm,10,yes,
0x1800,bank.flow,°C,0.1,yes,Flow temperature
0x1804,bank.plain,,,yes,
7168,bank.real,bar,0.5,yes,
"""
NUMERIC = ["kinds.i8", "kinds.u16", "kinds.i32", "kinds.u64", "kinds.u8", "kinds.i16", "kinds.f32", "kinds.f64",
           "plain.i32", "sys.number", "sys.speed", "bank.flow", "bank.plain", "bank.real"]


class ByName(TempFiles):
    @classmethod
    def setUpClass(cls):
        refuse_unless_private()
        cls.publisher = start_publisher()

    @classmethod
    def tearDownClass(cls):
        stop_publisher(cls.publisher)

    def setUp(self):
        super().setUp()
        self.map_path = self.file(TEST_MAP)
        self.environment = {**os.environ, "TAVOSHM_MAP": self.map_path}
        self.fields = tavoshm.FieldMap.load(self.map_path)

    def out(self, *args):
        result = tool(*args, env=self.environment)
        self.assertEqual((result.returncode, result.stderr), (0, b""), args)
        return result.stdout.decode()

    def test_by_name_and_by_offset_agree(self):
        for entry in self.fields.entries:
            with self.subTest(name=entry.name):
                self.assertEqual(self.out("read", entry.name, "3"), self.out("read", str(entry.offset), "3"))
                self.assertEqual(self.out("dump", entry.name, "2"), self.out("dump", hex(entry.offset), "2"))
                self.assertEqual(self.out("dump", entry.name, "1", "--json"),
                                 self.out("dump", str(entry.offset), "1", "--json"))

    def test_get_is_read_times_scale(self):
        names = NUMERIC + ["plain.text"]
        lines = self.out("get", *names).splitlines()
        for name, line in zip(names, lines):
            with self.subTest(name=name):
                entry = self.fields.by_name(name)
                read = self.out("read", name).rstrip("\n")
                expected = read if entry.scale is None else format_plain(decimal.Decimal(read) * decimal.Decimal(entry.scale_text))
                if entry.kind == "text":
                    expected = f'"{read}"'
                unit = '"\\u202EkW"' if name == "plain.i32" else entry.unit   # shown escaped
                self.assertEqual(line, f"{name} {expected}" + (f" {unit}" if unit else ""))
                if WITH_LIBRARY:
                    self.assertEqual(self.fields.get(name), expected.strip('"'))
        got = json.loads(self.out("get", "--json", "bank.flow"))
        self.assertEqual(got, [{"name": "bank.flow", "offset": 6144, "kind": "i32", "value": lines[11].split()[1],
                                "unit": "°C"}])

    def test_listings_show_the_names(self):
        dumped = json.loads(self.out("dump", "bank.flow", "3", "--json"))
        self.assertEqual(dumped[0]["name"], "bank.flow")
        self.assertEqual((dumped[0]["unit"], dumped[0]["scale"], dumped[0]["writable"], dumped[0]["description"]),
                         ("°C", 0.1, True, "Flow temperature"))
        self.assertEqual(dumped[0]["scaled"], format_plain(decimal.Decimal(dumped[0]["value"]) / 10))
        self.assertNotIn("name", dumped[2])
        line = self.out("dump", "bank.flow", "1").splitlines()[1]
        self.assertTrue(line.endswith(f"bank.flow = {dumped[0]['scaled']} °C  Flow temperature"), line)
        layout = self.out("layout").splitlines()
        self.assertIn("  6144  0x1800  i32       4  bank.flow  [°C]  scale 0.1  writable  Flow temperature", layout)
        self.assertIn("     8  0x0008  i32       4  kinds.i32  scale 0.1  an i32, in tenths", layout)
        # What would steer a terminal shows escaped, in every listing.
        for listing in [layout, self.out("dump", "plain.i32", "1").splitlines(), self.out("get", "plain.i32").splitlines()]:
            line = next(line for line in listing if "plain.i32" in line)
            self.assertNotIn("\u202e", line)
            self.assertIn("\\u202E", line)

    def test_watch_shows_the_names(self):
        for extra in [[], ["--json"]]:
            with self.subTest(extra=extra):
                self.assertEqual(tool("set", "bank.flow", "0", env=self.environment).returncode, 0)
                read = self.out("read", "bank.flow", "3").rstrip("\n").split(",")
                watch = start_tool("watch", "--interval", "20", "--map", self.map_path, *extra, "bank.flow", "3")
                try:
                    line = readline_within(watch, watch.stdout).rstrip("\n")
                    if extra:
                        shown = json.loads(line)
                        self.assertEqual([(field["offset"], field["value"]) for field in shown],
                                         list(zip([6144, 6148, 6152], read)))
                        self.assertEqual([field.get("name") for field in shown], ["bank.flow", "bank.plain", None])
                    else:
                        scaled = format_plain(decimal.Decimal(read[0]) / 10)
                        self.assertEqual(line, f"{','.join(read)}  bank.flow = {scaled} °C  Flow temperature"
                                               f"  bank.plain = {read[1]}")
                    self.assertEqual(tool("set", "bank.flow", "-1.5", env=self.environment).returncode, 0)
                    self.assertIn("-1.5", readline_within(watch, watch.stdout))
                finally:
                    watch.terminate()
                    watch.communicate(timeout=10)

    def set_both_ways(self, name, value, map_path=None):
        """Sets by the tool, reads back, puts the region back and sets by
        the module: both must leave the same bytes."""
        before = raw()
        result = tool("set", name, value, env={**self.environment, "TAVOSHM_MAP": map_path or self.map_path})
        self.assertEqual(result.stderr, b"")
        after_tool = raw()
        if WITH_LIBRARY and result.returncode == 0:
            with open("/dev/shm/shm_tavo", "r+b") as region:
                region.write(before)
            fields = tavoshm.FieldMap.load(map_path) if map_path else self.fields
            self.assertEqual(fields.set(name, value), tavoshm.OK)
            self.assertEqual(raw(), after_tool)
        return result, before

    def test_set_then_get(self):
        cases = [("bank.flow", "21.5", "i", 6144, 215), ("bank.flow", "-0.3", "i", 6144, -3),
                 ("bank.plain", "-7", "i", 6148, -7), ("bank.real", "3.25", "d", 7168, 6.5),
                 ("bank.real", "-1", "d", 7168, -2.0),
                 ("sys.number", "84", "i", 2112, 42), ("sys.speed", "120", "H", 2118, 12),
                 ("sys.speed", "655350", "H", 2118, 65535)]
        for name, value, form, offset, stored in cases:
            with self.subTest(name=name, value=value):
                result, before = self.set_both_ways(name, value)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(raw_value(form, offset), stored)
                self.assertEqual(self.out("get", name), f"{name} {format_plain(value)}" +
                                 (f" {self.fields.by_name(name).unit}" if self.fields.by_name(name).unit else "") + "\n")
                changed = [n for n, (a, b) in enumerate(zip(before, raw())) if a != b]
                self.assertTrue(all(offset <= n < offset + self.fields.by_name(name).width for n in changed), changed)

    def test_set_a_text_keeps_the_texts_before_it(self):
        for name, value in [("sys.text_b", "hello world"), ("sys.text_a", "first"),
                            ("sys.number", "10"), ("sys.text_b", "")]:
            with self.subTest(name=name):
                before = raw()
                result, _ = self.set_both_ways(name, value)
                self.assertEqual(result.returncode, 0, result.stderr)
                entry = self.fields.by_name(name)
                changed = [n for n, (a, b) in enumerate(zip(before, raw())) if a != b]
                self.assertTrue(all(entry.offset <= n < entry.offset + entry.width for n in changed), changed)
                self.assertEqual(self.out("get", name).rstrip("\n"),
                                 f"{name} " + (f'"{value}"' if entry.kind == "text" else value))

    def test_set_refuses_and_writes_nothing(self):
        cases = [("kinds.i32", "5", "not marked writable"),
                 ("bank.flow", "21.55", "is not a whole number, as i32 needs"),
                 ("bank.flow", "214748364.8", "is out of the range of i32"),
                 ("sys.speed", "655360", "is out of the range of u16"),
                 ("sys.speed", "-10", "is out of the range of u16"),
                 ("bank.plain", "1e3", "is no decimal number"), ("bank.real", "nan", "is no decimal number"),
                 ("bank.plain", "\x1b[2J", "'\\x1b[2J' is no decimal number"),   # a terminal's bytes escaped
                 ("sys.text_a", "a,b", "can't hold a comma"),
                 ("bank.real", "1" + "0" * 308 + ".5", "is no decimal number"),
                 ("sys.text_a", "x" * 32, "a text of 32 bytes is too long for this field (at most 31)")]
        for name, value, message in cases:
            with self.subTest(name=name, value=value):
                before = raw()
                result = tool("set", name, value, env=self.environment)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr.decode())
                self.assertEqual(raw(), before)
                if WITH_LIBRARY:
                    with self.assertRaisesRegex(ValueError, re.escape(message)):
                        self.fields.set(name, value)
                    self.assertEqual(raw(), before)
        result = tool("get", "no.such", env=self.environment)
        self.assertEqual(result.returncode, 2)
        self.assertIn(f"no field named 'no.such' in {self.map_path}", result.stderr.decode())


    def test_the_module_sets_bytes_ints_and_floats_as_the_tool_sets_their_text(self):
        if not WITH_LIBRARY:
            self.skipTest("the module's region calls need the host's library")
        for name, value, text in [("sys.text_b", b"pump", "pump"), ("sys.text_b", bytearray(b"caf\xc3\xa9"), "café"),
                                  ("bank.real", 0.3, "0.3"), ("bank.flow", 0.3, "0.3"), ("bank.real", 1e-05, "0.00001"),
                                  ("sys.speed", 120, "120")]:
            with self.subTest(name=name, value=value):
                before = raw()
                self.assertEqual(tool("set", name, text, env=self.environment).returncode, 0)
                by_tool = raw()
                with open("/dev/shm/shm_tavo", "r+b") as region:
                    region.write(before)
                self.assertEqual(self.fields.set(name, value), tavoshm.OK)
                self.assertEqual(raw(), by_tool)
        for value in [True, None, [1], 1j]:
            with self.subTest(value=value), self.assertRaises(TypeError):
                self.fields.set("bank.flow", value)
        for value in [math.nan, math.inf]:
            with self.subTest(value=value), self.assertRaises(ValueError):
                self.fields.set("bank.real", value)

    def test_a_scaled_real_is_stored_exactly(self):
        # 0.3 over a scale of 0.1 is 3, not 2.9999999999999996.
        for value, stored_value in [("0.3", 3.0), ("-0.7", -7.0), ("2.1", 21.0)]:
            with self.subTest(value=value):
                self.set_both_ways("out.voltage", value, self.file(TEST_MAP + "7176,out.voltage,V,0.1,yes,\n", "v.csv"))
                self.assertEqual(raw_value("d", 7176), stored_value)

    def test_texts_that_cant_be_written_back_refuse_a_later_text(self):
        for first, fault in [(b"x" * 32, "fills its field"), (b"a,b\0", "holds a comma")]:
            with self.subTest(first=first), placed({2048: first}):
                before = raw()
                result = tool("set", "sys.text_b", "new", env=self.environment)
                self.assertEqual(result.returncode, 1)
                self.assertIn("the text at 2048 before it can't be written back as it is", result.stderr.decode())
                if WITH_LIBRARY:
                    with self.assertRaisesRegex(ValueError, "the text at 2048 before it can't be written back"):
                        self.fields.set("sys.text_b", "new")
                self.assertEqual(raw(), before)


class ReadmeExample(TempFiles):
    """The command line page's example map and its session, run as written in a folder
    that holds the map as fields.csv, against a freshly filled region."""

    def test_the_session_prints_what_the_page_shows(self):
        with open(os.path.join(HERE, "..", "..", "doc", "cli.md")) as page:
            section = page.read().split("## Fields by name\n", 1)[1].split("\n## ", 1)[0]
        self.file(re.search(r"```csv\n(.*?)```", section, re.S).group(1))
        session = re.search(r"```shell-session\n(.*?)```", section, re.S).group(1)
        examples = re.findall(r"^\$ (.*)\n((?:[^$].*\n)*)", session, re.M)
        self.assertGreater(len(examples), 4)
        publisher = start_publisher()
        try:
            for command, shown in examples:
                with self.subTest(command=command):
                    program, *args = shlex.split(command, comments=True)
                    self.assertEqual(program, "tavoshm")
                    result = subprocess.run([*TOOL, *args], cwd=self.folder.name, stdout=subprocess.PIPE,
                                            stderr=subprocess.STDOUT, timeout=30,
                                            env={**os.environ, "TAVOSHM_MAP": "fields.csv"})
                    self.assertEqual(result.stdout.decode(), shown)
            if WITH_LIBRARY:
                example = re.search(r"```python\n(.*?)```", section, re.S).group(1)
                shown = [line.split("# ")[1] for line in example.splitlines() if "print(" in line]
                result = subprocess.run([sys.executable, "-c", example], capture_output=True, text=True, timeout=30,
                                        cwd=self.folder.name)
                self.assertEqual(result.stdout.splitlines(), shown, result.stderr)
        finally:
            stop_publisher(publisher)


if __name__ == "__main__":
    refuse_unless_private()
    unittest.main()
