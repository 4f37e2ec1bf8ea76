#!/usr/bin/env bash
# kov.exe under Wine in a tmux pane of 80x25: names a program could take for something other than
# the one file they name. A program that reads its command line narrow (ansi.exe: main with
# char**, as most command-line tools) gets it in the system's ANSI code page with best-fit
# stand-ins, where U+3000 is a space, U+FF3C a backslash and U+FF02 a quote; Windows takes AUX,
# NUL and CON for devices, and drops a dot at the end of a name. Each of these is passed over
# with its reason in the log, told once, and never reaches a command; the plain and non-ASCII
# names beside them reach ansi.exe as one word, through cmd.exe and directly alike. With only
# such names left at Detect Delay 0, kov waits rather than polling on.
#   kov_wine_names_e2e.sh KOV_EXE ANSI_ARGS_EXE
set -euo pipefail
kov_exe=$1
ansi_exe=$2
source "$(dirname "$0")/wine_pane.sh"

mkdir -p "$dir/inbox"
cp "$ansi_exe" "$dir/ansi.exe"
hostile=($'report\xe3\x80\x80-o\xe3\x80\x80C\xef\xbc\xbcx.trg' $'a\xef\xbc\x82 --evil \xef\xbc\x82b.trg'
  AUX.trg nul.trg con c.trg.)
plain=(plain.trg $'caf\xc3\xa9.trg')
for name in "${hostile[@]}" "${plain[@]}"; do : >"$dir/inbox/$name"; done
# DOS 1 through cmd.exe, ENABLE directly; DOS 2 takes the plain names away once they have run.
write_kov_cfg "$dir/kov.cfg" 0 0 0=inbox 120='*' 240='.\ansi.exe %2' 752='.\ansi.exe %2' \
  368='del %3'
export ANSI_ARGS_FILE=ansi.txt
start_kov --log names.log
for _ in $(seq 600); do
  [ ! -e "$dir/inbox/plain.trg" ] && [ ! -e "$dir/inbox/${plain[1]}" ] && break
  sleep 0.1
done
[ ! -e "$dir/inbox/plain.trg" ] && [ ! -e "$dir/inbox/${plain[1]}" ] ||
  fail "the plain names were not run and removed within 60 s"
grep -q "code page 1252" "$dir/ansi.txt" ||
  fail "ansi.exe did not run in code page 1252, which this test is written for: $(cat "$dir/ansi.txt")"
# Each run got one word, and only the plain names ran.
python3 - "$dir/ansi.txt" "${plain[@]}" <<'PY' || fail "a command got other words than one plain name"
import sys
lines = open(sys.argv[1], "rb").read().decode("cp1252").splitlines()
want = sorted(f"1 words, code page 1252: [{n}]" for n in sys.argv[2:] for _ in range(2))
if sorted(lines) != want:
    print("got", lines, "want", want, file=sys.stderr)
    sys.exit(1)
PY
sleep 3  # passes on, idle: none of the names is told twice, none runs
dots_before=$(screen | tr -cd . | wc -c)
sleep 3
dots_after=$(screen | tr -cd . | wc -c)
[ $((dots_after - dots_before)) -le 1 ] ||
  fail "with only passed-over names at Detect Delay 0, kov polled $((dots_after - dots_before)) times in 3 s"
tmux -L "$sock" send-keys Escape
wait_ended 0
python3 - "$dir/names.log" "${hostile[@]}" <<'PY' || fail "the log does not tell each name passed over once, truly"
import sys
log = open(sys.argv[1], encoding="utf-8").read().splitlines()
reasons = {
    "report": "does not come back unchanged from the ANSI code page 1252",
    "a\uff02": "does not come back unchanged from the ANSI code page 1252",
    "AUX.trg": "takes its name for the device AUX,",
    "nul.trg": "takes its name for the device nul,",
    "con": "takes its name for the device con,",
    "c.trg.": "drops the dot or space at the end of its name",
}
bad = False
for name in sys.argv[2:]:
    quoted = '"inbox\\\\' + name + '"'
    told = [l for l in log if "passed over " + quoted + ": " in l]
    why = next(v for k, v in reasons.items() if name.startswith(k))
    if len(told) != 1 or why not in told[0]:
        print("for", repr(name), "the log has", told, "wanting once:", why, file=sys.stderr)
        bad = True
sys.exit(1 if bad else 0)
PY
echo "kov.exe under Wine: best-fit, device and trailing-dot names passed over with their reasons;" \
  "plain names reached a narrow program as one word; an idle wait over the passed-over names"
