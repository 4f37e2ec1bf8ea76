#!/usr/bin/env bash
# kov.exe under Wine in a tmux pane of 80x25: ESC typed during the Enable Delay ends kov at
# once, as in every other phase: no command of the sequence starts, and the log ends with ESC.
# While kov still runs it must not ask the console for its input again and again (a peeked ESC
# that made every wait return at once was such a loop): Wine's console trace (its console
# channel, to a file) counts the console requests made from the ESC on. Then ESC typed behind
# another key ends kov at once as well, as on Linux, in a Detect Delay of 30 s and in an Enable
# Delay of 12 s (where no command starts).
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
before=$(lines)
tmux -L "$sock" send-keys Escape
# The delay has seven seconds left: an end within three is the ESC's, not the delay's.
for _ in $(seq 30); do
  screen | grep -q "KOV-EXIT=" && break
  sleep 0.1
done
screen | grep -q "KOV-EXIT=0" || fail "kov did not end with status 0 within 3 s of ESC: $(screen)"
after=$(lines)
grep -q "DOS 1 starts" "$dir/esc.log" && fail "DOS 1 started after ESC in the Enable Delay"
requests=$((after - before))
[ "$requests" -lt 300 ] ||
  fail "kov made $requests console requests between ESC and its end (a loop)"
[ "$(tail -1 "$dir/esc.log" | cut -d' ' -f2-)" = "end: ESC, status 0" ] ||
  fail "the log does not end with ESC: $(tail -1 "$dir/esc.log")"

# ends_within_3s: waits up to 3 s for kov's end, status 0.
ends_within_3s() {
  for _ in $(seq 30); do
    screen | grep -q "KOV-EXIT=" && break
    sleep 0.1
  done
  screen | grep -q "KOV-EXIT=0" || fail "kov did not end with status 0 within 3 s of x and ESC ($1)"
}
# In the Detect Delay.
write_kov_cfg "$dir/kov.cfg" 30 0 0=inbox 120='*.trg' 240='echo ran %2'
rm -f "$dir/inbox/go.trg"
start_kov --log behind.log
wait_line "Waiting (ESC to Exit)"
sleep 1
tmux -L "$sock" send-keys x Escape
ends_within_3s "a Detect Delay of 30 s"
# In the Enable Delay.
write_kov_cfg "$dir/kov.cfg" 1 12 0=inbox 120='*.trg' 240='echo ran %2'
start_kov --log behind.log
wait_line "Waiting (ESC to Exit)."
: >"$dir/inbox/go.trg"
wait_line "Beginning Execution Sequence....."
sleep 0.5
tmux -L "$sock" send-keys x Escape
ends_within_3s "an Enable Delay of 12 s"
grep -q "DOS 1 starts" "$dir/behind.log" && fail "DOS 1 started after x and ESC in the Enable Delay"
echo "kov.exe under Wine: ESC in the Enable Delay ends kov at once ($requests console requests), no command run;" \
  "ESC behind another key ends it at once in both delays"
