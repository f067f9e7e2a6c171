"""A small WebDriver client (W3C JSON over HTTP on 127.0.0.1) for WebKitWebDriver, which starts
the real pallorin program and drives its web view."""

import base64
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request


class WebDriverError(Exception):
    pass


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def children_of(pid):
    """Process ids whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as stat:
                fields = stat.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def pid_alive(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            state = stat.read().rsplit(b")", 1)[1].split()[0]
        return state != b"Z"
    except OSError:
        return False


class Driver:
    """One WebKitWebDriver process; sessions started from it run `binary` with `env`. With
    `own_group` the driver, and the programs it starts, form a process group of their own, as a
    program started from a terminal does; its id is the driver's process id."""

    def __init__(self, binary, env, log_path, own_group=False):
        self.binary = binary
        self.port = free_port()
        self.log = open(log_path, "ab")
        self.process = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}", "--host=127.0.0.1"],
            env=env, stdout=self.log, stderr=subprocess.STDOUT, process_group=0 if own_group else None)
        self.base = f"http://127.0.0.1:{self.port}"
        deadline = time.monotonic() + 30
        while True:
            try:
                self.request("GET", "/status")
                return
            except (urllib.error.URLError, ConnectionError, OSError):
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise WebDriverError("WebKitWebDriver did not start")
                time.sleep(0.1)

    def request(self, method, path, body=None, timeout=120):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as response:
                payload = json.loads(response.read() or b"{}")
        except urllib.error.HTTPError as error:
            text = error.read().decode(errors="replace")
            raise WebDriverError(f"{method} {path}: {error.code} {text}") from None
        return payload.get("value")

    def new_session(self):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": self.binary, "args": []}}}}
        value = self.request("POST", "/session", caps)
        return Session(self, value["sessionId"])

    def program_pids(self):
        return [pid for pid in children_of(self.process.pid)]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


class Session:
    def __init__(self, driver, session_id):
        self.driver = driver
        self.id = session_id
        self.request("POST", "/timeouts", {"script": 60000, "pageLoad": 60000, "implicit": 0})

    def request(self, method, path, body=None, timeout=120):
        return self.driver.request(method, f"/session/{self.id}{path}", body, timeout)

    def execute(self, script, *args):
        return self.request("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        """`script` calls arguments[arguments.length - 1] with its result."""
        return self.request("POST", "/execute/async", {"script": script, "args": list(args)})

    def title(self):
        return self.request("GET", "/title")

    def url(self):
        return self.request("GET", "/url")

    def window_rect(self):
        return self.request("GET", "/window/rect")

    def set_window_rect(self, width, height):
        return self.request("POST", "/window/rect", {"width": width, "height": height})

    def find(self, css):
        value = self.request("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(value.values()))

    def click(self, element):
        self.request("POST", f"/element/{element}/click", {})

    def screenshot(self, path):
        png = base64.b64decode(self.request("GET", "/screenshot"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(png)
        return png

    def wait_for(self, script, timeout=30, *args):
        """Polls a script until it returns something truthy; returns that value."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                value = self.execute(script, *args)
            except WebDriverError as error:
                # A script that meets a page being replaced is asked again on the new page.
                if "no such frame" not in str(error):
                    raise
                value = None
            if value:
                return value
            if time.monotonic() > deadline:
                raise WebDriverError(f"timed out waiting for: {script}")
            time.sleep(0.1)

    def close_window(self):
        try:
            self.request("DELETE", "/window", timeout=60)
        except (WebDriverError, urllib.error.URLError, ConnectionError, OSError):
            pass  # the program may end before the driver answers

    def delete(self):
        try:
            self.request("DELETE", "", timeout=30)
        except (WebDriverError, urllib.error.URLError, ConnectionError, OSError):
            pass
