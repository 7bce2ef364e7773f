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

from debian_parts import prometheus, prometheus_root
from region import place, raw, refuse_unless_private, start_publisher, start_tool, stop_publisher, tool, wait_until

STALE_AFTER = 1   # seconds: many ticks of the stand-in, also on a loaded machine
MAP = f"""offset,name,unit,scale,stale_after,low,high,hysteresis,writable
8,demo.tick,,,{STALE_AFTER},,,,
0x1800,boiler.flow_temp,°C,0.1,,10,80,5,
0x1804,boiler.setpoint,°C,,,,,,yes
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


def write_flow(tenths):
    """The flow temperature written in tenths through the CLI, as a user would."""
    result = tool("write", "0x1800", "1", str(tenths))
    assert result.returncode == 0, result.stderr


class WithServer(WithMap):
    """tavoshm-http on the map, polling every interval_s."""
    interval_s = 0.1

    def setUp(self):
        from web import Server
        write_flow(215)
        self.server = Server("--map", self.map, "--interval", str(int(self.interval_s * 1000)))
        self.addCleanup(self.server.stop)

    def metrics(self, name):
        from web import metric
        return metric(self.server.metrics(), name)


class Http(WithServer):
    """tavoshm-http follows the conditions at every poll."""

    def test_metrics_and_events_say_stale_while_the_publisher_is_stopped(self):
        import threading
        from web import events
        self.assertTrue(wait_until(lambda: self.metrics("tavoshm_live") == 1, STALE_AFTER + 5), self.server.log())
        self.assertLess(self.metrics('tavoshm_heartbeat_age_seconds{name="demo.tick"}'), STALE_AFTER)
        seen = []
        stream = threading.Thread(target=lambda: seen.extend(events(
            self.server, 30, until=lambda found: [data for name, data, _ in found if name == "liveness"][-2:] ==
            [{"live": False}, {"live": True}])))
        stream.start()
        time.sleep(0.5)
        with self.frozen():
            stopped = time.monotonic()
            self.assertTrue(wait_until(lambda: self.metrics("tavoshm_live") == 0, STALE_AFTER + 5))
            took = time.monotonic() - stopped
            self.assertGreater(self.metrics('tavoshm_heartbeat_age_seconds{name="demo.tick"}'), STALE_AFTER)
        self.assertTrue(wait_until(lambda: self.metrics("tavoshm_live") == 1, 5))
        stream.join()
        # Within stale_after and one interval (with room for a loaded machine).
        self.assertLess(took, STALE_AFTER + self.interval_s + 1.0)
        self.assertGreater(took, STALE_AFTER - self.interval_s)
        said = [data for name, data, _ in seen if name == "liveness"]
        self.assertEqual(said[0], {"live": True})   # the first event of a stream tells the liveness now
        self.assertEqual(said[-2:], [{"live": False}, {"live": True}])
        self.assertIn("the region /shm_tavo is stale: demo.tick did not change for", self.server.log())
        self.assertIn("the region /shm_tavo is live again", self.server.log())

    def test_an_alarm_clears_only_back_past_the_hysteresis(self):
        from web import events
        high = 'tavoshm_alarm{name="boiler.flow_temp",limit="high"}'
        low = 'tavoshm_alarm{name="boiler.flow_temp",limit="low"}'
        self.assertTrue(wait_until(lambda: self.metrics(high) == 0, 5))
        cases = [   # tenths written, the alarm then: it clears only below 80 - 5
            (801, "high"), (760, "high"), (750, "ok"), (99, "low"), (149, "low"), (150, "ok")]
        for tenths, alarm in cases:
            with self.subTest(tenths=tenths):
                write_flow(tenths)
                expected = (1 if alarm == "high" else 0, 1 if alarm == "low" else 0)
                self.assertTrue(wait_until(lambda: (self.metrics(high), self.metrics(low)) == expected, 5),
                                self.server.metrics())
        # The limits as the map gives them; a field without any has none.
        status, fields = self.server.json("/api/fields")
        [flow] = [field for field in fields["fields"] if field["offset"] == 0x1800]
        self.assertEqual({key: flow[key] for key in ("low", "high", "hysteresis")}, {"low": 10, "high": 80, "hysteresis": 5})
        [tick] = [field for field in fields["fields"] if field["offset"] == 8]
        self.assertEqual(tick["stale_after"], STALE_AFTER)
        self.assertNotIn("low", tick)
        # A new stream is told the alarm at once; a change comes as its own event.
        write_flow(900)
        self.assertTrue(wait_until(lambda: self.metrics(high) == 1, 5))
        first = events(self.server, 10, until=lambda found: any(name == "alarm" for name, _, _ in found))
        self.assertIn(("alarm", {"offset": 0x1800, "name": "boiler.flow_temp", "alarm": "high"}),
                      [(name, data) for name, data, _ in first])
        self.assertIn("boiler.flow_temp is in alarm: high", self.server.log())
        self.assertIn("boiler.flow_temp is back within its limits", self.server.log())

class Alerts(WithServer):
    """The server's exposition with a real Prometheus and its promtool, of this machine's release."""

    def test_promtool_passes_the_metrics_and_prometheus_fires_the_stale_alert(self):
        root = prometheus_root()
        promtool = os.path.join(root, "usr", "bin", "promtool")
        checked = subprocess.run([promtool, "check", "metrics"], input=self.server.metrics(), capture_output=True,
                                 text=True, timeout=60)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        rules = os.path.join(self.scratch.name, "rules.yml")
        with open(rules, "wb") as out:
            out.write(tool("map", "rules", "--map", self.map).stdout)
        with prometheus(root, self.scratch.name, self.server.port, rules) as alerting:
            said = alerting.wait_for("tavoshm_live == 1")
            if said is not None:
                self.fail("Prometheus never saw the region live: " + said)
            self.assertEqual(alerting.firing(), set())
            with self.frozen():
                self.assertTrue(wait_until(lambda: "TavoshmRegionStale" in (alerting.firing() or ()), 30),
                                alerting.firing())
                self.assertIn("TavoshmHeartbeatStale", alerting.firing())
            self.assertTrue(wait_until(lambda: alerting.firing() == set(), 30), alerting.firing())


class Page(WithServer):
    """The web view in a headless Chromium, as test_http_clients.py drives it."""

    @classmethod
    def setUpClass(cls):
        from web import chromium
        super().setUpClass()
        cls.driver = chromium(os.path.join(cls.scratch.name, "profile"))

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()   # before the scratch folder that holds its profile goes
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.driver.get(self.server.url("/"))
        self.addCleanup(self.driver.get, "about:blank")   # the stream ends with the page, before the server
        self.assertTrue(wait_until(lambda: self.script("return !!document.querySelector('tr[data-offset=\"8\"]')"), 20))

    def script(self, text, *args):
        return self.driver.execute_script(text, *args)

    def test_a_stale_region_shows_a_badge_and_dims_the_values(self):
        from selenium.webdriver.common.by import By
        badge = self.driver.find_element(By.ID, "liveness")
        dimmed = lambda: float(self.script(
            "return getComputedStyle(document.querySelector('tr[data-offset=\"8\"] td.value')).opacity"))
        self.assertTrue(wait_until(lambda: not badge.is_displayed(), 10))
        self.assertEqual(dimmed(), 1)
        with self.frozen():
            self.assertTrue(wait_until(badge.is_displayed, STALE_AFTER + 5))
            self.assertEqual(badge.text, "stale")
            self.assertTrue(wait_until(lambda: dimmed() < 1, 5))
        self.assertTrue(wait_until(lambda: not badge.is_displayed(), 5))
        self.assertEqual(dimmed(), 1)
        errors = [entry for entry in self.driver.get_log("browser") if entry["level"] == "SEVERE"]
        self.assertEqual(errors, [])

    def test_a_row_in_alarm_is_highlighted_until_back_past_the_hysteresis(self):
        alarm = lambda: self.script("return document.querySelector('tr[data-offset=\"6144\"]').dataset.alarm || ''")
        background = lambda offset: self.script(
            f"return getComputedStyle(document.querySelector('tr[data-offset=\"{offset}\"]')).backgroundColor")
        from selenium.webdriver.common.by import By
        self.driver.find_element(By.ID, "filter").send_keys("boiler")   # the rows drawn are those on screen
        self.assertTrue(wait_until(lambda: self.script("return !!document.querySelector('tr[data-offset=\"6148\"]')"), 10))
        plain = background(6148)
        cases = [(801, "high"), (760, "high"), (750, ""), (99, "low"), (150, "")]
        for tenths, shown in cases:
            with self.subTest(tenths=tenths):
                write_flow(tenths)
                time.sleep(0.3)   # a few polls
                self.assertTrue(wait_until(lambda: alarm() == shown, 5), alarm())
                if shown:
                    self.assertNotEqual(background(6144), plain)
                else:
                    self.assertEqual(background(6144), plain)
        # A page opened while a field is in alarm shows it at once.
        write_flow(900)
        self.assertTrue(wait_until(lambda: alarm() == "high", 5))
        self.driver.get(self.server.url("/"))
        self.assertTrue(wait_until(lambda: self.script("return !!document.querySelector('tr[data-offset=\"8\"]')"), 20))
        self.driver.find_element(By.ID, "filter").send_keys("0x1800")
        self.assertTrue(wait_until(lambda: self.script(
            "const row = document.querySelector('tr[data-offset=\"6144\"]'); return row && row.dataset.alarm") == "high",
            20))


def template_value(template, value):
    """What Home Assistant's template `{{ A if value == B else C }}` gives for
    `value`: the expression is Python's too."""
    expression = template.strip()
    assert expression.startswith("{{") and expression.endswith("}}"), template
    return eval(expression[2:-2], {"__builtins__": {}}, {"value": value})


class Bridge(WithMap):
    """tavoshm-mqtt against a real mosquitto, as test_mqtt.py starts it."""

    @classmethod
    def setUpClass(cls):
        from broker import Broker, Watcher
        super().setUpClass()
        cls.broker = Broker(cls.scratch.name)
        cls.addClassCleanup(cls.broker.stop)
        cls.broker.start()
        cls.watcher = Watcher(cls.broker.port())
        cls.addClassCleanup(cls.watcher.close)

    def bridge(self, prefix, *args, map_path=None):
        import test_mqtt
        bridge = test_mqtt.Bridge(self.broker.port(), "--map", map_path or self.map, "--interval", "100", *args,
                                  prefix=prefix)
        self.addCleanup(bridge.close)
        return bridge

    def latest(self, topic, payload, bridge, seconds=10, since=0):
        self.assertTrue(self.watcher.wait_latest(topic, payload, seconds, since),
                        f"{topic} never became {payload!r}: {self.watcher.latest(topic)!r}; the bridge said:\n"
                        f"{bridge.stderr()}")

    def write(self, topic, payload):
        before = len(self.watcher.on(topic + "/result"))
        self.watcher.publish(topic, payload)
        self.assertTrue(self.watcher.wait_for(lambda m: sum(x.topic == topic + "/result" for x in m) > before))
        return self.watcher.latest(topic + "/result").decode()

    def test_the_status_is_stale_while_the_publisher_is_stopped_and_writes_are_refused(self):
        bridge = self.bridge("t/live", "--allow-writes", "--ha-discovery")
        self.latest("t/live/status", "online", bridge)
        self.assertEqual(self.write("t/live/write/boiler.setpoint", "5"), "0")
        with self.frozen():
            stopped = time.monotonic()
            self.latest("t/live/status", "stale", bridge, seconds=STALE_AFTER + 5)
            took = time.monotonic() - stopped
            result = self.write("t/live/write/boiler.setpoint", "6")
            self.assertRegex(result, r"^error: the region /shm_tavo is stale \(demo.tick did not change for 1\.\d s\); "
                                     r"nothing written$")
            self.assertEqual(struct.unpack_from("<i", raw(), 6148)[0], 5)
            self.assertEqual(self.retained_payload("t/live/status"), b"stale")
        self.latest("t/live/status", "online", bridge)
        self.assertLess(took, STALE_AFTER + 0.1 + 1.0)   # stale_after and an interval, with room for a loaded machine
        self.assertEqual(self.retained_payload("t/live/status"), b"online")
        self.assertIn("the region /shm_tavo is stale: demo.tick did not change for", bridge.stderr())
        self.assertIn("the region /shm_tavo is live again; status online", bridge.stderr())

        # Home Assistant: a problem binary_sensor on the limited field, and
        # every entity available only while the status says online.
        configs = {}
        for topic in ("homeassistant/sensor/t_live/+/config", "homeassistant/binary_sensor/t_live/+/config"):
            for payload in self.retained_payloads(topic):
                config = json.loads(payload)
                configs[config["unique_id"]] = config
        alarm = configs["t_live_boiler_flow_temp_alarm"]
        self.assertEqual((alarm["device_class"], alarm["state_topic"]), ("problem", "t/live/alarm/boiler.flow_temp"))
        self.assertEqual([template_value(alarm["value_template"], v) for v in ("ok", "high", "low")], ["OFF", "ON", "ON"])
        self.assertIn("t_live_demo_tick", configs)
        for config in configs.values():
            self.assertEqual(config["availability_topic"], "t/live/status")
            shown = [template_value(config["availability_template"], status)
                     for status in ("online", "stale", "no-region", "offline")]
            self.assertEqual(shown, ["online", "offline", "offline", "offline"])   # HA's payload_(not_)available

    def retained_payloads(self, topic, seconds=0.5):
        from broker import Watcher
        with Watcher(self.broker.port(), topic) as late:
            late.wait_for(lambda m: m, seconds)
            time.sleep(0.2)
            return [m.payload for m in late.messages if m.retain]

    def retained_payload(self, topic):
        found = self.retained_payloads(topic)
        return found[-1] if found else None

    def test_the_alarm_topic_clears_only_back_past_the_hysteresis(self):
        write_flow(215)
        bridge = self.bridge("t/alarm")
        topic = "t/alarm/alarm/boiler.flow_temp"
        self.latest(topic, "ok", bridge)
        cases = [(801, "high"), (760, "high"), (750, "ok"), (99, "low"), (149, "low"), (150, "ok")]
        for tenths, alarm in cases:
            with self.subTest(tenths=tenths):
                since = len(self.watcher.messages)
                write_flow(tenths)
                self.latest(topic, alarm, bridge, since=0)
                time.sleep(0.3)   # a few polls: nothing more on the topic without a change
                payloads = [m.payload for m in self.watcher.messages[since:] if m.topic == topic]
                self.assertLessEqual(len(payloads), 1, payloads)
        self.assertEqual(self.retained_payload(topic), b"ok")
        payloads = [m.payload.decode() for m in self.watcher.on(topic)]
        self.assertEqual(payloads, ["ok", "high", "ok", "low", "ok"])   # only the changes

    def test_a_deadband_holds_back_the_sines_small_moves(self):
        maps = {}
        for name, deadband in [("none", ""), ("band", "1.0")]:
            maps[name] = os.path.join(self.scratch.name, name + ".csv")
            with open(maps[name], "w") as out:
                out.write(f"offset,name,deadband\n8,demo.tick,\n1808,demo.sine,{deadband}\n")
        runs = {"t/free": (maps["none"],), "t/band": (maps["band"],), "t/refresh": (maps["band"], "--refresh", "1")}
        bridges = {prefix: self.bridge(prefix, "--fields", "8,1808", *args[1:], map_path=args[0])
                   for prefix, args in runs.items()}
        for prefix, bridge in bridges.items():
            self.latest(prefix + "/status", "online", bridge)
        window = 5
        since = len(self.watcher.messages)
        time.sleep(window)
        counts, values = {}, {}
        for prefix in runs:
            got = [m for m in self.watcher.messages[since:] if m.topic == prefix + "/field/demo.sine"]
            counts[prefix], values[prefix] = len(got), [float(m.payload) for m in got]
        # The sine moves at each of the stand-in's 20 ticks a second: without
        # a deadband every poll publishes; with 1.0 only the moves past it
        # (a few in 5 s, the sine spanning 2), and --refresh 1 adds about one
        # a second.
        self.assertGreater(counts["t/free"], window * 10 * 0.6, counts)
        self.assertLessEqual(counts["t/band"], window / 3 + 2, counts)
        published = self.watcher.on("t/band/field/demo.sine")
        moves = [abs(float(b.payload) - float(a.payload)) for a, b in zip(published, published[1:])]
        self.assertTrue(all(move > 1.0 for move in moves), moves)
        self.assertGreaterEqual(counts["t/refresh"], window - 2, counts)
        self.assertLess(counts["t/refresh"], counts["t/free"] / 2, counts)


class Rules(unittest.TestCase):
    """`tavoshm map rules` against the promtool of both releases."""

    def promtool(self, suite):
        return os.path.join(prometheus_root(suite), "usr", "bin", "promtool")

    def test_the_rules_pass_promtool_of_debian_11_and_12(self):
        with tempfile.TemporaryDirectory() as folder:
            fields = os.path.join(folder, "fields.csv")
            with open(fields, "w") as out:
                out.write(MAP + '0x1C00,tank.level,"m ""{{ x }}""",,,-1.5,,,\n')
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
