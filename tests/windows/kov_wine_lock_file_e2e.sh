#!/usr/bin/env bash
# What another writer of the folder does to the lock file .kov-claims never makes two kov.exe
# runners run one file twice. A folder or a second name of another file put under its name is
# moved aside and every file runs once, and so is a lock file of another user or one everyone
# may read; the lock file made anew is for the runners alone. A Unix link that leads nowhere,
# which Wine can neither open nor move, passes the files over, said on the screen and once in
# each log, until it is removed. While a claim is held the lock file cannot be deleted (del is
# refused), and a clean-up of old files (find -mtime +7 -delete) leaves it, its time kept fresh:
# the other runner passes the held file over.
#   kov_wine_lock_file_e2e.sh KOV_EXE TICK_EXE
set -euo pipefail
kov_exe=$1
tick_exe=$2
source "$(dirname "$0")/wine_pane.sh"

tick_folders
lock=$dir/inbox/.kov-claims
files=10

# Each of the files ran once: one DOS 1 in the two logs, five ticks, moved to done.
each_once() {
  python3 - "$dir" "$1" <<'PY' || fail "$2: the two runners did not run each file once"
import os, re, sys
d, files = sys.argv[1], int(sys.argv[2])
runs = {}
for runner in ("one", "two"):
    for line in open(os.path.join(d, runner + ".log"), encoding="utf-8").read().splitlines():
        m = re.search(r'DOS 1 starts ".*ticks\\\\(f\d\d\.trg) 1"$', line)
        if m:
            runs[m.group(1)] = runs.get(m.group(1), 0) + 1
problems = [f"{n} ran {c} times" for n, c in runs.items() if c != 1]
if len(runs) != files:
    problems.append(f"{len(runs)} of {files} files ran")
for n in runs:
    if open(os.path.join(d, "ticks", n)).read().split() != ["0", "1", "2", "3", "4"]:
        problems.append(f"ticks of {n}")
if problems:
    sys.exit("\n".join(problems))
PY
}
drop_files() {
  for i in $(seq -w 1 $files); do : >"$dir/inbox/f$i.trg"; done
}
fresh_round() {
  rm -rf "$dir/done"/* "$dir/ticks"/* "$dir"/one.log "$dir"/two.log "$dir/inbox"/.kov-claims*
}

tick_cfg 1

# --- Planted things Wine can move aside.
echo data >"$dir/elsewhere"
# A lock file of another user (Wine's owner for it is ANONYMOUS LOGON, as for any file of
# another Unix user), and one everyone may read (mode 0644: Everyone may read it), which anyone
# could lock whole: each is made anew, the runners' own and for them alone.
planted_things=(folder "second name" "readable by all")
[ "$(id -u)" -ne 0 ] || planted_things+=("another user's")
for planted in "${planted_things[@]}"; do
  fresh_round
  case $planted in
    folder) mkdir "$lock" ;;
    "second name") ln "$dir/elsewhere" "$lock" ;;
    "readable by all") (umask 022 && : >"$lock") ;;
    "another user's") (umask 077 && : >"$lock") && chown 65534:65534 "$lock" ;;
  esac
  start_runners
  drop_files
  wait_done $files
  end_runners
  each_once $files "$planted"
  [ -f "$lock" ] && [ ! -L "$lock" ] || fail "$planted: no lock file was made anew"
  [ "$(stat -c %u "$lock")" -eq "$(id -u)" ] || fail "$planted: the lock file is not the runners'"
  (((8#$(stat -c %a "$lock") & 8#007) == 0)) ||
    fail "$planted: others may use the lock file (mode $(stat -c %a "$lock"))"
  [ "$(stat -c %h "$dir/elsewhere")" -eq 1 ] || fail "$planted: the other file keeps a second name"
  [ "$(cat "$dir/elsewhere")" = data ] || fail "$planted: the other file was changed"
  grep -q "run unclaimed" "$dir/one.log" "$dir/two.log" && fail "$planted: files ran unclaimed"
  echo "$planted under the lock file's name: moved aside, each of $files files ran once"
done

# --- A Unix link that leads nowhere: the files wait, said, until it is removed.
fresh_round
ln -s nowhere "$lock"
start_runners
drop_files
said="the files of \"inbox\" are passed over: .kov-claims is not a regular file"
for runner in one two; do
  for _ in $(seq 600); do
    grep -qF "$said" "$dir/$runner.log" && break
    sleep 0.1
  done
  grep -qF "$said" "$dir/$runner.log" || fail "runner $runner did not say why it passes the files over"
  on $runner
  screen | grep -qF "kov: the files of \"inbox\" are passed over" || fail "runner $runner did not say it on the screen"
done
sleep 2
[ "$(done_count)" -eq 0 ] || fail "files ran beside a link that leads nowhere"
rm "$lock"
wait_done $files
end_runners
each_once $files "after the link that led nowhere"
for runner in one two; do
  [ "$(grep -cF "$said" "$dir/$runner.log")" -eq 1 ] || fail "runner $runner said it more than once"
done
echo "a link that leads nowhere: the files waited, said once in each log, and ran once each after"

# --- The lock file deleted while a claim is held, and a clean-up of old files.
fresh_round
tick_cfg 6
# A lock file for the runners alone (mode 0600: Wine's access list for it names only its owner
# and SYSTEM), a week old.
(umask 077 && : >"$lock")
touch -d '8 days ago' "$lock"
start_runner one
: >"$dir/inbox/k.trg"
wait_ticking k.trg
(cd "$dir" && $wine cmd /c "del /a /q inbox\\.kov-claims" >/dev/null 2>&1) || true
[ -f "$lock" ] || fail "del removed the lock file while a claim was held"
find "$dir/inbox" -type f -mtime +7 -delete
[ -f "$lock" ] || fail "a clean-up of old files removed the lock file in use"
start_runner two
for _ in $(seq 600); do
  grep -q 'passed over "inbox\\\\k.trg": another runner holds it' "$dir/two.log" && break
  [ -f "$dir/done/k.trg" ] && break
  sleep 0.1
done
wait_done 1
end_runners
grep -q 'DOS 1 starts .*k\.trg 6"$' "$dir/two.log" && fail "runner two ran k.trg beside runner one"
[ "$(tr -s ' \n' ' ' <"$dir/ticks/k.trg")" = "$(seq 0 29 | tr '\n' ' ')" ] ||
  fail "k.trg ran more than once: $(tr '\n' ' ' <"$dir/ticks/k.trg")"
echo "the lock file in use: del refused, a clean-up left it, the held file ran once"
