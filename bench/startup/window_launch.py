"""One launch of the real pallorin window through WebKitWebDriver, for the benchmarks: a fresh
data folder, a stand-in whisper-cli so the start-up preparation passes, every download on a
closed port, and the program ended afterwards."""

import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
from webdriver import Driver  # noqa: E402

APP_ID = "com.pallorin.app"
CLOSED = "http://127.0.0.1:9"
CALL = "const done = arguments[arguments.length - 1];\n"


def launch(program, prepare, measure, extra_env=None, cache_dir=None):
    """Calls prepare(data_dir) to fill the data folder, starts the program and answers
    measure(session, launched_ms), launched_ms being the wall clock just before the start.
    `cache_dir`, when given, is the desktop cache folder (fonts, media codecs) kept from one
    launch to the next, as on a computer in use; otherwise each launch starts with none."""
    root = tempfile.mkdtemp(prefix="pallorin-window-bench-")
    try:
        data_dir = os.path.join(root, "data", APP_ID)
        os.makedirs(data_dir)
        prepare(data_dir)
        whisper = os.path.join(root, "whisper-cli")
        with open(whisper, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(whisper, 0o755)
        os.makedirs(os.path.join(root, "home"))
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(root, "data"), HOME=os.path.join(root, "home"),
                   XDG_CACHE_HOME=cache_dir or os.path.join(root, "cache"), PALLORIN_WHISPER_BIN=whisper,
                   PALLORIN_MODEL_HUB_URL=CLOSED, PALLORIN_SPEAKER_RELEASES_URL=CLOSED,
                   PALLORIN_SPEAKER_DOWNLOADS_URL=CLOSED)
        env.update(extra_env or {})
        driver = Driver(program, env, os.path.join(root, "driver.log"))
        session = None
        try:
            launched_ms = time.time() * 1000
            session = driver.new_session()
            return measure(session, launched_ms)
        finally:
            if session:
                session.close_window()
                session.delete()
            driver.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)
