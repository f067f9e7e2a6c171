"""The real pallorin window under Xvfb, driven by WebKitWebDriver.

Run one case:  xvfb-run -a -s '-screen 0 1280x900x24' python3 shell_e2e.py WindowTest
Environment: PALLORIN_BIN_DIR (build/bin), PALLORIN_UI_DIST (the folder the asset table was made
from), PALLORIN_TEST_ARTIFACTS (screenshots go there)."""

import hashlib
import json
import math
import os
import re
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import Driver, pid_alive  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
BIN_DIR = os.environ.get("PALLORIN_BIN_DIR", os.path.join(HERE, "../../build/bin"))
UI_DIST = os.environ.get("PALLORIN_UI_DIST", os.path.join(HERE, "../../ui/dist"))
ARTIFACTS = os.environ.get("PALLORIN_TEST_ARTIFACTS", os.path.join(BIN_DIR, "../test-artifacts"))
PROGRAM = os.path.abspath(os.path.join(BIN_DIR, "pallorin"))
STUB_RECORDER = os.path.join(HERE, "stub_recorder.py")
APP_ID = "com.pallorin.app"

CALL = "const done = arguments[arguments.length - 1];\n"


def write_wav(path, seconds, rate=16000, freq=440.0):
    frames = int(seconds * rate)
    samples = b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * freq * i / rate))) for i in range(frames))
    header = b"RIFF" + struct.pack("<I", 36 + len(samples)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16)
    header += b"data" + struct.pack("<I", len(samples))
    with open(path, "wb") as out:
        out.write(header + samples)


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def xtool(*args):
    return subprocess.run(args, capture_output=True, text=True, timeout=30).stdout


def case_failed(case):
    """Whether `case` has failed so far, read from its tearDown. Python 3.11 keeps what failed only
    on the result, where earlier versions had it on the outcome as well."""
    outcome = getattr(case, "_outcome", None)
    if outcome is None:
        return False
    if hasattr(outcome, "errors"):
        return any(error for _, error in outcome.errors)
    result = outcome.result
    # A failed subTest is listed under the subtest, which names its case.
    return any(getattr(test, "test_case", test) is case for test, _ in result.errors + result.failures)


def print_tail(title, path, length):
    if not os.path.exists(path):
        return
    with open(path, errors="replace") as f:
        text = f.read()
    print(f"----- {title}: {path} (its last {length} characters) -----\n{text[-length:]}", file=sys.stderr, flush=True)


class WindowCase(unittest.TestCase):
    """Each case gets a fresh data folder, its own WebKitWebDriver and the real program."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="pallorin-e2e-")
        self.data_dir = os.path.join(self.root, "data", APP_ID)
        os.makedirs(os.path.join(self.data_dir, "recordings"))
        os.makedirs(os.path.join(self.root, "home"))
        self.env = dict(os.environ)
        self.env.update({
            "XDG_DATA_HOME": os.path.join(self.root, "data"),
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "XDG_CACHE_HOME": os.path.join(self.root, "cache"),
            "HOME": os.path.join(self.root, "home"),
            "PALLORIN_RECORDER_BIN": STUB_RECORDER,
            "GTK_USE_PORTAL": "0",
        })
        self.driver = Driver(PROGRAM, self.env, os.path.join(self.root, "driver.log"))
        self.sessions = []
        self.program_pids = set()

    def tearDown(self):
        for session in self.sessions:
            session.close_window()
            session.delete()
        for pid in self.program_pids:
            if pid_alive(pid):
                os.kill(pid, 9)
        self.driver.stop()
        if case_failed(self):
            self.print_logs()
        shutil.rmtree(self.root, ignore_errors=True)

    def print_logs(self):
        """What a failed scenario leaves to read: the driver's log, which holds the program's own
        output, and the program's log in the data folder."""
        print_tail("WebDriver log", os.path.join(self.root, "driver.log"), 4000)
        print_tail("program log", os.path.join(self.data_dir, "logs", "pallorin.log"), 3000)

    def start(self):
        session = self.driver.new_session()
        self.sessions.append(session)
        self.program_pids.update(self.driver.program_pids())
        session.wait_for("return document.readyState === 'complete' && !!window.__PALLORIN__")
        return session

    def close_and_wait(self, session, timeout=40):
        pids = set(self.driver.program_pids())
        session.close_window()
        deadline = time.monotonic() + timeout
        while any(pid_alive(pid) for pid in pids):
            self.assertLess(time.monotonic(), deadline, "the program did not exit after its window closed")
            time.sleep(0.1)
        session.delete()
        self.sessions.remove(session)

    def invoke(self, session, cmd, args=None):
        return session.execute_async(
            CALL + "window.__PALLORIN__.invoke(arguments[0], arguments[1])"
            ".then(value => done({ok: true, value}), error => done({ok: false, error}));",
            cmd, args if args is not None else {})

    def artifact(self, session, name):
        session.screenshot(os.path.join(ARTIFACTS, name))


class WindowTest(WindowCase):
    def test_window_title_size_class_icon_and_minimum(self):
        session = self.start()
        windows = [w for w in xtool("xdotool", "search", "--onlyvisible", "--class", "pallorin").split() if w]
        self.assertTrue(windows, "no visible window of class pallorin")
        window = windows[-1]
        self.assertEqual(xtool("xdotool", "getwindowname", window).strip(), "Pallorin")
        geometry = dict(line.split("=", 1) for line in xtool("xdotool", "getwindowgeometry", "--shell", window).split())
        self.assertEqual((geometry["WIDTH"], geometry["HEIGHT"]), ("1120", "800"))
        props = xtool("xprop", "-id", window, "WM_CLASS", "WM_NORMAL_HINTS", "_NET_WM_ICON")
        self.assertIn('WM_CLASS(STRING) = "pallorin", "pallorin"', props)
        self.assertIn("minimum size: 390 by 640", props)
        self.assertIn("Icon (32 x 32)", props)
        self.assertEqual(session.title(), "Pallorin")
        session.wait_for("return document.fonts.status === 'loaded' && document.images.length > 0 &&"
                         " Array.from(document.images).every(image => image.complete)")
        time.sleep(0.5)
        self.artifact(session, "window.png")

        session.set_window_rect(200, 200)
        rect = session.window_rect()
        self.assertGreaterEqual(rect["width"], 390)
        self.assertGreaterEqual(rect["height"], 640)


class PageTest(WindowCase):
    def test_every_table_file_is_served_byte_for_byte(self):
        session = self.start()
        self.assertEqual(session.url(), "pallorin://localhost/index.html")
        files = []
        for folder, _, names in os.walk(UI_DIST):
            for name in names:
                path = os.path.join(folder, name)
                files.append("/" + os.path.relpath(path, UI_DIST).replace(os.sep, "/"))
        self.assertIn("/index.html", files)
        answers = session.execute_async(
            CALL + """
            Promise.all(arguments[0].map(async (key) => {
              const response = await fetch(key);
              const digest = await crypto.subtle.digest('SHA-256', await response.arrayBuffer());
              const hex = Array.from(new Uint8Array(digest)).map(b => b.toString(16).padStart(2, '0')).join('');
              return [key, response.status, response.headers.get('content-type'), hex];
            })).then(done, error => done(String(error)));""", files)
        self.assertIsInstance(answers, list, answers)
        for key, status, content_type, digest in answers:
            with open(os.path.join(UI_DIST, key[1:]), "rb") as f:
                self.assertEqual(digest, hashlib.sha256(f.read()).hexdigest(), key)
            self.assertEqual(status, 200, key)
            for extension, expected in ((".html", "text/html"), (".js", "text/javascript"), (".css", "text/css")):
                if key.endswith(extension):
                    self.assertTrue(content_type.startswith(expected), (key, content_type))

    def test_unknown_paths_answer_404_and_the_page_uses_its_script_and_style(self):
        session = self.start()
        statuses = session.execute_async(
            CALL + "Promise.all(arguments[0].map(p => fetch(p).then(r => r.status, e => String(e)))).then(done);",
            ["/favicon.ico", "/nope.js", "/assets/", "/index.html%00", "/INDEX.HTML"])
        self.assertEqual(statuses, [404, 404, 404, 404, 404])
        loaded = session.execute(
            "const s = document.querySelector('script[type=module]');"
            "return [s && s.src.startsWith('pallorin://localhost/'), document.styleSheets.length > 0 &&"
            " document.styleSheets[0].cssRules.length > 0, document.getElementById('root').childElementCount > 0];")
        self.assertEqual(loaded, [True, True, True])

    def test_the_document_holds_one_script_and_one_style_sheet(self):
        session = self.start()
        session.wait_for("return document.getElementById('root').childElementCount > 0")
        served = session.execute_async(CALL + "fetch('/index.html').then(r => r.text()).then(done);")
        self.assertEqual(len(re.findall(r"<script\b", served)), 1, served)
        self.assertEqual(len(re.findall(r"<link\b", served)), 1, served)
        # The views' module is imported by the first script, which adds nothing to the document.
        found = session.execute(
            "return [document.scripts.length, document.querySelectorAll('link').length,"
            " document.querySelectorAll('link[rel=stylesheet]').length];")
        self.assertEqual(found, [1, 1, 1])

    def test_text_uses_the_font_stacks_of_the_theme(self):
        session = self.start()
        session.wait_for("return !!document.querySelector('.font-display')")
        families = session.execute(
            "return [getComputedStyle(document.body).fontFamily,"
            " getComputedStyle(document.querySelector('.font-display')).fontFamily];")
        self.assertEqual(families, ['"Inter Variable", Inter, sans-serif',
                                    '"Share Tech Mono", ui-monospace, monospace'])

    def test_content_security_policy_blocks_inline_script(self):
        session = self.start()
        header = session.execute_async(
            CALL + "fetch('/index.html').then(r => done(r.headers.get('content-security-policy')));")
        self.assertIn("script-src 'self'", header)
        self.assertIn("media-src http://127.0.0.1:*", header)
        outcome = session.execute_async(
            CALL + """
            let violated = false;
            document.addEventListener('securitypolicyviolation', () => { violated = true; });
            const s = document.createElement('script');
            s.textContent = 'window.__inlineRan = true;';
            document.body.appendChild(s);
            setTimeout(() => done([window.__inlineRan === true, violated]), 200);""")
        self.assertEqual(outcome, [False, True])


class BridgeTest(WindowCase):
    def test_command_round_trip_and_unknown_command(self):
        session = self.start()
        answer = self.invoke(session, "get_settings")
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["value"]["locale"], "en")
        self.assertEqual(self.invoke(session, "no_such_command"),
                         {"ok": False, "error": "Pallorin has no command named no_such_command."})
        # A command's own error text reaches the page unchanged.
        failed = self.invoke(session, "get_meeting", {"meetingId": "00000000-0000-0000-0000-000000000000"})
        self.assertEqual(failed, {"ok": False, "error": "That meeting is no longer on this PC."})

    def test_events_sent_before_an_answer_arrive_first(self):
        session = self.start()
        log = session.execute_async(
            CALL + """
            const bridge = window.__PALLORIN__;
            const log = [];
            (async () => {
              const unlisten = await bridge.listen('recorder-event', (payload) => log.push('event:' + payload.event));
              const started = await bridge.invoke('recorder_start', {sources: ['mic']});
              log.push('answer:' + (typeof started === 'string' && started.endsWith('.wav')));
              unlisten();
              const meeting = await bridge.invoke('recorder_stop', {});
              log.push('stopped:' + meeting.status);
              done(log);
            })().catch(error => done(['failed: ' + error]));""")
        self.assertEqual(log[:4], ["event:ready", "event:level", "event:started", "answer:true"], log)
        # After unlisten no recorder event reaches the page.
        self.assertEqual(log[4:], ["stopped:recorded"], log)

    def test_listeners_get_payloads_in_order_for_each_subscriber(self):
        session = self.start()
        result = session.execute_async(
            CALL + """
            const bridge = window.__PALLORIN__;
            const first = [], second = [];
            (async () => {
              await bridge.listen('recorder-event', (p) => first.push(p.event));
              await bridge.listen('recorder-event', (p) => second.push(p.event));
              await bridge.invoke('recorder_start', {sources: ['mic']});
              await bridge.invoke('recorder_stop', {});
              setTimeout(() => done([first, second]), 300);
            })().catch(error => done('failed: ' + error));""")
        self.assertEqual(result[0], result[1])
        self.assertEqual(result[0][-1], "stopped")
        self.assertLess(result[0].index("started"), result[0].index("stopped"))


    def test_long_listings_arrive_whole_in_order_and_to_their_own_request(self):
        session = self.start()
        # Megabytes of meetings with text beyond ASCII: such answers reach the page in pieces.
        expected = []
        with sqlite3.connect(os.path.join(self.data_dir, "meetings.db")) as db:
            for n in range(400):
                text = f"Reunión {n} tema{n % 7} «señal» 😀 \"q\"\n" + " ".join(f"palabra{(n * 7 + k) % 97}" for k in range(300))
                segments = [{"startMs": 0, "endMs": 1500, "text": text, "speaker": "mic"}]
                stored = json.dumps(segments, separators=(",", ":"), ensure_ascii=False)
                if n % 5 == 0:  # a column not in the written form is read and written again
                    stored = json.dumps([[0, 1500, text, "mic"]])
                meeting = {"id": f"00000000-0000-4000-8000-{n:012d}", "createdMs": 1_700_000_000_000 + (n // 3),
                           "wavPath": f"/w/{n}.wav", "durationMs": n, "transcript": text, "segments": segments,
                           "summaryMd": "Notas ñ" if n % 2 else "", "language": "es", "status": "ready", "error": ""}
                db.execute("INSERT INTO meetings (id, created_ms, wav_path, duration_ms, transcript, segments_json, "
                           "summary_md, language, status, error) VALUES (?,?,?,?,?,?,?,?,?,?)",
                           (meeting["id"], meeting["createdMs"], meeting["wavPath"], meeting["durationMs"], text,
                            stored, meeting["summaryMd"], "es", "ready", ""))
                expected.append(meeting)
        # Newest first; meetings made in the same millisecond, the later one first.
        expected.reverse()
        expected.sort(key=lambda m: -m["createdMs"])
        found = [m for m in expected if "tema3" in m["transcript"].split()]
        self.assertTrue(0 < len(found) < len(expected))
        answers = session.execute_async(
            CALL + """
            const bridge = window.__PALLORIN__;
            Promise.all([bridge.invoke('list_meetings', {}), bridge.invoke('list_meetings', {query: 'tema3'}),
                         bridge.invoke('list_meetings', {})])
              .then(done, (error) => done('failed: ' + error));""")
        self.assertIsInstance(answers, list, answers)
        self.assertEqual(answers[0], expected)
        self.assertEqual(answers[1], found)
        self.assertEqual(answers[2], expected)


class PlaybackTest(WindowCase):
    def setUp(self):
        super().setUp()
        self.recording = os.path.join(self.data_dir, "recordings", "2026-01-31-090507.wav")
        write_wav(self.recording, seconds=6)
        self.outside = os.path.join(self.root, "outside.wav")
        write_wav(self.outside, seconds=2)
        os.symlink(self.outside, os.path.join(self.data_dir, "recordings", "link.wav"))
        with open(os.path.join(self.data_dir, "recordings", "notes.txt"), "w") as f:
            f.write("not audio")

    def test_recording_plays_and_seeks(self):
        session = self.start()
        url = session.execute("return window.__PALLORIN__.convertFileSrc(arguments[0]);", self.recording)
        self.assertRegex(url, r"^http://127\.0\.0\.1:\d+/[0-9a-f]{32}/%2F")
        session.execute("""
            const audio = document.createElement('audio');
            audio.id = 'probe-audio'; audio.src = arguments[0]; audio.preload = 'auto';
            const button = document.createElement('button');
            button.id = 'probe-play'; button.textContent = 'play';
            button.style.cssText = 'position:fixed;top:10px;left:10px;z-index:99999;width:80px;height:40px';
            button.onclick = () => { window.__playResult = 'pending';
              audio.play().then(() => { window.__playResult = 'playing'; }, e => { window.__playResult = String(e); }); };
            document.body.append(audio, button);""", url)
        session.click(session.find("#probe-play"))
        session.wait_for("return window.__playResult === 'playing' || (window.__playResult !== 'pending' && window.__playResult)")
        self.assertEqual(session.execute("return window.__playResult"), "playing")
        session.wait_for("return document.getElementById('probe-audio').currentTime > 0.5", timeout=30)
        self.assertAlmostEqual(session.execute("return document.getElementById('probe-audio').duration"), 6.0, delta=0.1)
        seeked = session.execute_async(
            CALL + """
            const audio = document.getElementById('probe-audio');
            audio.addEventListener('seeked', () => done(audio.currentTime), {once: true});
            audio.currentTime = 4.0;""")
        self.assertGreaterEqual(seeked, 3.9)
        session.wait_for("return document.getElementById('probe-audio').currentTime > 4.3", timeout=30)

    def test_only_wav_files_inside_recordings_are_served(self):
        session = self.start()
        convert = "return window.__PALLORIN__.convertFileSrc(arguments[0]);"
        good = session.execute(convert, self.recording)

        def fetch(url, method="GET", headers=None):
            request = urllib.request.Request(url, method=method, headers=headers or {})
            try:
                with urllib.request.urlopen(request, timeout=30) as response:
                    return response.status, response.headers, response.read()
            except urllib.error.HTTPError as error:
                return error.code, error.headers, b""

        size = os.path.getsize(self.recording)
        status, headers, body = fetch(good, headers={"Range": "bytes=100-199"})
        self.assertEqual((status, len(body)), (206, 100))
        with open(self.recording, "rb") as f:
            self.assertEqual(body, f.read()[100:200])
        self.assertEqual(headers["Content-Range"], f"bytes 100-199/{size}")
        status, headers, body = fetch(good, method="HEAD")
        self.assertEqual((status, headers["Content-Length"], body), (200, str(size), b""))
        self.assertEqual(headers["Accept-Ranges"], "bytes")
        self.assertEqual(fetch(good, headers={"Range": f"bytes={size + 10}-"})[0], 416)
        self.assertEqual(fetch(good, method="POST")[0], 405)

        refused = [
            session.execute(convert, self.outside),
            session.execute(convert, os.path.join(self.data_dir, "recordings", "link.wav")),
            session.execute(convert, os.path.join(self.data_dir, "recordings", "notes.txt")),
            session.execute(convert, os.path.join(self.data_dir, "recordings", "..", "..", "..", "outside.wav")),
            session.execute(convert, os.path.join(self.data_dir, "recordings", "missing.wav")),
            re.sub(r"/[0-9a-f]{32}/", "/" + "0" * 32 + "/", good),
        ]
        for url in refused:
            # libsoup itself answers 400 for a path that climbs out with "..".
            self.assertIn(fetch(url)[0], (400, 404), url)

        # The page's own player gets nothing from a file outside the recordings.
        code = session.execute_async(
            CALL + """
            const audio = new Audio(arguments[0]);
            audio.addEventListener('error', () => done(audio.error ? audio.error.code : -1), {once: true});
            audio.addEventListener('loadedmetadata', () => done('loaded'), {once: true});
            audio.load();""", refused[0])
        self.assertNotEqual(code, "loaded")


class LifecycleTest(WindowCase):
    def test_local_storage_survives_a_restart(self):
        session = self.start()
        session.execute("localStorage.setItem('pallorin-locale', 'es'); localStorage.setItem('pallorin-tour', 'done');")
        self.close_and_wait(session)
        self.assertTrue(os.path.isdir(os.path.join(self.data_dir, "webview")))
        session = self.start()
        stored = session.execute("return [localStorage.getItem('pallorin-locale'), localStorage.getItem('pallorin-tour')];")
        self.assertEqual(stored, ["es", "done"])

    def test_closing_during_a_recording_stores_the_meeting(self):
        session = self.start()
        started = self.invoke(session, "recorder_start", {"sources": ["mic"]})
        self.assertTrue(started["ok"], started)
        self.close_and_wait(session)
        with sqlite3.connect(os.path.join(self.data_dir, "meetings.db")) as db:
            rows = db.execute("SELECT wav_path, status FROM meetings").fetchall()
        self.assertEqual(rows, [(started["value"], "recorded")])
        self.assertTrue(os.path.getsize(started["value"]) > 44)

    def test_closing_during_a_transcription_ends_whisper_and_its_folders(self):
        # A whisper-cli that never finishes, beside a child of its own; the job's temporary
        # folders are made in a folder of the test's.
        temp = os.path.join(self.root, "tmp")
        os.makedirs(temp)
        pids = os.path.join(self.root, "whisper.pids")
        whisper = os.path.join(self.root, "whisper-cli")
        with open(whisper, "w") as f:
            f.write(f'#!/bin/sh\nsleep 300 &\necho "$$ $!" > "{pids}"\nwait\n')
        os.chmod(whisper, 0o755)
        models = os.path.join(self.data_dir, "models")
        os.makedirs(models, exist_ok=True)
        with open(os.path.join(models, "ggml-small.bin"), "wb") as f:
            f.write(b"model")
        self.driver.stop()
        self.env.update({"PALLORIN_WHISPER_BIN": whisper, "TMPDIR": temp})
        self.driver = Driver(PROGRAM, self.env, os.path.join(self.root, "driver.log"))
        session = self.start()
        wav = os.path.join(self.root, "meeting.wav")
        write_wav(wav, 1)
        imported = self.invoke(session, "import_audio", {"path": wav})
        self.assertTrue(imported["ok"], imported)
        meeting_id = imported["value"]["id"]
        started = self.invoke(session, "start_processing", {"meetingId": meeting_id})
        self.assertTrue(started["ok"], started)
        deadline = time.monotonic() + 60
        while not (os.path.exists(pids) and read_text(pids).endswith("\n")):
            self.assertLess(time.monotonic(), deadline, "whisper-cli never started")
            time.sleep(0.1)
        whisper_pids = [int(pid) for pid in read_text(pids).split()]
        try:
            self.close_and_wait(session)
            deadline = time.monotonic() + 10
            while any(pid_alive(pid) for pid in whisper_pids):
                self.assertLess(time.monotonic(), deadline, "whisper-cli outlived the window")
                time.sleep(0.1)
            self.assertEqual([name for name in os.listdir(temp) if name.startswith("pallorin-")], [])
            with sqlite3.connect(os.path.join(self.data_dir, "meetings.db")) as db:
                rows = db.execute("SELECT status, error FROM meetings WHERE id = ?", (meeting_id,)).fetchall()
            self.assertEqual(rows, [("transcribing", "")])
        finally:
            for pid in whisper_pids:
                if pid_alive(pid):
                    os.kill(pid, 9)

    def test_closing_when_idle_stores_nothing(self):
        session = self.start()
        self.close_and_wait(session)
        with sqlite3.connect(os.path.join(self.data_dir, "meetings.db")) as db:
            self.assertEqual(db.execute("SELECT COUNT(*) FROM meetings").fetchone()[0], 0)


class NavigationTest(WindowCase):
    def setUp(self):
        super().setUp()
        # A stand-in system opener that notes what it was asked to open.
        self.opened = os.path.join(self.root, "opened.txt")
        stub_bin = os.path.join(self.root, "bin")
        os.makedirs(stub_bin)
        opener = os.path.join(stub_bin, "xdg-open")
        with open(opener, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.opened}"\n')
        os.chmod(opener, 0o755)
        self.driver.stop()
        self.env["PATH"] = stub_bin + ":" + self.env["PATH"]
        self.driver = Driver(PROGRAM, self.env, os.path.join(self.root, "driver.log"))

    def opened_links(self):
        return read_text(self.opened).splitlines() if os.path.exists(self.opened) else []

    def test_links_go_to_the_system_opener_and_the_view_stays_on_its_page(self):
        session = self.start()
        session.execute("""
            for (const [id, href, target] of arguments[0]) {
              const link = document.createElement('a');
              link.id = id; link.href = href; link.textContent = id;
              if (target) link.target = target;
              link.style.cssText = 'position:fixed;left:10px;z-index:99999;font-size:24px;top:' + (20 + 40 * document.querySelectorAll('a[id^=probe]').length) + 'px';
              document.body.append(link);
            }""", [["probe-web", "https://example.com/help", ""],
                   ["probe-new", "https://example.com/new", "_blank"],
                   ["probe-file", "file:///etc/passwd", ""]])
        for link in ("#probe-web", "#probe-new", "#probe-file"):
            session.click(session.find(link))
        deadline = time.monotonic() + 20
        while len(self.opened_links()) < 2:
            self.assertLess(time.monotonic(), deadline, self.opened_links())
            time.sleep(0.2)
        time.sleep(0.5)
        self.assertEqual(sorted(self.opened_links()), ["https://example.com/help", "https://example.com/new"])
        self.assertEqual(session.url(), "pallorin://localhost/index.html")

    def test_scripts_cannot_navigate_away_or_open_windows(self):
        session = self.start()
        opened = session.execute("return window.open('pallorin://localhost/index.html') === null;")
        self.assertTrue(opened)
        session.execute("location.href = 'https://example.com/away';")
        time.sleep(1.5)
        self.assertEqual(session.url(), "pallorin://localhost/index.html")
        self.assertTrue(session.execute("return !!window.__PALLORIN__"))
        # Without a click nothing reaches the system opener.
        self.assertEqual(self.opened_links(), [])


class StartFailureTest(unittest.TestCase):
    """The program on its own, without WebDriver: fatal start-up texts."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="pallorin-e2e-")

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def test_setup_failure_ends_the_program_with_its_text(self):
        data_dir = os.path.join(self.root, APP_ID)
        os.makedirs(data_dir)
        with open(os.path.join(data_dir, "transcripts"), "w") as f:
            f.write("in the way")
        env = dict(os.environ, XDG_DATA_HOME=self.root, HOME=self.root)
        ran = subprocess.run([PROGRAM], env=env, capture_output=True, text=True, timeout=60)
        self.assertNotEqual(ran.returncode, 0)
        self.assertTrue(ran.stderr.startswith("Failed to setup app: "), ran.stderr)
        self.assertTrue(os.path.isdir(os.path.join(data_dir, "recordings")))
        self.assertFalse(os.path.exists(os.path.join(data_dir, "logs")))

    def test_no_display_ends_the_program_with_its_text(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(XDG_DATA_HOME=self.root, HOME=self.root)
        ran = subprocess.run([PROGRAM], env=env, capture_output=True, text=True, timeout=60)
        self.assertNotEqual(ran.returncode, 0)
        self.assertTrue(ran.stderr.startswith("error while running Pallorin: "), ran.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.root, APP_ID)))


def wait_for_window(name, timeout=30):
    """The id of a visible X window whose title is exactly `name`."""
    deadline = time.monotonic() + timeout
    while True:
        found = xtool("xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(name)}$").split()
        if found:
            return found[-1]
        if time.monotonic() > deadline:
            raise AssertionError(f"no window named {name!r} appeared")
        time.sleep(0.2)


def type_into(window, *steps):
    """Focuses `window` and plays keys ("key:ctrl+l") and text ("text:/tmp/x") into it."""
    xtool("xdotool", "windowfocus", "--sync", window)
    time.sleep(0.3)
    for step in steps:
        kind, value = step.split(":", 1)
        if kind == "key":
            xtool("xdotool", "key", "--clearmodifiers", value)
        else:
            xtool("xdotool", "type", "--delay", "20", value)
        time.sleep(0.3)


class DialogTest(WindowCase):
    OPEN = ("window.__dialog = 'pending'; window.__PALLORIN__.dialog.open(arguments[0])"
            ".then(v => { window.__dialog = v; }, e => { window.__dialog = 'error: ' + e; });")

    def test_import_dialog_answers_the_chosen_file_or_null(self):
        session = self.start()
        chosen = os.path.join(self.root, "home", "Weekly sync.MP3")
        with open(chosen, "wb") as f:
            f.write(b"ID3")
        options = {"title": "Import audio", "filters": [{"name": "Audio", "extensions": ["wav", "mp3"]}]}
        session.execute(self.OPEN, options)
        dialog = wait_for_window("Import audio")
        self.artifact(session, "import-dialog-page.png")
        type_into(dialog, "key:ctrl+l", "text:" + chosen, "key:Return")
        self.assertEqual(session.wait_for("return window.__dialog !== 'pending' && [window.__dialog]")[0], chosen)

        session.execute(self.OPEN, options)
        type_into(wait_for_window("Import audio"), "key:Escape")
        self.assertEqual(session.wait_for("return window.__dialog !== 'pending' && [window.__dialog]")[0], None)

    def test_export_download_asks_where_and_never_overwrites_silently(self):
        session = self.start()
        downloads = os.path.join(self.root, "home")
        session.execute("""
            const link = document.createElement('a');
            link.href = URL.createObjectURL(new Blob([arguments[0]], {type: 'text/markdown'}));
            link.download = 'pallorin-1234.md'; link.id = 'probe-export'; link.textContent = 'export';
            link.style.cssText = 'position:fixed;top:10px;left:10px;z-index:99999;font-size:30px';
            document.body.append(link);""", "# Weekly sync\n")
        session.click(session.find("#probe-export"))
        target = os.path.join(downloads, "weekly.md")
        type_into(wait_for_window("Save"), "key:ctrl+a", "text:" + target, "key:Return")
        deadline = time.monotonic() + 30
        while not (os.path.exists(target) and read_text(target) == "# Weekly sync\n"):
            self.assertLess(time.monotonic(), deadline, "the export was not saved")
            time.sleep(0.2)

        # Saving over an existing file needs the dialog's confirmation; declining keeps it.
        with open(target, "w") as f:
            f.write("keep me")
        session.click(session.find("#probe-export"))
        save = wait_for_window("Save")
        type_into(save, "key:ctrl+a", "text:" + target, "key:Return")
        time.sleep(1.5)
        self.assertEqual(read_text(target), "keep me")
        xtool("xdotool", "key", "Escape")
        time.sleep(0.5)
        if xtool("xdotool", "search", "--onlyvisible", "--name", "^Save$").split():
            type_into(save, "key:Escape")
        time.sleep(1)
        self.assertEqual(read_text(target), "keep me")
        self.assertEqual(sorted(os.listdir(downloads)), ["weekly.md"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
