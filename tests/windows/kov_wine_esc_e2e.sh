#!/usr/bin/env bash
# kov.exe under Wine in a tmux pane of 80x25: ESC typed during the Enable Delay. The ESC stays
# in the console's queue until the poll after the commands takes it; meanwhile kov waits
# quietly to the end of the delay, rather than asking the console for its input again and
# again. Wine's console trace (its console channel, to a file) counts the console requests
# made in that wait: a wait makes a handful, a loop thousands a second. Then the commands run
# as after any delay and kov ends with status 0.
#   kov_wine_esc_e2e.sh KOV_EXE
set -euo pipefail
kov_exe=$1
source "$(dirname "$0")/wine_pane.sh"

mkdir -p "$dir/inbox"
write_kov_cfg "$dir/kov.cfg" 1 8 0=inbox 120='*.trg' 240='echo ran %2'
lines() { wc -l <"$dir/trace.txt"; }

PANE_WINEDEBUG=trace+console start_kov --log esc.log 2\>trace.txt
wait_line "Waiting (ESC to Exit)."
# The trace is on: kov's start-up already asked the console for its modes.
[ "$(lines)" -gt 0 ] || fail "Wine's console trace is empty: the count below would prove nothing"
: >"$dir/inbox/go.trg"
wait_line "Beginning Execution Sequence....."
sleep 0.5
tmux -L "$sock" send-keys Escape
sleep 0.5
before=$(lines)
# At least four seconds of the delay are left: no command may start in the three counted.
sleep 3
after=$(lines)
grep -q "DOS 1 starts" "$dir/esc.log" && fail "DOS 1 started during the Enable Delay"
requests=$((after - before))
[ "$requests" -lt 300 ] ||
  fail "kov made $requests console requests in 3 s of the Enable Delay after ESC (a loop)"
wait_last "Waiting \(ESC to Exit\)\.*KOV-EXIT=0"
screen | grep -qxF "ran go.trg" || fail "DOS 1 did not run after the delay"
[ "$(tail -1 "$dir/esc.log" | cut -d' ' -f2-)" = "end: ESC, status 0" ] ||
  fail "the log does not end with ESC: $(tail -1 "$dir/esc.log")"
echo "kov.exe under Wine: ESC in the Enable Delay waits quietly ($requests console requests in 3 s), then the commands run and kov ends"
