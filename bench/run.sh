#!/usr/bin/env bash
# Times kov and kovcfg as whole processes, each figure beside its reference measured in the same
# run, and writes the results (raw JSON and a Markdown summary) to the results directory.
#
#   bench/run.sh [--smoke] [--build DIR] [--out DIR] [--sizes LIST] [--bench-dir DIR]
#
#   --smoke      every benchmark once at a tiny size, to prove it still runs; judges nothing
#   --build DIR  the build directory (default: build)
#   --out DIR    where results go (default: BUILD/bench-results)
#   --sizes LIST directory sizes for the search pass (default: 1000,10000,100000,1000000)
#   --bench-dir  where the bench directories are made and kept (default: /tmp/kov-bench)
#
# Needs: hyperfine, /usr/bin/time (GNU time), procps (pgrep), python3, find, inotify-tools
# (inotifywait), entr; perf (linux-perf) for kov's own time per poll, which is skipped without it.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
out=
smoke=0
sizes=1000,10000,100000,1000000
bench_dir=${KOV_BENCH_DIR:-/tmp/kov-bench}
while [ $# -gt 0 ]; do
  case $1 in
    --smoke) smoke=1 ;;
    --build) build=$(cd "$2" && pwd); shift ;;
    --out) out=$2; shift ;;
    --sizes) sizes=$2; shift ;;
    --bench-dir) bench_dir=$2; shift ;;
    *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
out=${out:-$build/bench-results}

if [ $smoke = 1 ]; then
  sizes=100
  runs=2 warmup=0 idle_seconds=2 poll_seconds=1 commands=5 loop_commands=5 trials=3 chars=3
  rounds=1 repetitions=1 watch_idle_seconds=1 off_trials=2
  bench_dir=$(mktemp -d "${TMPDIR:-/tmp}/kov-bench-smoke.XXXXXX")
  work=$bench_dir/work
  trap 'rm -rf "$bench_dir"' EXIT
else
  runs=10 warmup=3 idle_seconds=30 poll_seconds=5 commands=1000 loop_commands=1000 trials=200
  chars=40 rounds=3 repetitions=5 watch_idle_seconds=15 off_trials=20
  work=$(mktemp -d "${TMPDIR:-/tmp}/kov-bench-work.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$out"

kov=$build/kov/kov
kovcfg=$build/kovcfg/kovcfg
kovrec=$build/tools/kovrec
tool=$build/bench/bench_tool
stamp=$build/bench/bench_stamp
probe="python3 $root/bench/probe.py"
for p in "$kov" "$kovrec" "$tool" "$stamp"; do
  [ -x "$p" ] || { echo "run.sh: $p is not built" >&2; exit 1; }
done

log() { echo "== $*" >&2; }

# hyperfine over shell-free commands, results as JSON: hf NAME CMD...
hf() {
  local name=$1
  shift
  hyperfine -N --style none --warmup "$warmup" --runs "$runs" \
    --export-json "$out/$name.json" "$@" >/dev/null
}

log "machine"
mkdir -p "$bench_dir"
disk=$(df --output=source "$bench_dir" | tail -1)
{
  echo "{"
  echo "  \"nproc\": $(nproc),"
  echo "  \"cpu\": \"$(lscpu | sed -n 's/^Model name: *//p' | head -1)\","
  echo "  \"kernel\": \"$(uname -sr)\","
  echo "  \"filesystem\": \"$(df --output=fstype "$bench_dir" | tail -1) on $disk\","
  echo "  \"disk\": \"$(lsblk -dno NAME,SIZE,ROTA,MODEL "$disk" 2>/dev/null | tr -s ' ' | head -1)\","
  echo "  \"memory_kib\": $(awk '/MemTotal/ {print $2}' /proc/meminfo),"
  echo "  \"load\": \"$(cut -d' ' -f1-3 /proc/loadavg)\","
  echo "  \"smoke\": $smoke"
  echo "}"
} >"$out/machine.json"

log "search pass: directories"
dirs=()
for n in ${sizes//,/ }; do
  dirs+=("$("$tool" make-dir "$bench_dir" "$n")")
done

log "search pass: Google Benchmark, in-process pass beside the floors"
gb_time=()
[ $smoke = 1 ] && gb_time=(--benchmark_min_time=0.001)
"$build/bench/search_bench" --sizes="$sizes" --bench_dir="$bench_dir" "${gb_time[@]}" \
  --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
  --benchmark_format=json --benchmark_out="$out/search_bench.json" --benchmark_out_format=json \
  >/dev/null

for i in "${!dirs[@]}"; do
  d=${dirs[$i]}
  n=$(basename "$d")
  n=${n#entries-}
  log "search pass, $n entries: whole processes beside the floor and find"
  hf "search-$n" \
    -n search "$tool search $d/*.trg" \
    -n readdir "$tool readdir $d" \
    -n getdents "$tool getdents $d" \
    -n find "find $d -maxdepth 1 -type f -iname *.trg"
  log "search pass, $n entries: kov's own time per poll"
  $probe poll --kov "$kov" --kovrec "$kovrec" --work "$work/poll-$n" --dir "$d" \
    --seconds "$poll_seconds" >"$out/poll-$n.json"
done

log "idle kov: CPU over ${idle_seconds} s"
$probe idle --kov "$kov" --kovrec "$kovrec" --work "$work/idle" --seconds "$idle_seconds" \
  >"$out/idle.json"

log "cost per command: kov and the shell loops, alternating"
echo "{\"loop_commands\": $loop_commands, \"rounds\": $rounds}" >"$out/loops.json"
loop() { echo "sh -c 'i=0; while [ \$i -lt $loop_commands ]; do $1; i=\$((i+1)); done'"; }
# The machine's load drifts: each round measures kov and its references back to back, and the
# summary takes the median of the rounds' ratios.
for round in $(seq 1 "$rounds"); do
  $probe launches --kov "$kov" --kovrec "$kovrec" --work "$work/launch-enable" --kind enable \
    --commands "$commands" >"$out/launch-enable-$round.json"
  $probe launches --kov "$kov" --kovrec "$kovrec" --work "$work/launch-dos" --kind dos \
    --commands "$commands" >"$out/launch-dos-$round.json"
  hf "shell-loops-$round" \
    -n bin_true "$(loop /bin/true)" \
    -n bin_true_own_name "$(loop '/bin/true /bin/true')" \
    -n sh_c_true "$(loop 'sh -c true')"
done

log "detection latency"
$probe latency --kov "$kov" --kovrec "$kovrec" --work "$work/latency" --stamp "$stamp" \
  --trials "$trials" >"$out/latency.json"

log "a launch's start: kov's beside posix_spawn and fork"
mkdir -p "$work"
"$build/bench/bench_spawn" "$stamp" "$work/spawn-stamps.txt" "$trials" >"$out/spawn.json"

log "change-aware search: idle CPU at detect_delay 1 by directory size, watched and read in full"
wprobe="python3 $root/bench/watch_probe.py"
# The smoke run judges no timing: its probes run side by side, to stay quick.
watch_pids=()
measure() {
  if [ $smoke = 1 ]; then
    "$@" &
    watch_pids+=($!)
  else
    "$@"
  fi
}
for d in "${dirs[@]}"; do
  n=$(basename "$d")
  n=${n#entries-}
  for w in on off; do
    measure $wprobe idle --kov "$kov" --kovrec "$kovrec" --work "$work/widle-$n-$w" --dir "$d" \
      --delay 1 --watch $w --seconds "$watch_idle_seconds" >"$out/watch-idle-$n-$w.json"
  done
done
log "change-aware search: creation to first command at detect_delay 0, 1, 5"
for delay in 0 1 5; do
  measure $wprobe latency --kov "$kov" --kovrec "$kovrec" --work "$work/wlat-$delay-on" \
    --stamp "$stamp" --delay $delay --watch on --trials "$trials" \
    --idle-seconds "$watch_idle_seconds" >"$out/watch-latency-$delay-on.json"
done
# Read in full on every poll, as before: at detect_delay 1 each trial waits most of a second.
measure $wprobe latency --kov "$kov" --kovrec "$kovrec" --work "$work/wlat-1-off" \
  --stamp "$stamp" --delay 1 --watch off --trials "$off_trials" >"$out/watch-latency-1-off.json"
measure $wprobe latency --kov "$kov" --kovrec "$kovrec" --work "$work/wlat-0-off" \
  --stamp "$stamp" --delay 0 --watch off --trials "$trials" \
  --idle-seconds "$watch_idle_seconds" >"$out/watch-latency-0-off.json"
log "change-aware search: an arrival in an inbox of many other names, beside inotifywait"
# These share each bench directory as their inbox: one after another, also in the smoke run.
for pid in "${watch_pids[@]}"; do wait "$pid"; done
watch_pids=()
for d in "${dirs[@]}"; do
  n=$(basename "$d")
  n=${n#entries-}
  for delay in 0 1 5; do
    $wprobe latency --kov "$kov" --kovrec "$kovrec" --work "$work/winbox-$n-$delay" \
      --stamp "$stamp" --delay $delay --watch on --trials "$trials" --inbox "$d" \
      --idle-seconds "$watch_idle_seconds" >"$out/watch-inbox-$n-$delay.json"
  done
  $wprobe tool --tool inotifywait --work "$work/winbox-tool-$n" --stamp "$stamp" \
    --trials "$trials" --idle-seconds "$watch_idle_seconds" --inbox "$d" \
    >"$out/watch-inbox-tool-$n.json"
done
log "the same job by inotifywait -m with a shell loop, and by entr"
for t in inotifywait entr; do
  measure $wprobe tool --tool $t --work "$work/wtool-$t" --stamp "$stamp" --trials "$trials" \
    --idle-seconds "$watch_idle_seconds" >"$out/watch-tool-$t.json"
done
for pid in "${watch_pids[@]}"; do wait "$pid"; done

log "peak memory of kov"
$probe kov-rss --kov "$kov" --kovrec "$kovrec" --work "$work/rss" --dir "${dirs[-1]}" \
  --seconds "$poll_seconds" >"$out/kov-rss.json"

log "kovcfg in a pseudo-terminal: bytes and peak memory"
$probe kovcfg --kovcfg "$kovcfg" --kovrec "$kovrec" --work "$work/kovcfg" --chars "$chars" \
  >"$out/kovcfg.json"

log "inner operations"
"$build/bench/runner_bench" "${gb_time[@]}" --benchmark_format=json \
  --benchmark_out="$out/runner_bench.json" --benchmark_out_format=json >/dev/null
if [ -x "$build/bench/form_bench" ]; then
  "$build/bench/form_bench" "${gb_time[@]}" --benchmark_format=json \
    --benchmark_out="$out/form_bench.json" --benchmark_out_format=json >/dev/null
fi

if [ $smoke = 1 ]; then
  python3 "$root/bench/summary.py" "$out" --smoke >"$out/summary.md"
  python3 "$root/bench/watch_summary.py" "$out" --smoke >>"$out/summary.md"
  echo "bench smoke: every benchmark ran (timings not judged)"
else
  python3 "$root/bench/summary.py" "$out" >"$out/summary.md"
  python3 "$root/bench/watch_summary.py" "$out" >>"$out/summary.md"
  cat "$out/summary.md"
fi
