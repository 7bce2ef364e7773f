"""tavoshm-http with the clients its users have: a headless Chromium driving
the page (with Debian 12's Chart.js 3 and Debian 11's Chart.js 2), and a real
Prometheus scraping /metrics. Both run against the stand-in publisher in
--live mode in a private /dev/shm; the region's bytes are read and placed
directly. Debian 11's Chart.js and Prometheus come from Debian's packages,
unpacked under $TAVOSHM_ROOTS by tests/support/debian-root.sh, never
installed. Each class runs as a test of its own: python3
test_http_clients.py CLASS."""

import decimal
import os
import subprocess
import sys
import tempfile
import time
import unittest

from debian_parts import debian_package, prometheus, prometheus_root
from region import place, refuse_unless_private, remove_object, start_publisher, stop_publisher, tool, wait_until
from test_http import MARKUP, write_map
from web import Server, chromium, serving

FIELD_COUNT = 1441
WORK = os.environ["TAVOSHM_HTTP_WORK"]
CHARTJS_3 = "/usr/share/javascript/chart.js/Chart.min.js"   # Debian's libjs-chart.js, on both releases


class Browser(unittest.TestCase):
    interval_ms = 200

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.map = write_map(cls.scratch.name)
        cls.publisher = start_publisher("--live", "20")
        place(11264, MARKUP + b"\0")
        cls.driver = chromium(os.path.join(cls.scratch.name, "profile"))
        cls.driver.set_script_timeout(20)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        stop_publisher(cls.publisher)
        cls.scratch.cleanup()
        remove_object()

    def page_checks(self, chartjs, screenshot=None):
        from selenium.webdriver.common.by import By
        server = Server("--map", self.map, "--interval", str(self.interval_ms), "--chartjs", chartjs)
        try:
            driver = self.driver
            driver.get(server.url("/"))
            matching = lambda: int(driver.find_element(By.ID, "fields").get_attribute("data-matching") or 0)
            rows_drawn = lambda: driver.execute_script(
                "return document.querySelectorAll('#fields tbody tr[data-offset]').length")
            self.assertTrue(wait_until(lambda: matching() == FIELD_COUNT, 20), matching())
            self.assertTrue(wait_until(lambda: driver.find_element(By.ID, "status").text == "live", 10))
            self.assertIn(f"{FIELD_COUNT} fields", driver.find_element(By.ID, "count").text)
            # Only the rows on screen are drawn, in a table of fixed layout.
            self.assertLess(rows_drawn(), 100)
            self.assertEqual(driver.execute_script("return getComputedStyle(document.getElementById('fields')).tableLayout"),
                             "fixed")

            # The tick at offset 8 changes at every poll: the page shows each
            # change, never two intervals without one, and marks it without
            # an animation.
            changes = driver.execute_async_script("""
                const done = arguments[arguments.length - 1];
                const cell = document.querySelector('tr[data-offset="8"] td.value');
                const seen = [];
                new MutationObserver(() => seen.push([performance.now(), cell.textContent]))
                    .observe(cell, {childList: true, characterData: true, subtree: true});
                setTimeout(() => done(seen), 3000);""")
            self.assertGreater(len(changes), 5, changes)
            gaps = [b[0] - a[0] for a, b in zip(changes, changes[1:])]
            self.assertLess(max(gaps), 2 * self.interval_ms + 50, gaps)
            self.assertEqual(len({text for _, text in changes}), len(changes))
            self.assertTrue(driver.execute_script(
                "return document.querySelector('tr[data-offset=\"8\"] td.value').classList.contains('changed')"))
            self.assertEqual(driver.execute_script("return document.getAnimations().length"), 0)

            # Scrolled to the end, the last rows are drawn and the first no longer.
            driver.execute_script("window.scrollTo(0, document.body.scrollHeight)")
            self.assertTrue(wait_until(lambda: driver.find_elements(By.CSS_SELECTOR, 'tr[data-offset="18840"]'), 5))
            self.assertEqual(driver.find_elements(By.CSS_SELECTOR, 'tr[data-offset="8"]'), [])
            self.assertLess(rows_drawn(), 100)
            driver.execute_script("window.scrollTo(0, 0)")

            # The filter by offset in hex, and by name; a text that holds
            # markup is shown as text.
            search = driver.find_element(By.ID, "filter")
            search.send_keys("0x2C00")
            self.assertTrue(wait_until(lambda: matching() == 1))
            note = driver.find_element(By.CSS_SELECTOR, 'tr[data-offset="11264"] td.value')
            self.assertEqual(note.text, MARKUP.decode().replace('"', '"'))
            self.assertEqual(driver.find_elements(By.ID, "bold"), [])
            self.assertEqual(driver.execute_script("return document.querySelectorAll('script').length"), 2)
            search.clear()
            search.send_keys("boiler")
            self.assertTrue(wait_until(lambda: matching() == 2))
            search.clear()
            search.send_keys("1808")
            self.assertTrue(wait_until(lambda: matching() == 2))

            # Two fields on the plot, drawn, each on a y axis of its own (no unit).
            driver.find_element(By.CSS_SELECTOR, 'tr[data-offset="1808"]').click()
            search.clear()
            search.send_keys(" ")
            self.assertTrue(wait_until(lambda: matching() == FIELD_COUNT))
            driver.find_element(By.CSS_SELECTOR, 'tr[data-offset="8"]').click()
            canvas = driver.find_element(By.ID, "plot")
            self.assertTrue(wait_until(lambda: int(canvas.get_attribute("data-points") or 0) >= 10, 10))
            self.assertEqual(canvas.get_attribute("data-series"), "2")
            self.assertEqual(canvas.get_attribute("data-axes"), "2")
            drawn = driver.execute_script("""
                const canvas = document.getElementById('plot');
                const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
                let painted = 0;
                for (let n = 3; n < pixels.length; n += 4) if (pixels[n] > 0) ++painted;
                return painted;""")
            self.assertGreater(drawn, 2000)
            version = canvas.get_attribute("data-chartjs")
            self.assertEqual(driver.find_elements(By.ID, "write-panel")[0].is_displayed(), False)
            self.assertEqual(driver.find_element(By.ID, "plotted").text.count("×"), 2)
            driver.execute_script("window.scrollTo(0, 0)")
            driver.find_element(By.ID, "pause").click()
            self.assertEqual(driver.find_element(By.ID, "pause").text, "Resume")
            if screenshot:
                os.makedirs(os.path.dirname(screenshot), exist_ok=True)
                driver.save_screenshot(screenshot)
            errors = [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
            self.assertEqual(errors, [])
            return version
        finally:
            # The stream ends with the page, not with the server.
            self.driver.get("about:blank")
            self.driver.get_log("browser")
            server.stop()

    def test_markup_from_the_map_and_the_region_stays_text(self):
        from selenium.webdriver.common.by import By
        from test_http import HOSTILE_TEXTS, text_of, write_hostile_map
        driver = self.driver
        planted = ["desc", "unit", "code", "text", "i", "later"]
        elements = lambda: driver.execute_script(
            "return arguments[0].filter(id => document.getElementById(id)).concat("
            "[document.querySelectorAll('script').length])", planted)
        for offset, data in HOSTILE_TEXTS.items():
            place(offset, data)
        server = Server("--map", write_hostile_map(self.scratch.name), "--interval", str(self.interval_ms),
                        "--chartjs", CHARTJS_3)
        try:
            driver.get(server.url("/"))
            matching = lambda: driver.find_element(By.ID, "fields").get_attribute("data-matching")
            self.assertTrue(wait_until(lambda: matching() == str(FIELD_COUNT), 20), matching())
            # As the layout put them, before any update.
            self.assertEqual(elements(), [2])
            search = driver.find_element(By.ID, "filter")

            def only(offset):
                search.clear()
                search.send_keys(str(offset))
                self.assertTrue(wait_until(lambda: driver.find_elements(By.CSS_SELECTOR, f'tr[data-offset="{offset}"]')))
                return driver.find_element(By.CSS_SELECTOR, f'tr[data-offset="{offset}"]')
            row = only(6148)
            self.assertIn('<i id="unit">µs</i>', row.text)
            self.assertIn('<script id="code">', row.text)
            cell = only(11264).find_element(By.CSS_SELECTOR, "td.value")
            self.assertEqual(driver.execute_script("return arguments[0].textContent", cell), text_of(HOSTILE_TEXTS[11264]))
            # An update replaces the value cell; a plot labels its series with the unit.
            place(11264, b'<b id="later">y</b>\0')
            self.assertTrue(wait_until(lambda: cell.text == '<b id="later">y</b>', 10), cell.text)
            only(6148).click()
            self.assertTrue(wait_until(lambda: "µs" in driver.find_element(By.ID, "plotted").text, 10))
            self.assertEqual(elements(), [2])
        finally:
            place(11264, MARKUP + b"\0")
            driver.get("about:blank")
            driver.get_log("browser")
            server.stop()

    def test_the_page_with_chartjs_3(self):
        version = self.page_checks(CHARTJS_3, screenshot=os.path.join(WORK, "page.png"))
        self.assertEqual(version, "3")

    def test_a_page_opened_later_shows_the_past(self):
        """The sine at 1808, plotted on a page opened seconds after the
        server started, goes back to before the page opened."""
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import Select
        server = Server("--map", self.map, "--interval", str(self.interval_ms), "--chartjs", CHARTJS_3)
        driver = self.driver
        try:
            time.sleep(4)
            opened_ms = time.time() * 1000
            driver.get(server.url("/"))
            self.assertTrue(wait_until(
                lambda: driver.find_element(By.ID, "fields").get_attribute("data-matching") == str(FIELD_COUNT), 20))
            driver.find_element(By.ID, "filter").send_keys("0x0710")
            driver.find_element(By.CSS_SELECTOR, 'tr[data-offset="1808"]').click()
            canvas = driver.find_element(By.ID, "plot")
            self.assertTrue(wait_until(lambda: canvas.get_attribute("data-from"), 10))
            self.assertLess(int(canvas.get_attribute("data-from")), opened_ms - 3000)
            # Filled from before the page opened: at least one point a poll.
            self.assertGreater(int(canvas.get_attribute("data-points")), 3000 / self.interval_ms)
            self.assertIn("history complete from", driver.find_element(By.ID, "complete").text)
            link = driver.find_element(By.ID, "download").get_attribute("href")
            self.assertIn("api/history?format=csv&field=1808&since=-300", link)
            Select(driver.find_element(By.ID, "window")).select_by_value("all")
            self.assertTrue(driver.find_element(By.ID, "download").get_attribute("href").endswith("field=1808"))
            errors = [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
            self.assertEqual(errors, [])
        finally:
            driver.get("about:blank")
            driver.get_log("browser")
            server.stop()

    def test_the_write_box(self):
        import base64
        import struct
        from selenium.webdriver.common.by import By
        from region import raw
        from web import write_users
        users = write_users(self.scratch.name)
        server = Server("--map", self.map, "--allow-writes", "--users", users, "--chartjs", CHARTJS_3)
        driver = self.driver
        try:
            driver.get(server.url("/"))
            self.assertTrue(wait_until(lambda: driver.find_element(By.ID, "write-panel").is_displayed(), 20))
            result = driver.find_element(By.ID, "write-result")

            def write(target, text):
                for field, value in [("write-target", target), ("write-text", text)]:
                    driver.find_element(By.ID, field).clear()
                    driver.find_element(By.ID, field).send_keys(value)
                driver.find_element(By.CSS_SELECTOR, "#write-form button").click()

            # The browser's credentials, as its login dialog would give them
            # (a write without them is the HTTP tests' to refuse: headless
            # Chromium waits at the dialog).
            token = base64.b64encode(b"operator:right horse").decode()
            driver.execute_cdp_cmd("Network.enable", {})
            driver.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {"Authorization": "Basic " + token}})
            write("boiler.flow_temp", "12.5")
            self.assertTrue(wait_until(lambda: result.text.startswith("written"), 10), result.text)
            self.assertEqual(struct.unpack_from("<i", raw(), 6144)[0], 125)
            driver.find_element(By.ID, "filter").send_keys("boiler.flow_temp")
            cell = driver.find_element(By.CSS_SELECTOR, 'tr[data-offset="6144"] td.value')
            self.assertTrue(wait_until(lambda: cell.text == "12.5", 10), cell.text)
            write("0x1800", "-5,6")   # both fields marked writable in the map
            self.assertTrue(wait_until(lambda: struct.unpack_from("<2i", raw(), 6144) == (-5, 6), 10), result.text)
        finally:
            driver.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {}})
            driver.get("about:blank")
            driver.get_log("browser")
            server.stop()

    def test_the_page_with_chartjs_2_of_debian_11(self):
        root = debian_package("chartjs-bullseye", "all", "bullseye", "libjs-chart.js")
        version = self.page_checks(root + CHARTJS_3)
        self.assertEqual(version, "2")


class Prometheus(unittest.TestCase):
    def test_prometheus_scrapes_the_librarys_values(self):
        root = prometheus_root()
        with tempfile.TemporaryDirectory() as d, serving("--map", write_map(d), "--interval", "100") as server, \
                prometheus(root, d, server.port) as scraper:
            said = scraper.wait_for("tavoshm_up == 1")
            if said is not None:
                self.fail("Prometheus never scraped the server: " + said)
            query = scraper.query
            # The map's scale applied exactly, as a decimal product.
            library = float(decimal.Decimal(tool("read", "6144").stdout.decode().strip()) * decimal.Decimal("0.1"))
            [sample] = query("tavoshm_boiler_flow_temp_celsius")
            self.assertEqual(float(sample["value"][1]), library)
            [sample] = query('tavoshm_field{offset="7176",kind="f64"}')
            self.assertEqual(float(sample["value"][1]), float(tool("read", "7176").stdout))
            [sample] = query('tavoshm_text_info{offset="2048"}')
            self.assertEqual(sample["metric"]["value"], "tavo demo station")
            kinds = [line.split()[2] for line in tool("layout").stdout.decode().splitlines()[1:]]
            texts = kinds.count("text")
            counted = query(f"count(tavoshm_field) == {len(kinds) - texts} and count(tavoshm_text_info) == {texts}")
            self.assertEqual(len(counted), 1)
            # promtool, of the same package, lints the exposition.
            promtool = subprocess.run([os.path.join(root, "usr", "bin", "promtool"), "check", "metrics"],
                                      input=server.metrics(), capture_output=True, text=True, timeout=60)
            self.assertEqual(promtool.returncode, 0, promtool.stdout + promtool.stderr)


class Load(unittest.TestCase):
    """50 event streams and 200 requests a second of /metrics on loopback for
    $TAVOSHM_HTTP_LOAD_SECONDS (30 by hand, shorter in the suite): no
    error, every poll on time, the server's memory flat."""

    interval_s, rate, scrapers = 0.1, 200, 4

    def scrape(self, server, stop, done, failures):
        """/metrics at rate / scrapers a second on one kept-alive connection."""
        import http.client
        connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
        next_at = time.monotonic()
        while not stop.is_set():
            next_at += self.scrapers / self.rate
            try:
                connection.request("GET", "/metrics")
                response = connection.getresponse()
                body = response.read()
                if response.status != 200 or not body.startswith(b"# HELP tavoshm_up"):
                    failures.append(response.status)
                done.append(1)
            except (OSError, http.client.HTTPException) as error:
                failures.append(repr(error))
                connection.close()
                connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
            time.sleep(max(0.0, next_at - time.monotonic()))
        connection.close()

    def test_streams_and_scrapes(self):
        import threading
        from web import Streams, metric, resident_kib
        seconds = float(os.environ.get("TAVOSHM_HTTP_LOAD_SECONDS", "30"))
        failures, done, stop = [], [], threading.Event()
        with serving("--interval", str(int(self.interval_s * 1000))) as server:
            streams = Streams(server, 50)
            threads = [threading.Thread(target=self.scrape, args=(server, stop, done, failures), daemon=True)
                       for _ in range(self.scrapers)]
            try:
                self.assertTrue(wait_until(lambda: metric(server.metrics(), "tavoshm_event_clients") == 50, 20))
                for thread in threads:
                    thread.start()
                time.sleep(min(3.0, seconds / 5))   # the server's memory settles
                before, requests_before = server.metrics(), len(done)
                memory_before, started = resident_kib(server.process.pid), time.monotonic()
                time.sleep(seconds)
                after, requests = server.metrics(), len(done) - requests_before
                memory_after, took = resident_kib(server.process.pid), time.monotonic() - started
            finally:
                stop.set()
                for thread in threads:
                    thread.join(timeout=15)
                streams.close()
        polls = metric(after, "tavoshm_polls_total") - metric(before, "tavoshm_polls_total")
        late = metric(after, "tavoshm_late_polls_total") - metric(before, "tavoshm_late_polls_total")
        print(f"load: {seconds:g} s, {requests / took:.0f} /metrics a second, {sum(streams.events)} events to 50 "
              f"streams, {polls:.0f} polls of {took / self.interval_s:.0f} due, {late:.0f} late, "
              f"memory {memory_before} KiB then {memory_after} KiB", file=sys.stderr)
        self.assertEqual(failures, [])
        self.assertEqual(streams.ended, [False] * 50)
        self.assertGreater(requests, 0.9 * self.rate * seconds)
        self.assertGreaterEqual(polls, 0.95 * took / self.interval_s)
        self.assertLessEqual(late, max(1, polls // 50))
        self.assertEqual(metric(after, "tavoshm_event_clients_cut_total"), 0)
        self.assertLess(memory_after - memory_before, 1024 + memory_before // 20)
        self.assertGreater(min(streams.events), 0.9 * took / self.interval_s)


if __name__ == "__main__":
    refuse_unless_private()
    unittest.main(verbosity=2)
