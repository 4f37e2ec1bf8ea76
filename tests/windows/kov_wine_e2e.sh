#!/usr/bin/env bash
# kov.exe under Wine in a tmux pane of 80x25, read back with capture-pane: the banner and the
# waiting line, detection and the five commands in order (through cmd.exe and started
# directly), a hostile name reaching both unchanged, ESC ending kov at once with status 0, and
# Ctrl+C ending it with the log's end line.
#   kov_wine_e2e.sh KOV_EXE RECORD_ARGS_EXE
set -euo pipefail
kov_exe=$1
record_args_exe=$2
source "$(dirname "$0")/wine_pane.sh"

mkdir -p "$dir/inbox"
cp "$record_args_exe" "$dir/ra.exe"
# The record: target_dir, target and the five commands at their offsets, both delays 1 second.
write_kov_cfg "$dir/kov.cfg" 1 1 0=inbox 120='*.trg' 240='echo found %2 in %1, full path %3' \
  368='.\ra.exe %2 %3' 752='.\ra.exe %2' 496='echo three %2' 624='echo four %2'


start_kov
wait_line "Waiting (ESC to Exit)."
# The banner: four empty lines, then the title line, as on every host.
title="Ver 1.0                           KORVALENTH                By Orvendel"
[ "$(screen | sed -n 5p)" = "$title" ] || fail "the title is not on line 5"
for n in 1 2 3 4; do
  [ -z "$(screen | sed -n ${n}p)" ] || fail "line $n is not empty"
done

: >"$dir/inbox/go.trg"
wait_line "found go.trg in inbox, full path inbox\\go.trg"
# The five in their order: DOS 1 and 2, Enable, DOS 3 and 4.
wait_line "four go.trg"
screen | grep -xE 'Executing (DOS [1-4]|ENABLE) Command(line)?' >"$dir/order"
printf '%s\n' "Executing DOS 1 Command" "Executing DOS 2 Command" "Executing ENABLE Commandline" \
  "Executing DOS 3 Command" "Executing DOS 4 Command" | cmp -s - "$dir/order" ||
  fail "the commands ran in the order: $(cat "$dir/order")"
screen | grep -qxF "three go.trg" || fail "DOS 3 did not run through cmd.exe"
rm "$dir/inbox/go.trg"
wait_last "Waiting \\(ESC to Exit\\)\\.+"

# A name with every character cmd.exe acts on that Windows allows in a name.
hostile=$'a&b %PATH% !OS! (1);=,^x\'~#$@ caf\xc3\xa9.trg'
: >"$dir/args.bin"
: >"$dir/inbox/$hostile"
for _ in $(seq 600); do
  [ "$(tr -cd '\0' <"$dir/args.bin" | wc -c)" -ge 7 ] && break
  sleep 0.1
done
rm "$dir/inbox/$hostile"
# DOS 2 through cmd.exe, then ENABLE started directly: each got the name (and the path) whole.
python3 - "$dir/args.bin" "$hostile" <<'PY' || fail "the commands did not get the name unchanged"
import sys
items = open(sys.argv[1], "rb").read().decode("utf-8").split("\0")[:-1]
runs, i = [], 0
while i < len(items):
    n = int(items[i]); runs.append(items[i + 1:i + 1 + n]); i += 1 + n
name = sys.argv[2]
want = [[".\\ra.exe", name, "inbox\\" + name], [".\\ra.exe", name]]
if runs[:2] != want:
    print("got", runs[:2], "want", want, file=sys.stderr)
    sys.exit(1)
PY
# The runner waits again after the commands: the last line of the screen's text.
wait_last "Waiting \(ESC to Exit\)\.+"

tmux -L "$sock" send-keys Escape
# ESC ends kov at the waiting line, status 0, and ends that line.
wait_ended 0

# Ctrl+C: kov ends at once (STATUS_CONTROL_C_EXIT, 58 in its low byte), ends the waiting line
# (as for Ctrl+Break and closing the console, which tmux cannot give) and logs why.
start_kov --log k.log
wait_line "Waiting (ESC to Exit)."
tmux -L "$sock" send-keys C-c
wait_ended 58
[ "$(tail -1 "$dir/k.log" | cut -d' ' -f2-)" = "end: signal SIGINT" ] ||
  fail "the log does not end with the signal: $(tail -1 "$dir/k.log")"
echo "kov.exe under Wine: banner, waiting line, detection, the five commands in order, hostile names, ESC and Ctrl+C as expected"
