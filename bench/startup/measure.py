"""Measures pallorin's start-up; prints `name: value unit` lines. Run under an X server."""

import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

RUNS = 5
TIMEOUT_S = 60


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


def one_run(program, root):
    probe = os.path.join(root, "first-render")
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(root, "data"), HOME=os.path.join(root, "home"),
               XDG_CACHE_HOME=os.path.join(root, "cache"), PALLORIN_FIRST_RENDER_PROBE=probe)
    os.makedirs(env["HOME"], exist_ok=True)
    started_ms = time.time() * 1000
    child = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + TIMEOUT_S
        rendered_ms = None
        while rendered_ms is None:
            if child.poll() is not None:
                raise RuntimeError(f"pallorin exited with {child.returncode} before its first render")
            if time.monotonic() > deadline:
                raise RuntimeError("no first render within the time limit")
            try:
                with open(probe) as f:
                    text = f.read().strip()
                if text:
                    rendered_ms = float(text)
            except OSError:
                pass
            if rendered_ms is None:
                time.sleep(0.005)
        resident, proportional = memory_kib(descendants(child.pid))
        return rendered_ms - started_ms, resident / 1024, proportional / 1024
    finally:
        child.send_signal(signal.SIGTERM)
        try:
            child.wait(timeout=20)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


def main():
    program = sys.argv[1]
    times, resident, proportional = [], [], []
    for index in range(RUNS + 1):
        root = tempfile.mkdtemp(prefix="pallorin-startup-")
        try:
            elapsed, rss, pss = one_run(program, root)
        finally:
            shutil.rmtree(root, ignore_errors=True)
        if index == 0:
            continue  # warms the disk cache; not counted
        times.append(elapsed)
        resident.append(rss)
        proportional.append(pss)
    print(f"startup_first_render_median: {statistics.median(times):.0f} ms")
    print(f"startup_resident_memory_median: {statistics.median(resident):.1f} MiB")
    print(f"startup_proportional_memory_median: {statistics.median(proportional):.1f} MiB")


if __name__ == "__main__":
    main()
