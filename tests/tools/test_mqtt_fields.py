"""tavoshm-mqtt with a field map, against a real broker and the stand-in
publisher in a private /dev/shm (as test_mqtt.py): named topics carry what
the offset topics carry, only fields marked writable take writes, and Home
Assistant's discovery configs come retained and go again."""

import decimal
import json
import os
import re
import struct
import subprocess
import time
import unittest

from broker import Watcher
from region import place, raw, refuse_unless_private
from test_mqtt import BRIDGE, WithBroker

MAP = """offset,name,unit,scale,writable,description
0,plant.mode,,,,Operating mode
6144,bank.flow,°C,0.1,yes,Flow temperature
6148,bank.plain,,,yes,
6152,bank.locked,,,,
6156,bank.reverse,,-0.5,yes,
2048,sys.name,,,yes,
2080,sys.label,,,yes,
2118,sys.speed,rpm,10,yes,
7168,bank.real,bar,0.5,yes,
7176,meter.energy,kWh,0.001,,
7184,clash.pair,,,,
7192,clash_pair,V,,,
9208,bank.last,,,yes,
0x2C00,plain.text,,,,
"""
FIELDS = "0,6144:4,2116:3,7168:4,0x2C00"
OFFSETS = [0, 6144, 6148, 6152, 6156, 2116, 2118, 2120, 7168, 7176, 7184, 7192, 0x2C00]
NAMES = {0: "plant.mode", 6144: "bank.flow", 6148: "bank.plain", 6152: "bank.locked", 6156: "bank.reverse",
         2118: "sys.speed", 7168: "bank.real", 7176: "meter.energy", 7184: "clash.pair", 7192: "clash_pair",
         0x2C00: "plain.text"}
NUMERIC_NAMES = [name for offset, name in NAMES.items() if offset != 0x2C00]
WRITABLE_NUMBERS = ["bank.flow", "bank.plain", "bank.real", "bank.reverse", "sys.speed"]


class Names(WithBroker):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.map_path = os.path.join(cls.scratch.name, "fields.csv")
        with open(cls.map_path, "w") as f:
            f.write(MAP)
        cls.named = cls.class_bridge("--map", cls.map_path, "--fields", FIELDS, "--allow-writes", "--ha-discovery",
                                     "--client-id", "named", prefix="t/named")
        cls.plain = cls.class_bridge("--fields", FIELDS, "--client-id", "plain", prefix="t/plain")
        cls.only = cls.class_bridge("--map", cls.map_path, "--fields", FIELDS, "--named-only", "--client-id", "only",
                                    prefix="t/only")

    def setUp(self):
        super().setUp()
        for prefix, bridge in [("t/named", self.named), ("t/plain", self.plain), ("t/only", self.only)]:
            self.await_status(prefix, "online", bridge)

    def published(self, prefix):
        fields = prefix + "/field/"
        return {m.topic[len(fields):]: m.payload for m in self.watcher.messages if m.topic.startswith(fields)}

    def test_named_topics_carry_the_payloads_of_the_offset_topics(self):
        expected = len(OFFSETS)
        self.assertTrue(self.watcher.wait_for(lambda m: len(self.published("t/plain")) == expected
                                              and len(self.published("t/named")) == expected))
        plain, named, only = self.published("t/plain"), self.published("t/named"), self.published("t/only")
        self.assertEqual(named, {NAMES.get(offset, str(offset)): plain[str(offset)] for offset in OFFSETS})
        self.assertEqual(only, {name: plain[str(offset)] for offset, name in NAMES.items()})   # --named-only

    def write(self, topic, payload):
        before = len(self.watcher.on(topic + "/result"))
        self.watcher.publish(topic, payload)
        self.assertTrue(self.watcher.wait_for(lambda m: sum(x.topic == topic + "/result" for x in m) > before),
                        self.named.stderr())
        return self.watcher.latest(topic + "/result").decode()

    def test_only_fields_marked_writable_take_writes(self):
        not_marked = "is not marked writable in the map; nothing written"
        cases = [   # topic below t/named, payload, result, bytes it places
            ("write/bank.flow", b"21.5", "0", {6144: struct.pack("<i", 215)}),   # scaled back, as tavoshm set
            ("write/bank.real", b"-1.25", "0", {7168: struct.pack("<d", -2.5)}),
            ("write/sys.speed", b"120", "0", {2118: struct.pack("<H", 12)}),      # its neighbours kept
            ("write/bank.plain", b"-7", "0", {6148: struct.pack("<i", -7)}),
            ("write/6148", b"5", "0", {6148: struct.pack("<i", 5)}),               # by offset, marked
            ("write/bank.locked", b"1", "error: bank.locked " + not_marked, {}),
            ("write/plant.mode", b"1", "error: plant.mode " + not_marked, {}),
            ("write/6152", b"5", "error: the field at 6152 " + not_marked, {}),
            ("write/6148", b"5,6", "error: the field at 6152 " + not_marked, {}),   # its second item would
            ("sys-write/2116", b"1", "error: the field at 2116 " + not_marked, {}),
            ("write/bank.flow", b"21.55", "error: bank.flow can't take \"21.55\": the value divided by the scale "
             "0.1 is not a whole number, as i32 needs; nothing written", {}),
            ("write/no.such", b"1", 'error: no field named "no.such" in the map; nothing written', {}),
            # What a terminal would act on comes escaped, in the result and the log.
            ("write/bank.flow", b"\x1b[2J", "error: bank.flow can't take \"\\x1B[2J\": '\\x1b[2J' is no decimal "
             "number (such as 21.5 or -3); nothing written", {}),
            # By offset, inside a field: the field that holds the byte.
            ("write/6146", b"7", "0", {6144: struct.pack("<i", 7)}),
            ("write/7173", b"2.5", "0", {7168: struct.pack("<d", 2.5)}),
            ("write/6154", b"7", "error: the field at 6152 " + not_marked, {}),
            ("sys-write/2119", b"1", "1", {}),
            # Near a bank's end: only the fields the items reach count.
            ("write/9208", b"1,2", "0", {9208: struct.pack("<d", 1)}),
            ("write/9215", b"3,4,5", "0", {9208: struct.pack("<d", 3)}),
            ("write/9200", b"1,2", "error: the field at 9200 " + not_marked, {}),
            # The system texts by name: the other text stays as it is.
            ("write/sys.label", b"hello", "0", {2080: b"hello\0"}),
            ("write/sys.name", "wärme".encode(), "0", {2048: "wärme\0".encode()}),
            ("write/sys.name", b"", "error: empty payload; nothing written", {}),
            ("write/sys.label", b"ab\0cd", "error: payload holds a NUL byte; nothing written", {}),
            ("write/sys.label", b"a,b", "error: sys.label can't take \"a,b\": a text field can't hold a comma; "
             "nothing written", {}),
            # A system write takes offsets only.
            ("sys-write/sys.speed", b"1", 'error: bad offset "sys.speed": give a decimal one (or hex with 0x); '
             "nothing written", {}),
        ]
        for topic, payload, result, pieces in cases:
            with self.subTest(topic=topic, payload=payload):
                before = raw()
                self.assertEqual(self.write("t/named/" + topic, payload), result)
                expected = bytearray(before)
                for offset, data in pieces.items():
                    expected[offset:offset + len(data)] = data
                self.assertEqual(raw(), bytes(expected))
                for offset, data in pieces.items():
                    place(offset, before[offset:offset + len(data)])

    def configs(self, ha_prefix, node, seconds=0.3):
        """The retained discovery configs for `node`: {(component, object id): config}."""
        found = {}
        for component in ["sensor", "number"]:
            for payload in self.all_retained(f"{ha_prefix}/{component}/{node}/+/config", seconds):
                if payload:
                    config = json.loads(payload)
                    found[(component, config["unique_id"])] = config
        return found

    def all_retained(self, topic, seconds=0.3):
        """Every retained message on `topic` (a filter) that a subscriber gets at once."""
        with Watcher(self.broker.port(), topic) as late:
            time.sleep(seconds)
            return [m.payload for m in late.messages if m.retain]

    def test_discovery_configs_carry_what_home_assistant_needs(self):
        configs = self.configs("homeassistant", "t_named")
        sensors = {c["name"]: c for (component, _), c in configs.items() if component == "sensor"}
        numbers = {c["name"]: c for (component, _), c in configs.items() if component == "number"}
        self.assertEqual(sorted(sensors), sorted(NUMERIC_NAMES))   # no text field
        self.assertEqual(sorted(numbers), WRITABLE_NUMBERS)
        self.assertEqual(len({c["unique_id"] for c in configs.values()}), len(configs))
        map_lines = {line.split(",")[1]: line.split(",") for line in MAP.splitlines()[1:]}
        for config in configs.values():
            name = config["name"]
            with self.subTest(name=name):
                unit, scale = map_lines[name][2], map_lines[name][3]
                self.assertEqual(config["state_topic"], f"t/named/field/{name}")
                self.assertEqual(config["availability_topic"], "t/named/status")
                self.assertIn("online", config["availability_template"])
                self.assertEqual(config["device"]["identifiers"], ["t_named"])
                self.assertEqual(config.get("unit_of_measurement"), unit or None)
                if scale:
                    # What the template makes of the field's text is the value times the scale.
                    found = re.fullmatch(r"\{\{ \(value \| float \* \((-?[0-9.]+)\)\) \| round\((\d+)\) \}\}",
                                         config["value_template"])
                    self.assertEqual(found.group(1), scale)
                    text = self.watcher.latest(config["state_topic"]).decode()
                    self.assertEqual(decimal.Decimal(str(round(float(text) * float(scale), int(found.group(2))))),
                                     decimal.Decimal(text) * decimal.Decimal(scale))
                else:
                    self.assertNotIn("value_template", config)
        # Long-term statistics need a state class; the unit names the device class where it can.
        classes = {name: (c.get("device_class"), c["state_class"]) for name, c in sensors.items()}
        self.assertEqual(classes, {
            "plant.mode": (None, "measurement"), "bank.flow": ("temperature", "measurement"),
            "bank.plain": (None, "measurement"), "bank.locked": (None, "measurement"),
            "bank.reverse": (None, "measurement"), "sys.speed": (None, "measurement"),
            "bank.real": ("pressure", "measurement"), "meter.energy": ("energy", "total_increasing"),
            "clash.pair": (None, "measurement"), "clash_pair": ("voltage", "measurement")})
        self.assertTrue(all("state_class" not in c and "device_class" not in c for c in numbers.values()))
        # Object ids: a name's own with _ for its dots, unless another name has that one.
        objects = {name: c["unique_id"].removeprefix("t_named_") for name, c in sensors.items()}
        self.assertEqual({name: objects[name] for name in ["bank.flow", "clash.pair", "clash_pair"]},
                         {"bank.flow": "bank_flow", "clash.pair": "clash-pair", "clash_pair": "clash_pair"})
        self.assertEqual({c["unique_id"] for c in self.configs("homeassistant", "t_named").values()},
                         {c["unique_id"] for c in configs.values()})
        for name, object_id in objects.items():
            self.assertEqual(json.loads(self.all_retained(f"homeassistant/sensor/t_named/{object_id}/config")[0]),
                             sensors[name])
        self.assertIn("discovery: 2 names would share the object id clash_pair; their ids: clash.pair clash-pair, "
                      "clash_pair clash_pair\n", self.named.stderr())
        flow = numbers["bank.flow"]
        self.assertEqual(flow["command_topic"], "t/named/write/bank.flow")
        self.assertEqual((flow["min"], flow["max"], flow["step"]), (-214748364.8, 214748364.7, 0.1))
        self.assertEqual((numbers["sys.speed"]["min"], numbers["sys.speed"]["max"]), (0, 655350))
        reverse = numbers["bank.reverse"]   # a negative scale: still min <= max, and a positive step
        self.assertEqual((reverse["min"], reverse["max"], reverse["step"]), (-1073741823.5, 1073741824, 0.5))

    def test_discovery_goes_again_with_remove_and_numbers_need_writes(self):
        # A prefix with a -, which the node id keeps as it is.
        prefix_args = ["--map", self.map_path, "--fields", FIELDS, "--client-id", "discovery"]
        # Without --allow-writes: sensors only, and an earlier number config is cleared.
        bridge = self.bridge(*prefix_args, "--allow-writes", "--ha-discovery=ha", prefix="t/dis-c")
        self.await_status("t/dis-c", "online", bridge)
        self.assertEqual(len([key for key in self.configs("ha", "t_dis-c") if key[0] == "number"]),
                         len(WRITABLE_NUMBERS))
        bridge.stop()
        # Configs that an earlier map gave: those of this device go, another device's stay.
        stray = {"ha/sensor/t_dis-c/gone/config": b'{"name": "gone"}', "ha/number/t_dis-c/gone/config": b"{}",
                 "ha/sensor/t_other/gone/config": b'{"name": "other"}'}
        for topic, payload in stray.items():
            self.watcher.publish(topic, payload, retain=True)
        since = len(self.watcher.messages)
        bridge = self.bridge(*prefix_args, "--ha-discovery", "ha", prefix="t/dis-c")
        self.await_status("t/dis-c", "online", bridge, since=since)
        self.assertTrue(self.watcher.wait_for(lambda m: all(
            any(x.topic == topic and x.payload == b"" for x in m[since:]) for topic in list(stray)[:2])),
            bridge.stderr())
        configs = self.configs("ha", "t_dis-c")
        self.assertEqual(sorted(c["name"] for c in configs.values()), sorted(NUMERIC_NAMES))
        self.assertEqual(self.all_retained("ha/+/t_other/#"), [b'{"name": "other"}'])
        self.assertIn('cleared the discovery config "ha/sensor/t_dis-c/gone/config"', bridge.stderr())
        self.watcher.publish("ha/sensor/t_other/gone/config", b"", retain=True)
        # The removal run beside the running bridge touches only discovery topics.
        since = len(self.watcher.messages)
        removed = subprocess.run([*BRIDGE, "--host", "127.0.0.1", "--port", str(self.broker.port()), "--prefix",
                                  "t/dis-c", "--map", self.map_path, "--fields", FIELDS, "--ha-discovery", "ha",
                                  "--ha-discovery-remove"],
                                 capture_output=True, timeout=30)
        self.assertEqual(removed.returncode, 0, removed.stderr)
        self.assertEqual(self.configs("ha", "t_dis-c"), {})
        self.assertEqual(self.all_retained("ha/#"), [])
        self.assertEqual({m.topic.split("/")[0] for m in self.watcher.messages[since:]}, {"ha"})
        # The clears go at QoS 1 although the bridge's QoS is 0: the removal exits only once the broker
        # has taken them, so that the subscriber just above could be sent none of the old configs.
        self.assertTrue(self.watcher.wait_for(lambda m: len(m[since:]) >= len(NUMERIC_NAMES)))
        self.assertEqual({m.qos for m in self.watcher.messages[since:]}, {1})
        self.assertEqual(self.all_retained("t/dis-c/status"), [b"online"])
        self.assertNotIn("lost the broker", bridge.stderr())
        bridge.stop()

    def test_a_bad_map_stops_the_bridge_at_start(self):
        bad = os.path.join(self.scratch.name, "bad.csv")
        with open(bad, "w") as f:
            f.write("offset,name\n6144,a\n6144,b\n")
        result = subprocess.run([*BRIDGE, "--host", "127.0.0.1", "--port", str(self.broker.port()), "--map", bad],
                                capture_output=True, timeout=30)
        self.assertEqual((result.returncode, result.stderr.decode()),
                         (2, f"tavoshm-mqtt: {bad}:3: offset 6144 (0x1800) given twice, first on line 2\n"))
        for args, message in [(["--named-only"], "--named-only needs a field map"),
                              (["--map", self.map_path, "--ha-discovery=ha/#"], "bad --ha-discovery prefix")]:
            with self.subTest(args=args):
                result = subprocess.run([*BRIDGE, *args], capture_output=True, timeout=30,
                                        env={k: v for k, v in os.environ.items() if k != "TAVOSHM_MAP"})
                self.assertEqual(result.returncode, 2)
                self.assertIn(message, result.stderr.decode())


if __name__ == "__main__":
    refuse_unless_private()
    unittest.main()
