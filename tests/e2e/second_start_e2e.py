"""A second start on a data folder with the real pallorin window: reached through a symbolic link,
the folder still leads to the running window over the session bus; a second start while the
first window's exit stores its recording waits for that exit and then opens; a window whose exit
has begun refuses to come forward over the bus; and a second start beside a window stuck in its
exit says so and ends with a failure, never as if a window had come.

Run one case:  xvfb-run -a -s '-screen 0 1280x900x24' python3 second_start_e2e.py SymlinkedFolderTest"""

import hashlib
import os
import signal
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
STILL_ENDING = "Pallorin is still ending on the data folder {}; try again when it has closed.\n"
ENDING_ERROR = "com.pallorin.app.Error.Ending"
OBJECT_PATH = "/com/pallorin/app"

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
# Long enough for a few calls while the exit still waits, well within the exit's stop limit.
LONG_STOP_SECONDS = 12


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

    def start_session_bus(self):
        """A session bus of the case's own, named in the environment of every later program."""
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address",
                                f"--address=unix:path={os.path.join(self.root, 'bus')}"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

        def stop():
            bus.terminate()
            bus.wait(timeout=30)
            bus.stdout.close()
        self.addCleanup(stop)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()

    def activate(self):
        """The desktop's activation call to the window on this data folder; the finished call."""
        folder = os.path.realpath(self.data_dir).encode()
        name = APP_ID + ".f" + hashlib.sha256(folder).hexdigest()[:16]
        return subprocess.run(["gdbus", "call", "--session", "--dest", name, "--object-path", OBJECT_PATH,
                               "--method", "org.freedesktop.Application.Activate", "{}"],
                              env=self.env, capture_output=True, text=True, timeout=60)

    def close_while_recording(self, stop_seconds=STOP_SECONDS, before_close=None):
        """Starts the window with the slow-stop recorder, records, closes the window and returns
        once its exit has asked the recorder to stop: the driver's session, the recording's start
        and the program's process ids. `before_close` runs with the window still open."""
        marker = os.path.join(self.root, "stopping")
        recorder = write_program(os.path.join(self.root, "slow-stop-recorder"), SLOW_STOP_RECORDER.format(
            python=sys.executable, here=HERE, marker=marker, seconds=stop_seconds))
        self.restart_driver(PALLORIN_RECORDER_BIN=recorder)
        session = self.start()
        started = self.invoke(session, "recorder_start", {"sources": ["mic"]})
        self.assertTrue(started["ok"], started)
        if before_close:
            before_close()
        first = self.driver.program_pids()
        # The driver's session stays until the exit is over: ending it would end the program.
        session.close_window()
        wait_until(lambda: os.path.exists(marker), 30, "the exit never stopped the recording")
        self.assertTrue(any(pid_alive(pid) for pid in first), "the first window's exit is over already")
        return session, started, first

    def assert_second_start_opens_after_the_exit(self, session, started, first):
        """Starts the program again while the first window's exit runs: it opens once that exit is
        over, never beside it, and the exit has stored the recording. Ends the second program and
        the first window's session."""
        second = subprocess.Popen([PROGRAM], env=self.env, stderr=subprocess.PIPE, text=True)
        self.program_pids.add(second.pid)
        try:
            wait_until(lambda: self.log_text().count(OPENED) == 2 or second.poll() is not None, 60,
                       "the second start neither opened nor ended")
            self.assertIsNone(second.poll(), second.stderr.read() if second.poll() is not None else "")
            self.assertFalse(any(pid_alive(pid) for pid in first), "two programs on one data folder")
            self.assertIn((started["value"], "recorded"), self.meetings())
        finally:
            second.terminate()
            second.wait(timeout=60)
            second.stderr.close()
            session.delete()
            self.sessions.remove(session)

    def test_a_second_start_during_the_exit_waits_and_then_opens(self):
        session, started, first = self.close_while_recording()
        self.assert_second_start_opens_after_the_exit(session, started, first)
        self.assertIn(WAITING, self.log_text())

    def test_an_ending_window_refuses_to_come_forward(self):
        self.start_session_bus()
        answered = []
        session, started, first = self.close_while_recording(
            LONG_STOP_SECONDS, before_close=lambda: answered.append(self.activate()))
        self.assertEqual((answered[0].returncode, answered[0].stdout.strip()), (0, "()"), answered[0].stderr)

        refused = self.activate()
        self.assertNotEqual(refused.returncode, 0, refused.stdout)
        self.assertIn(ENDING_ERROR, refused.stderr)

        # With the bus there, a second start still waits for the end and opens.
        self.assert_second_start_opens_after_the_exit(session, started, first)

    def test_beside_a_window_stuck_in_its_exit_the_second_start_says_so_and_fails(self):
        self.start_session_bus()
        session, _, first = self.close_while_recording(LONG_STOP_SECONDS)
        live = [pid for pid in first if pid_alive(pid)]
        for pid in live:
            os.kill(pid, signal.SIGSTOP)
        try:
            second = subprocess.run([PROGRAM], env=self.env, capture_output=True, text=True, timeout=180)
        finally:
            for pid in live:
                os.kill(pid, signal.SIGCONT)
        self.assertEqual((second.returncode, second.stderr), (1, STILL_ENDING.format(self.data_dir)))
        log = self.log_text()
        self.assertIn(WAITING, log)
        self.assertEqual(log.count(OPENED), 1, log)

        # Let go, the first window ends its exit.
        self.wait_for_program_end(first)
        session.delete()
        self.sessions.remove(session)


if __name__ == "__main__":
    unittest.main(verbosity=2)
