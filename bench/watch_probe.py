#!/usr/bin/env python3
"""Measurements of kov's change-aware search for bench/run.sh, beside the same job done by
`inotifywait -m` with a shell loop and by `entr`. Each subcommand prints one JSON object.

  watch_probe.py idle    --kov K --kovrec R --work W --dir D --delay N --watch on|off --seconds S
  watch_probe.py latency --kov K --kovrec R --work W --stamp STAMP --delay N --watch on|off
                         --trials N [--idle-seconds S] [--inbox DIR]
  watch_probe.py tool    --tool inotifywait|entr --work W --stamp STAMP --trials N
                         --idle-seconds S [--inbox DIR]

idle: kov's CPU (whole process, /proc) while it watches D for *.trg with nothing matching.
latency: from a file's creation to its first command starting (bench_stamp), trial by trial;
with --idle-seconds also kov's CPU over that long a stretch with nothing arriving.
tool: the same latency and idle CPU for the other tool, its whole process group counted.
--watch off starts kov with KOV_WATCH=off: every poll reads the directory, as before.
--inbox DIR: the trials arrive in DIR, which already holds names that do not match (a bench
directory of N entries, bench_tool make-dir), instead of an empty inbox; the result says N.
"""

import argparse
import json
import math
import os
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import probe  # noqa: E402  (the shared helpers of bench/probe.py)


def kov_env(watch):
    env = dict(os.environ)
    if watch == "off":
        env["KOV_WATCH"] = "off"
    else:
        env.pop("KOV_WATCH", None)
    return env


def start_kov(kov, work, watch):
    out = open(os.path.join(work, "out.txt"), "wb")
    proc = subprocess.Popen([kov], cwd=work, stdin=subprocess.DEVNULL, stdout=out,
                            stderr=subprocess.STDOUT, env=kov_env(watch))
    out.close()
    return proc


def group_cpu_s(pgid):
    """utime + stime of every process in process group `pgid`, in seconds."""
    total = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid:  # field 5, the process group
            total += int(fields[11]) + int(fields[12])
    return total / probe.TICKS


def cpu_over(seconds, measure):
    c0, t0 = measure(), time.monotonic()
    time.sleep(seconds)
    c1, t1 = measure(), time.monotonic()
    return {"wall_s": t1 - t0, "cpu_s": c1 - c0, "core_fraction": (c1 - c0) / (t1 - t0)}


def kov_cpu(proc):
    """Processor time of kov: schedstat (ns) when there is one, else the ticks."""
    ns = probe.cpu_ns_schedstat(proc.pid)
    return ns / 1e9 if ns is not None else probe.cpu_seconds(proc.pid)


def cmd_idle(a):
    work = probe.fresh_dir(a.work)
    probe.write_config(a.kovrec, work, target_dir=a.dir, target="*.trg",
                       detect_delay=a.delay, enable_delay=0, dos1="true")
    proc = start_kov(a.kov, work, a.watch)
    try:
        time.sleep(probe.BANNER_WAIT + 1.0)
        if proc.poll() is not None:
            probe.fail("kov ended before the watch loop")
        result = cpu_over(a.seconds, lambda: kov_cpu(proc))
    finally:
        probe.stop(proc)
    entries = sum(1 for _ in os.scandir(a.dir))
    result.update({"entries": entries, "watch": a.watch, "delay": a.delay})
    print(json.dumps(result))


def percentile(values, p):
    """Nearest rank."""
    s = sorted(values)
    return s[max(0, math.ceil(p / 100 * len(s)) - 1)]


def summary(latencies):
    return {"trials": len(latencies), "median_s": statistics.median(latencies),
            "p99_s": percentile(latencies, 99), "min_s": min(latencies),
            "max_s": max(latencies)}


def run_trials(inbox, stamps, trials, deadline, kick=None):
    """Creates inbox/tN.trg one after another, each once the last was handled; the time from
    each creation to the stamp its command wrote. A trial not handled within `deadline` counts
    as missed (its file is removed, and `kick` may wake the tool)."""
    latencies, missed = [], 0
    with open(stamps, "rb") as sf:
        for i in range(trials):
            # Spread the creations so that they do not fall in step with anything.
            time.sleep(0.002 + (i % 7) * 0.0007)
            path = os.path.join(inbox, f"t{i}.trg")
            created = time.time_ns()
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            os.close(fd)
            end = time.monotonic() + deadline
            line = b""
            while time.monotonic() < end:
                line = sf.readline()
                if line:
                    break
                time.sleep(0.0001)
            if not line:
                missed += 1
                if os.path.exists(path):
                    os.unlink(path)
                if kick:
                    kick()
                continue
            latencies.append((int(line) - created) / 1e9)
            end = time.monotonic() + 10
            while os.path.exists(path) and time.monotonic() < end:
                time.sleep(0.0001)
    return latencies, missed


def latency_setup(work_dir, inbox=None):
    """A fresh work directory with an empty stamps file, and an empty inbox in it, or `inbox`
    rid of files that a run ended early left behind."""
    work = probe.fresh_dir(work_dir)
    if inbox is None:
        inbox = os.path.join(work, "inbox")
        os.makedirs(inbox)
    else:
        for e in os.scandir(inbox):
            if e.name.endswith(".trg") or e.name.startswith("kick"):
                os.unlink(e.path)
    stamps = os.path.join(work, "stamps.txt")
    open(stamps, "w").close()
    return work, inbox, stamps


def entries(inbox):
    return sum(1 for _ in os.scandir(inbox))


def cmd_latency(a):
    work, inbox, stamps = latency_setup(a.work, a.inbox)
    probe.write_config(a.kovrec, work, target_dir=inbox, target="*.trg",
                       detect_delay=a.delay, enable_delay=0,
                       enable=f"{a.stamp} {stamps} %3")
    proc = start_kov(a.kov, work, a.watch)
    try:
        time.sleep(probe.BANNER_WAIT + 0.5)
        # The first pass reads the whole inbox: the trials start once kov waits after it.
        wait_kov_polling(work)
        idle = cpu_over(a.idle_seconds, lambda: kov_cpu(proc)) if a.idle_seconds else None
        # Every poll that reads the directory waits up to a whole Detect Delay: allow two.
        latencies, missed = run_trials(inbox, stamps, a.trials, 2 * a.delay + 10)
    finally:
        probe.stop(proc)
    if not latencies:
        probe.fail("no trial was handled")
    result = summary(latencies)
    result.update({"missed": missed, "watch": a.watch, "delay": a.delay,
                   "entries": entries(inbox)})
    if idle:
        result["idle"] = idle
    print(json.dumps(result))


def wait_kov_polling(work, seconds=120):
    """Until kov's status line shows: its first pass has ended."""
    out = os.path.join(work, "out.txt")
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        with open(out, "rb") as f:
            if b"Waiting (ESC to Exit)" in f.read():
                return
        time.sleep(0.01)
    probe.fail("kov did not reach its first pause")


def cmd_tool(a):
    work, inbox, stamps = latency_setup(a.work, a.inbox)
    if a.tool == "inotifywait":
        # The usual job: every name created in or moved into the inbox, matched by the shell.
        script = (f"inotifywait -m -q -e create -e moved_to --format %f {inbox} | "
                  f"while IFS= read -r f; do case \"$f\" in *.trg) "
                  f"{a.stamp} {stamps} \"{inbox}/$f\";; esac; done")
    else:
        # entr's own way to follow new files: -d ends entr when the directory gains a file,
        # and the loop starts it again after handling what is there.
        keep = os.path.join(inbox, "keep")
        open(keep, "w").close()
        script = (f"while :; do echo {keep} | entr -dnp true >/dev/null 2>&1; "
                  f"for f in {inbox}/*.trg; do [ -e \"$f\" ] && {a.stamp} {stamps} \"$f\"; "
                  f"done; done")
    proc = subprocess.Popen(["sh", "-c", script], cwd=work, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    kicks = [0]

    def kick():
        kicks[0] += 1
        open(os.path.join(inbox, f"kick{kicks[0]}"), "w").close()

    try:
        time.sleep(1.0)  # the watch is set up
        idle = cpu_over(a.idle_seconds, lambda: group_cpu_s(proc.pid))
        latencies, missed = run_trials(inbox, stamps, a.trials, 1.5, kick)
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait()
    if not latencies:
        probe.fail(f"{a.tool} handled no trial")
    result = summary(latencies)
    result.update({"tool": a.tool, "missed": missed, "idle": idle, "entries": entries(inbox)})
    print(json.dumps(result))


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    for name in ("idle", "latency", "tool"):
        s = sub.add_parser(name)
        s.add_argument("--work", required=True)
        if name == "tool":
            s.add_argument("--tool", choices=["inotifywait", "entr"], required=True)
        else:
            s.add_argument("--kov", required=True)
            s.add_argument("--kovrec", required=True)
            s.add_argument("--delay", type=int, required=True)
            s.add_argument("--watch", choices=["on", "off"], required=True)
        if name == "idle":
            s.add_argument("--dir", required=True)
            s.add_argument("--seconds", type=float, default=15)
        else:
            s.add_argument("--stamp", required=True)
            s.add_argument("--trials", type=int, default=200)
            s.add_argument("--idle-seconds", type=float, default=0 if name == "latency" else 15)
            s.add_argument("--inbox", default=None)
    a = p.parse_args()
    for name in ("kov", "kovrec", "stamp", "dir", "work", "inbox"):
        if getattr(a, name, None):
            setattr(a, name, os.path.abspath(getattr(a, name)))
    {"idle": cmd_idle, "latency": cmd_latency, "tool": cmd_tool}[a.cmd](a)


if __name__ == "__main__":
    main()
