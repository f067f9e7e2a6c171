"""The end of a session with the real pallorin window: a display that goes away, a terminal's
Ctrl+C or a desktop session's end signalling the program's whole group, closing while a recording
arms, and a second start on the same data folder.

Run one case:  xvfb-run -a -s '-screen 0 1280x900x24' python3 exit_e2e.py LostDisplayTest"""

import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_e2e import APP_ID, BIN_DIR, PROGRAM, STUB_RECORDER, WindowCase, read_text, write_wav, xtool  # noqa: E402
from webdriver import Driver, pid_alive  # noqa: E402

REAL_RECORDER = os.path.join(BIN_DIR, "pallorin-recorder")
TAKEN = "Pallorin is already running with the data folder {}.\n"

# Stands in for ollama: `--version` answers, `serve` writes its own and its worker's process ids
# and answers the engine's listing on OLLAMA_HOST with the default notes model.
FAKE_OLLAMA = r'''#!{python}
import json, os, subprocess, sys
from http.server import BaseHTTPRequestHandler, HTTPServer
if sys.argv[1:] == ["--version"]:
    print("ollama version is 0.0.0")
    sys.exit(0)
worker = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(3600)"])
with open("{pids}.tmp", "w") as f:
    f.write("%d %d\n" % (os.getpid(), worker.pid))
os.rename("{pids}.tmp", "{pids}")
class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        body = {{"models": [{{"name": "qwen2.5:7b-instruct-q4_K_M", "size": 1}}]}} if self.path == "/api/tags" \
            else {{"version": "0.0.0"}}
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args):
        pass
host, port = os.environ["OLLAMA_HOST"].rsplit(":", 1)
HTTPServer((host, int(port)), Handler).serve_forever()
'''

# A whisper-cli that writes its process id and never finishes.
SLEEPING_WHISPER = '#!/bin/sh\necho "$$" > "{pids}"\nexec sleep 300\n'

# A recorder that makes the file (its 44-byte header) on rec_start and never reports `started`.
ARMING_RECORDER = r'''#!{python}
import json, os, struct, sys, time
print(json.dumps({{"event": "ready"}}), flush=True)
command = json.loads(sys.stdin.readline())
header = b"RIFF" + struct.pack("<I", 36) + b"WAVE" + b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16)
with open(command["out_path"], "xb") as out:
    out.write(header + b"data" + struct.pack("<I", 0))
with open("{pid}", "w") as f:
    f.write("%d\n" % os.getpid())
time.sleep(300)
'''


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def write_program(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


def wait_until(condition, timeout, message):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(message)
        time.sleep(0.1)


def pids_in(path):
    return [int(pid) for pid in read_text(path).split()]


class ExitCase(WindowCase):
    def meetings(self):
        with sqlite3.connect(os.path.join(self.data_dir, "meetings.db")) as db:
            return db.execute("SELECT wav_path, status FROM meetings ORDER BY rowid").fetchall()

    def restart_driver(self, own_group=False, **env):
        self.driver.stop()
        self.env.update(env)
        self.driver = Driver(PROGRAM, self.env, os.path.join(self.root, "driver.log"), own_group=own_group)

    def wait_for_program_end(self, pids, timeout=60):
        wait_until(lambda: not any(pid_alive(pid) for pid in pids), timeout, "the program did not end")

    def kill_leftovers(self, pids):
        for pid in pids:
            if pid_alive(pid):
                os.kill(pid, signal.SIGKILL)


class LostDisplayCases:
    """The window on a display server of the test's own, which then dies: the program runs the
    same exit step as when its window closes."""

    def setUp(self):
        super().setUp()
        self.server = self.start_display_server()

    def tearDown(self):
        if self.server.poll() is None:
            self.server.kill()
        self.server.wait()
        super().tearDown()

    def lose_display(self):
        pids = self.driver.program_pids()
        self.server.kill()
        self.server.wait()
        self.wait_for_program_end(pids)

    def test_during_a_recording_the_meeting_is_stored(self):
        session = self.start()
        started = self.invoke(session, "recorder_start", {"sources": ["mic"]})
        self.assertTrue(started["ok"], started)
        self.lose_display()
        self.assertEqual(self.meetings(), [(started["value"], "recorded")])

    def test_during_a_transcription_no_whisper_or_engine_is_left(self):
        tools = os.path.join(self.root, "tools")
        os.makedirs(tools)
        whisper_pids = os.path.join(self.root, "whisper.pids")
        engine_pids = os.path.join(self.root, "engine.pids")
        write_program(os.path.join(tools, "ollama"), FAKE_OLLAMA.format(python=sys.executable, pids=engine_pids))
        whisper = write_program(os.path.join(self.root, "whisper-cli"), SLEEPING_WHISPER.format(pids=whisper_pids))
        models = os.path.join(self.data_dir, "models")
        os.makedirs(models)
        with open(os.path.join(models, "ggml-small.bin"), "wb") as f:
            f.truncate(2_000_000)
        self.restart_driver(PALLORIN_WHISPER_BIN=whisper, PALLORIN_OLLAMA_URL=f"http://127.0.0.1:{free_port()}",
                            PATH=tools + ":" + self.env["PATH"])
        session = self.start()
        prepared = self.invoke(session, "prepare_local_runtime", {"summaries": True})
        self.assertTrue(prepared["ok"], prepared)
        wav = os.path.join(self.root, "meeting.wav")
        write_wav(wav, 1)
        imported = self.invoke(session, "import_audio", {"path": wav})
        self.assertTrue(imported["ok"], imported)
        self.assertTrue(self.invoke(session, "start_processing", {"meetingId": imported["value"]["id"]})["ok"])
        wait_until(lambda: os.path.exists(whisper_pids) and read_text(whisper_pids).endswith("\n"), 60,
                   "whisper-cli never started")
        children = pids_in(whisper_pids) + pids_in(engine_pids)
        self.assertTrue(all(pid_alive(pid) for pid in children))
        try:
            self.lose_display()
            wait_until(lambda: not any(pid_alive(pid) for pid in children), 10,
                       "whisper-cli or the engine outlived the program")
            with sqlite3.connect(os.path.join(self.data_dir, "meetings.db")) as db:
                status = db.execute("SELECT status FROM meetings WHERE id = ?", (imported["value"]["id"],)).fetchall()
            self.assertEqual(status, [("transcribing",)])
        finally:
            self.kill_leftovers(children)


class LostXDisplayTest(LostDisplayCases, ExitCase):
    def start_display_server(self):
        read_end, write_end = os.pipe()
        server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x900x24",
                                   "-nolisten", "tcp"], pass_fds=(write_end,), stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as numbers:
            display = numbers.readline().strip()
        self.assertTrue(display, "Xvfb gave no display")
        self.restart_driver(DISPLAY=":" + display)
        return server


class LostWaylandDisplayTest(LostDisplayCases, ExitCase):
    """On Wayland the compositor is the display."""

    def start_display_server(self):
        runtime = os.path.join(self.root, "runtime")
        os.makedirs(runtime, mode=0o700)
        server = subprocess.Popen(["weston", "--backend=headless-backend.so", "--socket=pallorin-test",
                                   "--idle-time=0"], env=dict(os.environ, XDG_RUNTIME_DIR=runtime),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        socket_path = os.path.join(runtime, "pallorin-test")
        wait_until(lambda: os.path.exists(socket_path), 30, "weston gave no display")
        self.env.pop("DISPLAY", None)
        self.restart_driver(XDG_RUNTIME_DIR=runtime, WAYLAND_DISPLAY="pallorin-test", GDK_BACKEND="wayland")
        return server


class SessionEndTest(ExitCase):
    """Ctrl+C in a terminal, or the end of a desktop session, signals the program's whole group."""

    def test_a_signal_to_the_programs_group_stores_the_recording(self):
        # The real recorder finishes its file by itself when the signal reaches it, three times
        # over; the stand-in ends on the spot, as any program would by default.
        runs = [("real recorder", REAL_RECORDER)] * 3 + [("recorder ending at the signal", STUB_RECORDER)]
        for run, (name, recorder) in enumerate(runs):
            with self.subTest(run=run, recorder=name):
                self.restart_driver(own_group=True, PALLORIN_RECORDER_BIN=recorder, PALLORIN_TEST_TONE="1")
                session = self.start()
                started = self.invoke(session, "recorder_start", {"sources": ["mic"]})
                self.assertTrue(started["ok"], started)
                pids = self.driver.program_pids()
                os.killpg(self.driver.process.pid, signal.SIGTERM)
                self.wait_for_program_end(pids)
                self.sessions.remove(session)
                self.assertIn((started["value"], "recorded"), self.meetings())

    def test_closing_while_a_recording_arms_leaves_no_file(self):
        arming_pid = os.path.join(self.root, "arming.pid")
        recorder = write_program(os.path.join(self.root, "arming-recorder"),
                                 ARMING_RECORDER.format(python=sys.executable, pid=arming_pid))
        self.restart_driver(PALLORIN_RECORDER_BIN=recorder)
        session = self.start()
        session.execute("window.__PALLORIN__.invoke('recorder_start', {sources: ['mic']});")
        wait_until(lambda: os.path.exists(arming_pid) and read_text(arming_pid).endswith("\n"), 30,
                   "the recorder never armed")
        recordings = os.path.join(self.data_dir, "recordings")
        self.assertEqual([os.path.getsize(os.path.join(recordings, name)) for name in os.listdir(recordings)], [44])
        arming = pids_in(arming_pid)
        try:
            self.close_and_wait(session)
            self.assertEqual(os.listdir(recordings), [])
            self.assertEqual(self.meetings(), [])
            wait_until(lambda: not any(pid_alive(pid) for pid in arming), 10, "the arming recorder still runs")
        finally:
            self.kill_leftovers(arming)


class SingleInstanceTest(ExitCase):
    """Two windows on one data folder: the second start ends, touching nothing."""

    def run_second(self, env):
        return subprocess.run([PROGRAM], env=env, capture_output=True, text=True, timeout=60)

    def log_text(self):
        return read_text(os.path.join(self.data_dir, "logs", "pallorin.log"))

    def test_a_second_start_on_the_same_folder_ends_and_says_why(self):
        session = self.start()
        log = self.log_text()
        second = self.run_second(self.env)
        self.assertEqual((second.returncode, second.stderr), (1, TAKEN.format(self.data_dir)))
        self.assertEqual(self.log_text(), log)
        self.assertTrue(self.invoke(session, "list_meetings")["ok"])

        # Another data folder is another program's: both run.
        other_root = tempfile.mkdtemp(prefix="pallorin-e2e-")
        try:
            other_env = dict(self.env, XDG_DATA_HOME=other_root)
            other = subprocess.Popen([PROGRAM], env=other_env, stderr=subprocess.DEVNULL)
            other_log = os.path.join(other_root, APP_ID, "logs", "pallorin.log")
            try:
                wait_until(lambda: os.path.exists(other_log) and "Pallorin opened." in read_text(other_log), 60,
                           "the program on another folder did not start")
                self.assertIsNone(other.poll())
            finally:
                other.terminate()
                other.wait(timeout=60)
        finally:
            shutil.rmtree(other_root, ignore_errors=True)

    def test_with_a_session_bus_the_second_start_brings_the_window_forward(self):
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address",
                                f"--address=unix:path={os.path.join(self.root, 'bus')}"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            address = bus.stdout.readline().strip()
            self.restart_driver(DBUS_SESSION_BUS_ADDRESS=address)
            session = self.start()
            window = xtool("xdotool", "search", "--onlyvisible", "--class", "pallorin").split()[-1]
            xtool("xdotool", "windowunmap", "--sync", window)
            self.assertNotIn(window, xtool("xdotool", "search", "--onlyvisible", "--class", "pallorin").split())
            log = self.log_text()
            second = self.run_second(self.env)
            self.assertEqual((second.returncode, second.stderr), (0, ""))
            wait_until(lambda: window in xtool("xdotool", "search", "--onlyvisible", "--class", "pallorin").split(),
                       30, "the running window did not come forward")
            self.assertEqual(self.log_text(), log)
            self.assertTrue(self.invoke(session, "list_meetings")["ok"])
        finally:
            self.close_all()
            bus.terminate()
            bus.wait(timeout=30)
            bus.stdout.close()

    def close_all(self):
        for session in list(self.sessions):
            self.close_and_wait(session)


if __name__ == "__main__":
    unittest.main(verbosity=2)
