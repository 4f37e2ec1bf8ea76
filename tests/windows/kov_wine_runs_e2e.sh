#!/usr/bin/env bash
# kov.exe under Wine in a tmux pane of 80x25: the settle check (with an Enable Delay, a file
# still growing is not acted on until it has held still for a whole delay; one that holds still
# is acted on after the delay alone), what --log FILE writes, and Ctrl+C ending the command kov
# runs with it (its job), for a line through cmd.exe and for the direct launch.
# Ctrl+Break is not among them: tmux cannot type it, and Wine 8's server passes on no console
# event but Ctrl+C (GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT) fails, and a Ctrl+Break key
# record written into the console's input reaches no one).
#   kov_wine_runs_e2e.sh KOV_EXE TICK_EXE RECORD_ARGS_EXE
set -euo pipefail
kov_exe=$1
tick_exe=$2
record_args_exe=$3
source "$(dirname "$0")/wine_pane.sh"
size() { if [ -f "$1" ]; then wc -c <"$1"; else echo 0; fi; }

mkdir -p "$dir/inbox"
cp "$record_args_exe" "$dir/ra.exe"
cp "$tick_exe" "$dir/tick.exe"

# write_config DOS1 ENABLE DETECT_DELAY ENABLE_DELAY: kov.cfg watching inbox for *.trg.
write_config() {
  python3 - "$dir/kov.cfg" "$@" <<'PY'
import struct, sys
path, dos1, enable, detect, delay = sys.argv[1:]
rec = bytearray(884)
def put(offset, text):
    rec[offset:offset + len(text)] = text.encode("cp437")
put(0, "inbox")
put(120, "*.trg")
put(240, dos1)
put(752, enable)
rec[880:884] = struct.pack("<hh", int(detect), int(delay))
open(path, "wb").write(rec)
PY
}


# --- The settle check, read through the log.
write_config '.\ra.exe %2' '' 1 3
start_kov --log settle.log
wait_line "Waiting (ESC to Exit)."

# A writer that goes on for about 6 s, two delays: the command must not run meanwhile.
for _ in $(seq 20); do
  printf 'more\n' >>"$dir/inbox/grow.trg"
  [ "$(size "$dir/args.bin")" -eq 0 ] || fail "DOS 1 ran while inbox\\grow.trg was still growing"
  sleep 0.3
done
for _ in $(seq 600); do
  [ "$(size "$dir/args.bin")" -gt 0 ] && break
  sleep 0.1
done
[ "$(size "$dir/args.bin")" -gt 0 ] || fail "DOS 1 never ran on inbox\\grow.trg"
# ra.exe wrote args.bin as it ran: at least the delay after the writer's last append.
python3 - "$dir/args.bin" "$dir/inbox/grow.trg" <<'PY' ||
import os, sys
ran, written = (os.stat(p).st_mtime_ns for p in sys.argv[1:])
sys.exit(0 if ran - written >= 3_000_000_000 else 1)
PY
  fail "DOS 1 ran on inbox\\grow.trg less than the 3 s delay after its last write"
rm "$dir/inbox/grow.trg"
wait_last "Waiting \(ESC to Exit\)\.+"

# A file written at once: acted on after the delay, with no second wait.
printf 'whole\n' >"$dir/inbox/still.trg"
before=$(size "$dir/args.bin")
for _ in $(seq 600); do
  [ "$(size "$dir/args.bin")" -gt "$before" ] && break
  sleep 0.1
done
[ "$(size "$dir/args.bin")" -gt "$before" ] || fail "DOS 1 never ran on inbox\\still.trg"
rm "$dir/inbox/still.trg"
wait_last "Waiting \(ESC to Exit\)\.+"
tmux -L "$sock" send-keys Escape
wait_ended 0

# Every line: a UTC time to the millisecond, then the event. The events in order, and the
# times between them as the delays make them.
python3 - "$dir/settle.log" <<'PY' || fail "settle.log is not as expected"
import datetime, re, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
events = []
for line in lines:
    m = re.fullmatch(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})Z (.+)", line)
    if not m:
        sys.exit(f"not a log line: {line!r}")
    t = datetime.datetime.strptime(m.group(1) + "+0000", "%Y-%m-%dT%H:%M:%S.%f%z").timestamp()
    events.append((t, m.group(2)))
def fail(why):
    sys.exit(why + "\n" + "\n".join(lines))
def index(text, start=0, prefix=False):
    for i in range(start, len(events)):
        if events[i][1] == text or (prefix and events[i][1].startswith(text)):
            return i
    fail(f"no line {text!r} after line {start + 1}")
if not re.fullmatch(r'start target_dir="inbox" target="\*\.trg" dos1="\.\\\\ra\.exe %2" dos2="" '
                    r'dos3="" dos4="" enable="" detect_delay=1 enable_delay=3', events[0][1]):
    fail("the first line is not the start with the settings")
grow = index(r'detected "inbox\\grow.trg"')
changed = r'"inbox\\grow.trg" changed during the Enable Delay; waiting 3 s more'
waits = [i for i in range(grow, len(events)) if events[i][1] == changed]
if not waits:
    fail("no line says the growing file changed during the delay")
run = index(r'DOS 1 starts ".\\ra.exe grow.trg"', grow)
if not all(grow < i < run for i in waits):
    fail("a wait for the growing file is logged after its command")
# Each wait is a whole delay; the command follows the last by a whole one too.
marks = [grow] + waits + [run]
for a, b in zip(marks, marks[1:]):
    if events[b][0] - events[a][0] < 3.0:
        fail(f"line {b + 1} follows line {a + 1} by less than the 3 s delay")
index("DOS 1 ended with exit status 0", run)
still = index(r'detected "inbox\\still.trg"', run)
still_run = index("DOS 1 starts", still, prefix=True)
if any("still.trg\" changed" in e for _, e in events):
    fail("the file that held still is said to have changed")
if events[still_run][0] - events[still][0] < 3.0:
    fail("the command on the still file did not wait the delay")
if events[-1][1] != "end: ESC, status 0":
    fail("the last line is not the end by ESC")
PY

# --- Ctrl+C ends the command with kov: tick.exe ignores Ctrl+C itself, so only kov's job can
# end it. Through cmd.exe (tick.exe a grandchild) and started directly.
for how in dos enable; do
  : >"$dir/tick.txt"
  if [ $how = dos ]; then
    write_config '.\tick.exe tick.txt 60' '' 1 0
  else
    write_config '' '.\tick.exe tick.txt 60' 1 0
  fi
  start_kov --log job-$how.log
  wait_line "Waiting (ESC to Exit)."
  : >"$dir/inbox/go.trg"
  for _ in $(seq 600); do
    [ "$(size "$dir/tick.txt")" -ge 8 ] && break
    sleep 0.1
  done
  [ "$(size "$dir/tick.txt")" -ge 8 ] || fail "tick.exe did not start ($how)"
  rm "$dir/inbox/go.trg"
  tmux -L "$sock" send-keys C-c
  if [ $how = dos ]; then
    # Wine's cmd.exe ends on the Ctrl+C itself, so kov may see the line end first and print
    # the waiting line before its own end, which ends that line.
    wait_last "KOV-EXIT=58"
  else
    # tick.exe ends only with the job: kov prints nothing after the command's line.
    wait_last "KOV-EXIT=58"
  fi
  # tick.exe appends every 200 ms: two seconds without a line means it is gone.
  stopped=$(size "$dir/tick.txt")
  sleep 2
  [ "$(size "$dir/tick.txt")" -eq "$stopped" ] ||
    fail "tick.exe ($how) went on after Ctrl+C ended kov"
  # Whatever the runner was doing is logged before the end line, and nothing after it.
  [ "$(tail -1 "$dir/job-$how.log" | cut -d' ' -f2-)" = "end: signal SIGINT" ] ||
    fail "job-$how.log does not end with the signal"
  [ "$(grep -c ' end: ' "$dir/job-$how.log")" -eq 1 ] || fail "job-$how.log has more than one end"
  grep -q " starts .*tick\.exe" "$dir/job-$how.log" || fail "job-$how.log has no start of tick.exe"
done
echo "kov.exe under Wine: the settle check, the log, and Ctrl+C ending the command run through cmd.exe and directly"
