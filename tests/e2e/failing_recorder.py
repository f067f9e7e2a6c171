#!/usr/bin/env python3
"""Stands in for pallorin-recorder whose file can no longer be written, as on a full disk: it
records a tone, and the recordings named by STUB_FAILING (their numbers from 1, separated by
commas) fail STUB_FAIL_AFTER seconds in. It then does what the real recorder does: closes the file
with its header set, writes the error line at once, unasked, and keeps that ended recording until
a rec_stop, which answers the same error; a rec_start before that rec_stop is refused."""

import json
import math
import os
import struct
import sys
import threading
import time

import stub_recorder

SAMPLE_RATE = 16000
CHUNK_FRAMES = SAMPLE_RATE // 10
FAILURE = "Couldn't write the recording: No space left on device (os error 28)"

output_lock = threading.Lock()


def write(event):
    with output_lock:
        sys.stdout.write(json.dumps(event, separators=(",", ":")) + "\n")
        sys.stdout.flush()


def tone_chunk(start_frame):
    return b"".join(struct.pack("<h", int(6000 * math.sin(2 * math.pi * 440 * (start_frame + i) / SAMPLE_RATE)))
                    for i in range(CHUNK_FRAMES))


def header(data_size):
    out = b"RIFF" + struct.pack("<I", 36 + data_size) + b"WAVE"
    out += b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, SAMPLE_RATE, SAMPLE_RATE * 2, 2, 16)
    return out + b"data" + struct.pack("<I", data_size)


class Recording:
    """One recording on a thread of its own: a tenth of a second of tone and a level report at a
    time, until a stop or its failure."""

    def __init__(self, path, fail_after):
        self.path = path
        self.file = open(path, "xb")
        self.file.write(header(0))
        self.data = 0
        self.stop = threading.Event()
        self.error = None
        self.fail_after = fail_after
        self.thread = threading.Thread(target=self.run, daemon=True)

    def finish(self):
        self.file.seek(0)
        self.file.write(header(self.data))
        self.file.close()

    def run(self):
        started = time.monotonic()
        frame = 0
        while not self.stop.wait(0.1):
            if self.fail_after is not None and time.monotonic() - started >= self.fail_after:
                self.finish()
                self.error = FAILURE
                write({"event": "error", "message": FAILURE})
                return
            chunk = tone_chunk(frame)
            self.file.write(chunk)
            self.data += len(chunk)
            frame += CHUNK_FRAMES
            write({"event": "level", "rms": 0.15, "peak": 0.2})
        self.finish()


def main():
    failing = {int(n) for n in os.environ.get("STUB_FAILING", "").split(",") if n.strip()}
    fail_after = float(os.environ.get("STUB_FAIL_AFTER", "4"))
    started = 0

    def start(command):
        nonlocal started
        started += 1
        recording = Recording(command["out_path"], fail_after if started in failing else None)
        write({"event": "started", "out_path": recording.path, "sources": command["sources"]})
        recording.thread.start()
        return recording

    def stop(recording):
        recording.stop.set()
        recording.thread.join()
        if recording.error is not None:
            write({"event": "error", "message": recording.error})
        else:
            write({"event": "stopped", "out_path": recording.path,
                   "duration_ms": recording.data // 2 * 1000 // SAMPLE_RATE,
                   "sample_rate": SAMPLE_RATE, "channels": 1, "bytes": 44 + recording.data})

    recording = stub_recorder.serve(start, stop, write)
    if recording is not None:
        recording.stop.set()
        recording.thread.join()


if __name__ == "__main__":
    main()
