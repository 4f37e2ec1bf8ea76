# What the kov.exe end-to-end scripts share, sourced after they set kov_exe: a scratch directory
# ($dir), kov.exe started under Wine in a tmux pane of 80x25 of its own (start_kov), the screen
# read back with capture-pane, and waits on its lines. fail shows the screen and any log.
wine=${KOV_WINE:-/usr/lib/wine/wine64}
dir=$(mktemp -d)
sock=
sockets=()
cleanup() {
  for s in "${sockets[@]}"; do tmux -L "$s" kill-server 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- screen:" >&2
  tmux -L "$sock" capture-pane -p >&2 || true
  for log in "$dir"/*.log; do
    [ -f "$log" ] && { echo "--- $(basename "$log"):" >&2; cat "$log" >&2; }
  done
  exit 1
}
screen() { tmux -L "$sock" capture-pane -p; }
# Waits up to 60 s for a line of the screen to be exactly $1.
wait_line() {
  for _ in $(seq 600); do
    screen | grep -qxF -- "$1" && return 0
    sleep 0.1
  done
  fail "no line '$1'"
}
# Waits up to 60 s for the last line with text to match the extended regular expression $1.
wait_last() {
  for _ in $(seq 600); do
    screen | grep -v '^$' | tail -1 | grep -qxE -- "$1" && return 0
    sleep 0.1
  done
  fail "the last line does not match '$1'"
}
# Waits up to 60 s for kov's end with status $1 at the waiting line: the line ended (so the
# shell's KOV-EXIT stands on a line of its own) and the waiting line the one before it.
wait_ended() {
  for _ in $(seq 600); do
    screen | grep -v '^$' | tail -2 | tr '\n' '|' | grep -qxE -- "(Waiting \(ESC to Exit\)\.*|\.+)\|KOV-EXIT=$1\|" &&
      return 0
    sleep 0.1
  done
  fail "kov did not end with status $1 on a line of its own after the waiting line"
}
# Starts kov.exe with the arguments given in a fresh pane; KOV-EXIT=status when it ends. Each run
# has a tmux server of its own: a new session on a server still going away fails. The arguments
# go into the pane's shell line as they are (quote them for it); PANE_WINEDEBUG sets Wine's
# debug channels.
start_kov() {
  [ -z "$sock" ] || tmux -L "$sock" kill-server 2>/dev/null || true
  sock=kovwin$$-${#sockets[@]}
  sockets+=("$sock")
  tmux -L "$sock" new-session -d -x 80 -y 25 -c "$dir" \
    "env WINEDEBUG=${PANE_WINEDEBUG:--all} LANG=C.UTF-8 RECORD_ARGS_FILE=args.bin $wine '$kov_exe' $*; echo KOV-EXIT=\$?; sleep 600"
}
# write_kov_cfg FILE DETECT_DELAY ENABLE_DELAY [OFFSET=TEXT]...: an 884-byte kov.cfg with each
# TEXT (UTF-8 here, code page 437 in the record) at its OFFSET: target_dir 0, target 120, dos1
# 240, dos2 368, dos3 496, dos4 624, enable 752.
write_kov_cfg() {
  python3 - "$@" <<'PY'
import struct, sys
path, detect, delay, *fields = sys.argv[1:]
rec = bytearray(884)
for field in fields:
    offset, text = field.split("=", 1)
    data = text.encode("cp437")
    rec[int(offset):int(offset) + len(data)] = data
rec[880:884] = struct.pack("<hh", int(detect), int(delay))
open(path, "wb").write(rec)
PY
}
# Runners side by side, each in a pane of its own, named one and two (start_runner NAME, which
# waits for its first poll, or start_runners for both; on NAME makes its pane the one the waits
# read). Two panes at once: start_kov ends the server of the
# pane before it unless $sock is empty.
start_runner() {
  sock=
  start_kov --log "$1.log"
  eval "sock_$1=\$sock"
  wait_line "Waiting (ESC to Exit)."
}
start_runners() {
  start_runner one
  start_runner two
}
on() { eval "sock=\$sock_$1"; }
# Ends both runners with ESC, each at its waiting line.
end_runners() {
  for runner in one two; do
    on $runner
    wait_last "Waiting \(ESC to Exit\)\.+"
    tmux -L "$sock" send-keys Escape
    wait_ended 0
  done
}

# For the runners that work through tick.exe ($tick_exe): the folders inbox, done and ticks, and
# tick.exe beside them.
tick_folders() {
  mkdir -p "$dir/inbox" "$dir/done" "$dir/ticks"
  cp "$tick_exe" "$dir/tick.exe"
}
# tick_cfg SECONDS: kov.cfg for inbox\*.trg at Detect Delay 1 whose DOS 1 writes the file's tick
# file for SECONDS (five lines a second) and whose DOS 2 moves the file into done.
tick_cfg() {
  write_kov_cfg "$dir/kov.cfg" 1 0 0=inbox 120='*.trg' 240=".\\tick.exe ticks\\%2 $1" \
    368='move %3 done >nul'
}
done_count() { find "$dir/done" -name '*.trg' | wc -l; }
# Waits up to 120 s for $1 files in done.
wait_done() {
  for _ in $(seq 1200); do
    [ "$(done_count)" -eq "$1" ] && return 0
    sleep 0.1
  done
  fail "$(done_count) of $1 files are done"
}
# Waits up to 60 s for the tick file of $1 to have two lines: its command runs.
wait_ticking() {
  for _ in $(seq 600); do
    [ -f "$dir/ticks/$1" ] && [ "$(wc -l <"$dir/ticks/$1")" -ge 2 ] && return 0
    sleep 0.1
  done
  fail "the command on $1 did not start"
}

# For the scripts that watch kov.exe's process: each kov.exe this script starts carries this
# mark in its environment, which tells it apart from any other kov.exe on the machine.
export KOV_WINE_TEST_MARK=$$-$RANDOM
kov_pid() {
  for p in /proc/[0-9]*; do
    [ "$(cat "$p/comm" 2>/dev/null)" = kov.exe ] || continue
    tr '\0' '\n' <"$p/environ" 2>/dev/null | grep -qxF "KOV_WINE_TEST_MARK=$KOV_WINE_TEST_MARK" &&
      { basename "$p"; return 0; }
  done
  return 1
}
# The processor time (user and system) of process $1 so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# The dots of the waiting line on the screen: one a poll.
dots() { screen | tr -cd . | wc -c; }

# serve_share NAME: $dir as the network path \\NAMEpid\share (which Wine serves from its unc
# folder), in $share, until the script ends.
serve_share() {
  unc=${WINEPREFIX:-$HOME/.wine}/dosdevices/unc
  unc_server=$1$$
  mkdir -p "$unc/$unc_server"
  ln -s "$dir" "$unc/$unc_server/share"
  share="\\\\$unc_server\\share"
  trap unc_cleanup EXIT
}
unc_cleanup() {
  rm -rf "${unc:?}/$unc_server"
  rmdir "$unc" 2>/dev/null || true
  cleanup
}
