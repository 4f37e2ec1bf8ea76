#!/usr/bin/env bash
# The user units in examples/, as systemd-analyze verify reads them: clean, with no warning.
#   units_verify.sh KOV_BINARY SOURCE_DIR
# The units name a bare `kov`, found once installed; here it is the program just built, and the
# manual page their Documentation= names is the tree's. Status 77 (skipped) without
# systemd-analyze.
set -euo pipefail
kov=$1
source_dir=$2
command -v systemd-analyze >/dev/null || {
  echo "systemd-analyze is not installed"
  exit 77
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/runtime" "$scratch/man/man1" "$scratch/units"
cp "$source_dir/man/kov.1" "$source_dir/man/kovcfg.1" "$scratch/man/man1/"
units=()
for unit in "$source_dir"/examples/*.service "$source_dir"/examples/*.path; do
  copy=$scratch/units/$(basename "$unit")
  sed "s|^ExecStart=kov |ExecStart=$kov |" "$unit" >"$copy"
  grep -q "^ExecStart=$kov \|^\[Path\]" "$copy" || {
    echo "$(basename "$unit"): no ExecStart=kov line to point at the build"
    exit 1
  }
  units+=("$copy")
done
# An instance with the shared inbox's drop-in, its lines as systemd adds them to the unit's.
shared=$scratch/units/kov@shared.service
{
  cat "$scratch/units/kov@.service"
  grep -v '^#' "$source_dir/examples/kov@.service.d/shared-inbox.conf"
} >"$shared"
grep -q '^ReadWritePaths=%h/kov/shared$' "$shared" || {
  echo "shared-inbox.conf gives no ReadWritePaths="
  exit 1
}
units+=("$shared")
out=$(cd "$scratch/units" && MANPATH=$scratch/man XDG_RUNTIME_DIR=$scratch/runtime \
  systemd-analyze verify --user "${units[@]}" 2>&1) || {
  echo "systemd-analyze verify failed: $out"
  exit 1
}
[[ -z $out ]] || {
  echo "systemd-analyze verify warns: $out"
  exit 1
}
echo "verified: $(cd "$scratch/units" && echo *)"
