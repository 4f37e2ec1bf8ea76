#!/usr/bin/env python3
"""Several hosts on one inbox on GlusterFS: the time to drain it, and how often a file ran twice.

  bench/gluster_drain.py [--build DIR] [--files N] [--rounds R] [--out FILE] [--smoke]

Needs root, /dev/fuse and the GlusterFS programs (glusterfs-server, glusterfs-client). Makes one
volume with tests/support/gluster.sh (one brick on this machine, mounted twice: two FUSE clients,
each with its own caches, standing in for two hosts; default volume and mount options), and
undoes it at the end.

Each round drains N files (default 2,000) twice, in turned order: by 1 runner on client 1, and by
4 runners, two on each client. The runners (Detect Delay 0, Enable Delay 0, the sequence
`echo %2 >> LIST` then `mv %3 DONE/`, LIST a file of the runner's own on the local disk) start on
an inbox that does not exist yet; once each has logged its start, a directory of N files made
through client 1 is renamed into the inbox's place, so that all the files appear at once. The
drain time runs from that rename until DONE holds all N files and the inbox is empty. Every round
counts the sequences and the files whose sequence started more than once (never expected; on a
claim that trusts a client's cached view it is not zero). Medians over the rounds are printed as a
Markdown table; the raw rounds go to --out as JSON.

Then bench/claim_bench (the claim taken and let go on one file, the runner's claim call, a held
file passed over, and the floor of the same calls without the lock) runs on a mount of the volume and on the local disk
(the system's temporary directory), medians of 5 repetitions, printed as a second table.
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

from drain import wait_for  # bench/ is this script's own directory


def fail(message):
    print("gluster_drain: " + message, file=sys.stderr)
    sys.exit(1)


def drain(a, mounts, local, placement):
    """One drain by runners on the clients `placement` (a client index per runner)."""
    tag = f"run-{len(placement)}"
    top = [os.path.join(m, tag) for m in mounts]
    shutil.rmtree(top[0], ignore_errors=True)
    os.makedirs(os.path.join(top[0], "done"))
    staged = os.path.join(top[0], "staged")
    os.makedirs(staged)
    for i in range(a.files):
        with open(os.path.join(staged, f"f{i:06d}.trg"), "w") as f:
            f.write(str(i))
    work = os.path.join(local, tag)
    shutil.rmtree(work, ignore_errors=True)
    procs, lists = [], []
    for r, client in enumerate(placement):
        rdir = os.path.join(work, f"runner-{r}")
        os.makedirs(rdir)
        lists.append(os.path.join(rdir, "ran"))
        subprocess.run([a.kovrec, os.path.join(rdir, "kov.cfg"), "--target-dir",
                        os.path.join(top[client], "inbox"), "--target", "*.trg",
                        "--detect-delay", "0", "--enable-delay", "0",
                        "--dos1", f"echo %2 >> {lists[-1]}",
                        "--dos2", f"mv %3 {os.path.join(top[client], 'done')}/"], check=True)
        env = dict(os.environ)
        env.pop("COMSPEC", None)
        with open(os.path.join(rdir, "kov.out"), "wb") as out:
            procs.append(subprocess.Popen([a.kov, "--log", os.path.join(rdir, "kov.log")],
                                          cwd=rdir, stdin=subprocess.DEVNULL, stdout=out,
                                          stderr=subprocess.STDOUT, env=env))
    inbox, done = os.path.join(top[0], "inbox"), os.path.join(top[0], "done")
    try:
        wait_for(lambda: all(os.path.exists(os.path.join(work, f"runner-{r}", "kov.log"))
                             for r in range(len(placement))), 60, "every runner started")
        time.sleep(1.0)
        t0 = time.monotonic()
        os.rename(staged, inbox)
        # The inbox keeps the runners' lock file, a dot-name.
        wait_for(lambda: len(os.listdir(done)) == a.files
                 and not [n for n in os.listdir(inbox) if not n.startswith(".")], 900,
                 f"{len(placement)} runners to drain the inbox", step=0.002)
        wall = time.monotonic() - t0
        # Past the clients' metadata cache, so that a late second start is counted too.
        time.sleep(2.5)
    finally:
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in procs:
            p.wait(timeout=30)
    counts = {}
    shares = []
    for path in lists:
        names = open(path).read().split() if os.path.exists(path) else []
        shares.append(len(names))
        for n in names:
            counts[n] = counts.get(n, 0) + 1
    if len(counts) != a.files:
        fail(f"{len(placement)} runners: {len(counts)} of {a.files} files ran")
    twice = sum(1 for c in counts.values() if c > 1)
    shutil.rmtree(top[0], ignore_errors=True)
    return {"runners": len(placement), "clients": len(set(placement)), "wall_s": wall,
            "files_per_s": a.files / wall, "sequences": sum(shares), "ran_twice": twice,
            "sequences_per_runner": shares}


def claim_costs(a, where):
    """claim_bench's medians (ns) with its file made under `where`."""
    env = dict(os.environ, KOV_CLAIM_BENCH_DIR=where)
    reps = "1" if a.smoke else "5"
    extra = ["--benchmark_min_time=0.001"] if a.smoke else []
    out = subprocess.run([a.claim_bench, "--benchmark_format=json",
                          f"--benchmark_repetitions={reps}"] + extra,
                         capture_output=True, text=True, env=env, check=True)
    medians = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        if a.smoke or b.get("aggregate_name") == "median":
            medians[b["run_name"]] = b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
    return medians


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(root, "build"))
    p.add_argument("--files", type=int, default=2000)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--out", default=None)
    p.add_argument("--smoke", action="store_true", help="one round of 50 files; judges nothing")
    a = p.parse_args()
    if a.smoke:
        a.files, a.rounds = 50, 1
    a.build = os.path.abspath(a.build)
    a.kov = os.path.join(a.build, "kov", "kov")
    a.kovrec = os.path.join(a.build, "tools", "kovrec")
    a.claim_bench = os.path.join(a.build, "bench", "claim_bench")
    for prog in (a.kov, a.kovrec, a.claim_bench):
        if not os.access(prog, os.X_OK):
            fail(prog + " is not built")
    script = os.path.join(root, "tests", "support", "gluster.sh")
    why = subprocess.run(["bash", script, "check"], capture_output=True, text=True)
    if why.returncode != 0:
        fail("GlusterFS cannot be used here: " + why.stdout.strip())
    base = tempfile.mkdtemp(prefix="kov-gluster-drain.")
    local = os.path.join(base, "local")
    # Named after this process, so that a later run's sweep removes it should this one die.
    name = f"kovg-{os.getpid()}-drain"
    vol = os.path.join(base, "volume")
    up = subprocess.run(["bash", script, "up", name, vol, "2"], capture_output=True, text=True)
    mounts = up.stdout.split()
    rounds = []
    claims = {}
    try:
        if up.returncode != 0 or len(mounts) != 2:
            fail("gluster.sh up failed:\n" + up.stdout + up.stderr)
        layouts = {1: [0], 4: [0, 0, 1, 1]}
        for r in range(a.rounds):
            order = [1, 4] if r % 2 == 0 else [4, 1]
            results = [drain(a, mounts, local, layouts[n]) for n in order]
            rounds.append(results)
            print(f"round {r + 1}: " + ", ".join(
                f"{x['runners']} runners {x['wall_s']:.2f} s ({x['ran_twice']} ran twice)"
                for x in results), file=sys.stderr)
        claims = {"GlusterFS (FUSE mount)": claim_costs(a, mounts[0]),
                  "local disk": claim_costs(a, tempfile.gettempdir())}
    finally:
        down = subprocess.run(["bash", script, "down", name, vol], capture_output=True, text=True)
        if down.returncode != 0:
            print("gluster_drain: gluster.sh down failed:\n" + down.stderr, file=sys.stderr)
        shutil.rmtree(base, ignore_errors=True)
    if a.out:
        with open(a.out, "w") as f:
            json.dump({"files": a.files, "nproc": os.cpu_count(),
                       "load": open("/proc/loadavg").read().split()[:3], "rounds": rounds,
                       "claim_ns": claims}, f,
                      indent=1)

    def median(n, key):
        return statistics.median(x[key] for rnd in rounds for x in rnd if x["runners"] == n)

    one = median(1, "wall_s")
    print(f"| runners | drain time, {a.files:,} files | files/s | speed-up over 1 runner "
          "| sequences | files run twice or more |")
    print("|---|---|---|---|---|---|")
    for n, label in ((1, "1 on 1 client"), (4, "4, two on each of 2 clients")):
        w = median(n, "wall_s")
        print(f"| {label} | {w:.2f} s | {a.files / w:,.0f} | {one / w:.2f}x "
              f"| {median(n, 'sequences'):.0f} | {median(n, 'ran_twice'):.0f} |")

    print()
    print("| claim_bench | " + " | ".join(claims) + " |")
    print("|---|" + "---|" * len(claims))
    for op in next(iter(claims.values()), {}):
        print(f"| {op} | " + " | ".join(f"{c[op] / 1000:,.1f} µs" for c in claims.values()) + " |")


if __name__ == "__main__":
    main()
