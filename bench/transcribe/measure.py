"""transcribe_file through pallorin-harness beside whisper-cli's own time on the same runs.

Makes a two-track 16 kHz meeting with espeak-ng (a different voice on each side), a random-weight
model of the real "base" dimensions, seeds a data folder with the meeting, then runs one
transcribe_file with PALLORIN_WHISPER_BIN naming a wrapper that times every whisper-cli run.
Prints `name: value unit` lines. Usage: measure.py BUILD_DIR
"""

import array
import json
import os
import select
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import uuid
import wave

MINUTES = float(os.environ.get("PALLORIN_BENCH_TRANSCRIBE_MINUTES", "3"))
SEED = 11
TIMEOUT_S = 1800
# A closed loopback port: the speaker tools' download fails at once, so speaker separation is
# skipped and never reaches out.
OFFLINE = "http://127.0.0.1:9"
# A track is transcribed only when it is loud enough and not mere bleed of the other side.
MIN_MEAN_LEVEL, MIN_PEAK, BLEED_FACTOR = 90, 800, 6

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

LINES = [
    "Good morning everyone, thanks for joining the weekly planning meeting.",
    "Let us start with the budget review for the third quarter and the open hiring requests.",
    "The design team finished the new onboarding screens and is waiting for feedback from support.",
    "We still need a decision on the release date, so please send your estimates before Friday.",
    "Marketing would like a short summary of the changes that customers will notice first.",
    "The test results from last week look stable, although two reports mention a slow start on older laptops.",
    "Before we close, does anyone have a blocker that needs attention from the whole group today?",
]


def run(argv, **kwargs):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, **kwargs)


def speech_track(work, name, voice, lines, seconds):
    """A mono 16 kHz 16-bit track of exactly `seconds`, spoken by espeak-ng."""
    text_file = os.path.join(work, name + ".txt")
    words_needed = int(seconds * 4) + 50  # espeak-ng speaks under three words a second
    text, count = [], 0
    while count < words_needed:
        for line in lines:
            text.append(line)
            count += len(line.split())
    with open(text_file, "w") as out:
        out.write(" ".join(text))
    raw = os.path.join(work, name + "-espeak.wav")
    track = os.path.join(work, name + ".wav")
    run(["espeak-ng", "-v", voice, "-s", "160", "-f", text_file, "-w", raw])
    run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", track, "vol", "0.8", "trim", "0", str(seconds)])
    with wave.open(track, "rb") as made:
        if made.getnframes() != seconds * 16000:
            raise RuntimeError(f"{name}: espeak-ng spoke {made.getnframes() / 16000:.1f} s, not {seconds} s")
    return track


def channel_levels(path):
    """(mean absolute level, peak) of each channel of a 16-bit WAV."""
    with wave.open(path, "rb") as wav:
        channels = wav.getnchannels()
        samples = array.array("h", wav.readframes(wav.getnframes()))
    levels = []
    for c in range(channels):
        values = samples[c::channels]
        levels.append((sum(map(abs, values)) // max(1, len(values)), max(map(abs, values))))
    return levels


def write_wrapper(path, real_program, log):
    with open(path, "w") as out:
        out.write("#!/usr/bin/env bash\n"
                  "# Times one whisper-cli run: start, end and exit status, one line per run.\n"
                  "start=$EPOCHREALTIME\n"
                  f"{shlex.quote(real_program)} \"$@\"\n"
                  "status=$?\n"
                  f"echo \"$start $EPOCHREALTIME $status\" >> {shlex.quote(log)}\n"
                  "exit $status\n")
    os.chmod(path, 0o755)


def proc_status_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} missing from /proc/{pid}/status")


class Harness:
    """pallorin-harness over its standard streams."""

    def __init__(self, program, env, stderr_file):
        self.child = subprocess.Popen([program], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=stderr_file, bufsize=0)
        self.pending = b""  # read from the pipe, not yet split into lines

    def next_line(self, deadline):
        """The next line of standard output; raw reads, so select never waits on buffered lines."""
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.child.stdout], [], [], left)[0]:
                return None
            chunk = os.read(self.child.stdout.fileno(), 65536)
            if not chunk:
                return None
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line

    def call(self, request_id, cmd, args=None):
        self.child.stdin.write((json.dumps({"id": request_id, "cmd": cmd, "args": args or {}}) + "\n").encode())
        deadline = time.monotonic() + TIMEOUT_S
        while True:
            line = self.next_line(deadline)
            if line is None:
                raise RuntimeError(f"{cmd} got no answer (the harness ended or {TIMEOUT_S} s passed)")
            message = json.loads(line)
            if message.get("id") == request_id:
                return message

    def finish(self):
        self.child.stdin.close()
        return self.child.wait(timeout=60)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.child.poll() is None:
            self.child.kill()
            self.child.wait()


def main():
    build = os.path.abspath(sys.argv[1])
    harness_program = os.path.join(build, "bin", "pallorin-harness")
    whisper_program = os.path.join(build, "bin", "whisper-cli")
    seconds = int(MINUTES * 60)

    work = tempfile.mkdtemp(prefix="pallorin-bench-transcribe-")
    try:
        data_home = os.path.join(work, "data")
        data_dir = os.path.join(data_home, "com.pallorin.app")
        tmp = os.path.join(work, "tmp")
        os.makedirs(tmp)
        env = dict(os.environ, XDG_DATA_HOME=data_home, TMPDIR=tmp, PALLORIN_MODEL_HUB_URL=OFFLINE,
                   PALLORIN_SPEAKER_RELEASES_URL=OFFLINE, PALLORIN_SPEAKER_DOWNLOADS_URL=OFFLINE)
        env.pop("PALLORIN_MODELS_DIR", None)

        # The meeting: this computer's side on the left, the call on the right.
        mic = speech_track(work, "mic", "en-us", LINES, seconds)
        system = speech_track(work, "system", "en-gb+m3", LINES[3:] + LINES[:3], seconds)
        meeting = os.path.join(work, "meeting.wav")
        run(["sox", "-M", mic, system, meeting])
        (mic_mean, mic_peak), (sys_mean, sys_peak) = channel_levels(meeting)
        for mean, peak, other in ((mic_mean, mic_peak, sys_mean), (sys_mean, sys_peak, mic_mean)):
            if mean < MIN_MEAN_LEVEL or peak < MIN_PEAK or mean * BLEED_FACTOR < other:
                raise RuntimeError(f"a track would be dropped: levels {mic_mean}/{mic_peak} and {sys_mean}/{sys_peak}")

        # The data folder: schema from a first harness run, the meeting row, the model.
        with open(os.path.join(work, "harness-setup.err"), "w") as err, Harness(harness_program, env, err) as first:
            if not first.call(1, "list_meetings").get("ok"):
                raise RuntimeError("the harness could not list meetings")
            first.finish()
        wav_path = os.path.join(data_dir, "recordings", "meeting.wav")
        shutil.move(meeting, wav_path)
        meeting_id = str(uuid.uuid4())
        run(["sqlite3", os.path.join(data_dir, "meetings.db"),
             "INSERT INTO meetings (id, created_ms, wav_path, duration_ms, transcript, segments_json, summary_md, "
             f"language, status, error) VALUES ('{meeting_id}', {int(time.time() * 1000)}, '{wav_path}', "
             f"{seconds * 1000}, '', '[]', '', 'auto', 'recorded', '')"])
        run([sys.executable, os.path.join(SOURCE_DIR, "scripts", "make-whisper-model.py"), "--size", "base",
             "--seed", str(SEED), os.path.join(data_dir, "models", "ggml-base.bin")])

        runs_log = os.path.join(work, "whisper-runs.txt")
        wrapper = os.path.join(work, "timed-whisper-cli")
        write_wrapper(wrapper, whisper_program, runs_log)
        env["PALLORIN_WHISPER_BIN"] = wrapper

        with open(os.path.join(work, "harness.err"), "w") as err, Harness(harness_program, env, err) as harness:
            pid = harness.child.pid
            if not harness.call(1, "list_meetings").get("ok"):
                raise RuntimeError("the harness could not list meetings")
            idle_kib = proc_status_kib(pid, "VmRSS")
            # Restart the high-water mark from here, so the peak is the transcription's own.
            try:
                with open(f"/proc/{pid}/clear_refs", "w") as refs:
                    refs.write("5")
            except OSError:
                pass
            started = time.monotonic()
            answer = harness.call(2, "transcribe_file", {"meetingId": meeting_id})
            elapsed = time.monotonic() - started
            peak_kib = proc_status_kib(pid, "VmHWM")
            harness.finish()
        if not answer.get("ok"):
            raise RuntimeError(f"transcribe_file failed: {answer.get('error')}")
        if answer["value"].get("status") != "transcribed":
            raise RuntimeError(f"transcribe_file answered status {answer['value'].get('status')}")

        with open(runs_log) as log:
            runs = [line.split() for line in log if line.strip()]
        if len(runs) != 2 or any(status != "0" for _, _, status in runs):
            raise RuntimeError(f"expected two successful whisper-cli runs, got {runs}")
        whisper_seconds = sum(float(end) - float(start) for start, end, _ in runs)

        print(f"recording_seconds: {seconds} s")
        print(f"whisper_cli_runs: {len(runs)} runs")
        print(f"whisper_cli_seconds: {whisper_seconds:.2f} s")
        print(f"transcribe_file_seconds: {elapsed:.2f} s")
        print(f"overhead_ratio: {elapsed / whisper_seconds:.4f} x")
        print(f"real_time_factor: {elapsed / seconds:.3f} x")
        print(f"harness_idle_rss: {idle_kib / 1024:.1f} MiB")
        print(f"harness_extra_peak_rss: {max(0, peak_kib - idle_kib) / 1024:.1f} MiB")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (RuntimeError, OSError, subprocess.CalledProcessError) as error:
        print(f"transcribe benchmark: {error}", file=sys.stderr)
        sys.exit(1)
