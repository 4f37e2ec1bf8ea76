#!/usr/bin/env bash
# kov.exe under Wine: what it says of its output and its folders, as the Linux kov says it.
#  1. Its screen text into a closed pipe: "Broken pipe", on the standard error.
#  2. A -C folder with a name longer than Windows allows: "File name too long" (a kov.cfg path
#     past MAX_PATH, where the system allows no longer paths, is said so too: Wine takes such
#     paths, so the unit tests check that rule).
#  3. A -C folder past 258 characters, where Windows starts no command: refused at the start
#     with the reason, before kov.cfg is looked at.
#   kov_wine_paths_e2e.sh KOV_EXE
set -euo pipefail
kov_exe=$1
wine=${KOV_WINE:-/usr/lib/wine/wine64}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
cd "$dir"
mkdir inbox
python3 - kov.cfg <<'PY'
import struct, sys
rec = bytearray(884)
rec[0:5] = b"inbox"
rec[120:125] = b"*.trg"
rec[880:884] = struct.pack("<hh", 1, 0)
open(sys.argv[1], "wb").write(rec)
PY

# --- 1. A closed pipe.
python3 - "$wine" "$kov_exe" <<'PY' || fail "kov.exe's text into a closed pipe was not said as a broken pipe"
import os, subprocess, sys, time
wine, kov = sys.argv[1:]
reader, writer = os.pipe()
os.close(reader)
err = open("err.txt", "wb")
p = subprocess.Popen([wine, kov], stdin=subprocess.DEVNULL, stdout=writer, stderr=err)
os.close(writer)
said = b""
for _ in range(300):
    said = open("err.txt", "rb").read()
    if b"standard output" in said:
        break
    time.sleep(0.1)
p.kill()
p.wait()
if b"kov: cannot write to standard output: Broken pipe" not in said:
    sys.exit(f"the standard error said: {said!r}")
PY

# Windows' form of a folder here.
winpath() { printf 'Z:%s' "${1//\//\\}"; }
# deep LENGTH: a folder under $dir whose Windows path is LENGTH characters; prints its path
# relative to $dir, with backslashes.
deep() {
  python3 - "$(winpath "$dir")" "$1" <<'PY'
import os, sys
base, want = sys.argv[1], int(sys.argv[2])
parts, length = [], len(base)
while length < want:
    n = min(100, want - length - 1)
    if n < 1:
        sys.exit("cannot make that length")
    parts.append("d" * n)
    length += 1 + n
os.makedirs(os.path.join(*parts))
print("\\".join(parts))
PY
}

# --- 2. A -C folder whose name is longer than any name can be.
folder=$(printf 'n%.0s' $(seq 300))
said=$(timeout 60 "$wine" "$kov_exe" -C "$folder" </dev/null 2>&1 >/dev/null) &&
  fail "kov.exe ran in a folder of a 300-character name"
said=${said//$'\r'/}
[ "$said" = "kov: cannot change to the directory $folder: File name too long" ] ||
  fail "the 300-character folder name was said as: $said"

# --- 3. A working folder past 258 characters.
folder=$(deep 373)
said=$(timeout 60 "$wine" "$kov_exe" -C "$folder" </dev/null 2>&1 >/dev/null) &&
  fail "kov.exe started in a folder of 373 characters"
said=${said//$'\r'/}
[ "$said" = "kov: cannot change to the directory $folder: File name too long (Windows starts no command in a folder of more than 258 characters)" ] ||
  fail "the folder of 373 characters was said as: $said"
[ ! -e "${folder//\\//}/kov.cfg" ] || fail "kov.cfg was created in the refused folder"
echo "kov.exe under Wine: a closed pipe said as Broken pipe, a name too long as File name too long," \
  "a working folder of 373 characters refused at the start"
