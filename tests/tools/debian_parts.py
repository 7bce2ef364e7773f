"""Debian's own programs for the tool tests, as users have them: packages
unpacked (never installed) under $TAVOSHM_ROOTS by
tests/support/debian-root.sh and cached there, and a real Prometheus of
them started on 127.0.0.1 with a free port, stopped at the end. No imports
of the suite's own beyond polling, so that every test can take it."""

import contextlib
import json
import os
import subprocess
import urllib.parse
import urllib.request

from polling import free_port, wait_until

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ROOTS = os.environ.get("TAVOSHM_ROOTS", "")


def this_release():
    with open("/etc/os-release") as f:
        return dict(line.strip().split("=", 1) for line in f if "=" in line)["VERSION_CODENAME"].strip('"')


def this_architecture():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()


def debian_package(root, architecture, suite, *packages):
    """Debian's packages unpacked into ROOTS/root (cached there)."""
    path = os.path.join(ROOTS, root)
    subprocess.run([os.path.join(SOURCE, "tests", "support", "debian-root.sh"), architecture, suite, path, *packages],
                   check=True, capture_output=True, timeout=600)
    return path


def prometheus_root(suite=None):
    """Debian's prometheus package of `suite` (this machine's release by
    default), for this machine's architecture: the root it lies in."""
    suite = suite or this_release()
    return debian_package("prometheus-" + suite, this_architecture(), suite, "prometheus")


class Prometheus:
    """A Prometheus of `root` scraping 127.0.0.1:target_port every second
    (evaluating `rules` as often), its files in `folder`."""

    def __init__(self, root, folder, target_port, rules=None):
        self.port = free_port()
        self.log_path = os.path.join(folder, "prometheus.log")
        config = os.path.join(folder, "prometheus.yml")
        with open(config, "w") as out:
            out.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n")
            if rules:
                out.write(f"rule_files:\n  - {rules}\n")
            out.write(f"scrape_configs:\n  - job_name: tavoshm\n    static_configs:\n"
                      f"      - targets: ['127.0.0.1:{target_port}']\n")
        with open(self.log_path, "w") as log:
            self.process = subprocess.Popen(
                [os.path.join(root, "usr", "bin", "prometheus"), "--config.file=" + config,
                 f"--web.listen-address=127.0.0.1:{self.port}", "--storage.tsdb.path=" + os.path.join(folder, "data")],
                stdout=log, stderr=subprocess.STDOUT)

    def _api(self, path):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/api/v1/{path}", timeout=5) as response:
            return json.load(response)["data"]

    def query(self, expression):
        """The samples of an instant query; none while it can't be asked."""
        try:
            return self._api("query?" + urllib.parse.urlencode({"query": expression}))["result"]
        except OSError:
            return []

    def firing(self):
        """The names of the alerts firing; None while it can't be asked."""
        try:
            return {alert["labels"]["alertname"] for alert in self._api("alerts")["alerts"]
                    if alert["state"] == "firing"}
        except OSError:
            return None

    def wait_for(self, expression, seconds=60):
        """Waits until `expression` has a sample; its log's end when it never does."""
        if wait_until(lambda: self.query(expression), seconds):
            return None
        with open(self.log_path) as said:
            return said.read()[-2000:]

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


@contextlib.contextmanager
def prometheus(root, folder, target_port, rules=None):
    """A Prometheus for the time of a with block."""
    server = Prometheus(root, folder, target_port, rules)
    try:
        yield server
    finally:
        server.stop()
