"""tavoshm-http as its users meet it: the stand-in publisher in a private
/dev/shm, the server on a free port of 127.0.0.1, and real clients: HTTP
requests, an event stream, Prometheus' own parser, TLS with a test CA, and
(in classes of their own) a headless Chromium and a real Prometheus. The
region's bytes are read and placed directly. Each class runs as a test of
its own: python3 test_http.py CLASS."""

import http.client
import json
import math
import os
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import unittest
import urllib.parse

from region import place, placed, raw, refuse_unless_private, remove_object, start_publisher, stop_publisher, tool, wait_until
from web import SOURCE, Server, basic, events, serving, write_users

FIELD_COUNT = 1441
LIVE_FIELDS = {8, 232, 1808}          # what the stand-in's --live moves
LIVE_BYTES = {b for offset, width in [(8, 4), (232, 8), (1808, 4)] for b in range(offset, offset + width)}
MAP = """offset,name,unit,scale,writable,description
8,demo.tick,,,,Ticks of the stand-in
232,demo.uptime,ms,,,Milliseconds since start
0x0800,station.name,,,yes,Station name
0x0820,station.owner,,,yes,The system block's second text
0x0844,system.word0,,,yes,First u16 of the system block
0x1800,boiler.flow_temp,°C,0.1,yes,"Flow temperature, in tenths"
0x1804,boiler.setpoint,°C,,yes,Setpoint
0x1808,bank.locked,,,,A bank field not marked writable
0x1C00,bank.real0,,,yes,First real
0x2C00,demo.note,,,,A text of the upper area
"""
MARKUP = b'<b id="bold">x</b><script>1</script>'   # 35 bytes: fits the text at 0x2C00
# Names can't hold them, so units, descriptions and texts carry what JSON
# and markup treat specially: quotes, backslashes, controls, markup, 3-byte
# UTF-8, a byte that is no UTF-8.
HOSTILE_MAP = """offset,name,unit,scale,writable,description
0x1800,hostile.quote,\"""°C\\\",0.1,yes,\"say ""hi"" \\ back <b id=""desc"">x</b> €✓\"
0x1804,hostile.markup,\"<i id=""unit"">µs</i>\",,yes,\"<script id=""code"">alert(1)</script>\"
0x2C00,hostile.text,,,,\"\\u0000 ""}]\"
0x2C24,hostile.other,€,,,
"""
HOSTILE_TEXTS = {11264: b'"\\\x01\x1f\x7f<b id="text">\xe2\x82\xac\xff\0', 11300: b'\\u0000"}]\n<i id="i">\0'}


def write_hostile_map(folder):
    path = os.path.join(folder, "hostile.csv")
    with open(path, "w") as out:
        out.write(HOSTILE_MAP)
    return path


def text_of(data):
    """A text field's bytes as the JSON answers give them."""
    return data.split(b"\0", 1)[0].decode("utf-8", "replace")


def strict_json(body):
    """A JSON answer read as RFC 8259 reads it: UTF-8, no NaN or Infinity,
    no lone surrogate in a string; the value."""
    def refuse(constant):
        raise ValueError("not JSON: " + constant)

    def check(value):
        if isinstance(value, str):
            value.encode("utf-8")   # a lone surrogate fails here
        elif isinstance(value, dict):
            for key, item in value.items():
                check(key), check(item)
        elif isinstance(value, list):
            for item in value:
                check(item)
        return value

    return check(json.loads(body.decode("utf-8"), parse_constant=refuse))


def post_write(server, body, credentials=("operator", "right horse"), content_type="application/json", source=None):
    """(status, JSON answer, headers) of a write."""
    headers = {"Content-Type": content_type, **(basic(*credentials) if credentials else {})}
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    status, headers, answer = server.request("/api/write", method="POST", body=data, headers=headers, source=source)
    return status, strict_json(answer) if answer else None, headers


def stream_status(port, path="/api/events", host="127.0.0.1"):
    """The status of a GET alone: a stream's body never ends."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("GET", path, headers={"Host": host})
        return connection.getresponse().status
    finally:
        connection.close()


def library_texts():
    """Every field's text as the library gives it, through the tool."""
    return {e["offset"]: e["value"] for e in json.loads(tool("dump", "--json").stdout)}


def write_map(folder):
    path = os.path.join(folder, "fields.csv")
    with open(path, "w") as out:
        out.write(MAP)
    return path


class WithServer(unittest.TestCase):
    """A publisher and a server with the test map for the class (a class
    may start its own in setUpClass; tearDownClass stops them)."""

    publisher_args = ["--live", "20"]
    server_args = []

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.map = write_map(cls.scratch.name)
        cls.publisher = start_publisher(*cls.publisher_args)
        cls.server = Server("--map", cls.map, "--interval", "100", *cls.extra_args())

    @classmethod
    def extra_args(cls):
        return cls.server_args

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        stop_publisher(cls.publisher)
        cls.scratch.cleanup()
        remove_object()


class Api(WithServer):
    def test_fields_and_reads_are_the_librarys(self):
        status, layout = self.server.json("/api/fields")
        self.assertEqual(status, 200)
        self.assertFalse(layout["writes"])
        fields = layout["fields"]
        self.assertEqual(len(fields), FIELD_COUNT)
        texts = library_texts()
        layout_lines = tool("layout").stdout.decode().splitlines()
        self.assertEqual([f["offset"] for f in fields], sorted(texts))
        status, values = self.server.json("/api/values")
        self.assertEqual((status, values["up"]), (200, True))
        self.assertEqual(len(values["values"]), FIELD_COUNT)
        for offset, text in values["values"].items():
            if int(offset) not in LIVE_FIELDS:
                self.assertEqual(text, texts[int(offset)], offset)
        self.assertEqual(values["scaled"], {"6144": "614.4"})
        named = {f["name"]: f for f in fields if "name" in f}
        self.assertEqual(named["boiler.flow_temp"]["scale"], "0.1")
        self.assertNotIn("value", named["boiler.flow_temp"])
        self.assertEqual(named["boiler.flow_temp"]["unit"], "°C")
        self.assertEqual(named["boiler.flow_temp"]["group"], "bank")
        self.assertEqual(named["station.name"]["group"], "system")
        self.assertTrue(any(line.split()[0] == "6144" and "i32" in line for line in layout_lines))

        for query, answer in [("offset=6144&count=3", "6144,6148,6152"), ("offset=0x1800", "6144"),
                              ("offset=boiler.flow_temp", "6144"), ("offset=11264", "demo text at 0x2C00"),
                              ("offset=18840&count=5", tool("read", "18840", "5").stdout.decode().strip())]:
            with self.subTest(query=query):
                status, body = self.server.json("/api/read?" + query)
                self.assertEqual((status, body["answer"]), (200, answer))
        for query, status in [("offset=7", 404), ("offset=abc", 400), ("offset=6144&count=0", 400), ("", 400),
                              ("offset=6144&count=1442", 400), ("offset=-1", 400)]:
            with self.subTest(query=query):
                got, body = self.server.json("/api/read?" + query)
                self.assertEqual(got, status, body)
                self.assertIn("error", body)

    def test_only_its_own_routes(self):
        for method, path, status in [("GET", "/", 200), ("HEAD", "/", 200), ("GET", "/page.js", 200),
                                     ("GET", "/chart.js", 200), ("GET", "/nope", 404),
                                     ("GET", "/../../etc/passwd", 404), ("GET", "/tools/http/page/index.html", 404),
                                     ("POST", "/metrics", 405), ("POST", "/api/write", 404),
                                     ("GET", "/api/write", 404)]:
            with self.subTest(method=method, path=path):
                got, headers, _ = self.server.request(path, method=method, body=b"{}" if method == "POST" else None)
                self.assertEqual(got, status)
                self.assertEqual(headers.get("X-Content-Type-Options"), "nosniff")
        _, headers, page = self.server.request("/")
        self.assertIn("script-src 'self'", headers["Content-Security-Policy"])
        self.assertIn(b"page.js", page)

    def test_bodies_cached_and_compressed(self):
        """A reload of what the client holds answers 304; gzip goes out only
        to a client that asks for it, and unzips to the plain body."""
        import gzip
        for path, lifetime in [("/", "no-cache"), ("/page.js", "max-age="), ("/page.css", "max-age="),
                               ("/chart.js", "max-age="), ("/api/fields", "no-cache")]:
            with self.subTest(path=path):
                status, plain_headers, plain = self.server.request(path)
                self.assertEqual(status, 200)
                self.assertNotIn("Content-Encoding", plain_headers)
                self.assertIn(lifetime, plain_headers["Cache-Control"])
                status, headers, zipped = self.server.request(path, headers={"Accept-Encoding": "gzip, deflate, br"})
                self.assertEqual((status, headers.get("Content-Encoding")), (200, "gzip"))
                self.assertEqual(headers["Vary"], "Accept-Encoding")
                self.assertEqual(gzip.decompress(zipped), plain)
                self.assertNotEqual(headers["ETag"], plain_headers["ETag"])
                for etag, encoding in [(plain_headers["ETag"], "identity"), (headers["ETag"], "gzip"),
                                       (f'"other", W/{headers["ETag"]}', "gzip")]:
                    status, again, body = self.server.request(path, headers={"If-None-Match": etag,
                                                                             "Accept-Encoding": encoding})
                    self.assertEqual((status, body), (304, b""), etag)
                    self.assertIn("ETag", again)
                status, _, body = self.server.request(path, headers={"If-None-Match": '"other"'})
                self.assertEqual((status, body), (200, plain))
        for encoding, zipped in [("gzip;q=0", False), ("identity", False), ("*", True), ("GZIP;q=0.5", True),
                                 ("br, *;q=0", False)]:
            with self.subTest(encoding=encoding):
                _, headers, body = self.server.request("/metrics", headers={"Accept-Encoding": encoding})
                self.assertEqual(headers.get("Content-Encoding"), "gzip" if zipped else None)
                self.assertTrue((gzip.decompress(body) if zipped else body).startswith(b"# HELP tavoshm_up"))
        # The layout's validator changes with the map.
        _, headers, _ = self.server.request("/api/fields")
        other = Server("--interval", "100")
        try:
            _, other_headers, _ = other.request("/api/fields")
        finally:
            other.stop()
        self.assertNotEqual(headers["ETag"], other_headers["ETag"])

    def test_only_hosts_that_name_the_server(self):
        port = self.server.port
        allowed = ["127.0.0.1", f"127.0.0.1:{port}", f"localhost:{port}", "LocalHost.", f"127.8.9.1:{port}",
                   f"[::1]:{port}", "[::1]"]
        refused = [f"attacker.example:{port}", "localhost.attacker.example", "127.0.0.1.attacker.example",
                   f"[::2]:{port}", "10.0.0.1", "", "127.0.0.1:x", f"plant.example:{port}"]
        routes = ["/", "/api/fields", "/api/read?offset=0", "/api/events", "/metrics"]
        for host in allowed + refused:
            for path in routes:
                with self.subTest(host=host, path=path):
                    self.assertEqual(stream_status(port, path, host), 200 if host in allowed else 421)
        server = Server("--allowed-hosts", "plant.example,[fe80::7]")
        try:
            for host, status in [("plant.example:8573", 200), ("PLANT.example", 200), ("[fe80::7]:80", 200),
                                 ("other.example", 421), ("127.0.0.1", 200)]:
                with self.subTest(host=host):
                    self.assertEqual(server.request("/metrics", headers={"Host": host})[0], status)
        finally:
            server.stop()

    def test_the_build_trees_server_finds_its_page(self):
        server = Server(page=False)
        try:
            status, _, page = server.request("/")
            self.assertEqual((status, page), (200, open(os.path.join(SOURCE, "tools/http/page/index.html"), "rb").read()))
        finally:
            server.stop()

    def test_requests_are_bounded(self):
        # A header larger than the connection's memory is refused, not kept.
        status, _, _ = self.server.request("/metrics", headers={"X-Big": "x" * 40000})
        self.assertIn(status, (413, 431))
        # The server is still there for the next one.
        self.assertEqual(self.server.request("/api/read?offset=0")[0], 200)

    def test_a_trickled_header_is_cut(self):
        # A byte a second keeps the connection from ever being quiet for
        # long: the header's own deadline (10 s) cuts it.
        started = time.monotonic()
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=5) as sock:
            sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
            try:
                while time.monotonic() - started < 30:
                    sock.sendall(b"X")
                    time.sleep(1)
                    sock.setblocking(False)
                    try:
                        if sock.recv(100) == b"":
                            break
                    except BlockingIOError:
                        pass
                    finally:
                        sock.setblocking(True)
            except (BrokenPipeError, ConnectionResetError):
                pass
        took = time.monotonic() - started
        self.assertGreater(took, 9)
        self.assertLess(took, 20)
        # A whole request on a connection of its own is answered meanwhile and after.
        self.assertEqual(self.server.request("/api/read?offset=0")[0], 200)

    def test_metrics_parse_and_equal_the_library(self):
        from prometheus_client.parser import text_string_to_metric_families
        specials = {7168 + 8: math.inf, 7168 + 16: -math.inf, 7168 + 24: math.nan}
        with placed({offset: struct.pack("<d", value) for offset, value in specials.items()}
                    | {11264: MARKUP + b"\0"}):
            time.sleep(0.3)
            text = self.server.metrics()
            texts = library_texts()
        families = {f.name: f for f in text_string_to_metric_families(text)}
        fields = {int(s.labels["offset"]): (s.labels["kind"], s.value) for s in families["tavoshm_field"].samples}
        self.assertEqual(len(fields) + len(families["tavoshm_text_info"].samples), FIELD_COUNT)
        for offset, (kind, value) in fields.items():
            if offset in LIVE_FIELDS:
                continue
            if offset in specials:
                self.assertEqual(math.isnan(value), math.isnan(specials[offset]), offset)
                self.assertTrue(math.isnan(value) or value == specials[offset], offset)
            else:
                self.assertEqual(value, float(texts[offset]), offset)
        self.assertIn('tavoshm_field{offset="7176",kind="f64"} +Inf\n', text)
        self.assertIn('tavoshm_field{offset="7184",kind="f64"} -Inf\n', text)
        self.assertIn('tavoshm_field{offset="7192",kind="f64"} NaN\n', text)
        labels = {int(s.labels["offset"]): s.labels["value"] for s in families["tavoshm_text_info"].samples}
        self.assertEqual(labels[11264], MARKUP.decode())
        self.assertEqual(labels[2048], "tavo demo station")
        named = {name: f.samples[0] for name, f in families.items() if f.samples}
        self.assertEqual(named["tavoshm_boiler_flow_temp_celsius"].value, 614.4)
        self.assertEqual(named["tavoshm_boiler_setpoint_celsius"].value, 6148)
        self.assertEqual(named["tavoshm_demo_tick"].value >= 0, True)
        self.assertEqual(named["tavoshm_demo_note_info"].labels["value"], MARKUP.decode())
        self.assertEqual(named["tavoshm_up"].value, 1)
        self.assertEqual(named["tavoshm_event_clients"].value, 0)
        self.assertGreater(named["tavoshm_polls"].value, 0)   # the parser drops _total
        self.assertGreater(named["tavoshm_poll_duration_seconds"].value, 0)

    def test_metrics_command_writes_the_same_exposition(self):
        from prometheus_client.parser import text_string_to_metric_families
        folder = os.path.join(self.scratch.name, "textfile")
        os.mkdir(folder)
        path = os.path.join(folder, "tavoshm.prom")
        result = tool("metrics", "--map", self.map, path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.listdir(folder), ["tavoshm.prom"])   # no temporary file left
        written = {(f.name, tuple(sorted(s.labels.items()))): s.value
                   for f in text_string_to_metric_families(open(path).read()) for s in f.samples}
        served = {(f.name, tuple(sorted(s.labels.items()))): s.value
                  for f in text_string_to_metric_families(self.server.metrics()) for s in f.samples}
        moving = {"tavoshm_demo_tick", "tavoshm_demo_uptime_seconds"}
        for key, value in written.items():
            if key[0] in moving or dict(key[1]).get("offset") in {str(o) for o in LIVE_FIELDS}:
                continue
            self.assertEqual(served[key], value, key)
        self.assertEqual(written[("tavoshm_demo_uptime_seconds", ())] > 0, True)
        result = tool("metrics", os.path.join(self.scratch.name, "no-folder", "x.prom"))
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"no-folder", result.stderr)

    def test_events_send_everything_then_only_changes(self):
        got = events(self.server, 5, until=lambda found: sum(name == "values" for name, _, _ in found) >= 12)
        values = [(data, at) for name, data, at in got if name == "values"]
        self.assertEqual(got[0][0], "status")
        self.assertEqual(got[0][1]["up"], True)
        self.assertEqual(len(values[0][0]["values"]), FIELD_COUNT)
        self.assertEqual(values[0][0]["scaled"]["6144"], "614.4")
        changes = values[1:]
        self.assertGreaterEqual(len(changes), 10)
        for data, _ in changes:
            self.assertLessEqual({int(offset) for offset in data["values"]}, LIVE_FIELDS)
        # The tick changes at every poll of a publisher twice as fast: a
        # stream that stalls shows as a long gap (within two intervals is the
        # browser test's to show, on the build machine; this one runs under
        # emulation and sanitizers too).
        gaps = [later - earlier for (_, earlier), (_, later) in zip(changes, changes[1:])]
        self.assertLess(max(gaps), 1.0, gaps)

    def test_a_taken_port_is_named(self):
        from web import SERVER
        where = f"127.0.0.1:{self.server.port}"
        result = subprocess.run([*SERVER, "--listen", where, "--static", os.path.join(SOURCE, "tools/http/page")],
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"can't listen on {where}: Address already in use", result.stderr)
        self.assertNotIn("port 0", result.stderr)

    def test_streams_that_leave_log_nothing(self):
        # A server of its own: under load, the line of another test's refused
        # request can reach the class's server's log late.
        server = Server("--map", self.map, "--interval", "100")
        try:
            for linger in [False, True]:   # a close, and a reset
                with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
                    if linger:
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    sock.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    sock.recv(1000)
            time.sleep(1)   # a few polls with changes, for the streams gone
        finally:
            server.stop()
        self.assertNotIn("libmicrohttpd", server.log())

    def test_bad_command_lines_name_the_argument(self):
        cases = [
            (["--listen", "127.0.0.1"], "--listen"), (["--listen", "nowhere:80"], "--listen"),
            (["--listen", "127.0.0.1:70000"], "--listen PORT"), (["--interval", "5"], "--interval"),
            (["--allow-writes"], "--users"), (["--users", self.map], "--allow-writes"),
            (["--allow-writes", "--users", self.map], "bad --users"),
            (["--cert", self.map], "--cert and --key"), (["--map", "/nonexistent.csv"], "tavoshm-http: /nonexistent.csv: can't open"),
            (["--chartjs", "/nonexistent.js"], "--chartjs"), (["--static", "/nonexistent"], "--static"),
            (["--password", "x"], "unknown option '--password'"),
        ]
        from web import SERVER
        for args, said in cases:
            with self.subTest(args=args):
                result = subprocess.run([*SERVER, "--static", os.path.join(SOURCE, "tools/http/page"), *args],
                                        capture_output=True, text=True, timeout=30)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(said, result.stderr)


class HostileTexts(WithServer):
    """A map and texts that hold what JSON and markup treat specially:
    every answer is strict JSON and gives them back exactly."""

    @classmethod
    def setUpClass(cls):
        import csv
        cls.scratch = tempfile.TemporaryDirectory()
        path = write_hostile_map(cls.scratch.name)
        with open(path, newline="") as rows:
            cls.rows = {int(row["offset"], 0): row for row in csv.DictReader(rows)}
        cls.publisher = start_publisher()
        for offset, data in HOSTILE_TEXTS.items():
            place(offset, data)
        cls.server = Server("--map", path, "--interval", "100", "--allow-writes", "--users",
                            write_users(cls.scratch.name))

    def answer(self, path, status=200, **kwargs):
        got, _, body = self.server.request(path, **kwargs)
        self.assertEqual(got, status, body)
        return strict_json(body)

    def test_fields_reads_and_events(self):
        fields = {f["offset"]: f for f in self.answer("/api/fields")["fields"]}
        values = self.answer("/api/values")["values"]
        for offset, row in self.rows.items():
            with self.subTest(offset=offset):
                self.assertEqual((fields[offset]["name"], fields[offset]["unit"], fields[offset]["description"]),
                                 (row["name"], row["unit"], row["description"]))
        for offset, data in HOSTILE_TEXTS.items():
            with self.subTest(offset=offset):
                self.assertEqual(values[str(offset)], text_of(data))
                self.assertEqual(self.answer(f"/api/read?offset={offset}")["answer"], text_of(data))
                self.assertEqual(self.answer("/api/read?offset=" + fields[offset]["name"])["answer"], text_of(data))
        first = next(data for name, data, _ in events(self.server, 10, until=lambda found: len(found) >= 2)
                     if name == "values")
        self.assertEqual(first["values"]["11264"], text_of(HOSTILE_TEXTS[11264]))
        self.assertEqual(first["scaled"], {"6144": "614.4"})

    def test_errors(self):
        hostile = urllib.parse.quote('"\\<b>\x01€')
        self.assertIn("error", self.answer("/api/read?offset=" + hostile, 400))
        self.assertIn("error", self.answer("/nowhere" + hostile, 404))
        for body, status in [({"name": '"\\<b>\x01€', "value": "1"}, 404),
                             ({"name": "hostile.markup", "value": '"\\<b>'}, 400),
                             ({"offset": '"\\<b>\x01€', "text": "1"}, 400)]:
            with self.subTest(body=body):
                got, answer, _ = post_write(self.server, body)
                self.assertEqual(got, status, answer)
                self.assertIn("error", answer)


class Waiting(unittest.TestCase):
    """A server started before its region: it serves, says so, and takes the
    region when it comes."""

    def test_the_region_comes_later(self):
        remove_object()
        users = tempfile.TemporaryDirectory()
        server = Server("--interval", "100", "--allow-writes", "--users", write_users(users.name))
        try:
            status, values = server.json("/api/values")
            self.assertEqual((status, values["up"], values["values"]), (200, False, {}))
            self.assertEqual(post_write(server, {"offset": 6144, "text": "1"})[:2], (503, {"status": 2}))
            self.assertIn("tavoshm_up 0\n", server.metrics())
            self.assertEqual(server.json("/api/read?offset=0")[0], 503)
            self.assertIn("can't be attached", server.log())
            with tempfile.TemporaryDirectory() as folder:
                path = os.path.join(folder, "tavoshm.prom")
                self.assertEqual(tool("metrics", path).returncode, 1)
                with open(path) as written:
                    self.assertIn("tavoshm_up 0\n", written.read())
            # Nothing was created meanwhile: the publisher finds no object in its way.
            self.assertFalse(os.path.exists("/dev/shm/shm_tavo"))
            publisher = start_publisher()
            try:
                self.assertTrue(wait_until(lambda: "tavoshm_up 1\n" in server.metrics(), 10), server.log())
                self.assertEqual(server.json("/api/read?offset=6144")[1]["answer"], "6144")
                self.assertIn("is attached", server.log())
            finally:
                stop_publisher(publisher)
            # The object is gone: the server stops, for its supervisor to start a new one.
            self.assertTrue(wait_until(lambda: server.process.poll() is not None, 10), server.log())
            self.assertEqual(server.process.returncode, 1)
            self.assertIn("was removed", server.log())
        finally:
            server.stop()
            users.cleanup()
            remove_object()


class SlowClient(WithServer):
    """A stream whose reader takes nothing while every f64 of the upper area
    changes at each poll: it is cut, the poller keeps its time, and a stream
    that reads goes on."""

    publisher_args = []

    def test_a_client_that_takes_nothing_is_cut(self):
        import threading
        from web import Streams, metric
        f64s = [f["offset"] for f in self.server.json("/api/fields")[1]["fields"]
                if f["kind"] == "f64" and f["offset"] >= 6144]
        stop = threading.Event()

        def change():
            k = 0
            while not stop.is_set():
                # Texts of some 300 characters each, new at every round.
                with open("/dev/shm/shm_tavo", "r+b") as region:
                    for n, offset in enumerate(f64s):
                        region.seek(offset)
                        region.write(struct.pack("<d", 1e300 * (1 + k / 1000 + n / 1e6)))
                k += 1
                stop.wait(0.05)

        stalled = socket.socket()
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.connect(("127.0.0.1", self.server.port))
        stalled.sendall(b"GET /api/events HTTP/1.0\r\n\r\n")
        reading = Streams(self.server, 1)
        changer = threading.Thread(target=change)
        changer.start()
        try:
            before, started = self.server.metrics(), time.monotonic()
            cut = lambda: metric(self.server.metrics(), "tavoshm_event_clients_cut_total") == 1
            self.assertTrue(wait_until(cut, 60), self.server.log())
            after, took = self.server.metrics(), time.monotonic() - started
            # The poller went on meanwhile (how close to its time is the load
            # test's and the benchmark's to show, not a sanitizer build's).
            polls = metric(after, "tavoshm_polls_total") - metric(before, "tavoshm_polls_total")
            self.assertGreater(polls, took / 0.1 / 2)
            self.assertIn("bytes behind; cut", self.server.log())
            events = reading.events[0]
            time.sleep(0.5)
            self.assertGreater(reading.events[0], events)
            self.assertEqual(reading.ended, [False])
        finally:
            stop.set()
            changer.join()
            reading.close()
            stalled.close()


class Crowd(WithServer):
    """One process holds every connection it may, each with a header that
    never ends, from 127.0.0.1 (its address's limit, 128) and 127.0.0.2
    (the server's, 256, with them), opening a new one for each cut: scrapes
    from either address and from a third still get through."""

    def test_slow_connections_make_room(self):
        import threading
        stop, opened = threading.Event(), [0]
        held = {source: [None] * 128 for source in ["127.0.0.1", "127.0.0.2"]}

        def hold():
            while not stop.is_set():
                for source, sockets in held.items():
                    for n, sock in enumerate(sockets):
                        if sock is not None:
                            try:
                                if sock.recv(1) != b"":
                                    continue
                            except BlockingIOError:
                                continue
                            except OSError:
                                pass
                            sock.close()
                        try:
                            sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=2,
                                                            source_address=(source, 0))
                            sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n")
                            sock.setblocking(False)
                            opened[0] += 1
                        except OSError:
                            sock = None
                        sockets[n] = sock
                stop.wait(0.05)

        holder = threading.Thread(target=hold)
        holder.start()
        statuses = []
        try:
            self.assertTrue(wait_until(lambda: opened[0] >= 256, 20))
            for n in range(15):
                source = ["127.0.0.1", "127.0.0.2", "127.0.0.3"][n % 3]
                try:
                    with socket.create_connection(("127.0.0.1", self.server.port), timeout=5,
                                                  source_address=(source, 0)) as sock:
                        sock.sendall(b"GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
                        reply = b""
                        while chunk := sock.recv(65536):
                            reply += chunk
                    statuses.append(reply.split(b"\r\n", 1)[0].split(b" ")[1:2])
                except OSError as error:
                    statuses.append(repr(error))
                time.sleep(0.2)
        finally:
            stop.set()
            holder.join()
            for sockets in held.values():
                for sock in sockets:
                    if sock:
                        sock.close()
        self.assertEqual(statuses, [[b"200"]] * 15)


class Contracts(WithServer):
    """The server's own promises, request by request, on a region that
    changes only when a test changes it."""

    publisher_args = []

    @classmethod
    def extra_args(cls):
        return ["--allow-writes", "--users", write_users(cls.scratch.name)]

    def test_requests_and_answers(self):
        write = {"offset": 6148, "text": "5"}
        cases = [   # what, request, status
            ("a charset", lambda: post_write(self.server, write, content_type="application/json; charset=utf-8"), 200),
            ("case", lambda: post_write(self.server, write, content_type="Application/JSON"), 200),
            ("blanks", lambda: post_write(self.server, write, content_type="application/json ; charset=UTF-8"), 200),
            ("jsonx", lambda: post_write(self.server, write, content_type="application/jsonx"), 415),
            ("json-seq", lambda: post_write(self.server, write, content_type="application/json-seq"), 415),
            ("text/json", lambda: post_write(self.server, write, content_type="text/json"), 415),
            ("no type", lambda: post_write(self.server, write, content_type=""), 415),
            ("name, value and offset", lambda: post_write(
                self.server, {"name": "boiler.setpoint", "value": "1", "offset": 6148}), 400),
            ("name and text", lambda: post_write(self.server, {"name": "boiler.setpoint", "text": "1"}), 400),
            ("offset and value", lambda: post_write(self.server, {"offset": 6148, "value": "1"}), 400),
            ("a text behind one with a comma", lambda: self.with_comma_first(
                lambda: post_write(self.server, {"name": "station.owner", "value": "x"})), 409),
            ("offset past the region", lambda: self.server.request("/api/read?offset=18848"), 400),
            ("the last field", lambda: self.server.request("/api/read?offset=18840"), 200),
            ("inside the last field", lambda: self.server.request("/api/read?offset=18847"), 404),
        ]
        for what, request, status in cases:
            with self.subTest(what):
                got, answer, _ = request()
                self.assertEqual(got, status, answer)

    def with_comma_first(self, request):
        with placed({2048: b"a,b\0"}):
            before = raw()
            answer = request()
            self.assertEqual(raw(), before)
            return answer

    def test_a_large_body_is_refused_before_it_comes(self):
        header = ("POST /api/write HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  "Authorization: " + basic("operator", "right horse")["Authorization"] + "\r\n"
                  "Content-Length: 200000\r\n")
        for expect in ["Expect: 100-continue\r\n", ""]:
            with self.subTest(expect=expect), socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as sock:
                sock.sendall((header + expect + "\r\n").encode())
                reply = sock.recv(1000)
                self.assertTrue(reply.startswith(b"HTTP/1.1 413 "), reply)

    def test_scaled_lists_only_scaled_fields(self):
        first = next(data for name, data, _ in events(self.server, 10, until=lambda found: len(found) >= 2)
                     if name == "values")
        self.assertEqual(list(first["scaled"]), ["6144"])
        self.assertEqual(list(self.server.json("/api/values")[1]["scaled"]), ["6144"])
        fields = self.server.json("/api/fields")[1]["fields"]
        self.assertEqual([f["offset"] for f in fields if "scale" in f], [6144])

    def test_max_clients_streams_and_no_more(self):
        from web import Streams, metric
        server = Server("--max-clients", "2")
        streams = Streams(server, 2)
        try:
            self.assertTrue(wait_until(lambda: metric(server.metrics(), "tavoshm_event_clients") == 2, 10))
            self.assertEqual(stream_status(server.port), 503)
            self.assertEqual(metric(server.metrics(), "tavoshm_event_clients"), 2)
            self.assertEqual(streams.ended, [False, False])
        finally:
            streams.close()
            server.stop()

    def test_an_idle_stream_gets_keepalives(self):
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=15) as sock:
            sock.sendall(b"GET /api/events HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
            got, started = b"", time.monotonic()
            while b"\n: keepalive\n\n" not in got and time.monotonic() - started < 14:
                got += sock.recv(65536)
        self.assertIn(b"\n: keepalive\n\n", got)


class Writes(WithServer):
    publisher_args = []

    @classmethod
    def extra_args(cls):
        return ["--allow-writes", "--users", write_users(cls.scratch.name)]

    def post(self, body, **kwargs):
        return post_write(self.server, body, **kwargs)

    def changed_bytes(self, body, **kwargs):
        before = raw()
        status, answer, _ = self.post(body, **kwargs)
        after = raw()
        return status, answer, {n for n in range(len(before)) if before[n] != after[n]}

    def test_credentials_are_asked_for(self):
        for credentials in [None, ("operator", "wrong"), ("nobody", "right horse"), ("operator", "")]:
            with self.subTest(credentials=credentials):
                status, answer, changed = self.changed_bytes({"offset": 6144, "text": "1"}, credentials=credentials)
                self.assertEqual(status, 401)
                self.assertEqual(changed, set())
        _, _, headers = self.post({"offset": 6144, "text": "1"}, credentials=None)
        self.assertTrue(headers["WWW-Authenticate"].startswith("Basic realm="))
        self.assertNotIn("right horse", self.server.log())

    def test_a_write_changes_exactly_its_fields(self):
        cases = [   # body, status, the bytes it may change
            ({"offset": 6144, "text": "11,-12"}, 200, set(range(6144, 6152))),
            ({"offset": "0x1C00", "text": "2.5"}, 200, set(range(7168, 7176))),
            ({"offset": 2116, "text": "7"}, 200, set(range(2116, 2118))),
            # With a map, a write by offset reaches only fields it marks writable.
            ({"offset": 6400, "text": "1"}, 403, set()),
            ({"offset": 6144, "text": "7,8,9"}, 403, set()),                 # 0x1808 is not marked
            ({"offset": 2116, "text": ",".join(str(n) for n in range(12))}, 403, set()),
            ({"name": "boiler.flow_temp", "value": "21.5"}, 200, set(range(6144, 6148))),
            ({"name": "station.name", "value": "plant <7>"}, 200, set(range(2048, 2080))),
            ({"name": "system.word0", "value": "65535"}, 200, set(range(2116, 2118))),
            ({"name": "station.name", "value": "cut\u0000here"}, 400, set()),
            ({"offset": 2048, "text": "cut\u0000here"}, 400, set()),
            ({"name": "bank.locked", "value": "1"}, 403, set()),
            ({"name": "no.such", "value": "1"}, 404, set()),
            ({"name": "boiler.flow_temp", "value": "0.05"}, 400, set()),   # not whole after scaling
            ({"offset": 100, "text": "1"}, 422, set()),                    # the library's status 1
            ({"offset": 2050, "text": "a"}, 422, set()),                   # no group begins there
            ({"offset": 6144, "text": ""}, 400, set()),
            ({"offset": 6144}, 400, set()),
            ({"offset": 6144, "text": "1", "extra": 1}, 400, set()),
            (b"offset=6144&text=1", 400, set()),
        ]
        for body, status, allowed in cases:
            with self.subTest(body=body):
                got, answer, changed = self.changed_bytes(body)
                self.assertEqual(got, status, answer)
                self.assertTrue(changed - LIVE_BYTES <= allowed, sorted(changed - allowed))
                if status == 200:
                    self.assertEqual(answer, {"status": 0})
                    self.assertTrue(changed, body)
        self.assertEqual(struct.unpack_from("<i", raw(), 6148)[0], -12)
        self.assertEqual(struct.unpack_from("<i", raw(), 6144)[0], 215)
        self.assertEqual(raw()[2048:2058], b"plant <7>\0")
        self.assertEqual(raw()[2080:2099], b"stand-in publisher\0")   # the group's other text kept

    def test_the_body_is_read_as_rfc_8259_says(self):
        text = set(range(2048, 2080))
        cases = [   # raw body, status, the bytes it may change, what 0x0800 then holds
            (b'{"name": "station.name", "value": "\\u0080"}', 200, text, b"\xc2\x80\0"),
            (b'{"name": "station.name", "value": "\\u20ac\\ud83d\\ude00"}', 200, text, b"\xe2\x82\xac\xf0\x9f\x98\x80\0"),
            (b'{"name": "station.name", "value": "a\\"\\\\\\/b"}\r\n', 200, text, b'a"\\/b\0'),
            (b'{"name": "station.name", "value": "\xe2\x82\xac"}', 200, text, b"\xe2\x82\xac\0"),
            (b'{"name": "station.name", "value": "a\x01b"}', 400, set(), None),       # a raw control character
            (b'{"name": "station.name", "value": "a\tb"}', 400, set(), None),
            (b'{"name": "station.name", "value": "\\udc00"}', 400, set(), None),      # lone surrogates
            (b'{"name": "station.name", "value": "\\ud800"}', 400, set(), None),
            (b'{"name": "station.name", "value": "\\ud800\\u0041"}', 400, set(), None),
            (b'{"name": "station.name", "value": "\xff"}', 400, set(), None),          # no UTF-8
            (b'{"name": "station.name", "value": "\xc0\xaf"}', 400, set(), None),     # overlong
            (b'{"name": "station.name", "value": "\xed\xa0\x80"}', 400, set(), None),  # a surrogate's bytes
            (b'{"name": "station.name", "value": "\\x41"}', 400, set(), None),
            (b'{"offset": 06144, "text": "1"}', 400, set(), None),                    # a leading zero
            (b'{"offset": 6144, "text": "1", "offset": 6148}', 400, set(), None),      # a member twice
            (b'{"offset": 6144, "text": "1"} x', 400, set(), None),                   # text after the object
            (b'{"offset": 6144, "text": "1"}{}', 400, set(), None),
            (b'{"offset": 6144, "text": "1",}', 400, set(), None),
            (b'{"offset": 6144, "text": "1"', 400, set(), None),
            (b"{'offset': 6144, 'text': '1'}", 400, set(), None),
            (b'{"offset": 6144, "text": ["1"]}', 400, set(), None),
            (b'{"offset": 6144, "text": null}', 400, set(), None),
            (b'[{"offset": 6144, "text": "1"}]', 400, set(), None),
            (b'{"offset": 6144.5, "text": "1"}', 400, set(), None),
            (b'', 400, set(), None),
        ]
        for body, status, allowed, holds in cases:
            with self.subTest(body=body):
                got, answer, changed = self.changed_bytes(body)
                self.assertEqual(got, status, answer)
                self.assertTrue(changed <= allowed, sorted(changed - allowed))
                if holds:
                    self.assertEqual(raw()[2048:2048 + len(holds)], holds)
                if status == 400:
                    self.assertIn("error", answer)
        self.assertIn('gives "offset" twice', self.post(b'{"offset": 6144, "offset": 6148}')[1]["error"])

    def test_writes_off_loopback_need_tls(self):
        from web import SERVER
        users = write_users(self.scratch.name)
        for listen in ["0.0.0.0:0", "[::]:0", "192.0.2.1:0"]:
            with self.subTest(listen=listen):
                result = subprocess.run([*SERVER, "--listen", listen, "--allow-writes", "--users", users],
                                        capture_output=True, text=True, timeout=30)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("--cert", result.stderr)

    def test_a_write_is_json_of_bounded_size(self):
        status, _, changed = self.changed_bytes(b'{"offset": 6144, "text": "5"}', content_type="text/plain")
        self.assertEqual((status, changed), (415, set()))
        status, _, _ = self.post(b'{"offset": 6144, "text": "' + b"1," * 70000 + b'1"}')
        self.assertEqual(status, 413)
        self.assertEqual(self.server.request("/api/write")[0], 405)


class History(WithServer):
    """The past of numeric fields: what /api/history answers is what the
    event stream sent, as JSON and as CSV; memory stays in the budget."""

    def test_history_is_what_the_events_sent(self):
        import csv
        import datetime
        import io
        time.sleep(1)
        sent = [(data["time"], data["values"]["1808"]) for name, data, _ in events(self.server, 2)
                if name == "values" and "1808" in data["values"]]
        self.assertGreater(len(sent), 10)
        first = sent[0][0] / 1000
        status, answer = self.server.json(f"/api/history?field=1808&field=demo.tick&field=boiler.flow_temp&since={first}")
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["from"], sent[0][0])
        self.assertLessEqual(answer["complete_from"], answer["from"])
        sine, tick, flow = answer["fields"]
        self.assertEqual((sine["offset"], tick["name"], flow["unit"]), (1808, "demo.tick", "°C"))
        kept = dict(zip(sine["times"], sine["values"]))
        for t, value in sent:
            self.assertEqual(kept.get(t), value, t)
        self.assertEqual(sine["times"], sorted(sine["times"]))
        self.assertEqual((flow["values"], flow["scaled"]), (["6144"], ["614.4"]))

        status, headers, body = self.server.request(f"/api/history?field=1808&field=0x1800&since={first}&format=csv")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/csv"))
        rows = list(csv.DictReader(io.StringIO(body.decode())))
        self.assertEqual(list(rows[0]), ["time", "offset", "name", "value", "scaled", "unit"])
        as_ms = lambda text: round(datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp() * 1000)
        csv_sine = {as_ms(r["time"]): r["value"] for r in rows if r["offset"] == "1808"}
        for t, value in sent:
            self.assertEqual(csv_sine.get(t), value, t)
        [flow_row] = [r for r in rows if r["offset"] == "6144"]
        self.assertEqual((flow_row["name"], flow_row["value"], flow_row["scaled"], flow_row["unit"]),
                         ("boiler.flow_temp", "6144", "614.4", "°C"))
        times = [r["time"] for r in rows]
        self.assertEqual(times, sorted(times))
        # The whole history, and a window of seconds before now.
        whole = self.server.json("/api/history?field=8")[1]
        self.assertEqual(whole["from"], whole["complete_from"])
        recent = self.server.json("/api/history?field=8&since=-1")[1]
        self.assertLess(abs(recent["from"] - (recent["until"] - 1000)), 200)

    def test_bad_queries(self):
        for query, status in [("", 400), ("field=11264", 400), ("field=7", 400), ("field=nope", 400),
                              ("field=8&since=yesterday", 400), ("field=8&format=xml", 400),
                              ("field=8&since=1&since=2", 400), ("&".join(["field=8"] * 65), 400),
                              ("field=8&since=2026-13-01T00:00:00Z", 400),
                              ("field=8&since=2026-01-01T00:00:00.5Z", 200), ("field=8&since=0", 200)]:
            with self.subTest(query=query):
                got, body = self.server.json("/api/history?" + query)
                self.assertEqual(got, status, body)

    def test_memory_stays_in_the_budget(self):
        """Every byte of the region new at each poll (f64s of every length,
        texts of noise) into a budget of 2 MiB: the oldest samples go, the
        server's memory grows by no more than the budget."""
        import random
        from web import metric, resident_kib
        budget_mib = 2
        server = Server("--interval", "100", "--history-memory", str(budget_mib), "--map", self.map)
        try:
            time.sleep(0.5)
            before = resident_kib(server.process.pid)
            size = len(raw())
            generator = random.Random(31)
            deadline = time.monotonic() + 8
            with placed({0: raw()}):
                while time.monotonic() < deadline:
                    place_all(generator.randbytes(size))
                    time.sleep(0.1)
                metrics = server.metrics()
                after = resident_kib(server.process.pid)
                held = metric(metrics, "tavoshm_history_bytes")
                complete = metric(metrics, "tavoshm_history_complete_from_seconds")
                status, answer = server.json("/api/history?field=7176")
        finally:
            server.stop()
        self.assertLessEqual(held, budget_mib << 20)
        self.assertGreater(held, (budget_mib << 20) * 3 // 4)
        self.assertGreater(complete, time.time() - 7)   # the oldest went
        # A sanitizer's allocator keeps what is freed for a while: there the
        # server's own count stands for its memory.
        if os.environ.get("TAVOSHM_SANITIZED") != "1":
            self.assertLess(after - before, (budget_mib << 10) + 2048, (before, after))
        self.assertEqual(status, 200)
        self.assertEqual(answer["fields"][0]["times"][0], answer["complete_from"])


def place_all(data):
    from region import place
    place(0, data)

class Lockout(WithServer):
    """Two threads post wrong passwords nonstop from the operator's own
    address, with a hash of the cost users give: every write of the
    operator's still goes through."""

    publisher_args = []

    @classmethod
    def extra_args(cls):
        from region import EMULATOR
        # bcrypt under emulation is many times slower: fewer rounds keep the
        # same race at the same proportions.
        return ["--allow-writes", "--users", write_users(cls.scratch.name, cost=8 if EMULATOR else 12)]

    def test_wrong_passwords_dont_lock_the_operator_out(self):
        import threading
        stop, refused = threading.Event(), []

        def guess():
            while not stop.is_set():
                try:
                    status, _, _ = self.server.request(
                        "/api/write", method="POST", body=b'{"offset": 6144, "text": "9"}',
                        headers={"Content-Type": "application/json", **basic("operator", "wrong horse")})
                except OSError:   # the server stopped under a held answer
                    return
                refused.append(status)

        # Not waited for at the end: a guesser's last answer is held a while.
        guessers = [threading.Thread(target=guess, daemon=True) for _ in range(2)]
        for thread in guessers:
            thread.start()
        statuses = []
        try:
            time.sleep(1)
            started = time.monotonic()
            while time.monotonic() - started < 6:
                status, _, _ = self.server.request(
                    "/api/write", method="POST", body=json.dumps({"offset": 6148, "text": str(len(statuses))}).encode(),
                    headers={"Content-Type": "application/json", **basic("operator", "right horse")})
                statuses.append(status)
                time.sleep(0.2)
        finally:
            stop.set()
        self.assertGreater(len(statuses), 10)
        self.assertEqual(statuses, [200] * len(statuses))
        self.assertEqual(set(refused), {401})
        self.assertEqual(struct.unpack_from("<i", raw(), 6148)[0], len(statuses) - 1)
        self.assertEqual(struct.unpack_from("<i", raw(), 6144)[0], 6144)
        # The refusals are told, not each on a line of its own.
        self.assertLess(self.server.log().count("wrong credentials"), 3, self.server.log())


class DualStack(unittest.TestCase):
    """[::]:PORT listens on IPv4 and IPv6 alike. In a network namespace of
    the test's own, holding only its loopback, so that the wildcard address
    opens nothing to a network."""

    @classmethod
    def setUpClass(cls):
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.unshare(0x40000000) != 0:   # CLONE_NEWNET, for this thread and what it starts
            raise unittest.SkipTest("no network namespace here: " + os.strerror(ctypes.get_errno()))
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=30)

    def test_the_wildcard_takes_both(self):
        with tempfile.TemporaryDirectory() as folder:
            server = Server("--allow-writes", "--users", write_users(folder), "--trusted-network", listen="[::]:0")
        try:
            for family, address in [(socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")]:
                with self.subTest(address=address), socket.socket(family) as sock:
                    sock.settimeout(10)
                    sock.connect((address, server.port))
                    sock.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
                    self.assertTrue(sock.recv(100).startswith(b"HTTP/1.1 200 "))
        finally:
            server.stop()


def htpasswd(*args):
    """A users-file line as htpasswd (apache2-utils) writes it."""
    return subprocess.run(["htpasswd", "-nb", *args], check=True, capture_output=True, text=True,
                          timeout=30).stdout.strip()


class Credentials(unittest.TestCase):
    """Users files as htpasswd and editors make them, and the Authorization
    headers clients send."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.publisher = start_publisher()

    @classmethod
    def tearDownClass(cls):
        stop_publisher(cls.publisher)
        cls.scratch.cleanup()
        remove_object()

    def users_file(self, text):
        path = os.path.join(self.scratch.name, "users")
        with open(path, "w", newline="") as out:
            out.write(text)
        os.chmod(path, 0o600)
        return path

    def test_users_files(self):
        from web import SERVER
        line = htpasswd("-B", "-C", "4", "operator", "right horse")
        self.assertTrue(line.startswith("operator:$2y$04$"), line)
        other = htpasswd("-B", "-C", "4", "operator", "other horse")
        cases = [   # the file, what start says ("" when it serves)
            (line + "\n", ""),
            ("# who may write\r\n" + line + "\r\n\r\n", ""),
            ("  " + line + "  \n", ""),
            ("\t" + line + "\n\n", ""),
            ("# only a comment\n" + line, ""),
            (line.split(":", 1)[1] + "\n", "not a line user:hash"),
            (":" + line.split(":", 1)[1] + "\n", "not a line user:hash"),
            (line + "\n" + other + "\n", "user operator is given twice"),
            (line.replace(":", " :", 1) + "\n", "blanks around the ':'"),
            (line.replace(":", ": ", 1) + "\n", "blanks around the ':'"),
            (htpasswd("-s", "operator", "right horse") + "\n", "no bcrypt hash"),
            (line[:-1] + "\n", "no bcrypt hash"),
            ("# nobody\n\n", "no user in the file"),
        ]
        for text, said in cases:
            with self.subTest(text=text):
                users = self.users_file(text)
                if said:
                    result = subprocess.run([*SERVER, "--allow-writes", "--users", users], capture_output=True,
                                            text=True, timeout=30)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(said, result.stderr)
                    continue
                server = Server("--allow-writes", "--users", users)
                try:
                    self.assertEqual(post_write(server, {"offset": 6144, "text": "1"})[0], 200)
                    self.assertEqual(post_write(server, {"offset": 6144, "text": "1"},
                                                credentials=("operator", "other horse"))[0], 401)
                finally:
                    server.stop()

    def test_authorization_headers(self):
        import base64
        users = self.users_file("\n".join([htpasswd("-B", "-C", "4", "operator", "right horse"),
                                           htpasswd("-B", "-C", "4", "op2", "a:b:c"),
                                           htpasswd("-B", "-C", "4", "ünï", "pässwörd")]) + "\n")
        token = lambda pair: base64.b64encode(pair.encode()).decode()
        right = token("operator:right horse")
        cases = [   # Authorization, status
            ("Basic " + right, 200), ("basic " + right, 200), ("BASIC " + right, 200), ("Basic  " + right, 200),
            ("Basic " + token("op2:a:b:c"), 200), ("Basic " + token("ünï:pässwörd"), 200),
            ("Bearer " + right, 401), ("Basic", 401), ("Basic " + right.rstrip("="), 401), ("Basic !!!!", 401),
            ("Basic " + token("operator"), 401), ("Basic " + token("operator:right horse "), 401),
            ("Basic " + token("Operator:right horse"), 401), ("Basic " + token(":right horse"), 401),
            ("Basic " + token("op2:a"), 401), ("Basic" + right, 401),
        ]
        server = Server("--allow-writes", "--users", users)
        try:
            for n, (authorization, status) in enumerate(cases):
                with self.subTest(authorization=authorization):
                    # Each from an address of its own: a failure's answer is
                    # held back longer for each failure of its address.
                    got, _, _ = server.request("/api/write", method="POST", body=b'{"offset": 6144, "text": "2"}',
                                               headers={"Content-Type": "application/json",
                                                        "Authorization": authorization},
                                               source=f"127.0.0.{10 + n}")
                    self.assertEqual(got, status)
        finally:
            server.stop()


class Tls(unittest.TestCase):
    def test_a_client_with_the_test_ca_connects_one_without_refuses(self):
        with tempfile.TemporaryDirectory() as d:
            f = {name: os.path.join(d, name) for name in ["ca.crt", "ca.key", "server.crt", "server.key", "server.csr",
                                                         "ext"]}
            openssl = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)
            openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                    f["ca.key"], "-out", f["ca.crt"], "-subj", "/CN=test-ca", "-days", "2")
            with open(f["ext"], "w") as out:
                out.write("subjectAltName=IP:127.0.0.1\n")
            openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", f["server.key"],
                    "-out", f["server.csr"], "-subj", "/CN=127.0.0.1")
            openssl("x509", "-req", "-in", f["server.csr"], "-CA", f["ca.crt"], "-CAkey", f["ca.key"],
                    "-CAcreateserial", "-out", f["server.crt"], "-days", "2", "-extfile", f["ext"])
            os.chmod(f["server.key"], 0o600)
            with serving("--cert", f["server.crt"], "--key", f["server.key"], publisher=()) as server:
                self.assertEqual(server.scheme, "https")
                trusting = ssl.create_default_context(cafile=f["ca.crt"])
                status, _, body = server.request("/api/read?offset=6144", context=trusting)
                self.assertEqual((status, json.loads(body)["answer"]), (200, "6144"))
                with self.assertRaises(ssl.SSLCertVerificationError):
                    server.request("/", context=ssl.create_default_context())
                # Plain HTTP on the TLS port gets no page.
                with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
                    sock.sendall(b"GET / HTTP/1.0\r\n\r\n")
                    try:
                        reply = sock.recv(100)
                    except ConnectionResetError:
                        reply = b""
                    self.assertNotIn(b"200 OK", reply)


if __name__ == "__main__":
    refuse_unless_private()
    unittest.main(verbosity=2)
