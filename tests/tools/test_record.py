"""tavoshm record against the stand-in publisher in --live mode, in a private
/dev/shm: the rows of three fields, whole rows after SIGKILL, a full disk,
a trigger with the rows from before it, rotation and rows on changes only."""

import csv
import datetime
import os
import signal
import tempfile
import time
import unittest

from region import TOOL, refuse_unless_private, remove_object, spawn, start_publisher, stop_publisher, tool

MAP = """offset,name,unit,scale,writable,description
8,demo.tick,,,,Ticks of the stand-in
1808,demo.sine,V,,,A sine
0x1800,boiler.flow_temp,°C,0.1,,Flow temperature
"""
HEADER = ["time", "demo.tick", "demo.sine (V)", "boiler.flow_temp (°C)"]


def when(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


class Record(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.map = os.path.join(cls.scratch.name, "fields.csv")
        with open(cls.map, "w") as out:
            out.write(MAP)
        cls.publisher = start_publisher("--live", "20")

    @classmethod
    def tearDownClass(cls):
        stop_publisher(cls.publisher)
        remove_object()
        cls.scratch.cleanup()

    def path(self, name):
        return os.path.join(self.scratch.name, name)

    def record(self, *args):
        return tool("record", "--map", self.map, *args)

    def rows(self, path):
        with open(path, newline="", encoding="utf-8") as f:
            return list(csv.reader(f))

    def test_three_fields(self):
        path = self.path("three.csv")
        started = time.time()
        result = self.record("--duration", "2", "--interval", "100", path, "demo.tick", "1808", "0x1800")
        self.assertEqual(result.returncode, 0, result.stderr)
        header, *rows = self.rows(path)
        self.assertEqual(header, HEADER)
        self.assertTrue(15 <= len(rows) <= 25, len(rows))
        times = [when(row[0]) for row in rows]
        self.assertEqual(times, sorted(set(times)))
        self.assertLess(abs(times[0] - started), 5)
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertLess(max(gaps), 0.5, gaps)
        ticks = [int(row[1]) for row in rows]
        self.assertEqual(ticks, sorted(ticks))
        self.assertGreater(ticks[-1], ticks[0])
        self.assertTrue(all(-1 <= float(row[2]) <= 1 for row in rows))
        self.assertEqual({row[3] for row in rows}, {"614.4"})

    def test_whole_rows_after_sigkill(self):
        path = self.path("killed.csv")
        process = spawn([*TOOL, "record", "--map", self.map, "--interval", "10", path, "demo.tick", "demo.sine"])
        time.sleep(2.5)
        process.send_signal(signal.SIGKILL)
        process.wait()
        with open(path, "rb") as f:
            text = f.read()
        self.assertTrue(text.endswith(b"\r\n"))
        header, *rows = self.rows(path)
        self.assertEqual(header, HEADER[:3])
        self.assertGreater(len(rows), 50)
        self.assertTrue(all(len(row) == 3 and row[1].isdigit() for row in rows), rows[-3:])

    def test_a_full_disk_stops_it(self):
        result = self.record("--duration", "5", "/dev/full", "demo.tick")
        self.assertEqual(result.returncode, 1)
        self.assertIn("tavoshm record: can't write /dev/full: No space left on device", result.stderr.decode())

    def test_a_trigger_with_the_rows_before_it(self):
        now = int(tool("read", "8").stdout)
        threshold = now + 20   # a second from now at 20 ticks a second
        path = self.path("triggered.csv")
        result = self.record("--trigger", f"demo.tick>{threshold}", "--pre", "0.5", "--duration", "0.5",
                             "--interval", "20", path, "demo.tick")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("triggered", result.stderr.decode())
        header, *rows = self.rows(path)
        ticks = [int(row[1]) for row in rows]
        first = next(n for n, tick in enumerate(ticks) if tick > threshold)
        self.assertTrue(all(tick <= threshold for tick in ticks[:first]))
        before = when(rows[first][0]) - when(rows[0][0])
        self.assertTrue(0.3 <= before <= 0.6, before)   # --pre 0.5 of rows at 20 ms
        after = when(rows[-1][0]) - when(rows[first][0])
        self.assertTrue(0.4 <= after <= 0.9, after)

    def test_rotation_and_changes(self):
        path = self.path("rotated.csv")
        result = self.record("--max-bytes", "4096", "--duration", "2", "--interval", "5", path, "demo.tick")
        self.assertEqual(result.returncode, 0, result.stderr)
        for part in [path, path + ".1"]:
            self.assertLessEqual(os.path.getsize(part), 4096)
            self.assertEqual(self.rows(part)[0], HEADER[:2])
        older, newer = self.rows(path + ".1")[1:], self.rows(path)[1:]
        self.assertLessEqual(when(older[-1][0]), when(newer[0][0]))

        path = self.path("changes.csv")
        result = self.record("--changes", "--duration", "1.5", "--interval", "5", path, "demo.tick", "0x1800")
        self.assertEqual(result.returncode, 0, result.stderr)
        ticks = [int(row[1]) for row in self.rows(path)[1:]]
        self.assertEqual(ticks, sorted(set(ticks)))         # a row a change, never twice the same
        self.assertTrue(20 <= len(ticks) <= 40, len(ticks))  # 20 changes a second

    def test_bad_command_lines(self):
        for args, said in [(["--pre", "1", "f.csv", "8"], "--pre"), (["--trigger", "demo.tick", "f.csv", "8"], "--trigger"),
                           (["--trigger", "demo.tick>>1", "f.csv", "8"], "comparison"), (["f.csv", "7"], "offset 7"),
                           (["--max-bytes", "10", "f.csv", "8"], "--max-bytes"), (["f.csv"], "usage")]:
            with self.subTest(args=args):
                result = self.record(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(said, result.stderr.decode())


if __name__ == "__main__":
    refuse_unless_private()
    unittest.main(verbosity=2)
