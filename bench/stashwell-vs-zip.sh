#!/usr/bin/env bash
# Times a whole unattended Stashwell backup of a directory tree against
# Info-ZIP's `zip -r -5` (the same deflate level as Stashwell's default) on
# the same tree, and reports times, sizes and their ratios.
#   bench/stashwell-vs-zip.sh BUILD_DIR [TREE]     (TREE defaults to the repository)
# Use a Release build for meaningful times.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:?usage: $0 BUILD_DIR [TREE]}"
tree="$(cd "${2:-$root}" && pwd)"
program="$build/stashwell/stashwell"
[ -x "$program" ] || { echo "no $program; build the 'stashwell' target" >&2; exit 2; }
command -v zip >/dev/null || { echo "zip is not installed (scripts/install-deps)" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/stashwell-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cp "$program" "$work/stashwell"
cat > "$work/SW.INI" <<INI
[Options]
ProgramTitle=Bench
FilesToBackup=*.*
RecurseSubDirs=1
BackupLocation=$work/stashwell.zip
BaseDirectory=$tree
UseAbsoluteBaseDirectory=1
FileOverwriteCheck=0
Automate=1
PopupErrorsWhileAutomated=1
INI

now() { date +%s.%N; }

# An unattended run that had to leave entries out (unreadable files, for
# instance) ends with a non-zero status; the archive still holds the rest.
t0=$(now)
sw_status=0
env -u DISPLAY -u WAYLAND_DISPLAY "$work/stashwell" 2>/dev/null || sw_status=$?
t1=$(now)
[ -f "$work/stashwell.zip" ] || { echo "stashwell wrote no archive (status $sw_status)" >&2; exit 1; }
(cd "$tree" && zip -q -r -5 "$work/infozip.zip" .)
t2=$(now)

sw_time=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
zip_time=$(awk -v a="$t1" -v b="$t2" 'BEGIN { print b - a }')
sw_size=$(stat -c %s "$work/stashwell.zip")
zip_size=$(stat -c %s "$work/infozip.zip")
files=$(find "$tree" -type f | wc -l)

printf 'tree: %s (%d files)\n' "$tree" "$files"
[ "$sw_status" -eq 0 ] || printf 'stashwell ended with status %d (entries left out)\n' "$sw_status"
printf '%-10s %10s s %14s bytes\n' stashwell "$(printf '%.3f' "$sw_time")" "$sw_size"
printf '%-10s %10s s %14s bytes\n' "zip -5" "$(printf '%.3f' "$zip_time")" "$zip_size"
awk -v st="$sw_time" -v zt="$zip_time" -v ss="$sw_size" -v zs="$zip_size" \
  'BEGIN { printf "time ratio stashwell/zip: %.2f   size ratio: %.3f\n", st / zt, ss / zs }'
