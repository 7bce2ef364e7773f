"""A real MQTT broker for the bridge's tests and benchmark: Debian's mosquitto,
started on 127.0.0.1 with a free port and a configuration of its own, and a
checking client (paho-mqtt) that keeps every message it sees with the time it
came. Nothing here listens anywhere but on 127.0.0.1."""

import collections
import getpass
import os
import signal
import socket
import subprocess
import threading
import time

import paho.mqtt.client as mqtt

from polling import free_port, wait_until

Message = collections.namedtuple("Message", "time topic payload retain qos")

# Children started by the tests die with the test process, whatever ends it
# (a timeout of ctest included), and each leads a process group of its own.
DIE_WITH_TEST = ["setpriv", "--pdeathsig", "KILL", "--"]


def kill_group(process):
    """Kills the process and whatever it started, and reaps it."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    if process.poll() is None:   # one that leads no group of its own
        process.kill()
    process.wait(timeout=10)




class Broker:
    """mosquitto in `directory`, with `listeners` ({name: extra lines}) each on
    a free port of 127.0.0.1 (`port(name)`), and `settings` for the whole
    broker. The ports stay across a restart."""

    def __init__(self, directory, settings="allow_anonymous true\n", listeners=None):
        self.directory = directory
        listeners = listeners or {"plain": ""}
        self.ports = {name: free_port() for name in listeners}
        self.config = os.path.join(directory, "mosquitto.conf")
        self.log_path = os.path.join(directory, "mosquitto.log")
        with open(self.config, "w") as f:
            # Run as root, mosquitto would turn into its own user, who can't
            # read this test's files. A whole region is 1441 messages at once:
            # mosquitto's default queue of 1000 a client would drop some of
            # them on their way to a QoS 1 subscriber.
            f.write(f"per_listener_settings false\npersistence false\nuser {getpass.getuser()}\n"
                    "max_queued_messages 0\n"
                    f"log_dest file {self.log_path}\nlog_type all\n{settings}")
            for name, lines in listeners.items():
                f.write(f"listener {self.ports[name]} 127.0.0.1\n{lines}")
        self.process = None

    def port(self, name="plain"):
        return self.ports[name]

    def start(self):
        with open(os.path.join(self.directory, "mosquitto.err"), "ab") as err:
            self.process = subprocess.Popen([*DIE_WITH_TEST, "mosquitto", "-c", self.config],
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                                            start_new_session=True)
        if not wait_until(lambda: all(self._accepts(port) for port in self.ports.values())):
            self.stop()
            raise RuntimeError(f"mosquitto did not start: {self.log()[-2000:]}")
        return self

    def _accepts(self, port):
        if self.process.poll() is not None:
            with open(os.path.join(self.directory, "mosquitto.err"), errors="replace") as err:
                raise RuntimeError(f"mosquitto exited: {err.read()} {self.log()[-2000:]}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    def kill(self):
        kill_group(self.process)

    def pause(self):
        self.process.send_signal(signal.SIGSTOP)

    def resume(self):
        self.process.send_signal(signal.SIGCONT)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.resume()
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.kill()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exception):
        self.stop()

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


class Watcher:
    """A checking client subscribed to `topic`: `messages` holds every message
    in the order it came."""

    def __init__(self, port, topic="#", username=None, password=None, qos=1):
        self.messages = []
        self.changed = threading.Condition()
        subscribed = threading.Event()
        self.client = mqtt.Client(protocol=mqtt.MQTTv311)
        if username:
            self.client.username_pw_set(username, password)
        self.client.on_connect = lambda client, userdata, flags, rc: client.subscribe(topic, qos=qos)
        self.client.on_subscribe = lambda *args: subscribed.set()
        self.client.on_message = self._take
        self.client.connect("127.0.0.1", port, keepalive=30)
        self.client.loop_start()
        if not subscribed.wait(10):
            self.close()
            raise RuntimeError(f"the checking client could not subscribe to {topic} on port {port}")

    def _take(self, client, userdata, message):
        with self.changed:
            self.messages.append(Message(time.monotonic(), message.topic, message.payload, message.retain,
                                         message.qos))
            self.changed.notify_all()

    def wait_for(self, condition, seconds=10):
        """Whether condition(messages) holds within `seconds`."""
        deadline = time.monotonic() + seconds
        with self.changed:
            while not condition(self.messages):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.changed.wait(left)
            return True

    def on(self, topic):
        with self.changed:
            return [m for m in self.messages if m.topic == topic]

    def latest(self, topic):
        found = self.on(topic)
        return found[-1].payload if found else None

    def wait_latest(self, topic, payload, seconds=10, since=0):
        """Whether the last message on `topic`, among those from the index
        `since` on, is `payload` (bytes, or text in UTF-8) within `seconds`."""
        payload = payload.encode() if isinstance(payload, str) else payload
        return self.wait_for(
            lambda messages: [m.payload for m in messages[since:] if m.topic == topic][-1:] == [payload], seconds)

    def publish(self, topic, payload, retain=False):
        sent = self.client.publish(topic, payload, qos=1, retain=retain)
        sent.wait_for_publish(timeout=10)
        if not sent.is_published():
            raise RuntimeError(f"the broker did not take a message on {topic!r}")

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()
