#!/usr/bin/env python3
"""The change-aware search's results from bench/run.sh as Markdown, appended to the summary:
kov watched beside kov reading the directory on every poll, and beside inotifywait and entr
doing the same job in the same run.

  watch_summary.py RESULTS_DIR [--smoke]

With --smoke it only checks that every result is there and well formed, and judges nothing."""

import glob
import json
import os
import sys

GOAL_IDLE = 0.001  # fraction of one core
GOAL_MEDIAN_S = 0.005
GOAL_P99_S = 0.020


def load(out, name):
    with open(os.path.join(out, name)) as f:
        return json.load(f)


def ms(s):
    return f"{s * 1e3:.3f} ms"


def pct(fraction):
    return f"{fraction * 100:.4f} %"


def main():
    out = sys.argv[1]
    smoke = "--smoke" in sys.argv
    lines, goals = [], []
    p = lines.append

    p("## Change-aware search\n")
    p("kov as it runs by default (the directory watched with inotify where the file system "
      "reports changes) beside kov with `KOV_WATCH=off` (the directory read on every poll, as "
      "before), in the same run. CPU is the whole process's time on the processor "
      "(/proc/PID/schedstat) over the stretch measured.\n")

    p("### Idle kov at detect_delay 1, nothing matching\n")
    p("| entries | watched | read on every poll | watched / read |")
    p("|---|---|---|---|")
    sizes = sorted({int(os.path.basename(f).split("-")[2])
                    for f in glob.glob(os.path.join(out, "watch-idle-*-on.json"))})
    for n in sizes:
        on = load(out, f"watch-idle-{n}-on.json")
        off = load(out, f"watch-idle-{n}-off.json")
        ratio = on["core_fraction"] / off["core_fraction"] if off["core_fraction"] else 0
        p(f"| {n:,} | {pct(on['core_fraction'])} | {pct(off['core_fraction'])} | "
          f"{ratio:.4f} |")
        goals.append((f"idle CPU watched < {GOAL_IDLE * 100} % of a core, {n:,} entries",
                      pct(on["core_fraction"]), on["core_fraction"] < GOAL_IDLE))
    p("")

    p("### From a file's creation to its first command starting\n")
    p("The command is `bench_stamp` started directly (it writes CLOCK_REALTIME at its start and "
      "removes the file); each trial creates one file once the last one is handled. Idle CPU: "
      "the same kov over a stretch with nothing arriving.\n")
    p("| kov | detect_delay | trials | median | p99 | max | missed | idle CPU |")
    p("|---|---|---|---|---|---|---|---|")
    rows = [("watched", 0, "on"), ("watched", 1, "on"), ("watched", 5, "on"),
            ("read on every poll", 0, "off"), ("read on every poll", 1, "off")]
    for label, delay, w in rows:
        r = load(out, f"watch-latency-{delay}-{w}.json")
        idle = pct(r["idle"]["core_fraction"]) if "idle" in r else "—"
        p(f"| {label} | {delay} | {r['trials']} | {ms(r['median_s'])} | {ms(r['p99_s'])} | "
          f"{ms(r['max_s'])} | {r['missed']} | {idle} |")
        if w == "on":
            goals.append((f"latency median < {GOAL_MEDIAN_S * 1e3:.0f} ms, detect_delay {delay}",
                          ms(r["median_s"]), r["median_s"] < GOAL_MEDIAN_S))
            goals.append((f"latency p99 < {GOAL_P99_S * 1e3:.0f} ms, detect_delay {delay}",
                          ms(r["p99_s"]), r["p99_s"] < GOAL_P99_S))
    watched0 = load(out, "watch-latency-0-on.json")
    goals.append((f"idle CPU at detect_delay 0 < {GOAL_IDLE * 100} % of a core (watched)",
                  pct(watched0["idle"]["core_fraction"]),
                  watched0["idle"]["core_fraction"] < GOAL_IDLE))
    p("")

    p("### The same job by other tools\n")
    p("`inotifywait -m -q -e create -e moved_to --format %f INBOX | while read f; do case $f in "
      "*.trg) bench_stamp ...;; esac; done`, and `entr` in its loop for new files (`while :; do "
      "echo INBOX/keep | entr -dnp true; for f in INBOX/*.trg; do ...; done; done`). Idle CPU is "
      "the whole process group's (/proc ticks). A trial not handled within 1.5 s counts as missed "
      "(its file removed, and another file made to wake the tool).\n")
    p("| tool | trials handled | missed | median | p99 | max | idle CPU |")
    p("|---|---|---|---|---|---|---|")
    on1 = load(out, "watch-latency-1-on.json")
    p(f"| kov, detect_delay 1, watched | {on1['trials']} | {on1['missed']} | "
      f"{ms(on1['median_s'])} | {ms(on1['p99_s'])} | {ms(on1['max_s'])} | "
      f"{pct(load(out, 'watch-latency-1-on.json')['idle']['core_fraction'])} |")
    for t in ("inotifywait", "entr"):
        r = load(out, f"watch-tool-{t}.json")
        p(f"| {t} | {r['trials']} | {r['missed']} | {ms(r['median_s'])} | {ms(r['p99_s'])} | "
          f"{ms(r['max_s'])} | {pct(r['idle']['core_fraction'])} |")
        goals.append((f"kov latency median ≤ {t}'s", f"{ms(on1['median_s'])} vs "
                      f"{ms(r['median_s'])}", on1["median_s"] <= r["median_s"]))
    p("")

    inbox_sizes = sorted({int(os.path.basename(f).split("-")[3].split(".")[0])
                          for f in glob.glob(os.path.join(out, "watch-inbox-tool-*.json"))})
    if inbox_sizes:
        p("### An arrival in an inbox that holds many other names\n")
        p("The same trials in a bench directory of N names that do not match, kov watched, "
          "beside the inotifywait loop on the same directory. Goal: median ≤ 1.5 × the loop's "
          "median + 0.5 ms, p99 ≤ 5 ms, no trial missed, idle CPU < 0.1 % of a core.\n")
        p("| entries | detect_delay | trials | median | p99 | max | missed | idle CPU | "
          "inotifywait median | goal median |")
        p("|---|---|---|---|---|---|---|---|---|---|")
        for n in inbox_sizes:
            tool = load(out, f"watch-inbox-tool-{n}.json")
            bound = 1.5 * tool["median_s"] + 0.0005
            for delay in (0, 1, 5):
                r = load(out, f"watch-inbox-{n}-{delay}.json")
                idle = r["idle"]["core_fraction"]
                p(f"| {n:,} | {delay} | {r['trials']} | {ms(r['median_s'])} | "
                  f"{ms(r['p99_s'])} | {ms(r['max_s'])} | {r['missed']} | {pct(idle)} | "
                  f"{ms(tool['median_s'])} | {ms(bound)} |")
                ok = (r["median_s"] <= bound and r["p99_s"] <= 0.005 and r["missed"] == 0
                      and idle < GOAL_IDLE)
                goals.append((f"arrival in {n:,} names, detect_delay {delay}",
                              f"{ms(r['median_s'])} (p99 {ms(r['p99_s'])}, {r['missed']} "
                              f"missed, idle {pct(idle)})", ok))
        p("")

    p("### Goals of the change-aware search\n")
    p("| goal | measured | |")
    p("|---|---|---|")
    for what, measured, ok in goals:
        verdict = "not judged (smoke run)" if smoke else ("met" if ok else "**missed**")
        p(f"| {what} | {measured} | {verdict} |")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
