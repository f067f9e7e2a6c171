"""Measures pallorin's start-up beside a bare WebKitGTK window started the same way; prints
`name: value unit` lines. Run under an X server.

Both programs write the wall-clock time of their first rendered frame to the file named by
PALLORIN_FIRST_RENDER_PROBE; pallorin adds a second line when the first frame of its main
screens (the Record view, once the boot preparation is over) is drawn. The data folder holds
what a computer in use holds: notes off and a Whisper model on disk, so the preparation has
nothing to fetch. Idle memory is taken a few seconds after the last frame. The two programs
take turns, and each ratio pairs a launch of ours with the bare window's launch beside it."""

import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

RUNS = int(os.environ.get("STARTUP_BENCH_RUNS", "5"))
TIMEOUT_S = 60
SETTLE_S = 3
APP_ID = "com.pallorin.app"
CLOSED = "http://127.0.0.1:9"
SETTINGS = {"locale": "en", "transcriptLanguage": "auto", "whisperModel": "small",
            "llmModel": "qwen2.5:7b-instruct-q4_K_M", "summaries": False}
MODEL_BYTES = 1_100_000


def descendants(root):
    """`root` and every process below it (WebKit's processes may sit under a sandbox helper)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as stat:
                parents[int(entry)] = int(stat.read().rsplit(b")", 1)[1].split()[1])
        except OSError:
            continue
    found, frontier = {root}, [root]
    while frontier:
        parent = frontier.pop()
        for pid, ppid in parents.items():
            if ppid == parent and pid not in found:
                found.add(pid)
                frontier.append(pid)
    return found


def memory_kib(pids):
    """(resident, proportional): RSS counts a shared library once per process that maps it;
    PSS splits shared pages between the processes that share them."""
    resident = proportional = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as rollup:
                fields = dict(line.split(":", 1) for line in rollup.read().splitlines()[1:])
        except OSError:
            continue
        resident += int(fields["Rss"].split()[0])
        proportional += int(fields["Pss"].split()[0])
    return resident, proportional


def prepare_data(data_home):
    """A data folder with nothing left to prepare: notes off, the Whisper model present."""
    data_dir = os.path.join(data_home, APP_ID)
    os.makedirs(os.path.join(data_dir, "models"))
    with open(os.path.join(data_dir, "settings.json"), "w") as f:
        json.dump(SETTINGS, f)
    with open(os.path.join(data_dir, "models", "ggml-small.bin"), "wb") as f:
        f.write(b"\0" * MODEL_BYTES)


def probe_lines(path):
    try:
        with open(path) as f:
            return [float(line) for line in f.read().split("\n")[:-1] if line.strip()]
    except (OSError, ValueError):
        return []


def one_launch(program, lines_wanted):
    """Starts `program` in a fresh home; answers (probe times after the start in ms, resident
    MiB, proportional MiB)."""
    root = tempfile.mkdtemp(prefix="pallorin-startup-")
    try:
        probe = os.path.join(root, "first-render")
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(root, "data"), HOME=os.path.join(root, "home"),
                   XDG_CACHE_HOME=os.path.join(root, "cache"), PALLORIN_FIRST_RENDER_PROBE=probe,
                   PALLORIN_MODEL_HUB_URL=CLOSED, PALLORIN_SPEAKER_RELEASES_URL=CLOSED,
                   PALLORIN_SPEAKER_DOWNLOADS_URL=CLOSED)
        os.makedirs(env["HOME"])
        prepare_data(env["XDG_DATA_HOME"])
        started_ms = time.time() * 1000
        child = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + TIMEOUT_S
            while len(times := probe_lines(probe)) < lines_wanted:
                if child.poll() is not None:
                    raise RuntimeError(f"{program} exited with {child.returncode} before it rendered")
                if time.monotonic() > deadline:
                    raise RuntimeError(f"{program}: no render within the time limit")
                time.sleep(0.003)
            time.sleep(SETTLE_S)
            resident, proportional = memory_kib(descendants(child.pid))
            return [t - started_ms for t in times[:lines_wanted]], resident / 1024, proportional / 1024
        finally:
            child.send_signal(signal.SIGTERM)
            try:
                child.wait(timeout=20)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    program, bare = sys.argv[1], sys.argv[2]
    ours, reference = [], []
    for index in range(RUNS + 1):
        # Turns alternate so that neither program always runs on a cache the other warmed.
        pair = [(bare, 1, reference), (program, 2, ours)]
        if index % 2:
            pair.reverse()
        for binary, lines, into in pair:
            measured = one_launch(binary, lines)
            if index:  # the first pair warms the disk cache; not counted
                into.append(measured)

    median = statistics.median
    bare_first = [times[0] for times, _, _ in reference]
    first = [times[0] for times, _, _ in ours]
    main_view = [times[1] for times, _, _ in ours]
    print(f"startup_bare_window_first_render_median: {median(bare_first):.0f} ms")
    print(f"startup_first_render_median: {median(first):.0f} ms")
    print(f"startup_first_render_ratio_median: {median(a / b for a, b in zip(first, bare_first)):.2f} x bare window")
    print(f"startup_record_view_ready_median: {median(main_view):.0f} ms")
    print(f"startup_record_view_ready_ratio_median: "
          f"{median(a / b for a, b in zip(main_view, bare_first)):.2f} x bare window's first render")
    print(f"startup_idle_proportional_memory_median: {median(pss for _, _, pss in ours):.1f} MiB")
    print(f"startup_idle_resident_memory_median: {median(rss for _, rss, _ in ours):.1f} MiB")
    print(f"startup_bare_window_idle_proportional_memory_median: {median(pss for _, _, pss in reference):.1f} MiB")
    print(f"startup_bare_window_idle_resident_memory_median: {median(rss for _, rss, _ in reference):.1f} MiB")


if __name__ == "__main__":
    main()
