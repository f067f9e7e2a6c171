#!/usr/bin/env python3
"""Stands in for pallorin-recorder: speaks its line protocol and writes a short silent WAV.
On rec_start it reports a level before `started`, so the program sends the page an event before
the command's answer."""

import json
import struct
import sys

SAMPLE_RATE = 16000
SECONDS = 1


def write(event):
    sys.stdout.write(json.dumps(event, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def write_wav(path):
    frames = SAMPLE_RATE * SECONDS
    data = b"\x00\x00" * frames
    header = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, SAMPLE_RATE, SAMPLE_RATE * 2, 2, 16)
    header += b"data" + struct.pack("<I", len(data))
    with open(path, "wb") as out:
        out.write(header + data)
    return len(header) + len(data)


def serve(start, stop, write=write):
    """Speaks the recorder's line protocol on stdin: answers a ping, refuses a rec_start while a
    recording runs and a rec_stop while none does, and hands the rest to the stand-in.
    `start(command)` begins a recording and returns what `stop(recording)` later ends; returns the
    recording still running when stdin closes, or None."""
    write({"event": "ready"})
    recording = None
    for line in sys.stdin:
        try:
            command = json.loads(line)
        except ValueError:
            write({"event": "error", "message": "Unrecognized recorder command."})
            continue
        cmd = command.get("cmd")
        if cmd == "ping":
            write({"event": "pong"})
        elif cmd == "rec_start":
            if recording is not None:
                write({"event": "error", "message": "A recording is already in progress."})
                continue
            recording = start(command)
        elif cmd == "rec_stop":
            if recording is None:
                write({"event": "error", "message": "Nothing is recording."})
                continue
            stop(recording)
            recording = None
    return recording


def start(command):
    write({"event": "level", "rms": 0.0, "peak": 0.0})
    write({"event": "started", "out_path": command["out_path"], "sources": command["sources"]})
    return command["out_path"]


def stop(recording):
    # Looked up at each stop, so that a scenario may wrap write_wav.
    size = write_wav(recording)
    write({"event": "stopped", "out_path": recording, "duration_ms": SECONDS * 1000,
           "sample_rate": SAMPLE_RATE, "channels": 1, "bytes": size})


def main():
    serve(start, stop)


if __name__ == "__main__":
    main()
