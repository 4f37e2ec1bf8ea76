#!/usr/bin/env bash
# Four kov.exe on one folder under one Wine server, all writing one --log file, as kov(1) allows:
# 200 files, each run once by one of them. Every line of the shared log is whole (one event, in
# its shape) and none is lost: each file's detection, start and end are there once, and each
# runner's start and end.
#   kov_wine_shared_log_e2e.sh KOV_EXE
set -euo pipefail
kov_exe=$1
source "$(dirname "$0")/wine_pane.sh"

mkdir -p "$dir/inbox"
files=200
runners=(one two three four)
write_kov_cfg "$dir/kov.cfg" 0 0 0=inbox 120='*.trg' 240='del %3'
declare -A socks
for runner in "${runners[@]}"; do
  sock=
  start_kov --log shared.log
  socks[$runner]=$sock
  wait_line "Waiting (ESC to Exit)"
done
for i in $(seq -w 1 $files); do : >"$dir/inbox/f$i.trg"; done
for _ in $(seq 1200); do
  [ "$(find "$dir/inbox" -name '*.trg' | wc -l)" -eq 0 ] && break
  sleep 0.1
done
left=$(find "$dir/inbox" -name '*.trg' | wc -l)
[ "$left" -eq 0 ] || fail "$left files are left in the inbox after 120 s"
sleep 1
for runner in "${runners[@]}"; do
  sock=${socks[$runner]}
  tmux -L "$sock" send-keys Escape
  wait_ended 0
done
python3 - "$dir/shared.log" $files ${#runners[@]} <<'PY' || fail "the shared log lost or tore lines"
import re, sys
path, files, runners = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
stamp = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z "
shapes = {
    "detected": re.compile(stamp + r'detected "inbox\\\\(f\d{3}\.trg)"$'),
    "starts": re.compile(stamp + r'DOS 1 starts "del inbox\\\\(f\d{3}\.trg)"$'),
    "ended": re.compile(stamp + r"DOS 1 ended with exit status 0 ?()$"),
    "start": re.compile(stamp + r"start target_dir=.*()$"),
    "end": re.compile(stamp + r"end: ESC, status 0()$"),
    "passed": re.compile(stamp + r'passed over "inbox\\\\(f\d{3}\.trg)": another runner holds it$'),
    "gone": re.compile(stamp + r'"inbox\\\\(f\d{3}\.trg)" is gone$'),
}
counts = {k: {} for k in shapes}
torn = []
for line in open(path, "rb").read().decode("utf-8", "replace").split("\n")[:-1]:
    for kind, shape in shapes.items():
        m = shape.match(line)
        if m:
            counts[kind][m.group(1)] = counts[kind].get(m.group(1), 0) + 1
            break
    else:
        torn.append(line)
problems = [f"torn line: {t!r}" for t in torn[:5]]
names = [f"f{i:03d}.trg" for i in range(1, files + 1)]
for kind in ("detected", "starts"):
    for n in names:
        if counts[kind].get(n, 0) != 1:
            problems.append(f"{n}: {counts[kind].get(n, 0)} '{kind}' lines")
for kind, want in (("ended", files), ("start", runners), ("end", runners)):
    if counts[kind].get("", 0) != want:
        problems.append(f"{counts[kind].get('', 0)} '{kind}' lines, {want} wanted")
if problems:
    sys.exit(f"{len(torn)} torn lines\n" + "\n".join(problems[:20]))
print(f"{files} files by {runners} runners: every line whole, none lost")
PY
echo "kov.exe under Wine: four runners sharing one log wrote every line whole, none lost"
