#!/usr/bin/env bash
# A GlusterFS volume on this machine for the proofs and benchmarks of several runners on one
# inbox: one brick under a directory of the caller's, mounted N times. Each mount is a FUSE client
# of its own, with its own caches, as each of several hosts has. Leaves the machine as found:
# `down` unmounts, stops and deletes the volume, removes the brick and the logs made for it, and
# stops glusterd when it was started here and no volume is left in it.
#
# usage: gluster.sh check                  exit 0 if a volume can be made here, else say why, 77
#        gluster.sh up NAME DIR [N]        volume NAME, brick DIR/brick, mounts DIR/mnt1..N
#                                          (default 2); prints the mount directories
#        gluster.sh down NAME [DIR]        undoes `up` (DIR: also removes it)
#        gluster.sh sweep                  undoes what an ended owner left: every volume named
#                                          kovg-PID-... whose PID is no longer running
# NAME: letters, digits, - and _. The proofs name theirs kovg-PID-N after the process that owns
# it, so `sweep` can tell leftovers from volumes in use.
# KOV_GLUSTER_HOST: the brick's host name (default: this machine's name where it resolves to a
# loopback address, else 127.0.0.2; glusterd refuses localhost and 127.0.0.1).
set -euo pipefail

state=/run/kov-gluster
lock=/run/lock/kov-gluster.lock
pid_file=$state/glusterd.pid

say() { echo "gluster.sh: $*" >&2; }

# The reason a volume cannot be had here, or nothing.
missing() {
  if [ "$(id -u)" -ne 0 ]; then echo "not root (glusterd and FUSE mounts need root)"; return; fi
  if [ ! -c /dev/fuse ]; then echo "no /dev/fuse"; return; fi
  local b
  for b in glusterd gluster glusterfs mount.glusterfs flock; do
    if ! command -v "$b" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$b" ] && [ ! -x "/sbin/$b" ]; then
      echo "no $b (packages glusterfs-server, glusterfs-client, util-linux)"
      return
    fi
  done
}

PATH=$PATH:/usr/sbin:/sbin

brick_host() {
  if [ -n "${KOV_GLUSTER_HOST:-}" ]; then echo "$KOV_GLUSTER_HOST"; return; fi
  local h
  h=$(hostname)
  if getent ahostsv4 "$h" 2>/dev/null | awk '{print $1}' | grep -q '^127\.'; then
    echo "$h"
  else
    echo 127.0.0.2
  fi
}

# gluster CLI in script mode, tried again while another transaction (another user of this
# glusterd) holds its lock.
g() {
  local out tries=0
  while :; do
    if out=$(gluster --mode=script "$@" 2>&1); then
      printf '%s\n' "$out"
      return 0
    fi
    if [[ $out == *"nother transaction"* || $out == *"ocking failed"* ]] && [ $tries -lt 120 ]; then
      tries=$((tries + 1))
      sleep 0.5
      continue
    fi
    printf '%s\n' "$out" >&2
    return 1
  done
}

glusterd_answers() { gluster --mode=script volume list >/dev/null 2>&1; }
# A glusterd that has not ended (a zombie not yet reaped does not count).
glusterd_runs() { ps -C glusterd -o stat= | grep -qv '^Z'; }

# glusterd up, started here (its pid kept in $pid_file) if it was not running.
glusterd_up() {
  if glusterd_runs; then
    local i
    for i in $(seq 100); do
      glusterd_answers && return 0
      sleep 0.1
    done
    say "glusterd runs but does not answer"
    return 1
  fi
  mkdir -p "$state"
  glusterd -p "$pid_file"
  local i
  for i in $(seq 300); do
    glusterd_answers && return 0
    sleep 0.1
  done
  say "glusterd started but does not answer"
  return 1
}

# glusterd stopped if it was started here and no volume is left in it.
glusterd_down_if_ours() {
  [ -s "$pid_file" ] || return 0
  local pid
  pid=$(cat "$pid_file")
  if ! kill -0 "$pid" 2>/dev/null; then
    rm -f "$pid_file"
    return 0
  fi
  if gluster --mode=script volume list 2>/dev/null | grep -qv '^No volumes present'; then
    return 0
  fi
  kill "$pid"
  local i
  for i in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "$pid_file"
}

# The mount points whose source is volume $1.
mounts_of() {
  awk -v v=":/$1" '$3 ~ /^fuse\.glusterfs$/ && substr($1, length($1) - length(v) + 1) == v {
    print $2 }' /proc/mounts | sed 's/\\040/ /g'
}

# The brick directories of volume $1.
bricks_of() {
  gluster --mode=script volume info "$1" 2>/dev/null | sed -n 's/^Brick[0-9]*: [^:]*://p'
}

# Unmounts, stops and deletes volume $1 and removes its bricks and their logs (what exists).
remove_volume() {
  local name=$1 m b
  while read -r m; do
    [ -n "$m" ] || continue
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || say "cannot unmount $m"
  done < <(mounts_of "$name")
  mapfile -t bricks < <(bricks_of "$name")
  if gluster --mode=script volume info "$name" >/dev/null 2>&1; then
    if gluster --mode=script volume info "$name" | grep -q '^Status: Started'; then
      g volume stop "$name" force >/dev/null || true
    fi
    g volume delete "$name" >/dev/null || true
  fi
  for b in "${bricks[@]}"; do
    [ -n "$b" ] || continue
    rm -rf "$b"
    # glusterd's log of the brick, named after its path.
    rm -f "/var/log/glusterfs/bricks/$(echo "${b#/}" | tr / -).log"
  done
}

sweep() {
  local v pid
  while read -r v; do
    [[ $v =~ ^kovg-([0-9]+)- ]] || continue
    pid=${BASH_REMATCH[1]}
    if ! kill -0 "$pid" 2>/dev/null; then
      say "removing $v, left by ended process $pid"
      remove_volume "$v"
    fi
  done < <(gluster --mode=script volume list 2>/dev/null | grep -v '^No volumes present' || true)
}

cmd=${1:-}
mkdir -p "$(dirname "$lock")" 2>/dev/null || true
case $cmd in
  check)
    why=$(missing)
    if [ -n "$why" ]; then
      echo "$why"
      exit 77
    fi
    ;;
  up)
    name=${2:?usage: gluster.sh up NAME DIR [N]}
    dir=${3:?usage: gluster.sh up NAME DIR [N]}
    n=${4:-2}
    [[ $name =~ ^[A-Za-z0-9_-]+$ ]] || { say "bad volume name: $name"; exit 2; }
    why=$(missing)
    if [ -n "$why" ]; then say "$why"; exit 77; fi
    mkdir -p "$dir/brick"
    dir=$(cd "$dir" && pwd)
    host=$(brick_host)
    exec 9>"$lock"
    flock 9
    glusterd_up
    sweep
    g volume create "$name" "$host:$dir/brick" force >/dev/null
    g volume start "$name" >/dev/null
    flock -u 9
    for i in $(seq "$n"); do
      mkdir -p "$dir/mnt$i"
      # The client's log beside the mount, not in /var/log.
      tries=0
      until mount -t glusterfs -o "log-file=$dir/client$i.log" "$host:/$name" "$dir/mnt$i"; do
        tries=$((tries + 1))
        if [ $tries -ge 20 ]; then say "cannot mount $host:/$name"; exit 1; fi
        sleep 0.5
      done
      echo "$dir/mnt$i"
    done
    ;;
  down)
    name=${2:?usage: gluster.sh down NAME [DIR]}
    dir=${3:-}
    exec 9>"$lock"
    flock 9
    remove_volume "$name"
    # Mounts under DIR that the volume info no longer names (a mount made by hand).
    if [ -n "$dir" ] && [ -d "$dir" ]; then
      for m in "$dir"/mnt*; do
        if mountpoint -q "$m" 2>/dev/null; then umount "$m" 2>/dev/null || umount -l "$m"; fi
      done
      rm -rf "$dir"
    fi
    glusterd_down_if_ours
    ;;
  sweep)
    # Nothing can have been left where no volume can be made.
    [ -z "$(missing)" ] || exit 0
    exec 9>"$lock"
    flock 9
    if glusterd_answers; then sweep; glusterd_down_if_ours; fi
    ;;
  *)
    sed -n '2,/^set -e/p' "$0" | sed '$d' >&2
    exit 2
    ;;
esac
