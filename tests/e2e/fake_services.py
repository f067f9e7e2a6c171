"""Loopback stand-ins for the outside services the meeting and settings pages reach: the local
notes engine (NDJSON streams), the Whisper model hub, and the speaker-tool releases and downloads.
One server answers every path; each PALLORIN_*_URL variable points at it."""

import hashlib
import io
import json
import os
import tarfile
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SPEAKER_ASSET = "sherpa-onnx-v2.0.1-linux-x64-shared-no-tts.tar.bz2"
PROGRAM_NAME = "sherpa-onnx-offline-speaker-diarization"
SEGMENTATION_PATH = ("/k2-fsa/sherpa-onnx/releases/download/speaker-segmentation-models/"
                     "sherpa-onnx-pyannote-segmentation-3-0.tar.bz2")
EMBEDDING_PATH = ("/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/"
                  "3dspeaker_speech_campplus_sv_en_voxceleb_16k.onnx")
LISTING_PATH = "/repos/k2-fsa/sherpa-onnx/releases"
PROGRAM_PATH = "/assets/" + SPEAKER_ASSET
WHISPER_PREFIX = "/whisper.cpp/resolve/main/"
NOTES = "## Summary\n- The team opened the weekly sync.\n\n## Next steps\n- Send the minutes.\n"

SPEAKER_SCRIPT = """#!/bin/sh
echo "0.000 -- 1.500 speaker_00"
echo "1.600 -- 4.000 speaker_01"
"""


def tar_bz2(members):
    """A .tar.bz2 holding `members` ({name: (bytes, mode)})."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:bz2") as archive:
        for name, (data, mode) in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = mode
            archive.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


class Server(ThreadingHTTPServer):
    # The program under test drops its connections when it ends: no fault of this server's.
    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


class FakeServices:
    def __init__(self, models=("qwen2.5:7b-instruct-q4_K_M",)):
        self.models = list(models)
        self.requests = []  # (method, path, body)
        self.whisper_body = bytes(range(256)) * 8192  # 2 MiB, over the preparation's minimum size
        self.segmentation = tar_bz2({"sherpa-onnx-pyannote-segmentation-3-0/model.onnx": (b"\1" * 500_000, 0o644)})
        self.embedding = b"\2" * 8_100_000
        self.program = tar_bz2({"sherpa/bin/" + PROGRAM_NAME: (SPEAKER_SCRIPT.encode(), 0o755)})
        self.program_sha256 = hashlib.sha256(self.program).hexdigest()
        self.engine_up = True
        # The notes the engine streams, one generate line per token, and the pause between lines.
        self.notes_tokens = None
        self.token_pause = 0.02
        self.server = Server(("127.0.0.1", 0), self._handler())
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def paths(self, method="POST"):
        return [path for m, path, _ in self.requests if m == method]

    def bodies(self, path):
        return [json.loads(body) for m, p, body in self.requests if p == path and body]

    def _handler(self):
        services = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def send_body(self, body, content_type="application/octet-stream", piece=None, pause=0.0):
                self.send_response(200)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                step = piece or len(body) or 1
                for start in range(0, len(body), step):
                    self.wfile.write(body[start:start + step])
                    self.wfile.flush()
                    time.sleep(pause)

            def stream_lines(self, lines, pause=0.02):
                self.send_response(200)
                self.send_header("Content-Type", "application/x-ndjson")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for line in lines:
                    data = (json.dumps(line) + "\n").encode()
                    self.wfile.write(f"{len(data):x}\r\n".encode() + data + b"\r\n")
                    self.wfile.flush()
                    time.sleep(pause)
                self.wfile.write(b"0\r\n\r\n")

            def do_GET(self):
                services.requests.append(("GET", self.path, b""))
                path = self.path.split("?", 1)[0]
                if path.startswith("/api/") and not services.engine_up:
                    self.send_error(503)
                elif path == "/api/version":
                    self.send_body(json.dumps({"version": "0.6.5"}).encode(), "application/json")
                elif path == "/api/tags":
                    models = [{"name": name, "size": 1000} for name in services.models]
                    self.send_body(json.dumps({"models": models}).encode(), "application/json")
                elif path.startswith(WHISPER_PREFIX):
                    self.send_body(services.whisper_body, piece=256 * 1024, pause=0.15)
                elif path == SEGMENTATION_PATH:
                    self.send_body(services.segmentation)
                elif path == EMBEDDING_PATH:
                    self.send_body(services.embedding, piece=1024 * 1024, pause=0.05)
                elif path == LISTING_PATH:
                    listing = [{"tag_name": "v2.0.1", "assets": [
                        {"name": SPEAKER_ASSET, "browser_download_url": services.url + PROGRAM_PATH}]}]
                    self.send_body(json.dumps(listing).encode(), "application/json")
                elif path == PROGRAM_PATH:
                    self.send_body(services.program)
                else:
                    self.send_error(404)

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                services.requests.append(("POST", self.path, body))
                if not services.engine_up:
                    self.send_error(503)
                    return
                request = json.loads(body or b"{}")
                if self.path == "/api/generate":
                    words = NOTES.split(" ")
                    tokens = services.notes_tokens or [w + (" " if i < len(words) - 1 else "") for i, w in enumerate(words)]
                    lines = [{"response": token, "done": False} for token in tokens]
                    self.stream_lines(lines + [{"response": "", "done": True}], pause=services.token_pause)
                elif self.path == "/api/pull":
                    name = request.get("name", "")
                    lines = [{"status": "pulling manifest"}]
                    lines += [{"status": "pulling", "completed": n * 25, "total": 100} for n in range(1, 5)]
                    lines.append({"status": "success"})
                    self.stream_lines(lines, pause=0.3)
                    if name not in services.models:
                        services.models.append(name)
                else:
                    self.send_error(404)

        return Handler


def write_stub_programs(folder):
    """A stand-in whisper-cli (progress on standard error, the JSON file after -of) and a
    stand-in speaker program; answers their paths."""
    whisper = os.path.join(folder, "whisper-cli")
    with open(whisper, "w") as f:
        f.write("""#!/usr/bin/env python3
import json, sys, time
args = sys.argv[1:]
stem = args[args.index("-of") + 1]
for pct in (5, 25, 45, 65, 85):
    print(f"whisper_print_progress_callback: progress = {pct:3d}%", file=sys.stderr, flush=True)
    time.sleep(0.4)
result = {"result": {"language": "en"}, "transcription": [
    {"offsets": {"from": 0, "to": 1500}, "text": " Hello everyone."},
    {"offsets": {"from": 1600, "to": 4000}, "text": " Let's start the weekly sync."}]}
with open(stem + ".json", "w") as out:
    json.dump(result, out)
""")
    speakers = os.path.join(folder, PROGRAM_NAME)
    with open(speakers, "w") as f:
        f.write(SPEAKER_SCRIPT)
    for path in (whisper, speakers):
        os.chmod(path, 0o755)
    return whisper, speakers
