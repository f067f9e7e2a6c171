#!/usr/bin/env python3
# Stands in for whisper-cli: prints progress lines on standard error the way whisper-cli does
# with -pp and writes the JSON document beside the output stem given after -of.
#
# What to print and write comes from the JSON file named by STUB_WHISPER_PLAN: an object keyed by
# the input WAV's file name ("*" for any), each value with
#   progress: lines for standard error (each gets a line feed)
#   repeat: how many times the progress lines are printed, as fast as the pipe takes them (default 1)
#   json: the document's text, or json_hex: its bytes in hexadecimal
#   json_pad: that many spaces after the document's text
#   json_link: the document is a symbolic link to this path instead
#   json_fifo: the document is a FIFO instead, into which a helper writes the json text for
#     whoever opens it (the helper gives up after 30 s)
#   touch: a file made once everything else is done, just before the exit
#   exit: the exit code (default 0), or signal: a signal number to end with
#   held: true to wait first until the test lets the run go (held_run.py)
# Each run appends one JSON line to STUB_WHISPER_LOG: its arguments, LD_LIBRARY_PATH, the WAV's name.
import json
import os
import signal
import sys

args = sys.argv[1:]
plan = json.load(open(os.environ["STUB_WHISPER_PLAN"]))
wav = args[args.index("-f") + 1]
stem = args[args.index("-of") + 1]
name = os.path.basename(wav)
case = plan.get(name, plan.get("*", {}))

log = os.environ.get("STUB_WHISPER_LOG")
if log:
    with open(log, "a") as out:
        out.write(json.dumps({"argv": args, "ld_library_path": os.environ.get("LD_LIBRARY_PATH"),
                              "wav": name, "stdin_tty": os.isatty(0)}) + "\n")

if case.get("held"):
    import held_run
    held_run.hold(wav)

repeat = case.get("repeat", 1)
if repeat == 1:
    for line in case.get("progress", []):
        sys.stderr.write(line + "\n")
        sys.stderr.flush()
else:
    block = "".join(line + "\n" for line in case.get("progress", [])).encode()
    for _ in range(repeat):
        os.write(2, block)

if "json_link" in case:
    os.symlink(case["json_link"], stem + ".json")
elif "json_fifo" in case:
    os.mkfifo(stem + ".json")
    if os.fork() == 0:
        # Not holding the progress pipe, so the run is not taken to go on printing.
        os.close(2)
        signal.alarm(30)
        with open(stem + ".json", "w", encoding="utf-8") as out:
            out.write(case["json_fifo"])
        os._exit(0)
elif "json" in case:
    with open(stem + ".json", "w", encoding="utf-8") as out:
        out.write(case["json"])
        out.write(" " * case.get("json_pad", 0))
elif "json_hex" in case:
    with open(stem + ".json", "wb") as out:
        out.write(bytes.fromhex(case["json_hex"]))

if "touch" in case:
    open(case["touch"], "w").close()

if "signal" in case:
    os.kill(os.getpid(), case["signal"])
sys.exit(case.get("exit", 0))
