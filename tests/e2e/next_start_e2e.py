"""The window killed in the middle of a recording while its recorder is held still (a loaded machine,
a debugger): the next start opens its window without waiting for that recorder, ends it after its
linger, and the Library, already open, lists the meeting once it is stored, dated when the
recording last wrote.

Run one case:  xvfb-run -a -s '-screen 0 1280x900x24' python3 next_start_e2e.py KilledWindowTest
Environment: as shell_e2e.py (PALLORIN_BIN_DIR, PALLORIN_UI_DIST, PALLORIN_TEST_ARTIFACTS)."""

import os
import signal
import sqlite3
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exit_e2e import wait_until  # noqa: E402
from layout_e2e import OVERFLOW_SCRIPT  # noqa: E402
from lost_recorder_e2e import LostRecorderCase  # noqa: E402
from shell_e2e import PROGRAM  # noqa: E402
from webdriver import Driver, pid_alive  # noqa: E402


class KilledWindowTest(LostRecorderCase):
    def created_ms(self, wav_path):
        with sqlite3.connect(os.path.join(self.data_dir, "meetings.db")) as db:
            rows = db.execute("SELECT created_ms FROM meetings WHERE wav_path = ?", (wav_path,)).fetchall()
        return rows[0][0] if rows else None

    def test_the_next_window_opens_at_once_and_lists_the_recording_when_it_is_stored(self):
        for stored, locale in enumerate(("en", "es"), start=1):
            with self.subTest(locale=locale):
                session = self.start()
                self.main_screens(session)
                session.execute("localStorage.setItem('pallorin-locale', arguments[0]);"
                                "localStorage.setItem('pallorin-tour', 'done');", locale)
                started = self.invoke(session, "recorder_start", {"sources": ["mic"]})
                self.assertTrue(started["ok"], started)
                wav = started["value"]
                wait_until(lambda: os.path.getsize(wav) > 44 + 32000, 30, "the recorder wrote nothing")
                recorder = self.recorder_pid()
                os.kill(recorder, signal.SIGSTOP)
                programs = self.driver.program_pids()
                for pid in programs:
                    os.kill(pid, signal.SIGKILL)
                wait_until(lambda: not any(pid_alive(pid) for pid in programs), 20, "the window outlived SIGKILL")
                self.sessions.remove(session)
                self.driver.stop()
                last_write_ms = int(os.stat(wav).st_mtime * 1000)

                self.driver = Driver(PROGRAM, self.env, os.path.join(self.root, "driver.log"))
                session = self.start()
                self.main_screens(session)
                session.click(session.find("[data-tour=nav-library]"))
                session.wait_for("return document.querySelector('[data-view=library]')")
                session.wait_for("return document.querySelectorAll('.meeting-card').length === arguments[0]", 30,
                                 stored)
                self.assertFalse(pid_alive(recorder), "the old recorder outlived the start")
                # Stored whole, and taken up at once by the Library's processing like any new meeting.
                frames, rate = self.assert_whole_wav(wav)
                rows = self.rows_of(wav)
                self.assertEqual(len(rows), 1, rows)
                self.assertLessEqual(abs(rows[0][1] - frames * 1000 / rate), 1, (rows, frames))
                self.assertLessEqual(abs(self.created_ms(wav) - last_write_ms), 1000)
                self.assertEqual(session.execute(OVERFLOW_SCRIPT), [])
                time.sleep(0.5)
                self.shot(session, f"next-start-library-{locale}.png")
                self.close_and_wait(session)
                self.driver.stop()
                self.driver = Driver(PROGRAM, self.env, os.path.join(self.root, "driver.log"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
