#!/usr/bin/env python3
"""Time to drain one inbox with several kov runners sharing it.

  bench/drain.py [--build DIR] [--work DIR] [--files N] [--runners 1,2,4] [--rounds R]
                 [--out FILE] [--smoke] [--inbox DIR]

Each round starts the runners on an inbox that does not exist yet, waits until every one of
them polls, then renames a prepared directory of N files into the inbox's place, so that all the
files appear at once. The drain time runs from that rename to the moment the inbox is empty;
every file's sequence is `mv %3 DONE/` through the command interpreter, and each round checks
that every file arrived in DONE exactly once and that no runner reported a failed move. The
reference is the same sequence run by a shell loop, one `sh -c 'mv FILE DONE/'` per file, back to
back: the floor a single runner cannot go below. Runner counts are interleaved within each round,
and the medians over the rounds are printed as a Markdown table (raw rounds as JSON with --out).

--inbox DIR: the inbox is DIR, which already holds many names that do not match (a bench
directory, bench_tool make-dir); the N files are renamed into it one after another, as fast as
this script can, and the drain ends once DONE holds them all. The shell loop then moves the same
files out of DIR by a list made beforehand, so that it reads nothing either.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

BANNER_WAIT = 3.0
DETECTED = b"Enabling File Detected...."
WAITING = b"Waiting (ESC to Exit)"


def fail(message):
    print("drain: " + message, file=sys.stderr)
    sys.exit(1)


def make_files(path, files):
    os.makedirs(path)
    for i in range(files):
        with open(os.path.join(path, f"f{i:06d}.trg"), "w") as f:
            f.write(str(i))


def wait_for(predicate, seconds, what, step=0.001):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(step)
    fail("timed out waiting for " + what)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def clear_inbox(inbox):
    """Rids a shared inbox of files an earlier run left behind."""
    for e in os.scandir(inbox):
        if e.name.endswith(".trg"):
            os.unlink(e.path)


def drain_with_runners(a, work, runners):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    inbox, done, staged = (os.path.join(work, n) for n in ("inbox", "done", "staged"))
    if a.inbox:
        inbox = a.inbox
        clear_inbox(inbox)
    os.makedirs(done)
    make_files(staged, a.files)
    procs = []
    for r in range(runners):
        rdir = os.path.join(work, f"runner-{r}")
        os.makedirs(rdir)
        subprocess.run([a.kovrec, os.path.join(rdir, "kov.cfg"), "--target-dir", inbox,
                        "--target", "*.trg", "--detect-delay", "0", "--dos1", f"mv %3 {done}/"],
                       check=True)
        out = open(os.path.join(rdir, "kov.out"), "wb")
        env = dict(os.environ)
        env.pop("COMSPEC", None)
        procs.append(subprocess.Popen([a.kov], cwd=rdir, stdin=subprocess.DEVNULL, stdout=out,
                                      stderr=subprocess.STDOUT, env=env))
        out.close()
    outs = [os.path.join(work, f"runner-{r}", "kov.out") for r in range(runners)]
    try:
        # Idle polls with no pause keep the output buffered: the waiting line shows once the
        # first buffer is written out, well after the banner.
        time.sleep(BANNER_WAIT)
        wait_for(lambda: all(WAITING in read(o) for o in outs), 120, "every runner polling")
        t0 = time.monotonic()
        if a.inbox:
            for name in os.listdir(staged):
                os.rename(os.path.join(staged, name), os.path.join(inbox, name))
        else:
            os.rename(staged, inbox)
        end = t0 + 600

        def drained():
            return len(os.listdir(done)) == a.files if a.inbox else not os.listdir(inbox)
        while not drained():
            if time.monotonic() > end:
                fail(f"{runners} runners: inbox not drained")
            time.sleep(0.001 if not a.inbox else 0.005)
        wall = time.monotonic() - t0
    finally:
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in procs:
            p.wait(timeout=10)
    moved = sorted(os.listdir(done))
    if len(moved) != a.files or len(set(moved)) != a.files:
        fail(f"{runners} runners: {len(moved)} files in done, expected {a.files}")
    shares = []
    for o in outs:
        text = read(o)
        if b"mv:" in text or b"ERROR executing" in text:
            fail(f"{runners} runners: a command failed, see {o}")
        shares.append(text.count(DETECTED))
    if sum(shares) != a.files:
        fail(f"{runners} runners: {sum(shares)} sequences for {a.files} files")
    return {"runners": runners, "wall_s": wall, "files_per_s": a.files / wall,
            "sequences_per_runner": shares}


def drain_by_shell_loop(a, work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    inbox, done = os.path.join(work, "inbox"), os.path.join(work, "done")
    os.makedirs(done)
    if a.inbox:
        staged = os.path.join(work, "staged")
        make_files(staged, a.files)
        inbox = a.inbox
        clear_inbox(inbox)
        listing = os.path.join(work, "list")
        with open(listing, "w") as f:
            for name in sorted(os.listdir(staged)):
                os.rename(os.path.join(staged, name), os.path.join(inbox, name))
                f.write(os.path.join(inbox, name) + "\n")
        script = f'while IFS= read -r f; do sh -c "mv $f {done}/"; done < {listing}'
    else:
        make_files(inbox, a.files)
        script = f'for f in "{inbox}"/*.trg; do sh -c "mv $f {done}/"; done'
    t0 = time.monotonic()
    subprocess.run(["sh", "-c", script], check=True)
    wall = time.monotonic() - t0
    if len(os.listdir(done)) != a.files or (not a.inbox and os.listdir(inbox)):
        fail("the shell loop did not move every file")
    return {"runners": 0, "wall_s": wall, "files_per_s": a.files / wall}


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(root, "build"))
    p.add_argument("--work", default=None)
    p.add_argument("--files", type=int, default=1000)
    p.add_argument("--runners", default="1,2,4")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--out", default=None)
    p.add_argument("--inbox", default=None, help="an inbox already holding other names")
    p.add_argument("--smoke", action="store_true", help="one round of 50 files; judges nothing")
    a = p.parse_args()
    if a.smoke:
        a.files, a.rounds = 50, 1
    if a.inbox:
        a.inbox = os.path.abspath(a.inbox)
    a.build = os.path.abspath(a.build)
    a.kov = os.path.join(a.build, "kov", "kov")
    a.kovrec = os.path.join(a.build, "tools", "kovrec")
    for prog in (a.kov, a.kovrec):
        if not os.access(prog, os.X_OK):
            fail(prog + " is not built")
    counts = [int(n) for n in a.runners.split(",")]
    base = a.work or tempfile.mkdtemp(prefix="kov-drain.")
    rounds = []
    try:
        for r in range(a.rounds):
            # Interleaved, and in a turned order each round, so that drift in the machine's
            # load spreads over every count.
            order = counts[r % len(counts):] + counts[:r % len(counts)]
            results = [drain_by_shell_loop(a, os.path.join(base, "loop"))]
            for n in order:
                results.append(drain_with_runners(a, os.path.join(base, f"r{n}"), n))
            rounds.append(results)
            print(f"round {r + 1}: " + ", ".join(
                f"{x['runners'] or 'loop'} {x['wall_s']:.3f} s" for x in results),
                file=sys.stderr)
    finally:
        if a.work is None:
            shutil.rmtree(base, ignore_errors=True)
    if a.out:
        with open(a.out, "w") as f:
            json.dump({"files": a.files, "inbox": a.inbox, "nproc": os.cpu_count(),
                       "load": open("/proc/loadavg").read().split()[:3], "rounds": rounds}, f,
                      indent=1)

    def median(n, key):
        return statistics.median(x[key] for rnd in rounds for x in rnd if x["runners"] == n)

    one = median(counts[0], "wall_s")
    print(f"| runners | drain time, {a.files} files | files/s | speed-up over {counts[0]} |")
    print("|---|---|---|---|")
    loop = median(0, "wall_s")
    print(f"| shell loop (reference) | {loop:.2f} s | {a.files / loop:,.0f} | — |")
    for n in counts:
        w = median(n, "wall_s")
        print(f"| {n} | {w:.2f} s | {a.files / w:,.0f} | {one / w:.2f}x |")


if __name__ == "__main__":
    main()
