#!/usr/bin/env python3
"""Reads the results bench/run.sh wrote and prints them as Markdown: every figure beside its
reference from the same run, and each goal met or missed with its ratio.

  summary.py RESULTS_DIR [--smoke]

With --smoke it only checks that every result is there and well formed, and judges nothing."""

import json
import os
import statistics
import sys

GOAL_PASS_VS_FLOOR = 1.2
GOAL_PASS_VS_FIND = 0.3
GOAL_FLAT = 1.5  # largest over smallest time per entry across the sizes
GOAL_IDLE = 0.001  # fraction of one core
GOAL_PER_COMMAND = 1.1
GOAL_LATENCY_S = 0.005
GOAL_FORM_BYTES = 6 * 1024
GOAL_CHAR_BYTES = 24
GOAL_KOV_RSS_KIB = 4 * 1024
GOAL_KOVCFG_RSS_KIB = 8 * 1024


def load(out, name):
    with open(os.path.join(out, name)) as f:
        return json.load(f)


def hyperfine_means(out, name):
    return {r["command"]: r["mean"] for r in load(out, name)["results"]}


def gbench(out, name):
    """name -> real time in seconds: the median of the repetitions when there are several."""
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    runs = {}
    for b in load(out, name)["benchmarks"]:
        if b.get("run_type") == "iteration":
            runs.setdefault(b["run_name"], []).append(b["real_time"] * scale[b["time_unit"]])
    return {k: statistics.median(v) for k, v in runs.items()}


def ms(s):
    return f"{s * 1e3:.3f} ms"


def us(s):
    return f"{s * 1e6:.1f} µs"


def verdict(ok):
    return "met" if ok else "**missed**"


def main():
    out = sys.argv[1]
    smoke = "--smoke" in sys.argv
    machine = load(out, "machine.json")
    gb = gbench(out, "search_bench.json")
    sizes = sorted(int(k.split("/")[1]) for k in gb if k.startswith("search_pass/"))
    lines = []
    goals = []
    p = lines.append

    p("## Machine\n")
    p(f"- {machine['nproc']} processors, {machine['cpu']}, {machine['memory_kib'] // 1024} MiB")
    p(f"- {machine['kernel']}; bench directories on {machine['filesystem']} "
      f"({machine['disk']})")
    p(f"- load average at the start: {machine['load']}\n")

    p("## Search pass, nothing matching\n")
    p("In-process (Google Benchmark, `search_bench`): one full pass (findfirst, then findnext "
      "until -1) beside the floor loops over the same directory in the same run. "
      "`kov per poll`: the real kov with detect_delay 0 watching the directory, wall time per "
      "poll (polls counted by perf). Whole processes (hyperfine): `bench_tool search` (one pass "
      "in its own process), the floors as processes, and `find DIR -maxdepth 1 -type f -iname "
      "'*.trg'`.\n")
    p("| entries | pass | readdir floor | getdents64 32 KiB | getdents64 1 MiB | pass / fastest floor "
      "| per entry | kov per poll | find process | kov poll / find | pass process | process / find "
      "| process / floor process |")
    p("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    per_entry = []
    for n in sizes:
        s = gb[f"search_pass/{n}"]
        floors = {k: gb[f"{k}/{n}"] for k in
                  ("floor_readdir", "floor_getdents_32k", "floor_getdents_1m")}
        fastest = min(floors.values())
        hf = hyperfine_means(out, f"search-{n}.json")
        poll = load(out, f"poll-{n}.json")
        per_entry.append(s / n)
        vs_floor = s / fastest
        if "per_poll_s" in poll:
            kov_poll = poll["per_poll_s"]
            kov_poll_text = ms(kov_poll)
            vs_find = kov_poll / hf["find"]
            vs_find_text = f"{vs_find:.3f}×"
        else:
            kov_poll_text = "n/a (" + poll.get("unavailable", "?") + ")"
            vs_find = s / hf["find"]  # the same code in-process, when perf cannot count polls
            vs_find_text = f"{vs_find:.3f}× (in-process pass)"
        proc_vs_floor = hf["search"] / min(hf["readdir"], hf["getdents"])
        p(f"| {n:,} | {ms(s)} | {ms(floors['floor_readdir'])} | "
          f"{ms(floors['floor_getdents_32k'])} | {ms(floors['floor_getdents_1m'])} | "
          f"{vs_floor:.3f}× | {s / n * 1e9:.0f} ns | {kov_poll_text} | {ms(hf['find'])} | "
          f"{vs_find_text} | {ms(hf['search'])} | {hf['search'] / hf['find']:.3f}× | "
          f"{proc_vs_floor:.3f}× |")
        goals.append((f"search pass ≤ {GOAL_PASS_VS_FLOOR}× floor, {n:,} entries",
                      f"{vs_floor:.3f}×", vs_floor <= GOAL_PASS_VS_FLOOR))
        goals.append((f"search pass ≤ {GOAL_PASS_VS_FIND}× find, {n:,} entries",
                      vs_find_text, vs_find <= GOAL_PASS_VS_FIND))
    flat = max(per_entry) / min(per_entry)
    goals.append((f"time per entry flat (largest / smallest ≤ {GOAL_FLAT})", f"{flat:.2f}",
                  flat <= GOAL_FLAT))
    p("")

    idle = load(out, "idle.json")
    p("## Idle kov (detect_delay 1, nothing to find)\n")
    p(f"- utime + stime from /proc/PID/stat over {idle['wall_s']:.1f} s: {idle['cpu_s']:.3f} s, "
      f"{idle['core_fraction'] * 100:.4f} % of one core")
    if "schedstat_cpu_s" in idle:
        p(f"- time on the processor from /proc/PID/schedstat (ns resolution): "
          f"{idle['schedstat_cpu_s'] * 1e3:.3f} ms, "
          f"{idle['schedstat_core_fraction'] * 100:.4f} % of one core")
    idle_fraction = max(idle["core_fraction"], idle.get("schedstat_core_fraction", 0))
    goals.append((f"idle CPU < {GOAL_IDLE * 100} % of one core",
                  f"{idle_fraction * 100:.4f} %", idle_fraction < GOAL_IDLE))
    p("")

    p("## The runner's cost per command (detect_delay 0, enable_delay 0)\n")
    loop_info = load(out, "loops.json")
    loop_count, rounds = loop_info["loop_commands"], loop_info["rounds"]
    p("kov watches one enabling file that stays, so it is found on every second poll; each "
      "detection runs one command. Time per command is wall time between launches, counted from "
      "kov's output (written out before every launch). The shell loops start the same commands "
      f"{loop_count} times in a `sh` while loop. {rounds} rounds, each measuring kov and the "
      "loops back to back; the ratio is the median of the rounds' ratios.\n")
    p("| round | kov Enable `/bin/true` | shell `/bin/true /bin/true` | shell `/bin/true` "
      "| kov DOS `true` | shell `sh -c true` |")
    p("|---|---|---|---|---|---|")
    r_own, r_alone, r_dos, kov_cpu = [], [], [], []
    for r in range(1, rounds + 1):
        loops = hyperfine_means(out, f"shell-loops-{r}.json")
        enable = load(out, f"launch-enable-{r}.json")
        dos = load(out, f"launch-dos-{r}.json")
        own, alone, sh = (loops[k] / loop_count for k in
                          ("bin_true_own_name", "bin_true", "sh_c_true"))
        r_own.append(enable["per_command_s"] / own)
        r_alone.append(enable["per_command_s"] / alone)
        r_dos.append(dos["per_command_s"] / sh)
        kov_cpu.append((enable["runner_cpu_per_command_s"], dos["runner_cpu_per_command_s"]))
        p(f"| {r} | {ms(enable['per_command_s'])} | {ms(own)} | {ms(alone)} | "
          f"{ms(dos['per_command_s'])} | {ms(sh)} |")
    r_own, r_alone, r_dos = (statistics.median(x) for x in (r_own, r_alone, r_dos))
    p("")
    p(f"- Enable `/bin/true` against the shell starting the same argument list "
      f"(`/bin/true /bin/true`: the program gets its own name as its first argument): "
      f"**{r_own:.3f}×**")
    p(f"- Enable `/bin/true` against the shell's bare `/bin/true`: **{r_alone:.3f}×**")
    p(f"- DOS `true` (kov runs `/bin/sh -c true`) against `sh -c true`: **{r_dos:.3f}×**")
    p(f"- kov's own CPU per command (its time on the processor, /proc/PID/schedstat; the "
      f"command's own time not included): "
      f"{', '.join(f'{ms(a)} / {ms(b)}' for a, b in kov_cpu)} (Enable / DOS per round)")
    goals.append((f"direct launch ≤ {GOAL_PER_COMMAND}× the shell, same argument list",
                  f"{r_own:.3f}×", r_own <= GOAL_PER_COMMAND))
    goals.append((f"direct launch ≤ {GOAL_PER_COMMAND}× the shell's bare `/bin/true`",
                  f"{r_alone:.3f}×", r_alone <= GOAL_PER_COMMAND))
    goals.append((f"interpreter line ≤ {GOAL_PER_COMMAND}× `sh -c true`", f"{r_dos:.3f}×",
                  r_dos <= GOAL_PER_COMMAND))
    p("")

    lat = load(out, "latency.json")
    p("## From a file's creation to its first command starting (detect_delay 0)\n")
    p(f"- {lat['trials']} trials: median {ms(lat['median_s'])}, 90th percentile "
      f"{ms(lat['p90_s'])}, min {ms(lat['min_s'])}, max {ms(lat['max_s'])}")
    p("- the command is `bench_stamp` (static, writes CLOCK_REALTIME at its start), started "
      "directly; the creation time is taken just before the file is created\n")
    goals.append((f"latency median < {GOAL_LATENCY_S * 1e3:.0f} ms", ms(lat["median_s"]),
                  lat["median_s"] < GOAL_LATENCY_S))

    kov_rss = load(out, "kov-rss.json")["max_rss_kib"]
    cfg = load(out, "kovcfg.json")
    p("## kovcfg on a terminal, and peak memory\n")
    if "form_bytes" in cfg:
        p(f"- TERM={cfg['term']}, 80 × 25 pseudo-terminal: the whole form {cfg['form_bytes']:,} "
          f"bytes; {cfg['chars']} characters typed into a field: {cfg['typed_bytes']} bytes, "
          f"{cfg['bytes_per_char']:.1f} per character; moving to the next field "
          f"{cfg['next_field_bytes']} bytes")
        goals.append((f"form ≤ {GOAL_FORM_BYTES} bytes", f"{cfg['form_bytes']:,} bytes",
                      cfg["form_bytes"] <= GOAL_FORM_BYTES))
        goals.append((f"≤ {GOAL_CHAR_BYTES} bytes per typed character",
                      f"{cfg['bytes_per_char']:.1f}", cfg["bytes_per_char"] <= GOAL_CHAR_BYTES))
        goals.append((f"kovcfg peak RSS ≤ {GOAL_KOVCFG_RSS_KIB // 1024} MiB",
                      f"{cfg['max_rss_kib']:,} KiB", cfg["max_rss_kib"] <= GOAL_KOVCFG_RSS_KIB))
    else:
        p(f"- kovcfg: {cfg.get('unavailable')}")
    p(f"- kov peak resident memory (/usr/bin/time -v), watching the largest directory with one "
      f"detection through both launch paths: {kov_rss:,} KiB\n")
    goals.append((f"kov peak RSS ≤ {GOAL_KOV_RSS_KIB // 1024} MiB", f"{kov_rss:,} KiB",
                  kov_rss <= GOAL_KOV_RSS_KIB))

    p("## Inner operations (Google Benchmark)\n")
    p("| benchmark | time |")
    p("|---|---|")
    for name in ("runner_bench.json", "form_bench.json"):
        if os.path.exists(os.path.join(out, name)):
            for k, v in gbench(out, name).items():
                p(f"| {k} | {us(v) if v >= 1e-6 else f'{v * 1e9:.1f} ns'} |")
    p("")

    p("## Goals\n")
    p("| goal | measured | |")
    p("|---|---|---|")
    for what, measured, ok in goals:
        p(f"| {what} | {measured} | {'not judged (smoke run)' if smoke else verdict(ok)} |")

    if smoke:
        lines.insert(0, "Smoke run: every benchmark once at a tiny size; the figures mean "
                     "nothing.\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
