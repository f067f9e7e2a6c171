"""The meeting page in the real window: time from pressing "Open" on a three-hour meeting
(2,500 transcript segments) to the first frame that shows its rows, and the page's longest
frame while 2,000 notes tokens stream in at 50 a second from a stand-in notes engine. Prints
`name: value unit` lines. Run under an X server:
  xvfb-run -a -s '-screen 0 1280x900x24' python3 bench/startup/meeting_view.py <build>/bin/pallorin"""

import json
import os
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

from window_launch import CALL, launch
from fake_services import FakeServices  # from tests/e2e, which window_launch puts on the path

LAUNCHES = 5
SEGMENTS = 2500
TOKENS = 2000
TOKENS_PER_SECOND = 50
MEETING_ID = "00000000-0000-4000-8000-000000000001"
SCHEMA = """CREATE TABLE meetings (
    id TEXT PRIMARY KEY, created_ms INTEGER NOT NULL, wav_path TEXT NOT NULL, duration_ms INTEGER NOT NULL,
    transcript TEXT NOT NULL DEFAULT '', segments_json TEXT NOT NULL DEFAULT '[]',
    summary_md TEXT NOT NULL DEFAULT '', language TEXT NOT NULL DEFAULT 'en', status TEXT NOT NULL,
    error TEXT NOT NULL DEFAULT '')"""

# Opens the library, presses "Open" and answers the time to the first frame with rows.
OPEN_MEETING = CALL + """
const until = (test) => new Promise((resolve) => {
  const poll = () => (test() ? resolve() : requestAnimationFrame(poll));
  poll();
});
const openButton = () => [...document.querySelectorAll('button')].find((b) => b.textContent === 'Open');
(async () => {
  await until(() => document.querySelector('[data-tour=nav-library]'));
  document.querySelector('[data-tour=nav-library]').click();
  await until(openButton);
  const started = performance.now();
  openButton().click();
  await until(() => document.querySelector('.mv-row'));
  await new Promise((resolve) => requestAnimationFrame(() => resolve()));
  done(performance.now() - started);
})().catch((error) => done('failed: ' + error));
"""

# Records every frame's length until the notes stop growing; answers the longest frame once
# notes are on screen, and the longest before (the page settling after it opened).
WATCH_FRAMES = CALL + """
const notes = () => (document.querySelector('[data-testid=notes-text]') || {}).textContent || '';
let last = performance.now(), streaming = 0, settling = 0, lastGrowth = performance.now(), length = 0, frames = 0;
const frame = (now) => {
  if (length > 0) streaming = Math.max(streaming, now - last);
  else settling = Math.max(settling, now - last);
  last = now;
  frames += 1;
  if (notes().length !== length) { length = notes().length; lastGrowth = now; }
  if (length > 0 && now - lastGrowth > 3000) { done([streaming, settling, frames, length]); return; }
  requestAnimationFrame(frame);
};
requestAnimationFrame((now) => { last = now; requestAnimationFrame(frame); });
"""


def seed(data_dir, status, summary, count):
    os.makedirs(os.path.join(data_dir, "models"))
    with open(os.path.join(data_dir, "models", "ggml-small.bin"), "wb") as f:
        f.write(b"\0" * 1_100_000)
    with open(os.path.join(data_dir, "settings.json"), "w") as f:
        json.dump({"locale": "en", "transcriptLanguage": "auto", "whisperModel": "small",
                   "llmModel": "qwen2.5:7b-instruct-q4_K_M", "summaries": True, "diarize": True}, f)
    segments = [{"startMs": n * 4300, "endMs": n * 4300 + 4000, "speaker": "mic" if n % 3 else "system",
                 "text": f"Line {n} of the quarterly planning call, with enough words to wrap once or twice."}
                for n in range(count)]
    transcript = "\n".join(s["text"] for s in segments)
    with sqlite3.connect(os.path.join(data_dir, "meetings.db")) as db:
        db.execute(SCHEMA)
        db.execute("INSERT INTO meetings VALUES (?,?,?,?,?,?,?,?,?,?)",
                   (MEETING_ID, int(time.time() * 1000), os.path.join(data_dir, "recordings", "x.wav"),
                    count * 4300, transcript, json.dumps(segments), summary, "en", status, ""))


def open_meeting(program, status, summary, services, measure, cache_dir, count=SEGMENTS):
    """Starts the program on one meeting, the tour already seen, and answers measure(session)."""
    def first_seen(session, _launched_ms):
        session.execute("localStorage.setItem('pallorin-tour', 'done')")
        return measure(session)

    return launch(program, lambda data_dir: seed(data_dir, status, summary, count), first_seen,
                  extra_env={"PALLORIN_OLLAMA_URL": services.url}, cache_dir=cache_dir)


def main():
    program = sys.argv[1]
    services = FakeServices()
    # Desktop caches (fonts, media codecs) outlive a launch, as on a computer in use; the
    # first launch, which fills them, is not counted.
    cache_dir = tempfile.mkdtemp(prefix="pallorin-meeting-bench-cache-")
    try:
        opened = []
        for index in range(LAUNCHES + 1):
            ms = open_meeting(program, "ready", "Notes.", services, lambda s: s.execute_async(OPEN_MEETING), cache_dir)
            if not isinstance(ms, (int, float)):
                raise RuntimeError(f"the meeting did not open: {ms}")
            if index > 0:
                opened.append(ms)
        print(f"meeting_open_3h_rows_ms: {statistics.median(opened):.1f} ms (goal < 300)")

        services.notes_tokens = [f"word{n} " if n % 12 else f"\n- point {n} " for n in range(TOKENS)]
        services.token_pause = 1 / TOKENS_PER_SECOND

        def stream(session):
            session.execute_async(OPEN_MEETING)
            return session.execute_async(WATCH_FRAMES)

        # A short transcript makes one notes request, so the stream is the only work.
        streaming, settling, frames, length = open_meeting(program, "transcribed", "", services, stream, cache_dir,
                                                           count=20)
        print(f"meeting_notes_stream_longest_frame_ms: {streaming:.1f} ms (goal <= 50; {frames} frames, {length} chars)")
        print(f"meeting_open_longest_frame_before_notes_ms: {settling:.1f} ms")
    finally:
        services.stop()
        shutil.rmtree(cache_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
