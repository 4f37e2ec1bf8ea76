#!/usr/bin/env bash
# kovcfg.exe --set run by two scripts at once on one kov.cfg under Wine: the saves take turns,
# so every call succeeds and neither script's last value is lost.
#   kovcfg_wine_set_e2e.sh KOVCFG_EXE
set -euo pipefail
kovcfg=$(realpath "$1")
wine=${KOV_WINE:-wine}
rounds=${ROUNDS:-100}
dir=$(mktemp -d)
logs=$(mktemp -d)
trap 'rm -rf "$dir" "$logs"' EXIT
cd "$dir"
"$wine" "$kovcfg" --set "target=*.trg" >/dev/null 2>&1 || { echo "FAIL: the first --set failed"; exit 1; }

loop() {
  for i in $(seq 1 "$rounds"); do
    "$wine" "$kovcfg" --set "$1=$i" >/dev/null 2>"$logs/err" || echo "$1: failed at $i (status $?): $(cat "$logs/err")"
  done
}
mkdir "$logs/dos1" "$logs/dos2"
(logs=$logs/dos1 loop dos1 >"$logs/dos1/failures") &
a=$!
(logs=$logs/dos2 loop dos2 >"$logs/dos2/failures") &
b=$!
wait "$a" "$b"
failures=$(cat "$logs/dos1/failures" "$logs/dos2/failures")
printed=$("$wine" "$kovcfg" --print 2>&1 | tr -d '\r')
status=0
[[ -z $failures ]] || { echo "FAIL: $failures"; status=1; }
for want in "dos1=$rounds" "dos2=$rounds" "target=*.trg"; do
  grep -qxF "$want" <<<"$printed" || { echo "FAIL: --print lacks $want: $printed"; status=1; }
done
left=$(ls -A "$dir")
[[ $left == kov.cfg ]] || { echo "FAIL: the folder holds: $left"; status=1; }
[[ $status != 0 ]] || echo "PASS: $rounds rounds of two concurrent --set calls"
exit "$status"
