#!/usr/bin/env python3
"""Whole-process measurements of kov and kovcfg for bench/run.sh. Each subcommand prints one
JSON object on stdout; run.sh puts each beside its reference and computes the ratios.

  probe.py idle     --kov K --kovrec R --work W --seconds S
  probe.py launches --kov K --kovrec R --work W --kind enable|dos --commands N
  probe.py latency  --kov K --kovrec R --work W --stamp STAMP --trials N
  probe.py poll     --kov K --kovrec R --work W --dir D --seconds S
  probe.py kov-rss  --kov K --kovrec R --work W --dir D --seconds S
  probe.py kovcfg   --kovcfg C --kovrec R --work W --chars N

Nothing here judges a figure; it only measures. A program that does not behave as expected
(no banner, no launch within the deadline) ends the probe with an error and exit status 1.
"""

import argparse
import fcntl
import json
import os
import pty
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import termios
import time

BANNER_WAIT = 3.0  # kov waits this long after its banner before its first poll
TICKS = os.sysconf("SC_CLK_TCK")


def fail(message):
    print("probe: " + message, file=sys.stderr)
    sys.exit(1)


def fresh_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def write_config(kovrec, work, **fields):
    args = [kovrec, os.path.join(work, "kov.cfg")]
    for name, value in fields.items():
        args += ["--" + name.replace("_", "-"), str(value)]
    subprocess.run(args, check=True)


def cpu_seconds(pid):
    """utime + stime of the process, from /proc/PID/stat (clock ticks)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # fields[0] is the state (field 3); utime and stime are fields 14 and 15.
    return (int(fields[11]) + int(fields[12])) / TICKS


def cpu_ns_schedstat(pid):
    """Time on the processor in ns, from /proc/PID/schedstat (finer than the ticks)."""
    try:
        with open(f"/proc/{pid}/schedstat") as f:
            return int(f.read().split()[0])
    except OSError:
        return None


def wait_for(predicate, deadline, what, step=0.0005):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    fail("timed out waiting for " + what)


class output_counter:
    """Counts a marker in a file that a running program appends to."""

    def __init__(self, path, marker):
        self.f = open(path, "rb")
        self.marker = marker
        self.count = 0
        self.tail = b""

    def update(self):
        data = self.f.read()
        if data:
            chunk = self.tail + data
            self.count += chunk.count(self.marker)
            self.tail = chunk[-(len(self.marker) - 1):] if len(self.marker) > 1 else b""
        return self.count


def start_kov(kov, work, out_name="out.txt", env=None):
    out = open(os.path.join(work, out_name), "wb")
    proc = subprocess.Popen([kov], cwd=work, stdin=subprocess.DEVNULL, stdout=out,
                            stderr=subprocess.STDOUT, env=env)
    out.close()
    return proc


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def cmd_idle(a):
    work = fresh_dir(a.work)
    os.makedirs(os.path.join(work, "inbox"))
    write_config(a.kovrec, work, target_dir="inbox", target="*.trg", detect_delay=1,
                 enable_delay=0, dos1="true")
    proc = start_kov(a.kov, work)
    try:
        time.sleep(BANNER_WAIT + 1.0)  # past the banner: the watch loop alone from here
        if proc.poll() is not None:
            fail("kov ended before the watch loop")
        c0, s0, t0 = cpu_seconds(proc.pid), cpu_ns_schedstat(proc.pid), time.monotonic()
        time.sleep(a.seconds)
        c1, s1, t1 = cpu_seconds(proc.pid), cpu_ns_schedstat(proc.pid), time.monotonic()
    finally:
        stop(proc)
    wall = t1 - t0
    result = {"wall_s": wall, "cpu_s": c1 - c0, "core_fraction": (c1 - c0) / wall}
    if s0 is not None and s1 is not None:
        result["schedstat_cpu_s"] = (s1 - s0) / 1e9
        result["schedstat_core_fraction"] = (s1 - s0) / 1e9 / wall
    print(json.dumps(result))


def cmd_launches(a):
    """kov's time per command over many detections with detect_delay 0: one enabling file that
    stays, so it is found on every second poll, and one command per detection."""
    work = fresh_dir(a.work)
    os.makedirs(os.path.join(work, "inbox"))
    open(os.path.join(work, "inbox", "go.trg"), "w").close()
    if a.kind == "enable":
        fields = {"enable": "/bin/true"}
        marker = b"Executing ENABLE Commandline"
    else:
        fields = {"dos1": "true"}
        marker = b"Executing DOS 1 Command"
    write_config(a.kovrec, work, target_dir="inbox", target="*.trg", detect_delay=0,
                 enable_delay=0, **fields)
    proc = start_kov(a.kov, work)
    try:
        # The output is written out before every launch, so each marker is one launch begun.
        counter = output_counter(os.path.join(work, "out.txt"), marker)
        first = wait_for(counter.update, BANNER_WAIT + 10, "the first launch")
        c0, t0, n0 = cpu_ns_schedstat(proc.pid), time.monotonic(), first
        target = n0 + a.commands
        end = time.monotonic() + 120
        while counter.update() < target:
            if time.monotonic() > end or proc.poll() is not None:
                fail("kov stopped launching")
            time.sleep(0.0005)
        t1, n1 = time.monotonic(), counter.count
        c1 = cpu_ns_schedstat(proc.pid)
    finally:
        stop(proc)
    n = n1 - n0
    print(json.dumps({"kind": a.kind, "commands": n, "wall_s": t1 - t0,
                      "per_command_s": (t1 - t0) / n,
                      "runner_cpu_per_command_s": (c1 - c0) / 1e9 / n if c0 is not None else None}))


def cmd_latency(a):
    """From the moment an enabling file is created to the moment its first command starts."""
    work = fresh_dir(a.work)
    inbox = os.path.join(work, "inbox")
    os.makedirs(inbox)
    stamps = os.path.join(work, "stamps.txt")
    open(stamps, "w").close()
    write_config(a.kovrec, work, target_dir=inbox, target="*.trg", detect_delay=0,
                 enable_delay=0, enable=f"{a.stamp} {stamps} %3")
    proc = start_kov(a.kov, work)
    latencies = []
    try:
        time.sleep(BANNER_WAIT + 0.5)
        with open(stamps, "rb") as sf:
            for i in range(a.trials):
                # Spread the creations over the poll so they do not fall in step with it.
                time.sleep(0.002 + (i % 7) * 0.0007)
                path = os.path.join(inbox, f"t{i}.trg")
                created = time.time_ns()
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
                os.close(fd)
                line = wait_for(lambda: sf.readline(), 10, f"the command of trial {i}", 0.0001)
                latencies.append((int(line) - created) / 1e9)
                wait_for(lambda: not os.path.exists(path), 10, "the file's removal", 0.0001)
    finally:
        stop(proc)
    print(json.dumps({"trials": len(latencies), "median_s": statistics.median(latencies),
                      "p90_s": sorted(latencies)[int(len(latencies) * 0.9) - 1 if len(latencies) >= 10 else -1],
                      "min_s": min(latencies), "max_s": max(latencies)}))


def perf_count(pid, seconds, events):
    """Counts events of a running process with perf stat; None when perf cannot."""
    perf = shutil.which("perf")
    if not perf:
        return None
    r = subprocess.run([perf, "stat", "-x", ",", "-e", ",".join(events), "-p", str(pid), "--",
                        "sleep", str(seconds)], capture_output=True, text=True)
    counts = {}
    for line in r.stderr.splitlines():
        parts = line.split(",")
        if len(parts) >= 3:
            try:
                counts[parts[2]] = float(parts[0])
            except ValueError:
                return None
    return counts if all(e in counts for e in events) else None


def cmd_poll(a):
    """kov's own time per poll over a directory with nothing to find, detect_delay 0: every
    poll opens the directory once (its search pass) and opens nothing else, so perf's count
    of openat calls is the count of polls."""
    work = fresh_dir(a.work)
    write_config(a.kovrec, work, target_dir=a.dir, target="*.trg", detect_delay=0,
                 enable_delay=0, dos1="true")
    # Read on every poll (KOV_WATCH=off): a watched directory that does not change is not
    # polled at all without a pause.
    proc = start_kov(a.kov, work, env=dict(os.environ, KOV_WATCH="off"))
    try:
        time.sleep(BANNER_WAIT + 0.5)
        t0 = time.monotonic()
        counts = perf_count(proc.pid, a.seconds,
                            ["task-clock", "syscalls:sys_enter_openat"])
        wall = time.monotonic() - t0
    finally:
        stop(proc)
    if counts is None:
        print(json.dumps({"unavailable": "perf stat with syscall tracepoints"}))
        return
    polls = counts["syscalls:sys_enter_openat"]
    if polls < 1:
        fail("kov made no poll")
    print(json.dumps({"polls": polls, "wall_s": wall, "per_poll_s": wall / polls,
                      "cpu_per_poll_s": counts["task-clock"] / 1e3 / polls}))


def time_v_rss_kib(path):
    with open(path) as f:
        for line in f:
            if "Maximum resident set size" in line:
                return int(line.rsplit(":", 1)[1])
    fail("no peak resident size in " + path)


def cmd_kov_rss(a):
    """Peak resident memory of kov under /usr/bin/time -v: searching the given directory, with
    one detection running its commands through both launch paths."""
    work = fresh_dir(a.work)
    open(os.path.join(a.dir, "zz-rss.trg"), "w").close()
    try:
        write_config(a.kovrec, work, target_dir=a.dir, target="*.trg", detect_delay=0,
                     enable_delay=0, dos1="echo %2", enable="/bin/true %3")
        report = os.path.join(work, "time.txt")
        out = open(os.path.join(work, "out.txt"), "wb")
        proc = subprocess.Popen(["/usr/bin/time", "-v", "-o", report, a.kov], cwd=work,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        out.close()
        time.sleep(BANNER_WAIT + a.seconds)
        kids = subprocess.run(["pgrep", "-P", str(proc.pid)], capture_output=True, text=True)
        for pid in kids.stdout.split():
            os.kill(int(pid), signal.SIGTERM)
        proc.wait(timeout=10)
    finally:
        os.unlink(os.path.join(a.dir, "zz-rss.trg"))
    with open(os.path.join(work, "out.txt"), "rb") as f:
        if b"Executing ENABLE Commandline" not in f.read():
            fail("kov ran no detection while measured")
    print(json.dumps({"max_rss_kib": time_v_rss_kib(report)}))


class pty_program:
    """A program in a pseudo-terminal of 80 x 25, its output counted byte for byte."""

    def __init__(self, argv, cwd, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(cwd)
            os.execvpe(argv[0], argv, env)
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 80, 0, 0))
        self.total = 0

    def read_until_quiet(self, quiet, deadline, need=1):
        """Reads until `need` bytes came and then nothing for `quiet` seconds."""
        got = 0
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            r, _, _ = select.select([self.fd], [], [], quiet)
            if not r:
                if got >= need:
                    return got
                continue
            try:
                data = os.read(self.fd, 65536)
            except OSError:
                return got  # the program ended
            if not data:
                return got
            got += len(data)
            self.total += len(data)
        return got

    def type(self, data):
        os.write(self.fd, data)

    def wait(self, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.read_until_quiet(0.05, 0.1, need=0)
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                return status
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        fail("kovcfg did not end")


def cmd_kovcfg(a):
    work = fresh_dir(a.work)
    write_config(a.kovrec, work, target_dir="/var/spool/inbox", target="*.trg",
                 detect_delay=5, enable_delay=1, dos1="echo found %2 in %1",
                 enable="/bin/true %3", dos2="mv %3 /var/spool/done/")
    report = os.path.join(work, "time.txt")
    env = dict(os.environ, TERM=a.term, LINES="25", COLUMNS="80")
    prog = pty_program(["/usr/bin/time", "-v", "-o", report, a.kovcfg], work, env)
    form = prog.read_until_quiet(0.5, 15, need=200)
    if form == 0:
        fail("kovcfg drew nothing")
    # Enter leaves a field for the next: two of them reach the first text field, the target
    # directory, which is written over from its start.
    prog.type(b"\r")
    prog.read_until_quiet(0.1, 5)
    prog.type(b"\r")
    moved = prog.read_until_quiet(0.1, 5)
    typed = 0
    for i in range(a.chars):
        prog.type(bytes([ord("a") + i % 26]))
        typed += prog.read_until_quiet(0.05, 5)
    prog.type(b"\x1b")
    status = prog.wait(15)
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        fail(f"kovcfg ended with status {status}")
    print(json.dumps({"term": a.term, "form_bytes": form, "next_field_bytes": moved,
                      "chars": a.chars, "typed_bytes": typed,
                      "bytes_per_char": typed / a.chars if a.chars else 0,
                      "max_rss_kib": time_v_rss_kib(report)}))


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    for name in ("idle", "launches", "latency", "poll", "kov-rss", "kovcfg"):
        s = sub.add_parser(name)
        s.add_argument("--kovrec", required=True)
        s.add_argument("--work", required=True)
        if name == "kovcfg":
            s.add_argument("--kovcfg", required=True)
            s.add_argument("--chars", type=int, default=40)
            s.add_argument("--term", default="xterm-256color")
        else:
            s.add_argument("--kov", required=True)
        if name in ("idle", "poll", "kov-rss"):
            s.add_argument("--seconds", type=float, default=30)
        if name in ("poll", "kov-rss"):
            s.add_argument("--dir", required=True)
        if name == "launches":
            s.add_argument("--kind", choices=["enable", "dos"], required=True)
            s.add_argument("--commands", type=int, default=500)
        if name == "latency":
            s.add_argument("--stamp", required=True)
            s.add_argument("--trials", type=int, default=200)
    a = p.parse_args()
    # The programs run in their own work directories: name them absolutely.
    for name in ("kov", "kovcfg", "kovrec", "stamp", "dir", "work"):
        if getattr(a, name, None):
            setattr(a, name, os.path.abspath(getattr(a, name)))
    {"idle": cmd_idle, "launches": cmd_launches, "latency": cmd_latency, "poll": cmd_poll,
     "kov-rss": cmd_kov_rss, "kovcfg": cmd_kovcfg}[a.cmd](a)


if __name__ == "__main__":
    main()
