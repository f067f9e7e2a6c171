#!/usr/bin/env python3
# Stands in for a heavy program that the test lets go one run at a time, so that the test sees
# how many run at once and in which order they started.
#
# While it lasts, a run keeps a file in <folder>/running named by its process id, holding the
# name of the WAV it was given, how many runs were there when it began (itself included) and the
# process id of a companion it started, which stays in its process group and ends with it. It
# goes on once <folder>/release/<pid> exists, and gives up after a minute. Every run appends the
# WAV's name to <folder>/started as it begins. The folder is named by HELD_RUNS.
#
# Run as a program it stands in for the speaker program (the WAV is its last argument): it is
# held, prints no speaker turn and exits with 0. stub_whisper.py holds its runs through it too.
import os
import subprocess
import sys
import time

GIVE_UP_AFTER = 60


def hold(wav):
    folder = os.environ["HELD_RUNS"]
    running = os.path.join(folder, "running")
    release = os.path.join(folder, "release")
    pid = str(os.getpid())
    with open(os.path.join(folder, "started"), "a") as out:
        out.write(os.path.basename(wav) + "\n")
    companion = subprocess.Popen(["sleep", str(GIVE_UP_AFTER)], stdin=subprocess.DEVNULL)
    # Present before counting: of two runs that begin together, each counts the other.
    arriving = os.path.join(running, pid + ".arriving")
    open(arriving, "w").close()
    present = {entry.split(".")[0] for entry in os.listdir(running)}
    mine = os.path.join(running, pid)
    with open(mine + ".new", "w") as out:
        out.write(os.path.basename(wav) + " " + str(len(present)) + " " + str(companion.pid) + "\n")
    os.rename(mine + ".new", mine)
    os.remove(arriving)
    deadline = time.monotonic() + GIVE_UP_AFTER
    while not os.path.exists(os.path.join(release, pid)) and time.monotonic() < deadline:
        time.sleep(0.02)
    companion.kill()
    companion.wait()
    os.remove(mine)


if __name__ == "__main__":
    hold(sys.argv[-1])
