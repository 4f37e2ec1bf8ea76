#!/usr/bin/env bash
# kov.exe under Wine in a tmux pane of 80x25, as a Windows user with non-ASCII names has it
# (Wine's ANSI code page is 1252 here): -C and --log with names such as a user folder
# C:\Users\José holds, read from the UTF-16 command line; a pattern matching a name in another
# case by Windows' rule (café* finds CAFÉ 1.TRG); a TARGET Directory ending in a backslash
# reaching a cmd.exe line as one argument; and an error message naming a non-ASCII folder shown
# as its characters on the console.
#   kov_wine_text_e2e.sh KOV_EXE RECORD_ARGS_EXE
set -euo pipefail
kov_exe=$1
record_args_exe=$2
source "$(dirname "$0")/wine_pane.sh"

folder=$'Jos\xc3\xa9/kov'
mkdir -p "$dir/$folder/in box"
cp "$record_args_exe" "$dir/$folder/ra.exe"
# TARGET Directory "in box\" (as --set or another program may store it), TARGET File
# "café*.trg" in code page 437, DOS 2 through cmd.exe.
write_kov_cfg "$dir/$folder/kov.cfg" 1 0 0='in box\' 120=$'caf\xc3\xa9*.trg' \
  368='.\ra.exe %1 next %2'

log=$'journal caf\xc3\xa9.log'
cdir=$'Jos\xc3\xa9\\kov'
start_kov -C "'$cdir'" --log "'$log'"
wait_line "Waiting (ESC to Exit)."
[ -f "$dir/$folder/$log" ] || fail "no log '$log' in $folder: $(ls "$dir/$folder")"
name=$'CAF\xc3\x89 1.TRG'
: >"$dir/$folder/in box/$name"
for _ in $(seq 600); do
  [ -s "$dir/$folder/args.bin" ] && break
  sleep 0.1
done
[ -s "$dir/$folder/args.bin" ] || fail "DOS 2 never ran on '$name'"
python3 - "$dir/$folder/args.bin" "$name" <<'PY' || fail "DOS 2 did not get its three arguments"
import sys
items = open(sys.argv[1], "rb").read().decode("utf-8").split("\0")[:-1]
want = ["4", ".\\ra.exe", "in box\\", "next", sys.argv[2]]
if items[:5] != want:
    print("got", items[:5], "want", want, file=sys.stderr)
    sys.exit(1)
PY
rm "$dir/$folder/in box/$name"
wait_last "Waiting \(ESC to Exit\)\.+"
tmux -L "$sock" send-keys Escape
wait_ended 0
[ "$(tail -1 "$dir/$folder/$log" | cut -d' ' -f2-)" = "end: ESC, status 0" ] ||
  fail "the log does not end with ESC: $(tail -1 "$dir/$folder/$log")"

# A folder that is not there is named as typed, on the console too.
start_kov -C "'dir"$'\xc3\xa9'"'"
wait_line "kov: cannot change to the directory dir"$'\xc3\xa9'": No such file or directory"
wait_line "KOV-EXIT=1"
echo "kov.exe under Wine: non-ASCII -C and --log, Windows' case rule, a directory ending in a backslash, and a non-ASCII error message as expected"
