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
# Runners side by side, each in a pane of its own, named one and two (start_runner NAME; on NAME
# makes its pane the one the waits read). Two panes at once: start_kov ends the server of the
# pane before it unless $sock is empty.
start_runner() {
  sock=
  start_kov --log "$1.log"
  eval "sock_$1=\$sock"
}
on() { eval "sock=\$sock_$1"; }
# Ends both runners with ESC, each at its waiting line.
end_runners() {
  for runner in one two; do
    on $runner
    wait_last "Waiting \(ESC to Exit\)\.+"
    tmux -L "$sock" send-keys Escape
    wait_last "Waiting \(ESC to Exit\)\.*KOV-EXIT=0"
  done
}
