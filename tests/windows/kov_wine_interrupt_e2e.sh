#!/usr/bin/env bash
# kov.exe under Wine in a tmux pane of 80x25: Ctrl+C while a command runs that Ctrl+C ends too
# (as Windows' default handler ends a program, with STATUS_CONTROL_C_EXIT). Six times, through
# cmd.exe and started directly in turn: kov ends with the command, well within a second and a
# half of the Ctrl+C, and its log is true: started directly, the next command is never said to
# start (nor starts); through cmd.exe (Wine's ends with status 0 on Ctrl+C, where Windows' gives
# the command's STATUS_CONTROL_C_EXIT on) it may start, and then the log says so; the end is
# the last line, once.
#   kov_wine_interrupt_e2e.sh KOV_EXE TICK_EXE
set -euo pipefail
kov_exe=$1
tick_exe=$2
source "$(dirname "$0")/wine_pane.sh"

mkdir -p "$dir/inbox"
cp "$tick_exe" "$dir/tick.exe"
size() { if [ -f "$1" ]; then wc -c <"$1"; else echo 0; fi; }
slow=0
for run in 1 2 3 4 5 6; do
  rm -f "$dir/tick.txt" "$dir/next.txt"
  if [ $((run % 2)) = 1 ]; then
    how=cmd  # DOS 1, then DOS 2
    write_kov_cfg "$dir/kov.cfg" 1 0 0=inbox 120='*.trg' 240='.\tick.exe tick.txt 60 hears' \
      368='.\tick.exe next.txt 1'
  else
    how=direct  # ENABLE, then DOS 3
    write_kov_cfg "$dir/kov.cfg" 1 0 0=inbox 120='*.trg' 752='.\tick.exe tick.txt 60 hears' \
      496='.\tick.exe next.txt 1'
  fi
  start_kov --log run$run.log
  wait_line "Waiting (ESC to Exit)."
  : >"$dir/inbox/go.trg"
  for _ in $(seq 600); do
    [ "$(size "$dir/tick.txt")" -ge 4 ] && break
    sleep 0.1
  done
  [ "$(size "$dir/tick.txt")" -ge 4 ] || fail "tick.exe did not start (run $run, $how)"
  rm "$dir/inbox/go.trg"
  start=$(date +%s%N)
  tmux -L "$sock" send-keys C-c
  for _ in $(seq 100); do
    screen | grep -q "KOV-EXIT=" && break
    sleep 0.05
  done
  took=$((($(date +%s%N) - start) / 1000000))
  screen | grep -q "KOV-EXIT=58" || fail "kov did not end on Ctrl+C within 5 s (run $run, $how)"
  [ "$took" -le 1500 ] || { echo "run $run ($how): kov ended $took ms after Ctrl+C" >&2; slow=$((slow + 1)); }
  sleep 1.5
  python3 - "$dir/run$run.log" $how "$dir/next.txt" <<'PY' || fail "run$run.log is not true to what ran (run $run, $how)"
import os, sys
log, how, next_txt = sys.argv[1:]
events = [l.split(" ", 1)[1] for l in open(log, encoding="utf-8").read().splitlines()]
starts = [e for e in events if " starts " in e]
said_next = any("next.txt" in e for e in starts)
if os.path.exists(next_txt) and not said_next:
    sys.exit("the next command ran, and the log does not say it started\n" + "\n".join(events))
if how == "direct" and (said_next or os.path.exists(next_txt)):
    sys.exit("the next command started after Ctrl+C\n" + "\n".join(events))
if events[-1] != "end: signal SIGINT" or sum(e.startswith("end: ") for e in events) != 1:
    sys.exit("the log does not end once, with the signal\n" + "\n".join(events))
PY
done
[ "$slow" -eq 0 ] || fail "$slow of 6 runs ended later than 1.5 s after Ctrl+C"
echo "kov.exe under Wine: Ctrl+C during a command that hears it ended kov with the command, six times, with a true log"
