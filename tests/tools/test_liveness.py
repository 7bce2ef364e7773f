"""Heartbeats and limits of the field map, honoured by the tools: against
the stand-in publisher in --live mode in a private /dev/shm, whose tick
counter at offset 8 is the map's heartbeat. SIGSTOP freezes the publisher
(the region stays, its values stop), SIGCONT lets it go on. The generated
Prometheus rules are checked by the promtool of Debian 11 and of Debian 12,
unpacked from Debian's packages under $TAVOSHM_ROOTS. Each class runs as a
test of its own: python3 test_liveness.py CLASS."""

import json
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from region import place, refuse_unless_private, start_publisher, start_tool, stop_publisher, tool, wait_until

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ROOTS = os.environ.get("TAVOSHM_ROOTS", "")
STALE_AFTER = 1   # seconds: many ticks of the stand-in, also on a loaded machine
MAP = f"""offset,name,unit,scale,stale_after,low,high,hysteresis
8,demo.tick,,,{STALE_AFTER},,,
0x1800,boiler.flow_temp,°C,0.1,,10,80,5
0x1804,boiler.setpoint,°C,,,,,
"""


def set_flow(tenths):
    place(0x1800, struct.pack("<i", tenths))


class WithMap(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.map = os.path.join(cls.scratch.name, "fields.csv")
        with open(cls.map, "w") as out:
            out.write(MAP)
        cls.publisher = start_publisher("--live", "20")

    @classmethod
    def tearDownClass(cls):
        cls.publisher.send_signal(signal.SIGCONT)
        stop_publisher(cls.publisher)
        cls.scratch.cleanup()

    def frozen(self):
        """The publisher stopped for the time of a with block."""
        test = self

        class Frozen:
            def __enter__(self):
                test.publisher.send_signal(signal.SIGSTOP)

            def __exit__(self, *_):
                test.publisher.send_signal(signal.SIGCONT)
        return Frozen()

    def tool(self, *args):
        result = tool(*args, "--map", self.map)
        return result.returncode, result.stdout.decode(), result.stderr.decode()


class Cli(WithMap):
    def test_status_tells_live_and_stale_with_each_heartbeats_age(self):
        status, out, _ = self.tool("status")
        self.assertEqual(status, 0, out)
        self.assertIn("liveness:   live", out)
        self.assertRegex(out, r"heartbeat:  demo.tick changed within 0\.\d\d s \(stale after 1 s\)")
        with self.frozen():
            status, out, _ = self.tool("status")
        self.assertEqual(status, 1, out)
        self.assertIn("liveness:   STALE", out)
        self.assertRegex(out, r"heartbeat:  demo.tick unchanged for 1\.\d\d s")
        self.assertEqual(self.tool("status")[0], 0)   # live again

    def test_get_and_dump_mark_values_past_their_limits(self):
        cases = [   # tenths at 0x1800, the mark get gives, JSON's alarm
            (900, " HIGH", "high"), (800, "", None), (100, "", None), (99, " LOW", "low"), (-5, " LOW", "low")]
        for tenths, mark, alarm in cases:
            with self.subTest(tenths=tenths):
                set_flow(tenths)
                status, out, err = self.tool("get", "boiler.flow_temp", "boiler.setpoint")
                self.assertEqual((status, err), (0, ""))
                value = str(tenths / 10).removesuffix(".0")
                self.assertEqual(out.splitlines()[0], f"boiler.flow_temp {value} °C{mark}")
                self.assertFalse(out.splitlines()[1].endswith(("HIGH", "LOW")), out)
                _, out, _ = self.tool("get", "--json", "boiler.flow_temp", "boiler.setpoint")
                fields = json.loads(out)
                self.assertEqual(fields[0]["alarm"], alarm)
                self.assertNotIn("alarm", fields[1])   # no limits, no member
                _, out, _ = self.tool("dump", "0x1800", "1")
                self.assertEqual(out.splitlines()[1].endswith(f"°C{mark}"), True, out)

    def test_get_and_dump_on_a_stale_region_say_so_and_exit_1(self):
        set_flow(215)
        with self.frozen():
            for command in (["get", "boiler.flow_temp"], ["dump", "8", "1"], ["dump", "--json", "8", "1"]):
                with self.subTest(command=command):
                    status, out, err = self.tool(*command)
                    self.assertEqual(status, 1)
                    self.assertIn("tavoshm: the region /shm_tavo is stale: demo.tick did not change for", err)
                    self.assertTrue(out)   # the values are printed all the same
        self.assertEqual(self.tool("get", "boiler.flow_temp"), (0, "boiler.flow_temp 21.5 °C\n", ""))

    def test_watch_says_when_the_region_turns_stale_and_live_again(self):
        watch = start_tool("watch", "0x1804", "--interval", "50", "--map", self.map)
        try:
            time.sleep(STALE_AFTER + 0.3)
            with self.frozen():
                line = watch.stderr.readline()
                self.assertIn("tavoshm watch: the region /shm_tavo is stale", line)
            self.assertIn("tavoshm watch: the region /shm_tavo is live again", watch.stderr.readline())
        finally:
            watch.kill()
            watch.communicate()


class Python(WithMap):
    def test_the_module_gives_the_limits_the_alarms_and_the_liveness(self):
        import tavoshm
        fields = tavoshm.FieldMap.load(self.map)
        flow = fields.by_name("boiler.flow_temp")
        self.assertEqual((flow.low, flow.high, flow.hysteresis, flow.deadband), (10, 80, 5, None))
        self.assertEqual([entry.name for entry in fields.heartbeats], ["demo.tick"])
        cases = [   # value, the alarm before, the alarm now: an alarm clears only back past the hysteresis
            (80, None, None), (80.5, None, "high"), (76, "high", "high"), (75, "high", None),
            (10, None, None), (9.9, None, "low"), (14.9, "low", "low"), (15, "low", None), (-50, "high", "low")]
        for value, last, alarm in cases:
            with self.subTest(value=value, last=last):
                self.assertEqual(flow.alarm(value, last), alarm)
        earlier = fields.heartbeat_texts()
        time.sleep(STALE_AFTER / 2)
        self.assertTrue(fields.live(earlier, fields.heartbeat_texts()))
        with self.frozen():
            earlier = fields.heartbeat_texts()
            time.sleep(STALE_AFTER / 2)
            self.assertFalse(fields.live(earlier, fields.heartbeat_texts()))
        earlier = fields.heartbeat_texts()
        time.sleep(STALE_AFTER * 2)   # a change, but not within stale_after
        self.assertFalse(fields.live(earlier, fields.heartbeat_texts()))


class Rules(unittest.TestCase):
    """`tavoshm map rules` against the promtool of both releases."""

    def promtool(self, suite):
        root = os.path.join(ROOTS, "prometheus-" + suite)
        architecture = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
        subprocess.run([os.path.join(SOURCE, "tests", "support", "debian-root.sh"), architecture, suite, root,
                        "prometheus"], check=True, capture_output=True, timeout=600)
        return os.path.join(root, "usr", "bin", "promtool")

    def test_the_rules_pass_promtool_of_debian_11_and_12(self):
        with tempfile.TemporaryDirectory() as folder:
            fields = os.path.join(folder, "fields.csv")
            with open(fields, "w") as out:
                out.write(MAP + '0x1C00,tank.level,"m ""{{ x }}""",,,-1.5,,\n')
            rules = os.path.join(folder, "rules.yml")
            made = tool("map", "rules", "--map", fields)
            self.assertEqual(made.returncode, 0, made.stderr)
            with open(rules, "wb") as out:
                out.write(made.stdout)
            text = made.stdout.decode()
            for alert in ("TavoshmRegionStale", "TavoshmHeartbeatStale", "TavoshmFieldHigh", "TavoshmFieldLow"):
                self.assertIn("alert: " + alert, text)
            self.assertIn('tavoshm_alarm{name="tank.level",limit="low"} == 1', text)
            self.assertNotIn("{{", text)   # a unit never opens a template action
            for suite in ("bullseye", "bookworm"):
                with self.subTest(suite=suite):
                    checked = subprocess.run([self.promtool(suite), "check", "rules", rules], capture_output=True,
                                             text=True, timeout=60)
                    self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
                    self.assertIn("SUCCESS: 5 rules found", checked.stdout + checked.stderr)


if __name__ == "__main__":
    refuse_unless_private()
    unittest.main(verbosity=2)
