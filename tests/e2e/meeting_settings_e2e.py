"""The meeting page and the settings page in the real pallorin window, with a stand-in
whisper-cli, speaker program and notes engine, and loopback download servers.

Run one case:  xvfb-run -a -s '-screen 0 1280x900x24' python3 meeting_settings_e2e.py MeetingPageTest
Environment as for shell_e2e.py."""

import json
import os
import signal
import sqlite3
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_services import FakeServices, write_stub_programs  # noqa: E402
from shell_e2e import ARTIFACTS, CALL, WindowCase, read_text, type_into, wait_for_window, write_wav  # noqa: E402
from webdriver import pid_alive  # noqa: E402
from window_shot import save_window_shot  # noqa: E402

MEETING_ID = "5b1f0c3e-7a2d-4c11-9f00-0a1b2c3d4e5f"
SCHEMA = """CREATE TABLE meetings (
    id TEXT PRIMARY KEY, created_ms INTEGER NOT NULL, wav_path TEXT NOT NULL, duration_ms INTEGER NOT NULL,
    transcript TEXT NOT NULL DEFAULT '', segments_json TEXT NOT NULL DEFAULT '[]',
    summary_md TEXT NOT NULL DEFAULT '', language TEXT NOT NULL DEFAULT 'en', status TEXT NOT NULL,
    error TEXT NOT NULL DEFAULT '')"""

STUB_WHISPER = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "app", "tests",
                                            "transcription", "stub_whisper.py"))

# Clicks through WebDriver land on the element's centre, like a user's.
XPATH_BUTTON = "//button[normalize-space(.)='{}']"


class PageCase(WindowCase):
    summaries = True

    def setUp(self):
        super().setUp()
        self.services = FakeServices()
        stubs = os.path.join(self.root, "stubs")
        os.makedirs(stubs)
        self.whisper, self.speakers = write_stub_programs(stubs)
        models = os.path.join(self.data_dir, "models")
        os.makedirs(models)
        with open(os.path.join(models, "ggml-small.bin"), "wb") as f:
            f.write(self.services.whisper_body)
        with open(os.path.join(self.data_dir, "settings.json"), "w") as f:
            json.dump({"locale": "en", "transcriptLanguage": "auto", "whisperModel": "small",
                       "llmModel": "qwen2.5:7b-instruct-q4_K_M", "summaries": self.summaries, "diarize": True}, f)
        self.env.update({
            "PALLORIN_WHISPER_BIN": self.whisper,
            "PALLORIN_OLLAMA_URL": self.services.url,
            "PALLORIN_MODEL_HUB_URL": self.services.url,
            "PALLORIN_SPEAKER_RELEASES_URL": self.services.url,
            "PALLORIN_SPEAKER_DOWNLOADS_URL": self.services.url,
            "PALLORIN_SPEAKER_SHA256": self.services.program_sha256,
        })
        self.restart_driver()

    def restart_driver(self):
        from webdriver import Driver
        self.driver.stop()
        self.driver = Driver(self.driver.binary, self.env, os.path.join(self.root, "driver.log"))

    def tearDown(self):
        super().tearDown()
        self.services.stop()
        self.end_planned_whisper()

    def end_planned_whisper(self):
        """A held whisper-cli that outlived its program is ended here, not left sleeping."""
        if not os.path.exists(getattr(self, "whisper_pids", "")):
            return
        with open(self.whisper_pids) as f:
            pids = [int(line) for line in f if line.strip()]
        for pid in pids:
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    held = f.read().startswith(b"sleep\0")
            except OSError:
                continue
            if held and pid_alive(pid):
                os.kill(pid, signal.SIGKILL)

    def open_app(self):
        session = self.start()
        try:
            session.wait_for("return !!document.querySelector('[data-tour=nav-library]')", timeout=90)
        except Exception:
            print("page at the time:", self.text(session))
            raise
        skip = session.execute("const b = [...document.querySelectorAll('button')].find(b => b.textContent === 'Skip');"
                               "if (b) b.click(); return !!b;")
        if skip:
            session.wait_for("return ![...document.querySelectorAll('button')].some(b => b.textContent === 'Skip')")
        return session

    def button(self, session, label):
        found = session.request("POST", "/element", {"using": "xpath", "value": XPATH_BUTTON.format(label)})
        return next(iter(found.values()))

    def click_text(self, session, label, timeout=30):
        session.wait_for("return [...document.querySelectorAll('button')]"
                         ".some(b => b.textContent.trim() === arguments[0] && !b.disabled)", timeout, label)
        button = self.button(session, label)
        # The sticky header would cover a button that WebDriver scrolls only just into view.
        session.execute("arguments[0].scrollIntoView({block: 'center'})", {"element-6066-11e4-a52e-4f735466cecf": button})
        session.click(button)

    def text(self, session):
        return session.execute("return document.body.innerText")

    def wait_text(self, session, text, timeout=60):
        return session.wait_for("return document.body.innerText.includes(arguments[0])", timeout, text)

    def shot(self, session, name):
        save_window_shot(session, os.path.join(ARTIFACTS, name))

    def install_speaker_tools(self):
        """The speaker models in place and the stand-in speaker program, so no job downloads them."""
        diarization = os.path.join(self.data_dir, "models", "diarization")
        os.makedirs(diarization)
        for name in ("segmentation.onnx", "embedding.onnx"):
            with open(os.path.join(diarization, name), "wb") as f:
                f.write(b"model")
        self.env["PALLORIN_DIARIZE_BIN"] = self.speakers

    def seed_meeting(self, status, transcript="", segments=()):
        """One meeting with a six-second recording, stored as an earlier run left it."""
        recording = os.path.join(self.data_dir, "recordings", "2026-01-31-090507.wav")
        write_wav(recording, seconds=6)
        with sqlite3.connect(os.path.join(self.data_dir, "meetings.db")) as db:
            db.execute(SCHEMA)
            db.execute("INSERT INTO meetings (id, created_ms, wav_path, duration_ms, transcript, segments_json, status)"
                       " VALUES (?, ?, ?, ?, ?, ?, ?)",
                       (MEETING_ID, 1769850307000, recording, 6000, transcript, json.dumps(list(segments)), status))
        return recording

    def status_in_library(self):
        with sqlite3.connect(os.path.join(self.data_dir, "meetings.db")) as db:
            return db.execute("SELECT status, transcript FROM meetings WHERE id = ?", (MEETING_ID,)).fetchone()

    def use_planned_whisper(self, progress):
        """whisper-cli played by the transcription tests' stub, printing `progress` and answering two
        lines; it then stays running for as many seconds as self.hold_file says."""
        folder = os.path.join(self.root, "planned")
        os.makedirs(folder, exist_ok=True)
        plan = os.path.join(folder, "plan.json")
        document = {"result": {"language": "en"}, "transcription": [
            {"offsets": {"from": 0, "to": 1500}, "text": " Hello everyone."},
            {"offsets": {"from": 1600, "to": 4000}, "text": " Let's start the weekly sync."}]}
        with open(plan, "w") as f:
            json.dump({"*": {"progress": progress, "json": json.dumps(document)}}, f)
        self.hold_file = os.path.join(folder, "hold")
        self.hold(0)
        self.whisper_pids = os.path.join(folder, "pids")
        wrapper = os.path.join(folder, "whisper-cli")
        with open(wrapper, "w") as f:
            f.write(f"""#!/bin/sh
echo $$ >> "{self.whisper_pids}"
"{sys.executable}" "{STUB_WHISPER}" "$@" || exit $?
exec sleep "$(cat "{self.hold_file}")"
""")
        os.chmod(wrapper, 0o755)
        self.env.update({"PALLORIN_WHISPER_BIN": wrapper, "STUB_WHISPER_PLAN": plan})

    def hold(self, seconds):
        with open(self.hold_file, "w") as f:
            f.write(str(seconds))


class MeetingPageTest(PageCase):
    def setUp(self):
        super().setUp()
        self.install_speaker_tools()
        self.restart_driver()
        self.recording = self.seed_meeting("recorded")

    def test_meeting_goes_ready_plays_exports_copies_and_is_deleted(self):
        session = self.open_app()
        session.click(session.find("[data-tour=nav-library]"))
        self.click_text(session, "Open")
        session.wait_for("return !!document.querySelector('[data-view=meeting]')")

        # Processing runs to the end on this page: transcript rows with speakers, then notes.
        self.wait_text(session, "Send the minutes.", timeout=120)
        rows = session.execute("return [...document.querySelectorAll('.mv-row')].map(r => r.innerText)")
        self.assertTrue(rows, rows)
        self.assertTrue(rows[0].startswith("0:00"), rows)
        self.assertIn("Hello everyone.", rows[0])
        self.assertNotIn("Writing notes", self.text(session))
        notes = session.execute("return document.querySelector('[data-testid=notes-text]').textContent")
        self.assertTrue(notes.startswith("## Summary\n- The team opened the weekly sync."), notes)
        self.shot(session, "meeting.png")

        # The recording plays from the playback server and seeks.
        session.execute("""
            const button = document.createElement('button');
            button.id = 'probe-play'; button.textContent = 'play';
            button.style.cssText = 'position:fixed;top:10px;left:10px;z-index:99999;width:80px;height:40px';
            button.onclick = () => { window.__play = 'pending';
              document.querySelector('audio').play().then(() => { window.__play = 'playing'; },
                                                          e => { window.__play = String(e); }); };
            document.body.append(button);""")
        session.click(session.find("#probe-play"))
        self.assertEqual(session.wait_for("return window.__play !== 'pending' && window.__play"), "playing")
        session.wait_for("return document.querySelector('audio').currentTime > 0.3", timeout=30)
        seeked = session.execute_async(CALL + """
            const audio = document.querySelector('audio');
            audio.addEventListener('seeked', () => done(audio.currentTime), {once: true});
            audio.currentTime = 4.0;""")
        self.assertGreaterEqual(seeked, 3.9)
        session.execute("document.querySelector('audio').pause(); document.getElementById('probe-play').remove();")

        # Both exports go through the save dialog to the file the user names.
        for label, name, first_line in (("Export Markdown", "sync.md", "#"), ("Export text", "sync.txt", "")):
            self.click_text(session, label)
            target = os.path.join(self.root, "home", name)
            type_into(wait_for_window("Save"), "key:ctrl+a", "text:" + target, "key:Return")
            deadline = time.monotonic() + 30
            while not (os.path.exists(target) and "Hello everyone." in read_text(target)):
                self.assertLess(time.monotonic(), deadline, f"{label} was not saved")
                time.sleep(0.2)
            self.assertTrue(read_text(target).startswith(first_line), read_text(target)[:80])
            self.assertIn("Send the minutes.", read_text(target))

        self.click_text(session, "Copy transcript")
        self.wait_text(session, "Copied", timeout=10)

        # The same page in Spanish.
        session.click(session.find("[data-tour=nav-settings]"))
        self.click_text(session, "Español")
        session.click(session.find("[data-tour=nav-library]"))
        self.click_text(session, "Abrir")
        self.wait_text(session, "Transcripción")
        self.shot(session, "meeting-es.png")
        session.click(session.find("[data-tour=nav-settings]"))
        self.click_text(session, "English")
        session.click(session.find("[data-tour=nav-library]"))
        self.click_text(session, "Open")
        self.wait_text(session, "Copy transcript")

        # Delete acts at once on this page: no dialog, and the meeting and its recording are gone.
        session.execute("window.__dialogs = 0; new MutationObserver(() => {"
                        "  if (document.querySelector('[role=alertdialog]')) window.__dialogs += 1;"
                        "}).observe(document.body, {childList: true, subtree: true});")
        self.click_text(session, "Delete")
        session.wait_for("return !document.querySelector('[data-view=meeting]')")
        self.assertEqual(session.execute("return window.__dialogs"), 0)
        self.assertEqual(session.execute("return document.querySelector('[data-view]').dataset.view"), "library")
        session.wait_for("return !!document.querySelector('.library-empty')")
        with sqlite3.connect(os.path.join(self.data_dir, "meetings.db")) as db:
            self.assertEqual(db.execute("SELECT COUNT(*) FROM meetings").fetchone()[0], 0)
        self.assertFalse(os.path.exists(self.recording))
        generated = self.services.bodies("/api/generate")
        self.assertTrue(generated and "Hello everyone." in generated[0]["prompt"], generated[:1])


# Every percentage the page shows and every progress bar it draws, from the moment it is installed:
# texts over 100 and fills wider than their track are kept.
WATCH_PERCENTAGES = r"""
window.__percents = []; window.__pastTrack = [];
const look = () => {
  for (const match of document.body.innerText.matchAll(/(\d+)\s?%/g)) window.__percents.push(Number(match[1]));
  for (const fill of document.querySelectorAll('.meeting-progress-fill, .mv-bar-fill')) {
    const inner = fill.getBoundingClientRect(), track = fill.parentElement.getBoundingClientRect();
    if (inner.right > track.right + 0.5) window.__pastTrack.push(fill.style.width);
  }
};
new MutationObserver(look).observe(document.body, {childList: true, subtree: true, characterData: true, attributes: true});
"""


class ProgressTest(PageCase):
    summaries = False

    def setUp(self):
        super().setUp()
        self.install_speaker_tools()
        self.use_planned_whisper(["progress =  40%", "progress = 168%"])
        self.restart_driver()
        self.seed_meeting("recorded")

    def test_a_transcription_reported_past_100_percent_reads_100_at_most(self):
        self.hold(5)
        session = self.open_app()
        session.execute(WATCH_PERCENTAGES)

        # The Library starts the recorded meeting and follows it.
        session.click(session.find("[data-tour=nav-library]"))
        session.wait_for("const card = document.querySelector('.meeting-card');"
                         "return card && card.innerText.includes('Transcribing · 100%')", timeout=60)
        self.shot(session, "progress-library.png")
        session.wait_for("return document.querySelector('.meeting-card').innerText.includes('Transcribed')", timeout=60)

        # The meeting page, transcribing again, in both languages.
        for label, again, working in (("English", "Transcribe again", "Transcribing on this PC… 100%"),
                                      ("Español", "Transcribir de nuevo", "Transcribiendo en este equipo… 100%")):
            session.click(session.find("[data-tour=nav-settings]"))
            self.click_text(session, label)
            session.click(session.find("[data-tour=nav-library]"))
            self.click_text(session, "Abrir" if label == "Español" else "Open")
            self.click_text(session, again)
            self.wait_text(session, working, timeout=60)
            self.shot(session, f"progress-meeting-{'es' if label == 'Español' else 'en'}.png")
            session.wait_for("return [...document.querySelectorAll('button')].some(b => b.textContent === arguments[0])",
                             60, again)

        seen = session.execute("return window.__percents")
        self.assertIn(100, seen)
        self.assertLessEqual(max(seen), 100, sorted(set(seen)))
        self.assertEqual(session.execute("return window.__pastTrack"), [])


class ResumeTest(PageCase):
    """A meeting that an earlier run left transcribing, over a transcript it had before."""
    summaries = False

    def setUp(self):
        super().setUp()
        self.install_speaker_tools()
        self.use_planned_whisper(["progress =  30%"])
        self.restart_driver()
        stale = [{"startMs": 0, "endMs": 1000, "text": "Stale words from an earlier run.", "speaker": "mic"}]
        self.seed_meeting("transcribed", "Stale words from an earlier run.", stale)

    def test_a_meeting_left_transcribing_reaches_its_final_status_after_a_restart(self):
        # The first run ends while whisper-cli still works: the meeting stays stored as transcribing.
        self.hold(120)
        session = self.open_app()
        session.click(session.find("[data-tour=nav-library]"))
        self.click_text(session, "Open")
        self.click_text(session, "Transcribe again")
        self.wait_text(session, "Transcribing on this PC…")
        deadline = time.monotonic() + 30
        while self.status_in_library()[0] != "transcribing":
            self.assertLess(time.monotonic(), deadline, "the meeting was not stored as transcribing")
            time.sleep(0.2)
        self.close_and_wait(session)
        self.assertEqual(self.status_in_library(), ("transcribing", "Stale words from an earlier run."))

        # The next run finishes it: first in the Library, then the meeting page shows the result.
        self.hold(0)
        session = self.open_app()
        session.click(session.find("[data-tour=nav-library]"))
        try:
            session.wait_for("const card = document.querySelector('.meeting-card');"
                             "return card && card.innerText.includes('Transcribed')", timeout=120)
        finally:
            self.shot(session, "resume-library.png")
        self.assertEqual(self.status_in_library()[0], "transcribed")
        self.assertIn("Hello everyone.", self.status_in_library()[1])
        self.click_text(session, "Open")
        self.wait_text(session, "Hello everyone.")
        session.wait_for("return [...document.querySelectorAll('button')].some(b => b.textContent === 'Transcribe again')")
        self.assertNotIn("Transcribing on this PC", self.text(session))
        self.shot(session, "resume-meeting.png")


class SettingsPageTest(PageCase):
    summaries = False

    def section(self, session, title):
        return session.execute(
            "const h = [...document.querySelectorAll('h2')].find(h => h.textContent === arguments[0]);"
            "return h ? h.closest('section').innerText : '';", title)

    def test_downloads_notes_switch_and_model_pull(self):
        session = self.open_app()
        session.click(session.find("[data-tour=nav-settings]"))
        self.wait_text(session, "Whisper model")
        self.shot(session, "settings.png")

        # The base model from the model hub, with its progress line.
        session.execute("""
            const row = [...document.querySelectorAll('.sv-row')].find(r => r.innerText.includes('Base'));
            [...row.querySelectorAll('button')].find(b => b.textContent === 'Download').click();""")
        self.wait_text(session, "Downloading… base", timeout=30)
        session.wait_for("return ![...document.querySelectorAll('.sv-row')]"
                         ".find(r => r.innerText.includes('Base')).innerText.includes('Not downloaded')", timeout=60)
        self.assertTrue(os.path.exists(os.path.join(self.data_dir, "models", "ggml-base.bin")))

        # The speaker tools: the two models and the checked program archive.
        session.execute("""
            const h = [...document.querySelectorAll('h2')].find(h => h.textContent === 'Speaker labels');
            [...h.closest('section').querySelectorAll('button')].find(b => b.textContent === 'Download').click();""")
        # The page shows its loading line while it loads again after the install.
        session.wait_for("const h = [...document.querySelectorAll('h2')].find(h => h.textContent === 'Speaker labels');"
                         "return h && h.closest('section').innerText.includes('On this PC')", timeout=90)
        self.assertNotIn("alert", session.execute("return document.querySelector('[role=alert]') ? 'alert' : ''"))

        # Notes on: the runtime is prepared, the engine shows as running, and a model is pulled.
        session.click(session.find("#sv-notes-switch"))
        self.wait_text(session, "Running · 0.6.5", timeout=60)
        session.wait_for("return !document.body.innerText.includes('first time only')", timeout=60)
        # Settings loads again after the switch: the model list is there once that load ends.
        session.wait_for("return document.querySelector('select') instanceof HTMLSelectElement", timeout=60)
        session.execute("""
            const select = document.querySelector('select');
            const setter = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set;
            setter.call(select, 'qwen2.5:3b-instruct');
            select.dispatchEvent(new Event('change', {bubbles: true}));""")
        deadline = time.monotonic() + 20
        while json.loads(read_text(os.path.join(self.data_dir, "settings.json")))["llmModel"] != "qwen2.5:3b-instruct":
            self.assertLess(time.monotonic(), deadline, "the notes model was not saved")
            time.sleep(0.2)
        self.click_text(session, "Download model")
        self.wait_text(session, "qwen2.5:3b-instruct 50%", timeout=30)
        self.shot(session, "settings-pull.png")
        session.wait_for("return !document.body.innerText.includes('Downloading… qwen')", timeout=30)
        self.assertIn({"name": "qwen2.5:3b-instruct", "stream": True}, self.services.bodies("/api/pull"))

        # An engine that goes away mid-pull leaves an error and a usable page.
        self.services.engine_up = False
        self.click_text(session, "Download model")
        session.wait_for("return !!document.querySelector('[role=alert]')", timeout=30)
        self.shot(session, "settings-error.png")
        self.services.engine_up = True

        session.click(session.find("#sv-notes-switch"))
        deadline = time.monotonic() + 20
        while json.loads(read_text(os.path.join(self.data_dir, "settings.json")))["summaries"] is not False:
            self.assertLess(time.monotonic(), deadline, "notes were not switched off")
            time.sleep(0.2)
        session.wait_for("return !document.querySelector('select')")

        self.click_text(session, "Español")
        self.wait_text(session, "Ajustes")
        self.shot(session, "settings-es.png")


if __name__ == "__main__":
    unittest.main(verbosity=2)
