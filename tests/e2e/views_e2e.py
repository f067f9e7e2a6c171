"""The Record and Library views in the real pallorin window, with the real recorder playing its
test tone, a stand-in whisper-cli and the real import.

Run one case:  xvfb-run -a -s '-screen 0 1280x900x24' python3 views_e2e.py RecordLibraryTest
Environment: as shell_e2e.py (PALLORIN_BIN_DIR, PALLORIN_UI_DIST, PALLORIN_TEST_ARTIFACTS)."""

import http.server
import json
import os
import sqlite3
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_e2e import ARTIFACTS, BIN_DIR, PROGRAM, WindowCase, read_text, type_into, wait_for_window  # noqa: E402
from webdriver import Driver  # noqa: E402
from window_shot import save_window_shot  # noqa: E402

# Transcription only, chosen on an earlier start; the file needs its four texts to count.
SETTINGS = {"locale": "en", "transcriptLanguage": "auto", "whisperModel": "small",
            "llmModel": "qwen2.5:7b-instruct-q4_K_M", "summaries": False}
NO_PREPARATION = "Pallorin has no command named prepare_local_runtime."
# Nothing of these tests may reach the network: every download goes to a closed port.
CLOSED = "http://127.0.0.1:9"

# Prints what whisper-cli prints while it works and writes its JSON next to the stem given
# after -of. A track of a two-channel recording says one thing, a whole file another, so a
# search can tell the recording from the import.
WHISPER_STUB = r'''#!/usr/bin/env python3
import json, os, sys, time
args = sys.argv[1:]
stem = args[args.index("-of") + 1]
wav = args[args.index("-f") + 1]
with open(os.environ["STUB_WHISPER_LOG"], "a") as log:
    log.write(" ".join(args) + "\n")
for pct in (0, 45, 90):
    sys.stderr.write("whisper_print_progress_callback: progress = %3d%%\n" % pct)
    sys.stderr.flush()
    time.sleep(0.4)
text = " Hello" if os.path.basename(wav) in ("mic.wav", "system.wav") else " Quarterly budget review"
with open(stem + ".json", "w") as out:
    json.dump({"result": {"language": "en"},
               "transcription": [{"offsets": {"from": 0, "to": 1500}, "text": text}]}, out)
'''


class ViewsCase(WindowCase):
    """A data folder prepared for transcription without notes, the real recorder with its tone."""

    def setUp(self):
        super().setUp()
        with open(os.path.join(self.data_dir, "settings.json"), "w") as f:
            json.dump(SETTINGS, f)
        models = os.path.join(self.data_dir, "models")
        os.makedirs(models)
        with open(os.path.join(models, "ggml-small.bin"), "wb") as f:
            f.write(b"\0" * 1_200_000)
        stub_bin = os.path.join(self.root, "bin")
        os.makedirs(stub_bin)
        self.whisper_log = os.path.join(self.root, "whisper.log")
        whisper = os.path.join(stub_bin, "whisper-cli")
        with open(whisper, "w") as f:
            f.write(WHISPER_STUB)
        os.chmod(whisper, 0o755)
        self.driver.stop()
        self.env.update({
            "PALLORIN_RECORDER_BIN": os.path.abspath(os.path.join(BIN_DIR, "pallorin-recorder")),
            "PALLORIN_TEST_TONE": "1",
            "PALLORIN_WHISPER_BIN": whisper,
            "STUB_WHISPER_LOG": self.whisper_log,
            "PALLORIN_MODEL_HUB_URL": CLOSED,
            "PALLORIN_SPEAKER_RELEASES_URL": CLOSED,
            "PALLORIN_SPEAKER_DOWNLOADS_URL": CLOSED,
        })
        self.driver = Driver(PROGRAM, self.env, os.path.join(self.root, "driver.log"))

    def main_screens(self, session, timeout=120):
        """Waits past the boot screen; skips when this build has no preparation yet."""
        state = session.wait_for(
            "if (document.querySelector('nav')) return 'ready';"
            "const failed = document.querySelector('.boot-error-text');"
            "return failed ? failed.textContent : null;", timeout)
        if state == NO_PREPARATION:
            self.skipTest("this build has no prepare_local_runtime command yet: " + state)
        self.assertEqual(state, "ready", state)

    def view(self, session):
        return session.execute("const v = document.querySelector('[data-view]'); return v && v.dataset.view;")

    def shot(self, session, name):
        save_window_shot(session, os.path.join(ARTIFACTS, name))

    def type_text(self, session, css, text):
        element = session.find(css)
        session.request("POST", f"/element/{element}/value", {"text": text})

    def click_text(self, session, text):
        element = session.request("POST", "/element", {"using": "xpath", "value": f"//button[normalize-space()='{text}']"})
        session.click(next(iter(element.values())))

    def rows(self, db_path):
        with sqlite3.connect(db_path) as db:
            return db.execute(
                "SELECT id, wav_path, status, transcript, duration_ms FROM meetings ORDER BY created_ms").fetchall()

    def card_texts(self, session):
        return session.execute(
            "return Array.from(document.querySelectorAll('.meeting-card')).map(c => c.innerText.replace(/\\s+/g, ' '));")


class RecordLibraryTest(ViewsCase):
    def test_record_import_search_and_delete(self):
        session = self.start()
        self.main_screens(session)
        db_path = os.path.join(self.data_dir, "meetings.db")

        # First start: the tour points at the real record button.
        session.wait_for("return document.querySelector('.tour-highlight')")
        self.shot(session, "views-tour.png")
        session.click(session.find(".tour-actions .btn-ghost"))
        self.assertEqual(self.view(session), "record")
        self.shot(session, "views-record.png")

        # Record two seconds of the test tone.
        session.click(session.find("[data-tour=record-button]"))
        session.wait_for("return document.querySelector('[data-tour=record-button]').getAttribute('aria-pressed') === 'true'",
                         timeout=60)
        time.sleep(2.2)
        session.wait_for("return document.querySelectorAll('.level-bar-lit').length > 0")
        self.assertNotEqual(session.execute("return document.querySelector('[role=timer]').textContent"), "00:00")
        self.shot(session, "views-recording.png")
        session.click(session.find("[data-tour=record-button]"))

        # The new meeting shows in the library and is processed there.
        session.wait_for("return document.querySelector('[data-view=library]') && "
                         "document.querySelectorAll('.meeting-card').length === 1", timeout=60)
        session.wait_for("return document.querySelector('.meeting-card').innerText.includes('Transcribed')", timeout=120)
        self.shot(session, "views-library.png")
        recorded = self.rows(db_path)
        self.assertEqual(len(recorded), 1)
        self.assertEqual(recorded[0][2], "transcribed")
        self.assertIn("Hello", recorded[0][3])
        # The card shows the length the recorder stored, in whole seconds. How far past the two
        # seconds above the recording runs depends on how soon a busy machine delivers the click.
        duration_ms = recorded[0][4]
        self.assertGreaterEqual(duration_ms, 2000)
        self.assertIn(f"0:{(duration_ms + 500) // 1000:02d} · Transcribed", self.card_texts(session)[0])

        # Import a file that FFmpeg made, through the native dialog.
        source = os.path.join(self.root, "home", "Budget Review.MP3")
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=330:duration=3",
                        "-ar", "44100", "-ac", "2", source], check=True, timeout=60)
        session.click(session.find("[data-tour=nav-record]"))
        self.click_text(session, "Transcribe a file")
        dialog = wait_for_window("Transcribe a file")
        type_into(dialog, "key:ctrl+l", "text:" + source, "key:Return")
        session.wait_for("return document.querySelector('[data-view=library]') && "
                         "document.querySelectorAll('.meeting-card').length === 2", timeout=60)
        session.wait_for("return Array.from(document.querySelectorAll('.meeting-card'))"
                         ".every(c => c.innerText.includes('Transcribed'))", timeout=120)
        imported = [row for row in self.rows(db_path) if row[0] != recorded[0][0]]
        self.assertEqual(len(imported), 1)
        self.assertIn("Quarterly budget review", imported[0][3])
        self.assertTrue(os.path.isfile(imported[0][1]))

        # Search narrows the list to the import.
        self.type_text(session, "input[type=search]", "budget")
        session.wait_for("return document.querySelectorAll('.meeting-card').length === 1")
        self.assertEqual(session.execute("return document.querySelector('.meeting-card').dataset.meetingId"), imported[0][0])
        self.shot(session, "views-library-search.png")

        # Deleting asks first, then removes the meeting and its recording.
        session.click(session.find(".meeting-card .btn-ghost"))
        session.wait_for("return document.querySelector('[role=alertdialog]')")
        self.shot(session, "views-delete-dialog.png")
        session.click(session.find("[role=alertdialog] .btn-destructive"))
        session.wait_for("return !document.querySelector('[role=alertdialog]') && "
                         "document.querySelector('.library-empty')")
        self.assertEqual([row[0] for row in self.rows(db_path)], [recorded[0][0]])
        self.assertFalse(os.path.exists(imported[0][1]))
        self.assertTrue(os.path.exists(recorded[0][1]))
        whisper_runs = read_text(self.whisper_log).splitlines()
        self.assertEqual(len(whisper_runs), 3, whisper_runs)

        # The same views in Spanish, and the record view in the narrowest window.
        # The mark on the old page tells it apart from the reloaded one, whose screens come only after
        # its own preparation.
        session.execute("window.__beforeReload = true; localStorage.setItem('pallorin-locale', 'es'); location.reload();")
        session.wait_for("return !window.__beforeReload && document.readyState === 'complete' && "
                         "!!document.querySelector('[data-tour=nav-library]')", timeout=120)
        session.click(session.find("[data-tour=nav-library]"))
        session.wait_for("return document.querySelectorAll('.meeting-card').length === 1")
        session.wait_for("return document.querySelector('.meeting-card').innerText.includes('Transcrita')")
        self.shot(session, "views-library-es.png")
        session.click(session.find("[data-tour=nav-record]"))
        self.shot(session, "views-record-es.png")
        session.set_window_rect(390, 700)
        time.sleep(0.5)
        self.shot(session, "views-record-narrow-es.png")


class RecorderTroubleTest(ViewsCase):
    def test_an_unsupported_import_and_a_busy_recorder_leave_the_page_usable(self):
        session = self.start()
        self.main_screens(session)
        session.execute("localStorage.setItem('pallorin-tour', 'done');")
        session.execute("window.__beforeReload = true; location.reload();")
        session.wait_for("return !window.__beforeReload && document.readyState === 'complete' && "
                         "!!document.querySelector('[data-tour=nav-library]')", timeout=120)

        # A file that is not audio is refused: the error line shows the core's text as text and
        # the page stays idle.
        text_file = os.path.join(self.root, "home", "<b>notes.txt")
        with open(text_file, "w") as f:
            f.write("<script>window.ran = true</script>")
        self.click_text(session, "Transcribe a file")
        type_into(wait_for_window("Transcribe a file"), "key:ctrl+l", "text:" + text_file, "key:Return")
        error = session.wait_for("const e = document.querySelector('.record-error'); return e && e.textContent", timeout=60)
        self.assertTrue(error)
        self.assertEqual(session.execute("return document.querySelectorAll('.record-error b, .record-error script').length"), 0)
        self.assertEqual(self.view(session), "record")
        self.shot(session, "views-import-refused.png")
        self.assertTrue(session.execute(
            "return Array.from(document.querySelectorAll('.record-import button')).every(b => !b.disabled)"))

        # A recording started behind the page's back: the page's own start shows the recorder's
        # refusal and stays idle, with its switches usable.
        started = self.invoke(session, "recorder_start", {"sources": ["mic"]})
        self.assertTrue(started["ok"], started)
        session.click(session.find("[data-tour=record-button]"))
        error = session.wait_for("const e = document.querySelector('.record-error'); return e && e.textContent", timeout=60)
        self.assertEqual(error, "A recording is already in progress.")
        self.assertEqual(session.execute("return document.querySelector('[data-tour=record-button]').textContent"), "Record")
        self.shot(session, "views-record-error.png")
        stopped = self.invoke(session, "recorder_stop")
        self.assertTrue(stopped["ok"], stopped)
        self.assertFalse(session.execute("return window.ran === true"))


class SlowModelHub(http.server.BaseHTTPRequestHandler):
    """Serves the Whisper model in slow pieces, or refuses it while `refuse` is set."""
    refuse = True
    size = 1_500_000

    def do_GET(self):
        if self.path != "/whisper.cpp/resolve/main/ggml-small.bin" or SlowModelHub.refuse:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(self.size))
        self.end_headers()
        piece = b"\0" * (self.size // 10)
        for _ in range(10):
            self.wfile.write(piece)
            self.wfile.flush()
            time.sleep(0.5)

    def log_message(self, *args):
        pass


class BootTest(ViewsCase):
    def setUp(self):
        super().setUp()
        os.remove(os.path.join(self.data_dir, "models", "ggml-small.bin"))
        self.hub = http.server.ThreadingHTTPServer(("127.0.0.1", 0), SlowModelHub)
        threading.Thread(target=self.hub.serve_forever, daemon=True).start()
        self.driver.stop()
        self.env["PALLORIN_MODEL_HUB_URL"] = f"http://127.0.0.1:{self.hub.server_address[1]}"
        self.driver = Driver(PROGRAM, self.env, os.path.join(self.root, "driver.log"))

    def tearDown(self):
        super().tearDown()
        self.hub.shutdown()
        self.hub.server_close()

    def test_a_failed_preparation_can_be_tried_again_and_shows_the_download(self):
        SlowModelHub.refuse = True
        session = self.start()
        error = session.wait_for("const e = document.querySelector('.boot-error-text'); return e && e.textContent",
                                 timeout=120)
        if error == NO_PREPARATION:
            self.skipTest("this build has no prepare_local_runtime command yet: " + error)
        self.assertIn("This PC could not be prepared.", session.execute("return document.body.innerText"))
        self.shot(session, "views-boot-failed.png")

        SlowModelHub.refuse = False
        self.click_text(session, "Try again")
        percent = session.wait_for(
            "const p = document.querySelector('[data-testid=boot-percent]'); "
            "return p && /^[1-9][0-9]?%$/.test(p.textContent) && p.textContent", timeout=60)
        self.assertRegex(session.execute("return document.querySelector('.boot-log').innerText"),
                         r"Downloading transcription… \d+%")
        self.shot(session, "views-boot-download.png")
        self.assertTrue(percent)
        self.main_screens(session)
        self.assertEqual(os.path.getsize(os.path.join(self.data_dir, "models", "ggml-small.bin")), SlowModelHub.size)


if __name__ == "__main__":
    unittest.main(verbosity=2)
