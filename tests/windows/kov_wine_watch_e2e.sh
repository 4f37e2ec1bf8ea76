#!/usr/bin/env bash
# kov.exe under Wine in a tmux pane of 80x25: the watched inbox.
#  1. With 20,000 names and none matching, an idle kov at Detect Delay 1 goes on polling (a dot
#     a second) without reading the folder on every poll. The reads are counted by the Linux
#     kernel: each read of a directory is an access event of inotify on it. The same count with
#     KOV_WATCH=off (every poll reads, as before the watch) shows the count sees kov's reads.
#     At Detect Delay 0 the idle kov waits instead of polling. On a network path every poll
#     reads the folder.
#  2. A matching file arriving during a Detect Delay of 120 s is run at once.
#  3. Names that come and go while kov is busy with a command (one created and removed, one
#     renamed to a name that does not match) are never reported; the one left in place is.
#   kov_wine_watch_e2e.sh KOV_EXE TICK_EXE
set -euo pipefail
kov_exe=$1
tick_exe=$2
source "$(dirname "$0")/wine_pane.sh"

mkdir -p "$dir/inbox"
cp "$tick_exe" "$dir/tick.exe"
python3 - "$dir/inbox" <<'PY'
import os, sys
for i in range(20000):
    open(os.path.join(sys.argv[1], "name%05d.dat" % i), "w").close()
PY
# The reads of directory $1 during $2 seconds: inotify's access events on it.
count_reads() {
  python3 - "$1" "$2" <<'PY'
import ctypes, os, select, struct, sys, time
libc = ctypes.CDLL(None, use_errno=True)
IN_ACCESS, IN_NONBLOCK = 0x1, 0o4000
fd = libc.inotify_init1(IN_NONBLOCK)
if fd < 0 or libc.inotify_add_watch(fd, sys.argv[1].encode(), IN_ACCESS) < 0:
    sys.exit("inotify: " + os.strerror(ctypes.get_errno()))
reads, end = 0, time.monotonic() + float(sys.argv[2])
while (left := end - time.monotonic()) > 0:
    if not select.select([fd], [], [], left)[0]:
        continue
    data = os.read(fd, 65536)
    at = 0
    while at < len(data):
        _, mask, _, length = struct.unpack_from("iIII", data, at)
        reads += 1
        at += 16 + length
print(reads)
PY
}
# idle_run TARGET_DIR DETECT_DELAY: starts kov over the 20,000 names, lets it settle into its
# polls, then counts the polls (dots) and the inbox's reads over 5 s: sets polls, reads and
# ticks. Then a matching file is run, and ESC ends kov.
idle_run() {
  write_kov_cfg "$dir/kov.cfg" "$2" 0 0="$1" 120='*.trg' 240='echo ran %2' 368='del %3'
  start_kov
  wait_last "Waiting \(ESC to Exit\)\.*"
  sleep 2
  local pid before_dots before_ticks
  pid=$(kov_pid) || fail "no kov.exe of this test found in /proc"
  before_dots=$(dots)
  before_ticks=$(cpu_ticks "$pid")
  reads=$(count_reads "$dir/inbox" 5)
  ticks=$(($(cpu_ticks "$pid") - before_ticks))
  polls=$(($(dots) - before_dots))
  : >"$dir/inbox/go.trg"
  wait_line "ran go.trg"
  tmux -L "$sock" send-keys Escape
  wait_ended 0
}

# --- 1. The idle wait at Detect Delay 1. First as before the watch: the count sees every poll's
# read.
KOV_WATCH=off idle_run inbox 1
[ "$polls" -ge 3 ] || fail "kov polled $polls times in 5 s at Detect Delay 1"
[ "$reads" -ge $((polls - 1)) ] ||
  fail "with KOV_WATCH=off, $reads reads of the folder counted in $polls polls: the count misses reads"
echo "KOV_WATCH=off: $polls polls, $reads reads of the folder, $ticks ticks of processor"
off_polls=$polls off_reads=$reads off_ticks=$ticks
idle_run inbox 1
[ "$polls" -ge 3 ] || fail "kov polled $polls times in 5 s at Detect Delay 1"
[ "$reads" -eq 0 ] || fail "the watched kov read the folder $reads times in $polls idle polls"
echo "watched: $polls polls, $reads reads of the folder, $ticks ticks of processor"
watched_reads=$reads watched_ticks=$ticks

# At Detect Delay 0 an idle kov waits for a change rather than polling on (the file arriving
# after the count is run at once, and ESC still ends it).
idle_run inbox 0
[ "$polls" -le 1 ] || fail "at Detect Delay 0 the idle kov polled $polls times in 5 s"
[ "$reads" -eq 0 ] || fail "at Detect Delay 0 the idle kov read the folder $reads times"
echo "Detect Delay 0: $polls polls, $reads reads of the folder, $ticks ticks of processor"

# A folder named by a network path (\\server\share, which Wine serves from its unc folder) is
# never trusted to report changes: every poll reads it.
serve_share kovtest
idle_run "$share\\inbox" 1
[ "$polls" -ge 3 ] || fail "kov polled $polls times in 5 s at Detect Delay 1 on the network path"
[ "$reads" -ge $((polls - 1)) ] ||
  fail "on a network path kov read the folder $reads times in $polls polls (it must read each)"
echo "network path: $polls polls, $reads reads of the folder, $ticks ticks of processor"

# --- 2 and 3. Detect Delay 120: only an arrival can end the pause within the wait below. DOS 1
# keeps kov busy for 3 s, DOS 2 removes the file.
rm -f "$dir/inbox"/name*.dat
write_kov_cfg "$dir/kov.cfg" 120 0 0=inbox 120='*.trg' 240='.\tick.exe tick.txt 3' \
  368='del %3'
start_kov --log watch.log
wait_line "Waiting (ESC to Exit)"
sleep 1
: >"$dir/inbox/go.trg"
# Well within the 120 s pause.
for _ in $(seq 200); do
  grep -qF 'detected "inbox\\go.trg"' "$dir/watch.log" 2>/dev/null && break
  sleep 0.1
done
grep -qF 'detected "inbox\\go.trg"' "$dir/watch.log" ||
  fail "go.trg, arriving during a Detect Delay of 120 s, was not run within 20 s"
# While DOS 1 runs: one name comes and goes, one is renamed away, one stays.
for _ in $(seq 100); do [ -s "$dir/tick.txt" ] && break; sleep 0.1; done
[ -s "$dir/tick.txt" ] || fail "DOS 1 did not start"
: >"$dir/inbox/gone.trg"
: >"$dir/inbox/renamed.trg"
: >"$dir/inbox/stays.trg"
rm "$dir/inbox/gone.trg"
mv "$dir/inbox/renamed.trg" "$dir/inbox/renamed.txt"
for _ in $(seq 300); do
  [ -e "$dir/inbox/stays.trg" ] || break
  sleep 0.1
done
[ ! -e "$dir/inbox/stays.trg" ] || fail "stays.trg was not run within 30 s"
grep -qF 'detected "inbox\\stays.trg"' "$dir/watch.log" || fail "stays.trg went without a detection"
grep -F 'detected ' "$dir/watch.log" | grep -vF -e 'detected "inbox\\go.trg"' \
  -e 'detected "inbox\\stays.trg"' && fail "a name gone before the pass was reported"
tmux -L "$sock" send-keys Escape
wait_ended 0
echo "kov.exe under Wine: idle polls over 20,000 names did not read the folder ($off_reads reads" \
  "in $off_polls polls and $off_ticks ticks with KOV_WATCH=off, $watched_reads and" \
  "$watched_ticks watched); an idle wait at Detect Delay 0; every poll read on a network path;" \
  "an arrival ended a 120 s pause; names gone before the pass were not reported"
