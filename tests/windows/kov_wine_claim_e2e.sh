#!/usr/bin/env bash
# Two kov.exe on one folder under one Wine server, each in a tmux pane of its own: every file's
# sequence runs exactly once, by one runner or the other, and none is left; a file the other
# runner holds is passed over and said once in its log. Then a runner ended outright (kill -9)
# in the middle of a command: its job ends the command, the lock goes with the process, and the
# other runner takes the file up only after that command has stopped. Last, a trigger renamed
# over during the Enable Delay runs once, by the runner that claimed the new file.
#   kov_wine_claim_e2e.sh KOV_EXE TICK_EXE
set -euo pipefail
kov_exe=$1
tick_exe=$2
source "$(dirname "$0")/wine_pane.sh"

tick_folders
files=40

pane_pid() {
  local shell
  shell=$(tmux -L "$sock" display -p '#{pane_pid}')
  ps -o pid= --ppid "$shell" | tr -d ' ' | head -1
}

# --- Forty files, two runners. Each sequence writes its tick file for a second (five numbered
# lines), then moves the file into done: a second run of one file would show as more lines and
# a move that fails.
tick_cfg 1
start_runners
for i in $(seq -w 1 $files); do : >"$dir/inbox/f$i.trg"; done

wait_done $files
end_runners
left=$(find "$dir/inbox" -name '*.trg' | wc -l)
[ "$left" -eq 0 ] || fail "$left files are left in the inbox"

python3 - "$dir" $files <<'PY' || fail "the two runners did not run each file once"
import os, re, sys
d, files = sys.argv[1], int(sys.argv[2])
names = [f"f{i:02d}.trg" for i in range(1, files + 1)]
runs = {n: [] for n in names}
passed = {}
problems = []
for runner in ("one", "two"):
    for line in open(os.path.join(d, runner + ".log"), encoding="utf-8").read().splitlines():
        event = line.split(" ", 1)[1]
        m = re.match(r'DOS 1 starts ".*ticks\\\\(f\d\d\.trg) 1"$', event)
        if m:
            runs[m.group(1)].append(runner)
        m = re.match(r'passed over "inbox\\\\(f\d\d\.trg)": another runner holds it$', event)
        if m:
            passed.setdefault((runner, m.group(1)), 0)
            passed[(runner, m.group(1))] += 1
        if "ended with exit status" in event and not event.endswith("exit status 0"):
            problems.append(f"{runner}: {event}")
total = sum(len(r) for r in runs.values())
for n in names:
    if len(runs[n]) != 1:
        problems.append(f"{n} ran {len(runs[n])} times ({', '.join(runs[n]) or 'never'})")
    ticks = os.path.join(d, "ticks", n)
    text = open(ticks).read() if os.path.exists(ticks) else ""
    if text.split() != ["0", "1", "2", "3", "4"]:
        problems.append(f"ticks of {n}: {text.split()}")
    if not os.path.exists(os.path.join(d, "done", n)):
        problems.append(f"{n} is not in done")
for who in ("one", "two"):
    if not any(who in r for r in runs.values()):
        problems.append(f"runner {who} ran no file: the two did not work side by side")
if not passed:
    problems.append("no runner said it passed over a file the other held")
problems += [f"{k[0]} said {c} times it passed over {k[1]}" for k, c in passed.items() if c != 1]
if problems:
    sys.exit(f"{total} sequences for {files} files:\n" + "\n".join(problems))
print(f"{total} sequences for {files} files; runner one ran "
      f"{sum(r == ['one'] for r in runs.values())}, passed over {len(passed)} held files")
PY

# --- A runner ended outright in the middle of a command. The tick file shows who wrote: the
# held run's numbers, then the other runner's from 0, never the two mixed.
tick_cfg 6
rm -f "$dir/one.log" "$dir/two.log"
start_runners
: >"$dir/inbox/k.trg"
wait_ticking k.trg
holder=
for runner in one two; do
  grep -q 'DOS 1 starts .*k\.trg 6"$' "$dir/$runner.log" && holder=$runner
done
[ -n "$holder" ] || fail "no runner started the command on k.trg"
other=one
[ $holder = one ] && other=two
# The other runner has looked at the held file (it polls every second) before the kill.
for _ in $(seq 600); do
  grep -q 'passed over "inbox\\\\k.trg": another runner holds it' "$dir/$other.log" && break
  sleep 0.1
done
on $holder
pid=$(pane_pid)
[ -n "$pid" ] || fail "no process of kov.exe in the pane of runner $holder"
grep -q 'passed over "inbox\\\\k.trg": another runner holds it' "$dir/$other.log" ||
  fail "runner $other did not pass over k.trg while runner $holder held it"
killed_at=$(wc -l <"$dir/ticks/k.trg")
[ "$killed_at" -lt 30 ] || fail "the command on k.trg ended before its runner could be killed"
kill -9 "$pid"
wait_last "KOV-EXIT=137"
# The other runner takes the file up, runs its whole command and moves it.
for _ in $(seq 600); do
  [ -f "$dir/done/k.trg" ] && break
  sleep 0.1
done
[ -f "$dir/done/k.trg" ] || fail "runner $other never ran k.trg after runner $holder was killed"
on $other
wait_last "Waiting \(ESC to Exit\)\.+"
tmux -L "$sock" send-keys Escape
wait_ended 0
grep -q 'DOS 1 starts .*k\.trg 6"$' "$dir/$other.log" || fail "runner $other did not run k.trg"
python3 - "$dir/ticks/k.trg" "$killed_at" <<'PY' || fail "the killed runner's command went on beside the other's"
import sys
ticks = [int(t) for t in open(sys.argv[1]).read().split()]
killed_at = int(sys.argv[2])
restart = [i for i in range(1, len(ticks)) if ticks[i] == 0]
if len(restart) != 1:
    sys.exit(f"the ticks restart {len(restart)} times: {ticks}")
first, second = ticks[:restart[0]], ticks[restart[0]:]
if first != list(range(len(first))) or second != list(range(30)):
    sys.exit(f"the two runs are mixed: {ticks}")
# Killed while it ran: the first run stopped near the kill (a tick every 200 ms), short of its 30.
if not killed_at <= len(first) <= min(killed_at + 5, 29):
    sys.exit(f"the first run wrote {len(first)} ticks, {killed_at} when its runner was killed")
PY
# --- Enable Delay 3: x.trg renamed over (a new file under the name) half a second after one
# runner detected it. That runner holds the old file's claim: after its settle the name no
# longer names that file, so it runs nothing; the other claims the new file and runs the
# sequence, once.
write_kov_cfg "$dir/kov.cfg" 1 3 0=inbox 120='*.trg' 240='echo dos1 %2>>runs.txt' \
  368='move %3 done >nul'
rm -f "$dir/one.log" "$dir/two.log" "$dir/runs.txt" "$dir/done/"*.trg
start_runners
printf 'first\n' >"$dir/inbox/.x.new"
mv "$dir/inbox/.x.new" "$dir/inbox/x.trg"
first=
for _ in $(seq 600); do
  for runner in one two; do
    grep -q 'detected "inbox\\\\x.trg"' "$dir/$runner.log" 2>/dev/null && first=$runner
  done
  [ -n "$first" ] && break
  sleep 0.05
done
[ -n "$first" ] || fail "no runner detected x.trg"
sleep 0.5
printf 'second\n' >"$dir/inbox/.x.new"
mv -f "$dir/inbox/.x.new" "$dir/inbox/x.trg"
second=one
[ $first = one ] && second=two
# The first runner's look after its extra wait: the file it detected is gone, or another one
# stands under its name.
for _ in $(seq 600); do
  [ -f "$dir/done/x.trg" ] && grep -Eq '"inbox\\\\x.trg" (is gone|no longer names)' "$dir/$first.log" &&
    break
  sleep 0.1
done
[ -f "$dir/done/x.trg" ] || fail "x.trg was never moved on"
sleep 2  # time for a sequence the first runner might still start
end_runners
grep -q 'changed during the Enable Delay; waiting 3 s more' "$dir/$first.log" ||
  fail "runner $first did not see x.trg change: $(cat "$dir/$first.log")"
if grep -q 'DOS 1 starts' "$dir/$first.log"; then
  fail "runner $first ran the sequence of a file it no longer held: $(cat "$dir/$first.log")"
fi
[ "$(grep -c 'DOS 1 starts' "$dir/$second.log")" -eq 1 ] ||
  fail "runner $second did not run x.trg once: $(cat "$dir/$second.log")"
[ "$(tr -d '\r' <"$dir/runs.txt")" = "dos1 x.trg" ] || fail "the runs: $(cat "$dir/runs.txt")"
[ "$(tr -d '\r' <"$dir/done/x.trg")" = "second" ] || fail "done\\x.trg is not the new file"

echo "kov.exe under Wine: two runners ran each of $files files once; a runner killed outright took its command with it, and the other then ran the file; a trigger renamed over ran once"
