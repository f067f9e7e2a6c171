"""A second start on a data folder with the real pallorin window: reached through a symbolic link,
the folder still leads to the running window over the session bus; and a second start while the
first window's exit stores its recording waits for that exit and then opens.

Run one case:  xvfb-run -a -s '-screen 0 1280x900x24' python3 second_start_e2e.py SymlinkedFolderTest"""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import exit_e2e  # noqa: E402
from exit_e2e import ExitCase, wait_until, write_program  # noqa: E402
from shell_e2e import APP_ID, HERE, PROGRAM, read_text  # noqa: E402
from webdriver import pid_alive  # noqa: E402

OPENED = "Pallorin opened."
WAITING = "Waiting for the Pallorin that is ending on this data folder."

# The usual stand-in recorder, but a stop takes a few seconds before it is answered: the exit that
# stops a recording lasts that long. It marks the moment the stop arrives.
SLOW_STOP_RECORDER = r'''#!{python}
import sys, time
sys.path.insert(0, {here!r})
import stub_recorder
write_wav = stub_recorder.write_wav
def slow_write_wav(path):
    open({marker!r}, "w").close()
    time.sleep({seconds})
    return write_wav(path)
stub_recorder.write_wav = slow_write_wav
stub_recorder.main()
'''
STOP_SECONDS = 4


class SymlinkedFolderTest(exit_e2e.SingleInstanceTest):
    """The two-windows scenarios with the second start reaching the data folder through a symbolic
    link: the lock is the same file, and the bus name follows the folder, not the words of its path."""

    def setUp(self):
        super().setUp()
        self.linked_data_home = os.path.join(self.root, "linked-data")
        os.symlink(self.env["XDG_DATA_HOME"], self.linked_data_home)
        # What the second start names and what the checks read, the first window unchanged.
        self.data_dir = os.path.join(self.linked_data_home, APP_ID)

    def run_second(self, env):
        return super().run_second(dict(env, XDG_DATA_HOME=self.linked_data_home))


class EndingWindowTest(ExitCase):
    """The first window is closed while it records; its exit stores the recording."""

    def log_text(self):
        return read_text(os.path.join(self.data_dir, "logs", "pallorin.log"))

    def test_a_second_start_during_the_exit_waits_and_then_opens(self):
        marker = os.path.join(self.root, "stopping")
        recorder = write_program(os.path.join(self.root, "slow-stop-recorder"), SLOW_STOP_RECORDER.format(
            python=sys.executable, here=HERE, marker=marker, seconds=STOP_SECONDS))
        self.restart_driver(PALLORIN_RECORDER_BIN=recorder)
        session = self.start()
        started = self.invoke(session, "recorder_start", {"sources": ["mic"]})
        self.assertTrue(started["ok"], started)
        first = self.driver.program_pids()
        # The driver's session stays until the exit is over: ending it would end the program.
        session.close_window()
        wait_until(lambda: os.path.exists(marker), 30, "the exit never stopped the recording")
        self.assertTrue(any(pid_alive(pid) for pid in first), "the first window's exit is over already")

        second = subprocess.Popen([PROGRAM], env=self.env, stderr=subprocess.PIPE, text=True)
        self.program_pids.add(second.pid)
        try:
            wait_until(lambda: self.log_text().count(OPENED) == 2 or second.poll() is not None, 60,
                       "the second start neither opened nor ended")
            self.assertIsNone(second.poll(), second.stderr.read() if second.poll() is not None else "")
            self.assertFalse(any(pid_alive(pid) for pid in first), "two programs on one data folder")
            self.assertIn(WAITING, self.log_text())
            self.assertIn((started["value"], "recorded"), self.meetings())
        finally:
            second.terminate()
            second.wait(timeout=60)
            second.stderr.close()
            session.delete()
            self.sessions.remove(session)


if __name__ == "__main__":
    unittest.main(verbosity=2)
