"""Every screen of the real pallorin window in English and Spanish, at a wide and at the narrowest
window: no text runs past the window's edge or out of its button, and the guided tour highlights
its targets, the Settings section included. Each screen is saved as a picture.

Run one case:  xvfb-run -a -s '-screen 0 1280x900x24' python3 layout_e2e.py LayoutTest
Environment as for shell_e2e.py."""

import json
import os
import sqlite3
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from meeting_settings_e2e import MEETING_ID, SCHEMA, PageCase  # noqa: E402
from shell_e2e import write_wav  # noqa: E402

# The window sizes a user meets: the default one and the narrowest the window allows.
WIDTHS = (1100, 400)
HEIGHT = 800
# Downloads go to a port where nothing listens, as on a computer without internet.
CLOSED = "http://127.0.0.1:9"
LANGUAGES = (("en", "English"), ("es", "Español"))
TOUR_TITLES = {"en": "How Pallorin works", "es": "Cómo funciona Pallorin"}
ERROR_ID = "0c6a1f7e-33b1-4e0a-8d52-77c1e0b2a901"

SEGMENTS = [
    {"startMs": 0, "endMs": 4200, "text": "Good morning, let's go through the quarterly numbers first.", "speaker": "mic"},
    {"startMs": 4500, "endMs": 9800, "text": "Sure. Revenue is up eleven percent against the same quarter last year.",
     "speaker": "system"},
    {"startMs": 10200, "endMs": 15000, "text": "And the hiring plan for the support team?", "speaker": "1"},
    {"startMs": 15500, "endMs": 21000, "text": "Two people in March, one more after the summer if the budget holds.",
     "speaker": "2"},
]
NOTES = ("## Summary\n- Revenue is up 11 % on last year.\n- Support hires two people in March.\n\n"
         "## Next steps\n- Share the hiring plan with finance before Friday.\n")

# Text that leaves the window or its button: every text node's boxes are checked against the
# viewport, and against the button that holds it.
OVERFLOW_SCRIPT = r"""
const width = document.documentElement.clientWidth;
const found = [];
if (document.documentElement.scrollWidth > width + 1)
  found.push('the page scrolls sideways: ' + document.documentElement.scrollWidth + ' > ' + width);
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
const range = document.createRange();
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  const text = node.textContent.trim();
  const parent = node.parentElement;
  if (!text || !parent || parent.closest('style, script, audio, [aria-hidden=true]')) continue;
  const style = getComputedStyle(parent);
  if (style.visibility === 'hidden' || style.display === 'none') continue;
  range.selectNodeContents(node);
  const button = parent.closest('button');
  const holder = button ? button.getBoundingClientRect() : null;
  for (const box of range.getClientRects()) {
    if (box.width === 0) continue;
    if (box.left < -1 || box.right > width + 1)
      found.push(JSON.stringify(text.slice(0, 40)) + ' spans ' + Math.round(box.left) + '..' + Math.round(box.right));
    else if (holder && (box.left < holder.left - 1 || box.right > holder.right + 1))
      found.push(JSON.stringify(text.slice(0, 40)) + ' leaves its button');
  }
}
return found;
"""


# The two source cards of the Record view, beside each other or one above the other: the cards
# and their labels, help texts and switches start on one line (side by side) or in one column
# (stacked). Answers what is out of line.
SOURCES_LINE_UP_SCRIPT = r"""
const cards = Array.from(document.querySelectorAll('[data-tour=record-sources] .source-toggle'));
if (cards.length !== 2) return ['found ' + cards.length + ' source cards'];
const parts = ['', '.source-toggle-label', '.source-toggle-help', '.source-switch'];
const boxes = cards.map((card) => parts.map((part) => (part ? card.querySelector(part) : card).getBoundingClientRect()));
const [a, b] = boxes;
const sideBySide = Math.abs(a[0].top - b[0].top) < 1 && a[0].right <= b[0].left + 1;
const found = [];
parts.forEach((part, index) => {
  const name = part || 'card';
  const edges = [sideBySide ? 'top' : 'left'];
  if (index === 0) edges.push(sideBySide ? 'height' : 'width');
  for (const edge of edges) {
    if (Math.abs(a[index][edge] - b[index][edge]) > 0.5)
      found.push(name + ' ' + edge + ': ' + a[index][edge].toFixed(1) + ' and ' + b[index][edge].toFixed(1));
  }
});
return found;
"""


class LayoutCase(PageCase):
    summaries = True

    def set_width(self, session, width):
        session.set_window_rect(width, HEIGHT)
        session.wait_for("return Math.abs(window.outerWidth - arguments[0]) <= 2 || "
                         "Math.abs(document.documentElement.clientWidth - arguments[0]) <= 20", 10, width)
        time.sleep(0.3)

    def assert_nothing_cut_off(self, session, where):
        self.assertEqual(session.execute(OVERFLOW_SCRIPT), [], where)

    def each_screen(self, session, ready_script, name):
        """Loads the page again in each language at each width, waits for `ready_script`, and
        checks and saves the screen."""
        for locale, _ in LANGUAGES:
            for width in WIDTHS:
                session.execute("window.__beforeReload = true; localStorage.setItem('pallorin-locale', arguments[0]);"
                                "location.reload();", locale)
                session.wait_for("return !window.__beforeReload && " + ready_script, timeout=120)
                self.set_width(session, width)
                self.assert_nothing_cut_off(session, f"{name} {locale} {width}")
                self.shot(session, f"{name}-{locale}-{width}.png")

    def choose_language(self, session, label, word):
        session.click(session.find("[data-tour=nav-settings]"))
        self.click_text(session, label)
        self.wait_text(session, word)


class LayoutTest(LayoutCase):
    def setUp(self):
        super().setUp()
        recording = os.path.join(self.data_dir, "recordings", "2026-01-31-090507.wav")
        write_wav(recording, seconds=2)
        transcript = " ".join(segment["text"] for segment in SEGMENTS)
        with sqlite3.connect(os.path.join(self.data_dir, "meetings.db")) as db:
            db.execute(SCHEMA)
            db.execute("INSERT INTO meetings (id, created_ms, wav_path, duration_ms, transcript, segments_json, "
                       "summary_md, language, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       (MEETING_ID, 1769850307000, recording, 4_530_000, transcript, json.dumps(SEGMENTS), NOTES,
                        "en", "ready"))
            db.execute("INSERT INTO meetings (id, created_ms, wav_path, duration_ms, transcript, language, status, "
                       "error) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                       (ERROR_ID, 1769760000000, recording, 61_000, "Partial words", "es", "error",
                        "whisper-cli exited with status 3"))

    def test_every_screen_in_both_languages_at_both_widths(self):
        session = self.open_app()
        for locale, label in LANGUAGES:
            word = "Ajustes" if locale == "es" else "Settings"
            self.choose_language(session, label, word)
            for width in WIDTHS:
                self.set_width(session, width)
                tag = f"{locale}-{width}"

                session.click(session.find("[data-tour=nav-record]"))
                session.wait_for("return !!document.querySelector('[data-view=record]')")
                self.assert_nothing_cut_off(session, f"record {tag}")
                self.assertEqual(session.execute(SOURCES_LINE_UP_SCRIPT), [], f"source cards {tag}")
                self.shot(session, f"layout-record-{tag}.png")

                session.click(session.find("[data-tour=nav-library]"))
                session.wait_for("return document.querySelectorAll('.meeting-card').length === 2")
                self.assert_nothing_cut_off(session, f"library {tag}")
                self.shot(session, f"layout-library-{tag}.png")
                session.execute("document.querySelector('.meeting-card .btn-ghost').click()")
                session.wait_for("return !!document.querySelector('[role=alertdialog]')")
                self.assert_nothing_cut_off(session, f"delete dialog {tag}")
                self.shot(session, f"layout-delete-dialog-{tag}.png")
                session.execute("document.querySelector('[role=alertdialog] .btn-outline').click()")
                session.wait_for("return !document.querySelector('[role=alertdialog]')")

                session.execute("document.querySelector(`[data-meeting-id='${arguments[0]}'] .btn-outline`).click()",
                                MEETING_ID)
                session.wait_for("return !!document.querySelector('[data-testid=notes-text]') && "
                                 "document.querySelectorAll('.mv-row').length === 4")
                self.assert_nothing_cut_off(session, f"meeting {tag}")
                self.shot(session, f"layout-meeting-{tag}.png")
                session.execute("window.scrollTo(0, document.body.scrollHeight)")
                self.shot(session, f"layout-meeting-end-{tag}.png")

                session.click(session.find("[data-tour=nav-library]"))
                session.wait_for("return document.querySelectorAll('.meeting-card').length === 2")
                session.execute("document.querySelector(`[data-meeting-id='${arguments[0]}'] .btn-outline`).click()",
                                ERROR_ID)
                self.wait_text(session, "whisper-cli exited with status 3")
                self.assert_nothing_cut_off(session, f"meeting in error {tag}")
                self.shot(session, f"layout-meeting-error-{tag}.png")

                session.click(session.find("[data-tour=nav-settings]"))
                session.wait_for("return !!document.querySelector('select')", timeout=30)
                self.assert_nothing_cut_off(session, f"settings {tag}")
                self.shot(session, f"layout-settings-{tag}.png")
                session.execute("window.scrollTo(0, document.body.scrollHeight)")
                self.shot(session, f"layout-settings-end-{tag}.png")
        self.set_width(session, WIDTHS[0])
        self.choose_language(session, "English", "Settings")


class BootLayoutTest(LayoutCase):
    """A first start on a computer that can't download the Whisper model: the notes choice, then
    the failed preparation with its retry."""

    def setUp(self):
        super().setUp()
        os.remove(os.path.join(self.data_dir, "models", "ggml-small.bin"))
        with open(os.path.join(self.data_dir, "settings.json"), "w") as f:
            json.dump({"locale": "en", "transcriptLanguage": "auto", "whisperModel": "small",
                       "llmModel": "qwen2.5:7b-instruct-q4_K_M", "diarize": True}, f)
        self.env["PALLORIN_MODEL_HUB_URL"] = CLOSED
        self.restart_driver()

    def test_the_first_start_screens_fit_in_both_languages_at_both_widths(self):
        session = self.start()
        choice = "!!document.querySelector('.boot-choice')"
        session.wait_for("return " + choice, timeout=120)
        self.each_screen(session, choice, "boot-choice")

        session.execute("document.querySelector('.boot-card').click()")
        failed = "!!document.querySelector('.boot-error-text')"
        session.wait_for("return " + failed, timeout=120)
        self.each_screen(session, failed, "boot-failed")
        self.assertEqual(session.execute("return document.querySelector('.boot-error .btn-default').textContent"),
                         "Reintentar")


class LockedOutTest(LayoutCase):
    """Notes were switched on, on a computer where the notes engine can't be had: every start
    fails to prepare. The failure offers transcription only beside its retry, and choosing it
    stores notes off and opens the app."""

    def setUp(self):
        super().setUp()
        # No engine answers and none can be started: nothing listens there and no ollama is found.
        self.env["PALLORIN_OLLAMA_URL"] = CLOSED
        self.env["PATH"] = "/usr/bin:/bin"
        self.restart_driver()

    def test_transcription_only_opens_the_app_and_stores_notes_off(self):
        session = self.start()
        failed = "!!document.querySelector('.boot-error-text')"
        session.wait_for("return " + failed, timeout=120)
        self.assertEqual(session.execute("return document.querySelector('.boot-error-text').textContent"),
                         "Automatic Ollama download is set up for 64-bit Windows.")
        self.each_screen(session, failed, "boot-locked-out")
        self.assertEqual(session.execute("return [...document.querySelectorAll('.boot-error button')]"
                                         ".map(b => b.textContent)"), ["Reintentar", "Solo transcripción"])

        session.execute("localStorage.setItem('pallorin-locale', 'en'); location.reload();")
        session.wait_for("return document.querySelector('.boot-error button') && "
                         "document.querySelector('.boot-error button').textContent === 'Try again'", timeout=120)
        self.click_text(session, "Transcription only")
        session.wait_for("return !!document.querySelector('[data-tour=nav-library]')", timeout=120)
        with open(os.path.join(self.data_dir, "settings.json")) as f:
            self.assertIs(json.load(f)["summaries"], False)


class TourTest(LayoutCase):
    summaries = False

    def highlight_fits(self, session, target):
        """The highlight stands 8 px outside the target on every side and dims the rest."""
        return session.execute("""
            const box = document.querySelector('.tour-highlight');
            const target = document.querySelector(`[data-tour='${arguments[0]}']`);
            if (!box || !target) return null;
            const a = box.getBoundingClientRect(), b = target.getBoundingClientRect();
            const near = (x, y) => Math.abs(x - y) <= 1;
            return near(a.top, b.top - 8) && near(a.left, b.left - 8) && near(a.width, b.width + 16) &&
                   near(a.height, b.height + 16) && getComputedStyle(box).boxShadow.includes('9999px');""", target)

    def test_each_step_highlights_its_target_the_settings_section_too(self):
        session = self.start()
        session.wait_for("return !!document.querySelector('.tour-card')", timeout=120)
        steps = [("record-button", "record"), ("record-sources", "record"), ("settings-transcript", "settings"),
                 ("settings-language", "settings"), ("nav-library", "record")]
        for locale, _ in LANGUAGES:
            for width in WIDTHS:
                if (locale, width) != ("en", WIDTHS[0]):
                    # The stored settings name the language once Settings has opened, so they change too.
                    stored = self.invoke(session, "get_settings")["value"]
                    self.assertTrue(self.invoke(session, "set_settings", {"settings": {**stored, "locale": locale}})["ok"])
                    session.execute("window.__beforeReload = true; localStorage.setItem('pallorin-locale', arguments[0]);"
                                    "localStorage.removeItem('pallorin-tour'); location.reload();", locale)
                    session.wait_for("return !window.__beforeReload && !!document.querySelector('.tour-card')",
                                     timeout=120)
                self.set_width(session, width)
                for number, (target, view) in enumerate(steps, start=1):
                    session.wait_for("return document.querySelector('.tour-counter').textContent === arguments[0]",
                                     10, f"{number} / 5")
                    session.wait_for("return document.querySelector('[data-view]').dataset.view === arguments[0]",
                                     30, view)
                    try:
                        deadline = time.monotonic() + 30
                        while not self.highlight_fits(session, target):
                            self.assertLess(time.monotonic(), deadline, f"step {number}: no highlight on {target}")
                            time.sleep(0.1)
                    finally:
                        self.shot(session, f"tour-{number}-{locale}-{width}.png")
                    self.assert_nothing_cut_off(session, f"tour step {number} {locale} {width}")
                    self.assertEqual(session.execute("return document.getElementById('tour-title').textContent"),
                                     TOUR_TITLES[locale])
                    session.execute("document.querySelector('.tour-actions .btn-default').click()")
                session.wait_for("return !document.querySelector('.tour-card')")
        self.set_width(session, WIDTHS[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
