#!/usr/bin/env bash
# kov.exe under Wine in a tmux pane of 80x25: the waits at Detect Delay 0 and an arrival during
# a pass.
#  1. At Detect Delay 0, where nothing found can change without a look (a TARGET Directory that
#     is missing, one that is a file, one on a network path), kov polls about once a second
#     (a dot each) instead of without pause, and uses little processor.
#  2. At Detect Delay 30, a file arriving while the command on the first of two files runs is
#     detected right after the pass's second file, not a Detect Delay later.
#   kov_wine_waits_e2e.sh KOV_EXE TICK_EXE
set -euo pipefail
kov_exe=$1
tick_exe=$2
source "$(dirname "$0")/wine_pane.sh"

cp "$tick_exe" "$dir/tick.exe"
mkdir -p "$dir/inbox"

# --- 1. Detect Delay 0 where no notice can come.
serve_share kovwaits
: >"$dir/plainfile"
report=
for target in missing plainfile "$share\\inbox"; do
  write_kov_cfg "$dir/kov.cfg" 0 0 0="$target" 120='*.trg' 240='echo ran %2'
  start_kov
  wait_last "Waiting \(ESC to Exit\)\.*"
  sleep 2
  pid=$(kov_pid) || fail "no kov.exe of this test found in /proc"
  before_dots=$(dots)
  before_ticks=$(cpu_ticks "$pid")
  sleep 5
  ticks=$(($(cpu_ticks "$pid") - before_ticks))
  polls=$(($(dots) - before_dots))
  tmux -L "$sock" send-keys Escape
  wait_ended 0
  # 80 dots fill a line; past them the count would miss polls.
  [ "$polls" -ge 2 ] && [ "$polls" -le 7 ] ||
    fail "at Detect Delay 0 over '$target', kov polled $polls times in 5 s (once a second wanted)"
  [ "$ticks" -le 100 ] ||
    fail "at Detect Delay 0 over '$target', kov used $ticks ticks of processor in 5 s"
  report+=" $target: $polls polls, $ticks ticks;"
done

# --- 2. An arrival during a pass's command, with another file of the pass to go.
write_kov_cfg "$dir/kov.cfg" 30 0 0=inbox 120='*.trg' 240='.\tick.exe tick-%2.txt 2' \
  368='del %3'
: >"$dir/inbox/a.trg"
: >"$dir/inbox/b.trg"
start_kov --log waits.log
for _ in $(seq 300); do [ -s "$dir/tick-a.trg.txt" ] && break; sleep 0.1; done
[ -s "$dir/tick-a.trg.txt" ] || fail "DOS 1 did not start on a.trg"
: >"$dir/inbox/late.trg"
arrived=$(date +%s)
for _ in $(seq 200); do [ ! -e "$dir/inbox/late.trg" ] && break; sleep 0.1; done
took=$(($(date +%s) - arrived))
[ ! -e "$dir/inbox/late.trg" ] ||
  fail "late.trg, arriving during a pass at Detect Delay 30, was not run within 20 s"
tmux -L "$sock" send-keys Escape
wait_ended 0
echo "kov.exe under Wine: at Detect Delay 0 a poll a second where no notice comes ($report);" \
  "a file arriving during a pass run ${took} s after it arrived"
