"""Shared by the tavoshm-http tests: the server as a process of its own on a
free port of 127.0.0.1, its log kept, and small HTTP helpers."""

import base64
import contextlib
import http.client
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import threading
import time

from region import EMULATOR, remove_object, start_publisher, stop_publisher, wait_until

SERVER = [*EMULATOR, os.environ["TAVOSHM_HTTP"]]
SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PAGE = os.path.join(SOURCE, "tools", "http", "page")


class Server:
    """tavoshm-http started with `args` (the page from the source tree), on
    port 0: the port is the one its start line names."""

    def __init__(self, *args, listen="127.0.0.1:0", page=True, env=None):
        page_args = ["--static", PAGE] if page else []
        listen_args = ["--listen", listen] if listen else []
        self.lines = []
        self.process = subprocess.Popen([*SERVER, *listen_args, *page_args, *args], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                        env=dict(os.environ, **(env or {})))
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.port = None
        self.scheme = "http"
        if wait_until(lambda: self._started() or self.process.poll() is not None, 60):
            pass
        if self.port is None:
            self.stop()
            raise RuntimeError("tavoshm-http did not start: " + self.log())

    def _read(self):
        for line in self.process.stderr:
            self.lines.append(line)

    def _started(self):
        for line in self.lines:
            found = re.search(r"serving .* on (https?)://[^ ]*:(\d+)/", line)
            if found:
                self.scheme, self.port = found.group(1), int(found.group(2))
                return True
        return False

    def log(self):
        return "".join(self.lines)

    def url(self, path="/"):
        return f"{self.scheme}://127.0.0.1:{self.port}{path}"

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.reader.join(timeout=5)
        return self.process.returncode

    def request(self, path, method="GET", body=None, headers=None, context=None, timeout=20, source=None):
        """(status, headers, body bytes) of one request on a connection of its
        own, from the loopback address `source` if given."""
        bind = (source, 0) if source else None
        if self.scheme == "https":
            connection = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout, context=context,
                                                     source_address=bind)
        else:
            connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout, source_address=bind)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def json(self, path, **kwargs):
        status, _, body = self.request(path, **kwargs)
        return status, json.loads(body)

    def metrics(self):
        status, headers, body = self.request("/metrics")
        assert status == 200, (status, body)
        return body.decode()


@contextlib.contextmanager
def serving(*args, publisher=("--live", "20")):
    """A stand-in publisher (with `publisher` as its arguments) and a server
    with `args` for a with block: both stopped after it, the object removed."""
    process = start_publisher(*publisher)
    try:
        server = Server(*args)
        try:
            yield server
        finally:
            server.stop()
    finally:
        stop_publisher(process)
        remove_object()


def chromium(profile, network_log=False):
    """Debian's Chromium, headless, through chromedriver, its profile in the
    folder `profile` (quit it before that folder goes); its network events
    logged for a reading of the bytes on the wire when asked (which costs
    the browser CPU time of its own)."""
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for argument in ["--headless", "--no-sandbox", "--disable-gpu", "--window-size=1280,1000",
                     "--user-data-dir=" + profile]:
        options.add_argument(argument)
    if network_log:
        options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def write_users(folder, user="operator", password="right horse", cost=4):
    """A users file in `folder` of one user with a bcrypt hash of
    `password` (cheap rounds unless `cost` says), as htpasswd -B writes
    one; its path."""
    import crypt
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")   # crypt is deprecated, not gone, in Debian 12's Python
        hashed = crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << cost))
    path = os.path.join(folder, "users")
    with open(path, "w") as out:
        out.write(f"# who may write\n{user}:{hashed}\n")
    os.chmod(path, 0o600)
    return path


def basic(user, password):
    return {"Authorization": "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()}


def events(server, seconds, until=None):
    """The events of one /api/events stream, [(name, data, arrival time)],
    for `seconds` or until until(events) holds. HTTP/1.0, so that the stream
    comes unchunked."""
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    sock.sendall(b"GET /api/events HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
    sock.settimeout(0.2)
    buffer, found, name, header = b"", [], None, True
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline and not (until and until(found)):
            try:
                chunk = sock.recv(65536)
            except TimeoutError:
                continue
            if not chunk:
                break
            buffer += chunk
            if header:
                if b"\r\n\r\n" not in buffer:
                    continue
                head, buffer = buffer.split(b"\r\n\r\n", 1)
                assert b" 200 " in head.split(b"\r\n")[0] and b"text/event-stream" in head, head
                header = False
            *lines, buffer = buffer.split(b"\n")
            for line in lines:
                text = line.decode()
                if text.startswith("event: "):
                    name = text[7:]
                elif text.startswith("data: "):
                    found.append((name, json.loads(text[6:]), time.monotonic()))
    finally:
        sock.close()
    return found


def tls_context(cafile=None):
    context = ssl.create_default_context(cafile=cafile)
    return context


class Streams:
    """`count` event streams held open on raw sockets, each read by a thread
    of its own: how many events and bytes each got, and which ended early."""

    def __init__(self, server, count):
        self.server, self.stop_reading = server, threading.Event()
        self.events, self.bytes, self.ended = [0] * count, [0] * count, [False] * count
        self.threads = [threading.Thread(target=self._read, args=(n,), daemon=True) for n in range(count)]
        for thread in self.threads:
            thread.start()

    def _read(self, n):
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as sock:
            sock.sendall(b"GET /api/events HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
            sock.settimeout(0.5)
            while not self.stop_reading.is_set():
                try:
                    chunk = sock.recv(65536)
                except TimeoutError:
                    continue
                except OSError:
                    chunk = b""
                if not chunk:
                    self.ended[n] = True
                    return
                self.bytes[n] += len(chunk)
                self.events[n] += chunk.count(b"event: values")

    def close(self):
        self.stop_reading.set()
        for thread in self.threads:
            thread.join(timeout=5)


def cpu_seconds(pid):
    """User and system CPU time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def metric(text, name):
    found = re.search(r"^" + re.escape(name) + r" (\S+)$", text, re.MULTILINE)
    return float(found.group(1)) if found else None
