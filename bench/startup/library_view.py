"""The library view in the real window: time from starting pallorin to the library showing its
meetings, from a click on Library to its list on screen, and from one keystroke in the search
box to the filtered list, for a library of 2,000 meetings beside an empty one. Prints `name: value unit` lines. Run under an X
server: bench/startup/run starts it."""

import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

from window_launch import CALL, launch

LAUNCHES = int(os.environ.get("LIBRARY_BENCH_LAUNCHES", "5"))
KEYSTROKES = 10
# When a person's click comes after the main screens show.
CLICK_AFTER_MS = 500
MEETINGS = 2000
TOPICS = 20
SETTINGS = {"locale": "en", "transcriptLanguage": "auto", "whisperModel": "small",
            "llmModel": "qwen2.5:7b-instruct-q4_K_M", "summaries": False}

# Clicks Library `arguments[0]` ms after the main screens show, then waits for the first frame
# that shows the list (or the empty box); answers the click and that frame on the wall clock.
OPEN_LIBRARY = CALL + """
const until = (test) => new Promise((resolve) => {
  const poll = () => (test() ? resolve() : requestAnimationFrame(poll));
  poll();
});
(async () => {
  await until(() => document.querySelector('[data-tour=nav-library]'));
  if (arguments[0] > 0) await new Promise((resolve) => setTimeout(resolve, arguments[0]));
  const clicked = Date.now();
  document.querySelector('[data-tour=nav-library]').click();
  await until(() => document.querySelector('.meeting-card, .library-empty'));
  await new Promise((resolve) => requestAnimationFrame(() => resolve()));
  done([clicked, Date.now()]);
})().catch((error) => done('failed: ' + error));
"""

# Types `arguments[0]` into the search box as one keystroke and waits for the first frame that
# shows its list. A list that changes on screen says itself that the page has its answer. The
# empty library's screen doesn't change, and the bridge is frozen, so the page's own request
# can't be watched: there a search of our own sent at the same moment stands in for its
# answer. (Sent beside a list of meetings, that second search would be work the keystroke
# itself never does: another answer to write, send and read before the page can draw.)
KEYSTROKE = CALL + """
const [text, expectFirst] = [arguments[0], arguments[1]];
const input = document.querySelector('input[type=search]');
const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
let answered = expectFirst !== null;
const shown = () => {
  if (!answered) return false;
  const first = document.querySelector('.meeting-card');
  if (expectFirst === null) return !first && !!document.querySelector('.library-empty');
  return !!first && first.dataset.meetingId === expectFirst;
};
const started = performance.now();
setValue.call(input, text);
input.dispatchEvent(new Event('input', { bubbles: true }));
if (!answered) window.__PALLORIN__.invoke('list_meetings', { query: text }).then(() => { answered = true; });
const poll = () => {
  if (!shown()) { requestAnimationFrame(poll); return; }
  requestAnimationFrame(() => done(performance.now() - started));
};
poll();
"""


def meeting_id(n):
    return f"00000000-0000-4000-8000-{n:012d}"


def seed(data_dir, harness, count):
    """Lets the core make its library, then fills it through SQLite (the triggers keep the
    full-text index)."""
    env = dict(os.environ, XDG_DATA_HOME=os.path.dirname(data_dir))
    ran = subprocess.run([harness], input='{"id":1,"cmd":"list_meetings","args":{}}\n', env=env,
                         capture_output=True, text=True, timeout=60)
    if '"ok":true' not in ran.stdout:
        raise RuntimeError("the harness did not make the library: " + ran.stdout + ran.stderr)
    with sqlite3.connect(os.path.join(data_dir, "meetings.db")) as db:
        now_ms = int(time.time() * 1000)
        rows = []
        for n in range(count):
            words = " ".join(f"word{(n * 7 + k) % 500}" for k in range(120))
            transcript = f"Weekly sync number {n} about topic{n % TOPICS}. {words}"
            # In the compact form the program itself stores.
            segments = json.dumps([{"startMs": 0, "endMs": 60000, "text": transcript, "speaker": "mic"}],
                                  separators=(",", ":"), ensure_ascii=False)
            rows.append((meeting_id(n), now_ms - n * 3_600_000, f"{data_dir}/recordings/m{n}.wav", 1_800_000,
                         transcript, segments, "", "en", "ready", ""))
        db.executemany("INSERT INTO meetings (id, created_ms, wav_path, duration_ms, transcript, segments_json,"
                       " summary_md, language, status, error) VALUES (?,?,?,?,?,?,?,?,?,?)", rows)


def prepare_data(data_dir, harness, count):
    os.makedirs(os.path.join(data_dir, "models"))
    with open(os.path.join(data_dir, "settings.json"), "w") as f:
        json.dump(SETTINGS, f)
    with open(os.path.join(data_dir, "models", "ggml-small.bin"), "wb") as f:
        f.write(b"\0" * 1_100_000)
    seed(data_dir, harness, count)


def measure(session, launched_ms, count, click_after_ms):
    opened = session.execute_async(OPEN_LIBRARY, click_after_ms)
    if not isinstance(opened, list):
        raise RuntimeError(f"the library did not show: {opened}")
    clicked_ms, shown_ms = opened
    keystrokes = []
    for k in range(KEYSTROKES if click_after_ms else 0):
        # Never topic 0, whose newest meeting is also the first of the whole list.
        topic = 1 + (k * 3) % (TOPICS - 1)
        first = meeting_id(topic) if count > topic else None
        keystrokes.append(session.execute_async(KEYSTROKE, f"topic{topic}", first))
        # Back to the whole list before the next keystroke.
        session.execute_async(KEYSTROKE, "", meeting_id(0) if count else None)
    return shown_ms - launched_ms, shown_ms - clicked_ms, keystrokes


def one_launch(program, harness, count, cache_dir, click_after_ms):
    return launch(program, lambda data_dir: prepare_data(data_dir, harness, count),
                  lambda session, launched_ms: measure(session, launched_ms, count, click_after_ms),
                  cache_dir=cache_dir)


def main():
    program = sys.argv[1]
    harness = os.path.join(os.path.dirname(program), "pallorin-harness")
    # Desktop caches (fonts, media codecs) outlive a launch, as on a computer in use.
    cache_dir = tempfile.mkdtemp(prefix="pallorin-library-bench-cache-")
    try:
        for count, name in ((MEETINGS, "2000"), (0, "empty")):
            report(*launches(program, harness, count, cache_dir), name)
    finally:
        shutil.rmtree(cache_dir, ignore_errors=True)


def launches(program, harness, count, cache_dir):
    """Two launches a round. In the first, Library is clicked in the very frame the main screens
    first show, as fast as a script can: launch to list. In the second, half a second later, as
    a person would, once the start-up's own work is done: the click alone, then keystrokes."""
    opened, clicked_at_once, clicked, typed = [], [], [], []
    for index in range(LAUNCHES + 1):
        shown, after_first_frame_click, _ = one_launch(program, harness, count, cache_dir, 0)
        _, after_click, keystrokes = one_launch(program, harness, count, cache_dir, CLICK_AFTER_MS)
        if index == 0:
            continue  # warms the disk cache; not counted
        opened.append(shown)
        clicked_at_once.append(after_first_frame_click)
        clicked.append(after_click)
        typed.extend(keystrokes)
    return opened, clicked_at_once, clicked, typed


def report(opened, clicked_at_once, clicked, typed, name):
    print(f"library_view_{name}_launch_to_list_median: {statistics.median(opened):.0f} ms")
    print(f"library_view_{name}_click_in_first_frame_to_list_median: {statistics.median(clicked_at_once):.0f} ms")
    print(f"library_view_{name}_click_to_list_median: {statistics.median(clicked):.0f} ms")
    print(f"library_view_{name}_keystroke_to_list_median: {statistics.median(typed):.1f} ms")
    print(f"library_view_{name}_keystroke_to_list_max: {max(typed):.1f} ms")


if __name__ == "__main__":
    main()
