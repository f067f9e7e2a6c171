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


def main():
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
            recording = command["out_path"]
            write({"event": "level", "rms": 0.0, "peak": 0.0})
            write({"event": "started", "out_path": recording, "sources": command["sources"]})
        elif cmd == "rec_stop":
            if recording is None:
                write({"event": "error", "message": "Nothing is recording."})
                continue
            size = write_wav(recording)
            write({"event": "stopped", "out_path": recording, "duration_ms": SECONDS * 1000,
                   "sample_rate": SAMPLE_RATE, "channels": 1, "bytes": size})
            recording = None


if __name__ == "__main__":
    main()
