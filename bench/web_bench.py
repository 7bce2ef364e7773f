#!/usr/bin/python3
"""What the web view costs its users, each row beside its goal:

  page CPU     the browser's CPU time per second with the page open (the
               stand-in's three live fields changing at 10 Hz, the server
               polling every 500 ms, then every 100 ms), against about:blank
               in the same headless Chromium: the CPU time of every process
               of the browser, from /proc
  first load   bytes on the wire of a first load of the page with an empty
               cache (the browser asks for gzip), from Chromium's network
               events; the event stream is counted apart
  reload       the same for a reload right after
  idle server  tavoshm-http's CPU time per second polling every field at
               10 Hz with no client, as bench/http_bench.py measures it,
               beside the reads alone (`tavoshm watch` of every field at
               the same rate)

    bench/web_bench.py [SECONDS]     (default 15 s a measurement)

Builds a Release tree in build/bench-http, then runs in a private /dev/shm
(tests/support/private-shm.sh). Needs chromium, chromium-driver and
python3-selenium. Not part of the test suite: ratios of one run on one
machine, not assertions."""

import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))

import http_bench   # noqa: E402  (its build tree and CPU counter)

TREE = http_bench.TREE
CHARTJS = "/usr/share/javascript/chart.js/Chart.min.js"
MAP = "offset,name,unit,scale,writable,description\n8,demo.tick,,,,Ticks\n232,demo.uptime,ms,,,Milliseconds since start\n" \
      "1808,demo.sine,,,,A sine\n0x1800,boiler.flow_temp,°C,0.1,,Flow temperature\n"


def row(what, measured, baseline, ratio, goal, met):
    print(f"{what:<40} {measured:>14} {baseline:>14} {ratio:>8} {goal:>10} {'yes' if met else 'NO':>4}", flush=True)


def header():
    print(f"{'what':<40} {'measured':>14} {'baseline':>14} {'ratio':>8} {'goal':>10} {'met':>4}")


def descendants(pid):
    """Every process below `pid`, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def process_cpu(pid):
    """User and system time of a process and its ended threads, in seconds."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def browser_cpu_per_s(driver, seconds):
    """CPU seconds per second of every process of the browser (not its driver)."""
    browsers = descendants(driver.service.process.pid)
    before = {pid: process_cpu(pid) for pid in browsers}
    start = time.monotonic()
    time.sleep(seconds)
    took = time.monotonic() - start
    after = {pid: process_cpu(pid) for pid in descendants(driver.service.process.pid)}
    return sum(cpu - before.get(pid, 0.0) for pid, cpu in after.items()) / took


def wire_bytes(driver):
    """Bytes on the wire of the requests that ended since the log was last
    read, and those received so far by event streams."""
    kinds, finished, streamed = {}, 0, 0
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        method, params = message["method"], message.get("params", {})
        if method == "Network.responseReceived":
            kinds[params["requestId"]] = params.get("type")
        elif method == "Network.loadingFinished":
            finished += params["encodedDataLength"]
        elif method == "Network.dataReceived" and kinds.get(params["requestId"]) == "EventSource":
            streamed += params["encodedDataLength"]
    return finished, streamed


def page_loaded(driver):
    return driver.execute_script("return document.getElementById('status').textContent") == "live" and \
        driver.execute_script("return document.getElementById('fields').dataset.matching") == "1441"


def transfers(driver, server):
    from polling import wait_until
    driver.get("about:blank")
    driver.get_log("performance")
    driver.execute_cdp_cmd("Network.enable", {})
    driver.execute_cdp_cmd("Network.clearBrowserCache", {})
    driver.get(server.url("/"))
    wait_until(lambda: page_loaded(driver), 20)
    time.sleep(1)
    first, first_stream = wire_bytes(driver)
    driver.refresh()
    wait_until(lambda: page_loaded(driver), 20)
    time.sleep(1)
    again, again_stream = wire_bytes(driver)
    driver.get("about:blank")
    row("first page load (gzip accepted)", f"{first / 1000:.1f} kB", "331 kB before", f"{first / 331e3:.2f}",
        "<= 120 kB", first <= 120e3)
    row("reload", f"{again / 1000:.1f} kB", f"{first / 1000:.1f} kB", f"{again / first:.2f}", "<= 15 kB",
        again <= 15e3)
    print(f"  (event stream, apart: {first_stream / 1000:.1f} kB in the first load's first second, "
          f"{again_stream / 1000:.1f} kB in the reload's)")


def page_cpu(driver, seconds, map_path):
    """The page against about:blank, in turns of seconds / 3 each, so that
    a change in the machine's load meets both alike."""
    from polling import wait_until
    from web import Server
    turns = 3
    for interval, goal in [(500, 10), (100, 15)]:
        server = Server("--interval", str(interval), "--map", map_path, "--chartjs", CHARTJS)
        blank = busy = 0.0
        try:
            for _ in range(turns):
                driver.get("about:blank")
                time.sleep(1)
                blank += browser_cpu_per_s(driver, seconds / turns) / turns
                driver.get(server.url("/"))
                wait_until(lambda: page_loaded(driver), 20)
                time.sleep(2)
                busy += browser_cpu_per_s(driver, seconds / turns) / turns
        finally:
            driver.get("about:blank")
            server.stop()
        row(f"browser with the page, {interval} ms poll", f"{busy * 1000:.1f} ms/s", f"{blank * 1000:.1f} ms/s",
            f"{busy / blank:.1f}", f"<= {goal}x", busy <= goal * blank)
    print("  (baseline: about:blank in the same browser, in turns with the page)")


def idle_server(seconds):
    reads, _, _ = http_bench.measure([os.path.join(TREE, "tools", "cli", "tavoshm"), "watch", "--interval", "100",
                                      "0", "1441"], 0, seconds, 0)
    own, _, _ = http_bench.measure(None, 0, seconds, 0)
    row("idle server, 10 Hz polls, no client", f"{own * 1000:.2f} ms/s", f"{reads * 1000:.2f} ms/s",
        f"{own / reads:.2f}", "<= 2 ms/s", own <= 0.002)
    print("  (baseline: the reads alone, tavoshm watch of every field at 10 Hz)")


def main(seconds):
    http_bench.environment()
    from region import start_publisher, stop_publisher
    from web import Server, chromium
    header()
    publisher = start_publisher()   # a quiet region
    try:
        idle_server(seconds)
    finally:
        stop_publisher(publisher)
    publisher = start_publisher("--live", "10")
    try:
        with tempfile.TemporaryDirectory() as folder:
            map_path = os.path.join(folder, "fields.csv")
            with open(map_path, "w") as out:
                out.write(MAP)
            driver = chromium(os.path.join(folder, "profile-logged"), network_log=True)
            try:
                server = Server("--interval", "500", "--map", map_path, "--chartjs", CHARTJS)
                try:
                    transfers(driver, server)
                finally:
                    server.stop()
            finally:
                driver.quit()
            driver = chromium(os.path.join(folder, "profile"))
            try:
                page_cpu(driver, seconds, map_path)
            finally:
                driver.quit()
    finally:
        stop_publisher(publisher)


if __name__ == "__main__":
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 15
    if os.environ.get("TAVOSHM_WEB_BENCH_INSIDE"):
        main(seconds)
    else:
        http_bench.build()
        os.environ["TAVOSHM_WEB_BENCH_INSIDE"] = "1"
        os.execv(os.path.join(ROOT, "tests", "support", "private-shm.sh"),
                 ["private-shm.sh", "/usr/bin/python3", os.path.abspath(__file__), *sys.argv[1:]])
