"""The tavoshm tool and the stand-in publisher, run as a user runs them, in a
private /dev/shm. Expected values come from the publisher's pattern (every
number tells its offset) and from the region's bytes read directly."""

import json
import math
import os
import pty
import re
import select
import shlex
import signal
import struct
import subprocess
import sys
import termios
import time
import unittest

from region import (OBJECT_PATH, PUBLISHER, REGION_SIZE, RELEASE, TOOL, kill, make_object, place, placed, raw,
                    raw_value, readline_within, refuse_unless_private, remove_object, spawn, start_publisher,
                    start_tool, stop_publisher, tool)


class WithPublisher(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.addClassCleanup(remove_object)
        cls.publisher = start_publisher()
        cls.addClassCleanup(stop_publisher, cls.publisher)

    @classmethod
    def tearDownClass(cls):
        rc, _, _ = stop_publisher(cls.publisher)
        assert rc == 0 and not os.path.exists(OBJECT_PATH)

    def out(self, *args):
        result = tool(*args)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.decode()

    def test_read_gives_the_answer_text(self):
        cases = [
            (["0", "8"], "-1,-2,-3,-4,4,6,8,12"),                      # block 0x0000, every kind of it
            (["0x1800", "3"], "6144,6148,6152"),                       # hex offset
            (["0X701", "2"], "-94,1808.500000"),                       # i8 then f32 past reserved bytes
            (["0x2C00", "2"], "demo text at 0x2C00,demo text at 0x2C24"),
            (["0x481C"], "18460000000000000"),                         # u64 on a 4-byte boundary
            (["18840", "5"], "18840000000000000"),                     # the last field ends the walk
            (["7168"], "7168.250000"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(self.out("read", *args), expected + "\n")

    def test_read_of_an_offset_that_names_no_field(self):
        for offset in ["9", "0x085C", "18848", "-4"]:
            with self.subTest(offset=offset):
                result = tool("read", offset)
                self.assertEqual(result.returncode, 1)
                self.assertIn(b"no field begins at offset", result.stderr)

    def test_write_and_read_back(self):
        result = tool("write", "6148", "3", "10,-3,0")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(self.out("read", "6144", "5"), "6144,10,-3,0,6160\n")
        self.assertEqual([raw_value("i", 6148 + 4 * k) for k in range(3)], [10, -3, 0])
        self.assertEqual(tool("write", "0x1C08", "2", "1.5,-2.25").returncode, 0)
        self.assertEqual(self.out("read", "0x1C08", "2"), "1.500000,-2.250000\n")
        self.assertEqual(tool("write", "7168", "2", "-inf,-2").returncode, 0)   # an operand with a dash
        self.assertEqual(self.out("read", "7168", "2"), "-inf,-2.000000\n")

    def test_sys_write_and_read_back(self):
        self.assertEqual(tool("sys-write", "2116", "12", "-1,70000,7").returncode, 0)
        self.assertEqual(self.out("read", "2116", "4"), "65535,4464,7,2122\n")
        self.assertEqual(raw_value("H", 2116), 65535)

    def test_writers_exit_with_their_status_and_one_line(self):
        cases = [(["write", "100", "3", "1"], 1), (["write", "9216", "1", "1"], 1),
                 (["sys-write", "2048", "4", "a,b,1"], 1), (["sys-write", "2116", "3", "1"], 1)]
        before = raw()
        for args, status in cases:
            with self.subTest(args=args):
                result = tool(*args)
                self.assertEqual(result.returncode, status)
                self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
        self.assertEqual(raw(), before)

    def test_usage_errors_name_the_argument_and_write_nothing(self):
        cases = [
            (["read", "abc"], "abc"),
            (["read"], "missing OFFSET"),
            (["read", "1", "2", "3"], "unexpected argument '3'"),
            (["read", "12x"], "12x"),
            (["read", "-x"], "-x"),
            (["read", "0x"], "0x"),
            (["read", "99999999999"], "out of range"),
            (["read", "14", "0"], "bad COUNT '0'"),                    # one field or more, whatever the offset
            (["read", "99999", "-1"], "bad COUNT '-1'"),
            (["dump", "14", "0"], "bad COUNT '0'"),
            (["dump", "0", "0", "--json"], "bad COUNT '0'"),
            (["watch", "8", "0"], "bad COUNT '0'"),
            (["read", "0", "-h"], "bad COUNT '-h'"),                   # an operand, not help
            (["write", "6144"], "missing COUNT"),
            (["write", "6144", "3"], "missing TEXT"),
            (["write", "sixty", "1", "5"], "sixty"),
            (["write", "6144", "two", "5"], "two"),
            (["sys-write", "2048", "3"], "missing TEXT"),
            (["dump", "--bogus"], "--bogus"),
            (["dump", "0", "many"], "many"),
            (["layout", "extra"], "extra"),
            (["watch", "8", "--interval"], "--interval"),
            (["watch", "8", "--interval", "0"], "--interval"),
            (["watch", "8", "--interval", "soon"], "soon"),
            (["frob"], "unknown command 'frob'"),
            (["read", "--version"], "unknown option '--version'"),  # the whole tool's option only
            ([], "usage"),
        ]
        before = raw()
        for args, named in cases:
            with self.subTest(args=args):
                result = tool(*args)
                self.assertEqual(result.returncode, 2)
                self.assertIn(named, result.stderr.decode())
                self.assertEqual(result.stdout, b"")
        self.assertEqual(raw(), before)

    def test_bad_numbers_and_options_name_the_argument(self):
        # Each is exit 2 with this first line, before anything is read or written.
        not_a_number = "not a number (decimal, or hex with 0x)"
        cases = [
            (["read", "--5"], "tavoshm read: unknown option '--5'"),
            (["read", "+-5"], f"tavoshm read: bad OFFSET '+-5': {not_a_number}"),
            (["read", "-+5"], f"tavoshm read: bad OFFSET '-+5': {not_a_number}"),
            (["read", "0x-5"], f"tavoshm read: bad OFFSET '0x-5': {not_a_number}"),
            (["read", "0x+5"], f"tavoshm read: bad OFFSET '0x+5': {not_a_number}"),
            (["read", "-0x-5"], f"tavoshm read: bad OFFSET '-0x-5': {not_a_number}"),
            (["read", " 5"], f"tavoshm read: bad OFFSET ' 5': {not_a_number}"),
            (["read", "5 "], f"tavoshm read: bad OFFSET '5 ': {not_a_number}"),
            (["read", ""], f"tavoshm read: bad OFFSET '': {not_a_number}"),
            (["read", "18446744073709551616"], "tavoshm read: bad OFFSET '18446744073709551616': out of range"),
            (["read", "0", "18446744073709551617"], "tavoshm read: bad COUNT '18446744073709551617': out of range"),
            (["read", "-9223372036854775808"], "tavoshm read: bad OFFSET '-9223372036854775808': out of range"),
            (["read", "0x10000000000000000"], "tavoshm read: bad OFFSET '0x10000000000000000': out of range"),
            (["read", "2147483648"], "tavoshm read: bad OFFSET '2147483648': out of range"),
            (["read", "0", "0x0"], "tavoshm read: bad COUNT '0x0': give 1 or more"),
            (["watch", "8", "--interval", "100", "--interval", "0"], "tavoshm watch: option --interval given twice"),
            (["watch", "8", "--interval=100", "--interval=100"], "tavoshm watch: option --interval given twice"),
            (["watch", "8", "--interval="], f"tavoshm watch: bad --interval MS '': {not_a_number}"),
            (["watch", "8", "--interval", "3600001"], "tavoshm watch: bad --interval MS '3600001': give 1 to 3600000"),
            (["layout", "--runs", "--runs"], "tavoshm layout: option --runs given twice"),
            (["dump", "--json=x"], "tavoshm dump: option --json takes no value"),
            (["dump", "--json="], "tavoshm dump: option --json takes no value"),
            (["read", "--help=x"], "tavoshm read: option --help takes no value"),
            (["read", "1", "2", "3", "4"], "tavoshm read: unexpected argument '3'"),
            (["status", "x", "y"], "tavoshm status: unexpected argument 'x'"),
            (["write", "6144", "1", "5", "6"], "tavoshm write: unexpected argument '6'"),
        ]
        before = raw()
        for args, message in cases:
            with self.subTest(args=args):
                result = tool(*args)
                self.assertEqual((result.returncode, result.stdout), (2, b""))
                self.assertEqual(result.stderr.decode().splitlines()[0], message)
        self.assertEqual(raw(), before)

    def test_write_refusals_tell_what_the_writer_takes(self):
        banks = "it takes an offset in the integer bank, 6144 to 7167, or the real bank, 7168 to 9215"
        cases = [(["write", "100", "3", "1"], banks), (["write", "9216", "1", "1"], banks),
                 (["write", "6143", "1", "1"], banks), (["sys-write", "2048", "4", "a,b,1"], "it takes 2048 3 or 2116 12"),
                 (["sys-write", "2116", "3", "1"], "it takes 2048 3 or 2116 12")]
        for args, takes in cases:
            with self.subTest(args=args):
                result = tool(*args)
                self.assertEqual((result.returncode, result.stdout), (1, b""))
                self.assertEqual(result.stderr.decode(), f"tavoshm: the writer refused this offset and count ({takes})\n")

    def test_dump_escapes_every_control_and_every_byte_that_is_no_utf8(self):
        c1 = [range(0x80, 0x8B), range(0x8B, 0x96), range(0x96, 0xA0)]   # every C1 control, 31 bytes at most each
        cases = [(b"".join(bytes([0xC2, code]) for code in codes), '"' + "".join(f"\\u{code:04X}" for code in codes) + '"',
                  "".join(map(chr, codes))) for codes in c1]
        cases += [   # stored, as dump shows it, the value in JSON
            (b"a\x1fb\x7fc\x1b[2J", r'"a\x1Fb\x7Fc\x1B[2J"', "a\x1fb\x7fc\x1b[2J"),
            (bytes(range(0x80, 0x9F)), '"' + "".join(f"\\x{b:02X}" for b in range(0x80, 0x9F)) + '"', "\ufffd" * 31),
            (b"\xc0\x80\xc1\xbf", r'"\xC0\x80\xC1\xBF"', "\ufffd" * 4),                       # overlong 2 bytes
            (b"\xe0\x80\x80\xe0\x9f\xbf", r'"\xE0\x80\x80\xE0\x9F\xBF"', "\ufffd" * 6),       # overlong 3 bytes
            (b"\xf0\x80\x80\x80\xf0\x8f\xbf\xbf", r'"\xF0\x80\x80\x80\xF0\x8F\xBF\xBF"', "\ufffd" * 8),
            (b"\xed\xa0\x80\xed\xbf\xbf", r'"\xED\xA0\x80\xED\xBF\xBF"', "\ufffd" * 6),       # surrogates
            (b"\xf4\x90\x80\x80\xf5\xff", r'"\xF4\x90\x80\x80\xF5\xFF"', "\ufffd" * 6),       # past U+10FFFF
            (b"ok\xe2\x82", r'"ok\xE2\x82"', "ok\ufffd\ufffd"),                                    # cut short
            (b"\xdf\xbf\xe0\xa0\x80\xf4\x8f\xbf\xbf", '"\u07ff\u0800\U0010ffff"', "\u07ff\u0800\U0010ffff"),
        ]
        steering = re.compile(rb"[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]")
        for stored, shown, value in cases:
            with self.subTest(stored=stored):
                self.assertEqual(tool("sys-write", "2048", "3", stored + b",b,1").returncode, 0)
                self.assertEqual(raw()[2048:2048 + len(stored) + 1], stored + b"\0")
                text = tool("dump", "2048", "1").stdout
                self.assertEqual(text.decode("utf-8").splitlines()[1][22:], shown)
                out = tool("dump", "2048", "1", "--json").stdout
                self.assertEqual(json.loads(out.decode("utf-8"))[0]["value"], value)   # strict UTF-8
                self.assertIsNone(steering.search(text + out))

    def test_operands_may_begin_with_a_dash(self):
        # Once the operands begin, one dash makes no option; "--" ends the options.
        cases = [
            (["sys-write", "2048", "3", "-h"], b"-h\0"),
            (["sys-write", "2048", "3", "--", "--help,--,1"], b"--help\0"),
            (["sys-write", "2048", "--", "3", "--x"], b"--x\0"),
        ]
        for args, stored in cases:
            with self.subTest(args=args):
                result = tool(*args)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
                self.assertEqual(raw()[2048:2048 + len(stored)], stored)
        self.assertEqual(tool("read", "--", "-4").returncode, 1)   # no field there, and no bad option

    def test_help_only_where_an_option_may_stand(self):
        before = raw()
        for args in [["sys-write", "-h"], ["sys-write", "2048", "3", "--help"], ["dump", "--json", "-h"],
                     ["write", "--help", "6144", "1", "5"]]:
            with self.subTest(args=args):
                self.assertTrue(self.out(*args).startswith("usage: tavoshm " + args[0]))
        self.assertEqual(raw(), before)

    def test_help_of_every_command(self):
        for command in ["read", "write", "sys-write", "version", "layout", "dump", "watch", "status"]:
            with self.subTest(command=command):
                text = self.out(command, "--help")
                self.assertTrue(text.startswith("usage: tavoshm " + command), text)
        self.assertIn("sys-write", self.out("--help"))

    def test_version(self):
        self.assertEqual(self.out("version"), "0,0,0,2\n")

    def test_layout_lists_every_field(self):
        lines = self.out("layout").splitlines()
        self.assertEqual(len(lines), 1 + 1441)
        self.assertEqual(lines[1].split(), ["0", "0x0000", "i8", "1"])
        self.assertIn(["2080", "0x0820", "text", "32"], [line.split() for line in lines])
        self.assertIn(["11300", "0x2C24", "text", "36"], [line.split() for line in lines])
        self.assertEqual(lines[-1].split(), ["18840", "0x4998", "u64", "8"])

    def test_layout_runs(self):
        rows = [line.split() for line in self.out("layout", "--runs").splitlines()]
        self.assertIn(["2140", "0x085C", "0x17FF", "reserved", "4004", "1"], rows)
        self.assertIn(["1280", "0x0500", "0x06FF", "records", "8", "64"], rows)
        self.assertIn(["+40", "+57", "i16", "9", "2"], rows)
        last = rows[-3]
        self.assertEqual(last[:6], ["18456", "0x4818", "0x499F", "records", "8", "52"])
        self.assertIn("cut", last)

    def test_dump_text_is_aligned(self):
        lines = self.out("dump", "0x2C00", "4").splitlines()
        self.assertEqual(len(lines), 5)
        self.assertEqual(lines[1], ' 11264  0x2C00  text  "demo text at 0x2C00"')
        self.assertEqual(lines[3], " 11336  0x2C48  i32   11336")
        self.assertTrue(all(line[20:22] == "  " and line[22] != " " for line in lines), lines)   # one value column

    def test_dump_json_of_the_whole_region(self):
        entries = json.loads(self.out("dump", "--json"))
        self.assertEqual(len(entries), 1441)
        layout = [line.split() for line in self.out("layout").splitlines()[1:]]
        self.assertEqual([(e["offset"], e["kind"], e["width"]) for e in entries],
                         [(int(row[0]), row[2], int(row[3])) for row in layout])
        by_offset = {e["offset"]: e["value"] for e in entries}
        self.assertEqual(by_offset[0x1C00 + 8], "7176.250000")
        self.assertEqual(by_offset[0x0528], "-1320")
        self.assertEqual(by_offset[0x2C24], "demo text at 0x2C24")

    def test_dump_shows_the_whole_text_of_every_extreme(self):
        flt_max = struct.unpack("<f", b"\xff\xff\x7f\x7f")[0]
        numbers = [(0x0000, "b", -128), (0x0001, "b", 127), (0x010C, "B", 255), (0x0528, "h", -32768),
                   (0x052A, "h", 32767), (0x0004, "H", 65535), (0x0008, "i", -2 ** 31), (0x0100, "i", 2 ** 31 - 1),
                   (0x00E8, "Q", 2 ** 64 - 1), (0x0710, "f", -flt_max), (0x0714, "f", flt_max),
                   (0x0718, "f", -0.0), (0x0750, "d", -sys.float_info.max), (0x0758, "d", sys.float_info.max),
                   (0x0760, "d", -math.inf), (0x0768, "d", 5e-324), (0x0770, "d", math.nan)]
        texts = {0x0800: b"A" * 32, 0x2C00: b"B" * 36}   # no NUL: the whole width
        pieces = {offset: struct.pack("<" + fmt, value) for offset, fmt, value in numbers} | texts
        expected = {offset: "%f" % value if fmt in "fd" else str(value) for offset, fmt, value in numbers}
        expected |= {offset: text.decode() for offset, text in texts.items()}
        self.assertEqual(len(expected[0x0750]), 317)   # the longest value text there is, less its comma
        with placed(pieces):
            entries = {e["offset"]: e["value"] for e in json.loads(self.out("dump", "--json"))}
            table = {int(line.split()[0]): line[22:] for line in self.out("dump").splitlines()[1:]}
            for offset, text in expected.items():
                with self.subTest(offset=offset):
                    self.assertEqual(self.out("read", str(offset)), text + "\n")   # the library's own text
                    self.assertEqual(entries[offset], text)
                    self.assertEqual(table[offset], f'"{text}"' if offset in texts else text)

    def test_dump_escapes_what_would_steer_a_terminal(self):
        cases = [   # stored, as dump shows it, the value in JSON
            (b"\xc2\x9b31mRED\xc2\x9d0;x\x07", r'"\u009B31mRED\u009D0;x\x07"', "\x9b31mRED\x9d0;x\x07"),  # CSI, OSC
            (b"abc\xe2\x80\xaedef", r'"abc\u202Edef"', "abc\u202edef"),                 # right-to-left override
            (b"a\xe2\x80\x8bb\xef\xbb\xbf", r'"a\u200Bb\uFEFF"', "a\u200bb\ufeff"),    # invisible ones
            (b"x\xf3\xa0\x81\x81", r'"x\U000E0041"', "x\U000e0041"),                    # a tag character
            (b"caf\xc3\xa9 \xe2\x82\xac", '"caf\u00e9 \u20ac"', "caf\u00e9 \u20ac"),       # the rest as it is
        ]
        steering = rb"[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]|\xe2\x80[\x8b\xae]|\xef\xbb\xbf|\xf3\xa0"
        for stored, shown, value in cases:
            with self.subTest(stored=stored):
                self.assertEqual(tool("sys-write", "2048", "3", stored + b",b,1").returncode, 0)
                text = tool("dump", "2048", "1").stdout
                self.assertEqual(text.decode().splitlines()[1][22:], shown)
                out = tool("dump", "2048", "1", "--json").stdout
                self.assertEqual(json.loads(out)[0]["value"], value)
                self.assertNotRegex(text + out, steering)

    def test_dump_escapes_text_values(self):
        first = b'q"b\\s\x01\n\x7f\xff\xc3\xa9\xed\xa0\x80'
        self.assertEqual(tool("sys-write", "2048", "3", first + b",tab\there,5").returncode, 0)
        entries = json.loads(tool("dump", "2048", "3", "--json").stdout.decode("utf-8"))  # strict UTF-8
        self.assertEqual([e["value"] for e in entries],
                         ['q"b\\s\x01\n\x7f\ufffd\u00e9\ufffd\ufffd\ufffd', "tab\there", "5"])
        text = self.out("dump", "2048", "2")
        self.assertIn(r'"q\"b\\s\x01\x0A\x7F\xFFé\xED\xA0\x80"', text)
        self.assertIn(r'"tab\x09here"', text)

    def test_dump_ranges(self):
        self.assertEqual(json.loads(self.out("dump", "18832", "--json"))[-1]["offset"], 18840)
        self.assertEqual(len(json.loads(self.out("dump", "18832", "--json"))), 2)
        self.assertEqual(len(json.loads(self.out("dump", "0", "1", "--json"))), 1)
        self.assertEqual(tool("dump", "9").returncode, 1)

    def test_watch_prints_each_change_until_interrupted(self):
        watch = start_tool("watch", "0x2C48", "2", "--interval", "10")
        self.addCleanup(kill, watch)
        self.assertEqual(readline_within(watch, watch.stdout), "11336,11340\n")
        place(0x2C48, (-5).to_bytes(4, "little", signed=True))
        self.assertEqual(readline_within(watch, watch.stdout), "-5,11340\n")
        place(0x2C4C, (77).to_bytes(4, "little"))
        self.assertEqual(readline_within(watch, watch.stdout), "-5,77\n")
        time.sleep(0.05)
        watch.send_signal(signal.SIGINT)
        out, err = watch.communicate(timeout=5)
        self.assertEqual((watch.returncode, out, err), (0, "", ""))   # nothing without a change, no word of a new object

    def test_status_of_a_published_region(self):
        text = self.out("status")
        self.assertIn("present", text)
        self.assertIn("18848 bytes, 18848 needed: ok", text)
        self.assertRegex(text, r"mode: +0600")
        self.assertIn("may open it read-write", text)
        self.assertNotIn("warning", text)


class Terminal:
    """A terminal (a pty) for a tool's standard output, with no output
    processing, so that the bytes arrive as the tool wrote them."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        modes = termios.tcgetattr(self.slave)
        modes[1] &= ~termios.OPOST
        termios.tcsetattr(self.slave, termios.TCSANOW, modes)

    def start(self, *args):
        process = spawn([*TOOL, *args], stdout=self.slave, stderr=subprocess.PIPE)
        os.close(self.slave)
        return process

    def read(self, until=b"\n", seconds=10):
        """What the terminal gets up to `until`, or all until the tool is gone."""
        got = b""
        deadline = time.monotonic() + seconds
        while until not in got and time.monotonic() < deadline:
            if not select.select([self.master], [], [], 0.1)[0]:
                continue
            try:
                chunk = os.read(self.master, 4096)
            except OSError:   # EIO: the tool closed its side
                break
            if not chunk:
                break
            got += chunk
        return got

    def close(self):
        os.close(self.master)


def on_terminal(*args):
    """Runs the tool with its standard output on a terminal: (status, bytes shown)."""
    terminal = Terminal()
    process = terminal.start(*args)
    try:
        shown = terminal.read(until=b"\0")
        _, err = process.communicate(timeout=30)
        return process.returncode, shown, err
    finally:
        kill(process)
        terminal.close()


class OnATerminal(unittest.TestCase):
    """read and watch escape text fields on a terminal, as dump does; piped,
    their output stays the library's answer, byte for byte."""

    steering = b"\x1b]2;owned\x07\x1b[2J\xc2\x9b1m\xe2\x80\xae"

    @classmethod
    def setUpClass(cls):
        cls.addClassCleanup(remove_object)
        cls.publisher = start_publisher()
        cls.addClassCleanup(stop_publisher, cls.publisher)
        assert tool("sys-write", "2048", "3", cls.steering + b",a\\b\"c,7").returncode == 0

    def test_read(self):
        escaped = r'"\x1B]2;owned\x07\x1B[2J\u009B1m\u202E"'
        cases = [   # operands, what a terminal shows, what a pipe gets
            (["2048", "3"], escaped + r',"a\\b\"c",7', self.steering + b',a\\b"c,7'),
            (["2080"], r'"a\\b\"c"', b'a\\b"c'),
            (["0", "8"], "-1,-2,-3,-4,4,6,8,12", b"-1,-2,-3,-4,4,6,8,12"),
            (["0x2C00", "3"], '"demo text at 0x2C00","demo text at 0x2C24",11336',
             b"demo text at 0x2C00,demo text at 0x2C24,11336"),
            (["18840", "5"], "18840000000000000", b"18840000000000000"),
        ]
        for operands, shown, piped in cases:
            with self.subTest(operands=operands):
                self.assertEqual(on_terminal("read", *operands), (0, shown.encode() + b"\n", b""))
                self.assertEqual(tool("read", *operands).stdout, piped + b"\n")

    def test_read_fails_on_a_terminal_as_in_a_pipe(self):
        self.assertEqual(on_terminal("read", "9")[0], 1)
        self.assertIn(b"no field begins at offset 9", on_terminal("read", "9")[2])

    def test_watch(self):
        terminal = Terminal()
        watch = terminal.start("watch", "2048", "2", "--interval", "10")
        self.addCleanup(terminal.close)
        self.addCleanup(kill, watch)
        self.assertEqual(terminal.read(), rb'"\x1B]2;owned\x07\x1B[2J\u009B1m\u202E","a\\b\"c"' + b"\n")
        with placed({2048: b"\x1b[31mred\0"}):
            self.assertEqual(terminal.read(), rb'"\x1B[31mred","a\\b\"c"' + b"\n")
        watch.send_signal(signal.SIGINT)
        self.assertEqual(watch.wait(timeout=10), 0)

    def test_help_says_so(self):
        for command in ["read", "watch"]:
            with self.subTest(command=command):
                self.assertIn(b"On a terminal, text values are quoted and escaped", tool(command, "--help").stdout)


class OutputErrors(unittest.TestCase):
    """What standard output can't take (a full device, a closed descriptor)
    fails the run with exit 1 and a "write error" line, for every command."""

    @classmethod
    def setUpClass(cls):
        cls.addClassCleanup(remove_object)
        cls.publisher = start_publisher()
        cls.addClassCleanup(stop_publisher, cls.publisher)

    def commands(self):
        yield from ([*TOOL, *args] for args in [["dump", "--json"], ["dump"], ["read", "0", "8"], ["read", "0x2C00"],
                                                 ["layout"], ["layout", "--runs"], ["status"], ["version"],
                                                 ["--help"], ["read", "--help"], ["--version"], ["watch", "0"]])
        yield [*PUBLISHER, "--version"]
        yield [*PUBLISHER, "--help"]
        if os.environ.get("TAVOSHM_MQTT"):
            yield [os.environ["TAVOSHM_MQTT"], "--version"]
            yield [os.environ["TAVOSHM_MQTT"], "--help"]

    def test_every_command_fails_on_output_it_cannot_write(self):
        full = open("/dev/full", "wb")
        self.addCleanup(full.close)
        outputs = [("/dev/full", {"stdout": full}),
                   ("closed", {"stdout": subprocess.DEVNULL, "preexec_fn": lambda: os.close(1)})]
        before = raw()
        for command in self.commands():
            program = os.path.basename(command[len(TOOL) - 1])
            for name, stdout in outputs:
                with self.subTest(command=command[-2:], stdout=name):
                    result = subprocess.run(command, stderr=subprocess.PIPE, text=True, timeout=30, **stdout)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertRegex(result.stderr.splitlines()[-1], rf"^{re.escape(program)}: write error(: .+)?$")
                    self.assertEqual(raw(), before)   # nothing printed landed in the region's object


class ReadmeExamples(unittest.TestCase):
    """The console examples of the README and of the command line's page, run
    as written, print what they show (stderr where a terminal shows it),
    against a freshly filled region."""

    def test_each_command_prints_what_the_page_shows(self):
        top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
        pages = "".join(open(os.path.join(top, page)).read() for page in ("README.md", "doc/cli.md"))
        examples = [example for block in re.findall(r"```console\n(.*?)```", pages, re.S)
                    for example in re.findall(r"^\$ (.*)\n((?:[^$].*\n)*)", block, re.M)]
        self.assertTrue(examples)
        publisher = start_publisher()
        try:
            for command, shown in examples:
                with self.subTest(command=command):
                    program, *args = shlex.split(command)
                    self.assertEqual(program, "tavoshm")
                    result = subprocess.run([*TOOL, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                            timeout=30)
                    self.assertEqual(result.stdout.decode(), shown)
        finally:
            stop_publisher(publisher)


class WithoutPublisher(unittest.TestCase):
    def tearDown(self):
        remove_object()

    def test_status_of_a_missing_region_creates_nothing(self):
        result = tool("status")
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"missing", result.stdout)
        self.assertFalse(os.path.exists(OBJECT_PATH))

    def test_status_of_a_short_world_writable_object(self):
        make_object(100, 0o606)
        result = tool("status")
        self.assertEqual(result.returncode, 1)
        text = result.stdout.decode()
        self.assertIn("100 bytes, 18848 needed: too small", text)
        self.assertRegex(text, r"mode: +0606")
        self.assertIn("warning:    others may write it", text)

    def test_status_of_odd_objects(self):
        # What the name is, and what a client's open meets; no size or mode of a link, no "sizes it".
        cases = [
            (lambda: os.symlink("/dev/null", OBJECT_PATH),
             ["a symbolic link to '/dev/null', not a regular file", "may NOT open it read-write"]),
            (lambda: os.symlink("shm_tavo.new", OBJECT_PATH), ["a symbolic link to 'shm_tavo.new'", "may NOT"]),
            (lambda: os.symlink(b"x\x1b]2;owned\x07\xc2\x9b\xff", OBJECT_PATH),   # anyone's link, escaped
             [r"a symbolic link to 'x\x1B]2;owned\x07\u009B\xFF'", "may NOT"]),
            (lambda: os.mkdir(OBJECT_PATH), ["a directory", "may NOT open it read-write"]),
            (lambda: os.mkfifo(OBJECT_PATH), ["a FIFO", "may open it read-write, but", "Unable to mmap"]),
        ]
        for make, said in cases:
            with self.subTest(said=said[0]):
                make()
                result = tool("status")
                remove_object()
                self.assertEqual(result.returncode, 1)
                text = result.stdout.decode()
                self.assertNotRegex(text, "[\x00-\x09\x0b-\x1f\x7f-\x9f]")
                for words in said:
                    self.assertIn(words, text)
                for words in ["bytes", "sizes it", "warning", "0777"]:
                    self.assertNotIn(words, text)

    def test_read_and_write_without_a_region(self):
        make_object(0, 0o600)   # what a client's open leaves before the publisher sizes it
        # One request, one attempt: one line of the library's, texts included (an empty one answers "").
        for args in [["read", "0", "2"], ["read", "2048"], ["read", "0x2C00", "2"], ["dump", "2048", "1"]]:
            with self.subTest(args=args):
                result = tool(*args)
                self.assertEqual((result.returncode, result.stdout), (1, b""))
                self.assertEqual(result.stderr.count(b"Error! SHM:"), 1, result.stderr)
                self.assertIn(b"can't be attached", result.stderr)
        for writer, offset, count in [("write", "6144", "1"), ("sys-write", "2048", "3")]:
            with self.subTest(writer=writer):
                result = tool(writer, offset, count, "1")
                self.assertEqual(result.returncode, 2)
                self.assertIn(b"nothing written", result.stderr)
        self.assertEqual(os.path.getsize(OBJECT_PATH), 0)


class Watch(unittest.TestCase):
    def start(self):
        self.publisher = start_publisher()
        self.addCleanup(kill, self.publisher)
        self.watch = start_tool("watch", "0x1800", "--interval", "10")
        self.addCleanup(kill, self.watch)
        self.assertEqual(readline_within(self.watch, self.watch.stdout), "6144\n")

    def stop(self):
        kill(self.watch)
        kill(self.publisher)
        remove_object()

    def restart_publisher(self):
        stop_publisher(self.publisher)
        self.publisher = start_publisher()
        self.addCleanup(kill, self.publisher)
        place(0x1800, (5).to_bytes(4, "little"))   # the new object's value, not the watched one's

    def test_says_once_when_the_name_leads_elsewhere(self):
        for change in [self.restart_publisher, remove_object]:
            with self.subTest(change=change.__name__):
                self.start()
                try:
                    change()
                    self.assertIn("removed or replaced", readline_within(self.watch, self.watch.stderr))
                    time.sleep(0.1)
                    self.watch.send_signal(signal.SIGINT)
                    out, err = self.watch.communicate(timeout=10)
                    self.assertEqual((self.watch.returncode, out, err), (0, "", ""))   # once; the old values
                finally:
                    self.stop()

    def test_stops_with_a_word_when_the_object_is_truncated(self):
        for size in [0, 8192]:   # 8192 still holds the watched field: no bus error tells
            with self.subTest(size=size):
                self.start()
                try:
                    os.truncate(OBJECT_PATH, size)
                    _, err = self.watch.communicate(timeout=10)
                    self.assertEqual(self.watch.returncode, 1)
                    self.assertIn("truncated", err)
                finally:
                    self.stop()

    def test_waits_saying_why_once_and_stops_on_every_stop_signal(self):
        """A region still being sized, or one this user may not open, is not
        ready; the line comes once, and SIGINT, SIGTERM and SIGHUP each end
        the watch with status 0."""
        unprivileged = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        cases = [(100, 0o666, [], "it holds 100 bytes, not yet the 18848 of the region", signal.SIGHUP),
                 (REGION_SIZE, 0o600, unprivileged,
                  "this user may not open it read-write: Permission denied", signal.SIGTERM),
                 (None, None, [], "it does not exist yet", signal.SIGINT)]
        for size, mode, user, why, stop in cases:
            with self.subTest(why=why):
                if size is not None:
                    make_object(size, mode)
                watch = spawn([*user, *TOOL, "watch", "0x1800", "--interval", "10"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
                try:
                    self.assertEqual(readline_within(watch, watch.stderr), f"tavoshm watch: waiting for /shm_tavo ({why})\n")
                    time.sleep(0.3)   # thirty intervals
                    watch.send_signal(stop)
                    out, err = watch.communicate(timeout=10)
                    self.assertEqual((watch.returncode, out, err), (0, "", ""))
                    self.assertEqual(os.path.exists(OBJECT_PATH), size is not None)
                finally:
                    kill(watch)
                    remove_object()

    def test_json_without_a_map(self):
        self.publisher = start_publisher()
        self.watch = start_tool("watch", "0x1800", "2", "--json", "--interval", "10")
        try:
            self.assertEqual(json.loads(readline_within(self.watch, self.watch.stdout)),
                             [{"offset": 6144, "kind": "i32", "value": "6144"}, {"offset": 6148, "kind": "i32", "value": "6148"}])
        finally:
            self.stop()

    def test_waits_for_the_region_creating_nothing(self):
        self.watch = start_tool("watch", "0x1800", "--interval", "10")
        self.publisher = None
        try:
            self.assertEqual(readline_within(self.watch, self.watch.stderr),
                             "tavoshm watch: waiting for /shm_tavo (it does not exist yet)\n")
            time.sleep(0.2)
            self.assertFalse(os.path.exists(OBJECT_PATH))
            self.publisher = start_publisher()   # no --force: nothing was there
            self.assertEqual(readline_within(self.watch, self.watch.stdout), "6144\n")
        finally:
            for process in (self.watch, self.publisher):
                if process and process.poll() is None:
                    process.kill()
                    process.communicate()
            remove_object()

    def test_wakes_at_its_interval(self):
        # The i32 at 8 changes every 5 ms: a watch of 100 ms shows one value
        # a wake, about 20 in 2 s.
        self.publisher = start_publisher("--live", "200")
        self.watch = start_tool("watch", "8", "--interval", "100")
        try:
            time.sleep(2)
            self.watch.send_signal(signal.SIGINT)
            out, _ = self.watch.communicate(timeout=10)
            self.assertTrue(8 <= len(out.splitlines()) <= 23, out)
        finally:
            self.stop()


def promtool():
    """promtool: the system's, else the one of Debian's prometheus package,
    unpacked (not installed) under $TAVOSHM_ROOTS; None where neither can be had."""
    import shutil
    found = shutil.which("promtool")
    if found:
        return found
    from debian_parts import ROOTS, prometheus_root
    if not ROOTS:
        return None
    try:
        path = os.path.join(prometheus_root(), "usr", "bin", "promtool")
    except subprocess.CalledProcessError:
        return None
    return path if os.path.exists(path) else None


class Metrics(unittest.TestCase):
    """tavoshm metrics on hostile region bytes and a hostile map, against
    promtool's parser and lint, with values compared exactly with the
    library's."""

    MAP = """offset,name,unit,scale,writable,description
0x1C00,real.nan,,,,
0x1C08,wait.time,ms,,,"a back\\slash, a ""quote"", a dollar $"
0x1C10,flow_celsius,°C,,,
0x1C18,power,kW,0.5,,
0x1C20,up,,,,
0x1C28,event_clients,,,,
0x1C68,poll.duration,s,,,
0x1C30,event_clients_cut_total,,,,
0x1C38,pump.on,,,,
0x1C40,pump_on,,,,
0x1C48,runs_count,,,,
0x1C50,level_gauge,,,,
0x1C58,delay_ms,,,,
0x1C60,spin.minutes,,,,
0x2C00,note,,,,
"""
    NOTE = b'a\nb\\c"d\xe2\x82\xac\xff\rz\0'

    @classmethod
    def setUpClass(cls):
        cls.promtool = promtool()
        cls.publisher = start_publisher()

    @classmethod
    def tearDownClass(cls):
        stop_publisher(cls.publisher)

    def test_the_file_passes_promtool_and_holds_the_librarys_values(self):
        import tempfile
        with tempfile.TemporaryDirectory() as folder:
            map_path = os.path.join(folder, "fields.csv")
            with open(map_path, "w") as f:
                f.write(self.MAP)
            path = os.path.join(folder, "tavoshm.prom")
            nan = struct.pack("<Q", 0xFFF8000000000000)   # what x86 makes of 0.0/0.0: the sign bit set
            with placed({0x1C00: nan, 0x1C08: struct.pack("<d", 501), 0x1C10: struct.pack("<d", 21.5),
                         0x1C18: struct.pack("<d", 3), 0x2C00: self.NOTE}):
                self.assertEqual(tool("read", "0x1C00").stdout, b"-nan\n")
                result = tool("metrics", "--map", map_path, path, preexec_fn=lambda: os.umask(0o077))
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o644)   # another user's collector reads it
            with open(path, "rb") as f:
                text = f.read()
        notes = result.stderr.decode().splitlines()
        for name in ["up", "event_clients", "poll.duration", "event_clients_cut_total", "pump_on", "runs_count", "level_gauge", "delay_ms",
                     "spin.minutes"]:
            self.assertEqual(sum(f"field {name} left out of the metrics" in line for line in notes), 1, (name, notes))
        self.assertTrue(all(line.startswith("tavoshm: ") for line in notes), notes)
        self.assertEqual(len(notes), 9, notes)
        lines = text.decode().split("\n")   # a raw CR stays inside its label
        for line in ["tavoshm_real_nan NaN", 'tavoshm_field{offset="7168",kind="f64"} NaN',
                     "tavoshm_wait_time_seconds 0.501",           # 501 ms, exactly
                     "tavoshm_flow_celsius 21.500000",            # the library's text; the suffix once
                     "tavoshm_power_watts 1500",                  # 3 × 0.5 kW
                     "tavoshm_pump_on 7224.250000",
                     "# HELP tavoshm_wait_time_seconds a back\\\\slash, a \"quote\", a dollar $ (offset 7176, f64, in ms)",
                     'tavoshm_note_info{value="a\\nb\\\\c\\"d\u20ac\ufffd\rz"} 1']:
            self.assertTrue(line in lines, line)
        self.assertEqual(sum(line.startswith("# TYPE tavoshm_up ") for line in lines), 1)
        if self.promtool is None:
            self.skipTest("no promtool: neither installed nor to be had from Debian's archive")
        checked = subprocess.run([self.promtool, "check", "metrics"], input=text, capture_output=True, timeout=60)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, b""))


class Publisher(unittest.TestCase):
    def tearDown(self):
        remove_object()

    def test_stops_on_a_signal_and_leaves_no_object(self):
        for sig in [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]:
            with self.subTest(signal=sig):
                process = start_publisher()
                self.addCleanup(kill, process)
                self.assertEqual(os.path.getsize(OBJECT_PATH), REGION_SIZE)
                rc, out, _ = stop_publisher(process, sig)
                self.assertEqual(rc, 0)
                self.assertIn("removed", out)
                self.assertFalse(os.path.exists(OBJECT_PATH))

    def test_fills_every_field_at_its_offset(self):
        process = start_publisher()
        try:
            self.assertEqual(raw_value("b", 0x0701), -94)
            self.assertEqual(raw_value("B", 0x0240 + 7), (0x0240 + 7) & 0xFF)
            self.assertEqual(raw_value("h", 0x06F8), -0x06F8)
            self.assertEqual(raw_value("Q", 0x4884), 0x4884 * 10 ** 12)
            self.assertEqual(raw_value("f", 0x0710), 0x0710 + 0.5)
            self.assertEqual(raw_value("d", 0x37F8), 0x37F8 + 0.25)
            self.assertEqual(raw()[0x0800:0x0812], b"tavo demo station\0")
            self.assertEqual(raw()[0x0820:0x0833], b"stand-in publisher\0")
            self.assertEqual(raw()[0x085C:0x1800], bytes(0x1800 - 0x085C))   # reserved bytes stay zero
        finally:
            stop_publisher(process)

    def test_refuses_an_existing_object_without_force(self):
        make_object(REGION_SIZE, 0o640, b"someone else's")
        result = subprocess.run(PUBLISHER, capture_output=True, timeout=10)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"already exists", result.stderr)
        self.assertIn(b"--force", result.stderr)
        self.assertTrue(raw().startswith(b"someone else's"))
        self.assertEqual(os.stat(OBJECT_PATH).st_mode & 0o777, 0o640)

    def test_force_takes_an_existing_object_over(self):
        make_object(16, 0o640)
        process = start_publisher("--force")
        self.addCleanup(kill, process)
        self.assertEqual(os.path.getsize(OBJECT_PATH), REGION_SIZE)
        self.assertEqual(raw_value("i", 0x1800), 0x1800)
        self.assertEqual(os.stat(OBJECT_PATH).st_mode & 0o777, 0o640)
        stop_publisher(process)
        self.assertFalse(os.path.exists(OBJECT_PATH))

    def test_mode_is_exactly_the_one_asked_for(self):
        # Whatever the umask, also one that would take every bit away.
        cases = [([], 0o077, 0o600), (["--mode", "0660"], 0o077, 0o660), (["--mode", "644"], 0o777, 0o644),
                 (["--mode", "0"], 0o022, 0o000), (["--mode=0777"], 0o022, 0o777), (["--mode", "0707"], 0o777, 0o707)]
        for args, umask, mode in cases:
            with self.subTest(args=args, umask=oct(umask)):
                process = start_publisher(*args, preexec_fn=lambda: os.umask(umask))
                self.addCleanup(kill, process)
                self.assertEqual(os.stat(OBJECT_PATH).st_mode & 0o7777, mode)
                self.assertEqual(stop_publisher(process)[0], 0)

    def test_version_option_of_both_tools(self):
        # The release's version and the library's own text, which the tool
        # reads from the loaded library and the publisher knows from its
        # build; neither touches the region.
        for name, command in [("tavoshm", TOOL), ("tavoshm-publisher", [*PUBLISHER, "--mode", "0600"])]:
            with self.subTest(tool=name):
                result = subprocess.run([*command, "--version"], capture_output=True, text=True, timeout=10)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                first, second = result.stdout.splitlines()
                self.assertEqual(first, f"{name} {RELEASE}")
                self.assertTrue(second.startswith("libtavoshm 0,0,0,2"), second)
                self.assertIn("--version", subprocess.run([*command, "--help"], capture_output=True, text=True,
                                                          timeout=10).stdout)
                self.assertFalse(os.path.exists(OBJECT_PATH))

    def test_fails_at_exit_on_output_it_could_not_write(self):
        with open("/dev/full", "wb") as full:
            process = spawn(PUBLISHER, stdout=full, stderr=subprocess.PIPE, text=True)
        self.addCleanup(kill, process)
        deadline = time.monotonic() + 10
        while not os.path.exists(OBJECT_PATH) or os.path.getsize(OBJECT_PATH) < REGION_SIZE:
            self.assertLess(time.monotonic(), deadline, "no region")
            time.sleep(0.01)
        time.sleep(0.1)   # past its first line
        rc, _, err = stop_publisher(process)
        self.assertEqual((rc, err), (1, "tavoshm-publisher: write error: No space left on device\n"))
        self.assertFalse(os.path.exists(OBJECT_PATH))

    def test_the_pattern_its_help_tells(self):
        text = subprocess.run([*PUBLISHER, "--help"], capture_output=True, text=True, timeout=10).stdout
        self.assertIn("i8 -(offset mod 100) - 1", text)   # what test_fills_every_field_at_its_offset reads

    def test_a_client_under_umask_022_creates_what_another_user_cannot_publish_into(self):
        as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        if subprocess.run([*as_nobody, "true"], capture_output=True).returncode != 0:
            self.skipTest("can't run a process as user 65534 here")
        result = tool("read", "0", preexec_fn=lambda: os.umask(0o022))
        self.assertIn(b"Unable to mmap", result.stderr)
        self.assertEqual(os.stat(OBJECT_PATH).st_mode & 0o777, 0o705)   # 0707 less the umask
        result = subprocess.run([*as_nobody, *PUBLISHER, "--force"], capture_output=True, timeout=10)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"Permission denied", result.stderr)

    def test_live_values_move(self):
        process = start_publisher("--live", "200")
        try:
            first = raw_value("i", 8)
            time.sleep(0.1)
            self.assertGreater(raw_value("i", 8), first)
            self.assertEqual(raw_value("i", 0x1800), 0x1800)   # the banks are the clients'
        finally:
            stop_publisher(process)

    def test_bad_arguments(self):
        # Set-id and sticky bits, and modes that are no plain octal digits, each refused whole.
        modes = ["4755", "2755", "1777", "04700", "7777", "01000", "999", "", " 600", "+600", "-0", "0x1ff", "6o0"]
        cases = [(["--mode", mode], f"bad --mode '{mode}': give octal permissions, 0 to 0777 (no set-id or sticky bits)")
                 for mode in modes]
        cases += [(["--mode"], "option --mode needs a value (OCTAL)"), (["--live", "0"], "bad --live '0': give 0.01 to 1000 changes a second"),
                  (["--live", "nan"], "bad --live 'nan': give 0.01 to 1000 changes a second"),
                  (["--live", " 5"], "bad --live ' 5': give 0.01 to 1000 changes a second"),
                  (["--live", "0x10"], "bad --live '0x10': give 0.01 to 1000 changes a second"),
                  (["--live", "5 "], "bad --live '5 ': give 0.01 to 1000 changes a second"),
                  (["--live", "1e4"], "bad --live '1e4': give 0.01 to 1000 changes a second"), (["--bogus"], "unknown option '--bogus'"),
                  (["--force=yes"], "option --force takes no value"),
                  (["--mode", "0600", "--mode", "0644"], "option --mode given twice"), (["extra"], "unexpected argument 'extra'")]
        for args, message in cases:
            with self.subTest(args=args):
                result = subprocess.run([*PUBLISHER, *args], capture_output=True, timeout=10, text=True)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stderr.splitlines()[0], "tavoshm-publisher: " + message)
                self.assertFalse(os.path.exists(OBJECT_PATH))

    def test_a_full_dev_shm_is_an_error_at_start(self):
        # A tmpfs of one page, in a mount namespace of its own below this one.
        private = ["unshare", "-m"] if os.getuid() == 0 else ["unshare", "-Urm"]
        script = 'mount -t tmpfs -o size=4k tmpfs /dev/shm && "$@"; echo "rc=$?"; ls -A /dev/shm'
        result = subprocess.run([*private, "sh", "-c", script, "sh", *PUBLISHER], capture_output=True, text=True,
                                timeout=10)
        self.assertIn("can't allocate", result.stderr)
        self.assertEqual(result.stdout, "rc=1\n")   # and no object left behind


if __name__ == "__main__":
    refuse_unless_private()
    unittest.main(verbosity=2)
