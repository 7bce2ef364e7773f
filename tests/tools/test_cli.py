"""The tavoshm tool and the stand-in publisher, run as a user runs them, in a
private /dev/shm. Expected values come from the publisher's pattern (every
number tells its offset) and from the region's bytes read directly."""

import json
import os
import re
import signal
import subprocess
import time
import unittest

from region import (OBJECT_PATH, PUBLISHER, REGION_SIZE, make_object, place, raw, raw_value, refuse_unless_private,
                    remove_object, start_publisher, stop_publisher, tool)


class WithPublisher(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.publisher = start_publisher()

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
            (["6144", "0"], ""),                                       # count 0: the empty answer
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
        self.assertEqual(json.loads(self.out("dump", "0", "0", "--json")), [])
        self.assertEqual(tool("dump", "9").returncode, 1)

    def test_watch_prints_each_change_until_interrupted(self):
        watch = subprocess.Popen([os.environ["TAVOSHM_TOOL"], "watch", "0x2C48", "2", "--interval", "10"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(watch.stdout.readline(), "11336,11340\n")
        place(0x2C48, (-5).to_bytes(4, "little", signed=True))
        self.assertEqual(watch.stdout.readline(), "-5,11340\n")
        place(0x2C4C, (77).to_bytes(4, "little"))
        self.assertEqual(watch.stdout.readline(), "-5,77\n")
        time.sleep(0.05)
        watch.send_signal(signal.SIGINT)
        out, _ = watch.communicate(timeout=5)
        self.assertEqual((watch.returncode, out), (0, ""))   # nothing printed without a change

    def test_status_of_a_published_region(self):
        text = self.out("status")
        self.assertIn("present", text)
        self.assertIn("18848 bytes, 18848 needed: ok", text)
        self.assertRegex(text, r"mode: +0600")
        self.assertIn("may open it read-write", text)
        self.assertNotIn("warning", text)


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

    def test_status_of_a_symbolic_link(self):
        os.symlink("/dev/null", OBJECT_PATH)
        result = tool("status")
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"not a regular file", result.stdout)
        self.assertIn(b"may NOT open it read-write", result.stdout)

    def test_read_and_write_without_a_region(self):
        make_object(0, 0o600)   # what a client's open leaves before the publisher sizes it
        result = tool("read", "0", "2")
        self.assertEqual((result.returncode, result.stdout), (1, b""))
        self.assertIn(b"Error! SHM:", result.stderr)
        self.assertIn(b"can't be attached", result.stderr)
        for writer, offset, count in [("write", "6144", "1"), ("sys-write", "2048", "3")]:
            with self.subTest(writer=writer):
                result = tool(writer, offset, count, "1")
                self.assertEqual(result.returncode, 2)
                self.assertIn(b"nothing written", result.stderr)
        self.assertEqual(os.path.getsize(OBJECT_PATH), 0)


class Publisher(unittest.TestCase):
    def tearDown(self):
        remove_object()

    def test_stops_on_a_signal_and_leaves_no_object(self):
        for sig in [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]:
            with self.subTest(signal=sig):
                process = start_publisher()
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
        result = subprocess.run([PUBLISHER], capture_output=True, timeout=10)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"already exists", result.stderr)
        self.assertIn(b"--force", result.stderr)
        self.assertTrue(raw().startswith(b"someone else's"))
        self.assertEqual(os.stat(OBJECT_PATH).st_mode & 0o777, 0o640)

    def test_force_takes_an_existing_object_over(self):
        make_object(16, 0o640)
        process = start_publisher("--force")
        self.assertEqual(os.path.getsize(OBJECT_PATH), REGION_SIZE)
        self.assertEqual(raw_value("i", 0x1800), 0x1800)
        self.assertEqual(os.stat(OBJECT_PATH).st_mode & 0o777, 0o640)
        stop_publisher(process)
        self.assertFalse(os.path.exists(OBJECT_PATH))

    def test_mode_is_exactly_the_one_asked_for(self):
        for args, mode in [([], 0o600), (["--mode", "0660"], 0o660), (["--mode", "644"], 0o644)]:
            with self.subTest(args=args):
                process = subprocess.Popen([PUBLISHER, *args], stdout=subprocess.PIPE, text=True,
                                           preexec_fn=lambda: os.umask(0o077))
                process.stdout.readline()
                self.assertEqual(os.stat(OBJECT_PATH).st_mode & 0o777, mode)
                stop_publisher(process)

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
        for args in [["--mode", "999"], ["--mode"], ["--live", "0"], ["--live", "fast"], ["--bogus"]]:
            with self.subTest(args=args):
                result = subprocess.run([PUBLISHER, *args], capture_output=True, timeout=10)
                self.assertEqual(result.returncode, 2)
                self.assertIn(args[-1].encode() if len(args) > 1 else args[0].encode(), result.stderr)
                self.assertFalse(os.path.exists(OBJECT_PATH))

    def test_a_full_dev_shm_is_an_error_at_start(self):
        # A tmpfs of one page, in a mount namespace of its own below this one.
        private = ["unshare", "-m"] if os.getuid() == 0 else ["unshare", "-Urm"]
        script = 'mount -t tmpfs -o size=4k tmpfs /dev/shm && "$0"; echo "rc=$?"; ls -A /dev/shm'
        result = subprocess.run([*private, "sh", "-c", script, PUBLISHER], capture_output=True, text=True,
                                timeout=10)
        self.assertIn("can't allocate", result.stderr)
        self.assertEqual(result.stdout, "rc=1\n")   # and no object left behind


if __name__ == "__main__":
    refuse_unless_private()
    unittest.main(verbosity=2)
