"""A recorder that ends without answering a stop, in the real pallorin window with the real recorder
playing its test tone: killed or crashed during a recording, or signalled together with the program
as a desktop session that ends signals every process.

Run one case:  xvfb-run -a -s '-screen 0 1280x900x24' python3 lost_recorder_e2e.py LostRecorderTest
Environment: as shell_e2e.py (PALLORIN_BIN_DIR, PALLORIN_UI_DIST, PALLORIN_TEST_ARTIFACTS)."""

import contextlib
import os
import resource
import signal
import sqlite3
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exit_e2e import wait_until  # noqa: E402
from layout_e2e import OVERFLOW_SCRIPT  # noqa: E402
from shell_e2e import PROGRAM  # noqa: E402
from views_e2e import ViewsCase  # noqa: E402
from webdriver import Driver, children_of, pid_alive  # noqa: E402

RECORDER_NAME = "pallorin-recorder"
FAILING_RECORDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "failing_recorder.py")
# The recorder's own sentence, shown as it comes in either language, as its other errors are.
DISK_FULL = "Couldn't write the recording: No space left on device (os error 28)"
LOST = {
    "en": "The recorder stopped unexpectedly. What it recorded until then is saved in the Library.",
    "es": "La grabadora se detuvo de forma inesperada. Lo que grabó hasta entonces está guardado en el Archivo.",
}
WORDS = {
    "en": {"record": "Record", "stop": "Stop", "elapsed": "Elapsed"},
    "es": {"record": "Grabar", "stop": "Detener", "elapsed": "Transcurrido"},
}
# How long the program may take to end after the signal before the run counts as hung.
END_LIMIT_S = 20
# The gaps between the two signals of a session's end, in milliseconds.
GAPS_MS = (0, 10, 50, 200)
RUNS_PER_CASE = 2

# Everything the Record view shows about its recording, read in one go.
RECORD_STATE_SCRIPT = r"""
const button = document.querySelector('[data-tour=record-button]');
const error = document.querySelector('.record-error');
return {
  button: button.textContent,
  pressed: button.getAttribute('aria-pressed'),
  busy: button.getAttribute('aria-busy'),
  clock: document.querySelector('[role=timer]').textContent,
  caption: document.querySelector('.record-clock-caption').textContent,
  lit: document.querySelectorAll('.level-bar-lit').length,
  error: error ? error.textContent : '',
  switchesOff: Array.from(document.querySelectorAll('[role=switch]')).filter(s => s.disabled).length,
};
"""


def program_name(pid):
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return ""


class LostRecorderCase(ViewsCase):
    def setUp(self):
        # A crashed recorder would leave a core file in the program's working folder.
        self.core_limit = resource.getrlimit(resource.RLIMIT_CORE)
        resource.setrlimit(resource.RLIMIT_CORE, (0, self.core_limit[1]))
        super().setUp()

    def tearDown(self):
        super().tearDown()
        resource.setrlimit(resource.RLIMIT_CORE, self.core_limit)

    def recorder_pid(self):
        found = [pid for program in self.driver.program_pids() for pid in children_of(program)
                 if program_name(pid) == RECORDER_NAME]
        self.assertEqual(len(found), 1, "expected one running recorder")
        return found[0]

    def rows_of(self, wav_path):
        with sqlite3.connect(os.path.join(self.data_dir, "meetings.db")) as db:
            return db.execute("SELECT status, duration_ms FROM meetings WHERE wav_path = ?", (wav_path,)).fetchall()

    def assert_whole_wav(self, path):
        """The header's sizes are the file's: RIFF counts all but its first 8 bytes, data all but
        the 44 of the header, and the data holds whole frames. Answers the frames and the rate."""
        size = os.path.getsize(path)
        with open(path, "rb") as f:
            header = f.read(44)
        self.assertEqual((header[:4], header[8:16], header[36:40]), (b"RIFF", b"WAVEfmt ", b"data"), path)
        riff_size, = struct.unpack_from("<I", header, 4)
        channels, rate = struct.unpack_from("<HI", header, 22)
        block_align, = struct.unpack_from("<H", header, 32)
        data_size, = struct.unpack_from("<I", header, 40)
        self.assertEqual((riff_size, data_size), (size - 8, size - 44), path)
        self.assertEqual(block_align, 2 * channels)
        self.assertEqual(data_size % block_align, 0, path)
        self.assertGreater(data_size, 0, path)
        return data_size // block_align, rate

    def assert_stored_from_wav(self, wav_path):
        frames, rate = self.assert_whole_wav(wav_path)
        rows = self.rows_of(wav_path)
        self.assertEqual(len(rows), 1, rows)
        status, duration_ms = rows[0]
        self.assertEqual(status, "recorded")
        self.assertLessEqual(abs(duration_ms - frames * 1000 / rate), 1, (duration_ms, frames))

    def new_recordings(self, before):
        folder = os.path.join(self.data_dir, "recordings")
        return [os.path.join(folder, name) for name in sorted(set(os.listdir(folder)) - before)]

    def record_state(self, session):
        return session.execute(RECORD_STATE_SCRIPT)

    def press_record(self, session):
        session.click(session.find("[data-tour=record-button]"))

    def start_recording(self, session, locale):
        """Presses Record and waits for the tone to light the meter; answers the new WAV's path."""
        before = set(os.listdir(os.path.join(self.data_dir, "recordings")))
        self.press_record(session)
        session.wait_for("return document.querySelector('[data-tour=record-button]')"
                         ".getAttribute('aria-pressed') === 'true'", timeout=60)
        session.wait_for("return document.querySelectorAll('.level-bar-lit').length > 0 && "
                         "document.querySelector('[role=timer]').textContent >= '00:02'", timeout=30)
        self.assertEqual(self.record_state(session)["button"], WORDS[locale]["stop"])
        made = self.new_recordings(before)
        self.assertEqual(len(made), 1, made)
        return made[0]

    def wait_for_error(self, session):
        session.wait_for("const e = document.querySelector('.record-error'); return e && e.textContent", timeout=30)

    def assert_ended_in_view(self, session, locale, sentence, shot):
        """The Record view once its recording ended without a Stop: the sentence, Record ready, no
        level, the switches free, nothing overflowing, and a clock that keeps the time it reached.
        Answers what the view showed at first."""
        words = WORDS[locale]
        ended = self.record_state(session)
        self.assertEqual(ended["error"], sentence)
        self.assertEqual((ended["button"], ended["pressed"], ended["busy"]), (words["record"], "false", "false"))
        self.assertEqual((ended["caption"], ended["lit"], ended["switchesOff"]), (words["elapsed"], 0, 0))
        self.assertEqual(session.execute(OVERFLOW_SCRIPT), [])
        self.shot(session, shot)
        time.sleep(1.5)
        self.assertEqual(self.record_state(session)["clock"], ended["clock"])
        return ended

    def assert_records_again(self, session, locale, ended_wav, shot, cards_before):
        """After a recording ended without a Stop, Record starts a new one without the old sentence
        beside it, and its Stop stores it, whole, in the Library."""
        again = self.start_recording(session, locale)
        self.assertNotEqual(again, ended_wav)
        self.assertEqual(self.record_state(session)["error"], "")
        self.shot(session, shot)
        self.press_record(session)
        session.wait_for("return document.querySelector('[data-view=library]') && "
                         f"document.querySelectorAll('.meeting-card').length > {cards_before}", timeout=60)
        self.assertEqual(len(self.rows_of(again)), 1)
        self.assert_whole_wav(again)

    def assert_sentence_fits_narrow_window(self, session, shot):
        session.set_window_rect(390, 700)
        time.sleep(0.5)
        self.assertEqual(session.execute(OVERFLOW_SCRIPT), [])
        session.execute("document.querySelector('.record-error').scrollIntoView({block: 'center'});")
        self.shot(session, shot)

    def use_language(self, session, locale):
        session.execute("window.__beforeReload = true; localStorage.setItem('pallorin-locale', arguments[0]);"
                        "localStorage.setItem('pallorin-tour', 'done'); location.reload();", locale)
        session.wait_for("return !window.__beforeReload && document.readyState === 'complete' && "
                         "!!document.querySelector('[data-tour=nav-record]')", timeout=120)
        session.click(session.find("[data-tour=nav-record]"))
        session.wait_for("return document.querySelector('[data-view=record]')")


class LostRecorderTest(LostRecorderCase):
    def test_a_killed_or_crashed_recorder_leaves_its_recording_in_the_library(self):
        session = self.start()
        self.main_screens(session)
        cases = [("sigkill", signal.SIGKILL, "en"), ("sigsegv", signal.SIGSEGV, "es")]
        for name, signum, locale in cases:
            with self.subTest(signal=name, locale=locale):
                self.use_language(session, locale)
                wav = self.start_recording(session, locale)
                self.shot(session, f"lost-recorder-{name}-recording.png")

                os.kill(self.recorder_pid(), signum)
                self.wait_for_error(session)
                lost = self.assert_ended_in_view(session, locale, LOST[locale], f"lost-recorder-{name}-{locale}.png")
                self.assertNotEqual(lost["clock"], "00:00")
                self.assert_stored_from_wav(wav)

                self.assert_records_again(session, locale, wav, f"lost-recorder-{name}-again.png", cards_before=0)
                self.shot(session, f"lost-recorder-{name}-library.png")

        # The longest sentence in the narrowest window.
        session.click(session.find("[data-tour=nav-record]"))
        self.start_recording(session, "es")
        os.kill(self.recorder_pid(), signal.SIGKILL)
        self.wait_for_error(session)
        self.assert_sentence_fits_narrow_window(session, "lost-recorder-narrow-es.png")


class RecorderFailureTest(LostRecorderCase):
    """The recorder ends a recording by itself when its file can no longer be written, as on a full
    disk; a stand-in does here what the real recorder does then."""

    def setUp(self):
        super().setUp()
        self.driver.stop()
        # The first recording in each language, and the one in the narrow window, fail four seconds
        # in; the recording after each failure does not.
        self.env.update({"PALLORIN_RECORDER_BIN": FAILING_RECORDER, "STUB_FAILING": "1,3,5",
                         "STUB_FAIL_AFTER": "4"})
        self.driver = Driver(PROGRAM, self.env, os.path.join(self.root, "driver.log"))

    def test_a_recording_whose_file_fails_ends_in_the_view_and_is_in_the_library(self):
        session = self.start()
        self.main_screens(session)
        for locale in ("en", "es"):
            with self.subTest(locale=locale):
                self.use_language(session, locale)
                wav = self.start_recording(session, locale)
                self.wait_for_error(session)
                ended = self.assert_ended_in_view(session, locale, DISK_FULL, f"recorder-failure-{locale}.png")
                self.assertGreaterEqual(ended["clock"], "00:03")
                # What reached the file is a meeting.
                self.assert_stored_from_wav(wav)

                # The recorder still holds its ended recording: Record works all the same, and the
                # failure's line does not come back beside the new recording.
                self.assert_records_again(session, locale, wav, f"recorder-failure-again-{locale}.png",
                                          cards_before=1)
                self.assertEqual(len(self.rows_of(wav)), 1)

        # The sentence in the narrowest window.
        session.click(session.find("[data-tour=nav-record]"))
        session.wait_for("return document.querySelector('[data-view=record]')")
        self.start_recording(session, "es")
        self.wait_for_error(session)
        self.assert_sentence_fits_narrow_window(session, "recorder-failure-narrow-es.png")


class RecorderSessionEndTest(LostRecorderCase):
    """A desktop session that ends sends SIGTERM to the program and to its recorder, one soon
    after the other, in either order."""

    def run_session_end(self, recorder_first, gap_ms):
        self.driver.stop()
        self.driver = Driver(PROGRAM, self.env, os.path.join(self.root, "driver.log"))
        session = self.start()
        self.main_screens(session)
        started = self.invoke(session, "recorder_start", {"sources": ["mic"]})
        self.assertTrue(started["ok"], started)
        wav = started["value"]
        # A second of audio, so that the recording has frames to keep.
        wait_until(lambda: os.path.getsize(wav) > 44 + 32000, 30, "the recorder wrote nothing")
        programs = self.driver.program_pids()
        recorder = self.recorder_pid()
        first, second = ([recorder], programs) if recorder_first else (programs, [recorder])
        signalled = time.monotonic()
        for pid in first:
            os.kill(pid, signal.SIGTERM)
        time.sleep(gap_ms / 1000)
        for pid in second:
            # What the first signal already ended gets nothing, as from a session that ends.
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGTERM)
        wait_until(lambda: not any(pid_alive(pid) for pid in programs + [recorder]), END_LIMIT_S,
                   "the program or its recorder still runs")
        took = time.monotonic() - signalled
        self.sessions.remove(session)
        session.delete()
        self.assert_stored_from_wav(wav)
        return took

    def test_the_program_and_its_recorder_signalled_together_store_the_recording(self):
        for recorder_first in (False, True):
            for gap_ms in GAPS_MS:
                for run in range(RUNS_PER_CASE):
                    order = "recorder first" if recorder_first else "program first"
                    with self.subTest(order=order, gap_ms=gap_ms, run=run):
                        took = self.run_session_end(recorder_first, gap_ms)
                        print(f"session end, {order}, {gap_ms} ms apart: ended {took:.2f} s after the first signal",
                              flush=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
