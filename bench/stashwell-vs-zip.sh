#!/usr/bin/env bash
# Times a whole unattended Stashwell backup of a directory tree against
# Info-ZIP's `zip -5` (the same deflate level as Stashwell's default) on the
# same files, and reports times, memory, sizes and their ratios.
#   bench/stashwell-vs-zip.sh BUILD_DIR [TREE] [RUNS]
# TREE defaults to the repository, RUNS to 5. Use a Release build.
#
# Both get the same files: the regular files of the tree and links to
# files, without entering links to directories (Stashwell never follows
# those; zip -r would), so zip reads its names from that list. The two run
# in turns, RUNS times each; the machine's load is shown before each pair,
# and the fastest and the median run are compared. An unattended Stashwell
# run waits a fixed 600 ms after it starts before the backup begins; its
# times are shown with and without that wait.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:?usage: $0 BUILD_DIR [TREE] [RUNS]}"
tree="$(cd "${2:-$root}" && pwd)"
runs="${3:-5}"
program="$build/stashwell/stashwell"
[ -x "$program" ] || { echo "no $program; build the 'stashwell' target" >&2; exit 2; }
command -v zip >/dev/null || { echo "zip is not installed (scripts/install-deps)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (scripts/install-deps)" >&2; exit 2; }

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
(cd "$tree" && find . \( -type f -o \( -type l -xtype f \) \) -print | sed 's|^\./||') > "$work/files.txt"
files=$(wc -l < "$work/files.txt")
delay=0.6

# One timed run: "wall user sys maxrss_kb" as the last line of the named
# file (a non-zero status puts a line of its own before it).
timed() {
  local out="$1"
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$out" "$@"
}

sw_status=0
for i in $(seq 1 "$runs"); do
  printf 'run %d: load %s\n' "$i" "$(cut -d' ' -f1-3 /proc/loadavg)"
  rm -f "$work/stashwell.zip" "$work/infozip.zip"
  status=0
  timed "$work/sw-time.$i" env -u DISPLAY -u WAYLAND_DISPLAY "$work/stashwell" 2>"$work/sw.err" || status=$?
  [ -f "$work/stashwell.zip" ] || { cat "$work/sw.err" >&2; echo "stashwell wrote no archive (status $status)" >&2; exit 1; }
  sw_status=$status
  (cd "$tree" && timed "$work/zip-time.$i" zip -q -5 "$work/infozip.zip" -@ < "$work/files.txt")
done

sw_size=$(stat -c %s "$work/stashwell.zip")
zip_size=$(stat -c %s "$work/infozip.zip")
sw_entries=$(unzip -Z1 "$work/stashwell.zip" | wc -l)
zip_entries=$(unzip -Z1 "$work/infozip.zip" | wc -l)

printf 'tree: %s (%d files; archives hold %d and %d entries)\n' "$tree" "$files" "$sw_entries" "$zip_entries"
[ "$sw_status" -eq 0 ] || { printf 'stashwell ended with status %d; it said:\n' "$sw_status"; grep '^stashwell: ' "$work/sw.err" || true; }
printf '%-26s %8s %8s %8s %10s\n' "" "wall s" "user s" "sys s" "memory KB"
for i in $(seq 1 "$runs"); do
  read -r w u s m < <(tail -n 1 "$work/sw-time.$i")
  printf '%-26s %8.3f %8.3f %8.3f %10d\n' "stashwell run $i" "$w" "$u" "$s" "$m"
  read -r w u s m < <(tail -n 1 "$work/zip-time.$i")
  printf '%-26s %8.3f %8.3f %8.3f %10d\n' "zip -5 run $i" "$w" "$u" "$s" "$m"
done

# Fastest and median wall time of each.
stat_of() { for f in "$@"; do tail -n 1 "$f"; done | cut -d' ' -f1 | sort -g | awk '{ v[NR] = $1 } END { printf "%s %s", v[1], v[int((NR + 1) / 2)] }'; }
read -r sw_min sw_med <<< "$(stat_of "$work"/sw-time.*)"
read -r zip_min zip_med <<< "$(stat_of "$work"/zip-time.*)"
awk -v smin="$sw_min" -v smed="$sw_med" -v zmin="$zip_min" -v zmed="$zip_med" -v d="$delay" \
    -v ss="$sw_size" -v zs="$zip_size" 'BEGIN {
  printf "fastest: stashwell %.3f s (%.3f s after its %.1f s start delay), zip %.3f s\n", smin, smin - d, d, zmin
  printf "median:  stashwell %.3f s (%.3f s after its %.1f s start delay), zip %.3f s\n", smed, smed - d, d, zmed
  printf "time ratio stashwell/zip, fastest: %.2f (%.2f without the delay); median: %.2f (%.2f)\n",
         smin / zmin, (smin - d) / zmin, smed / zmed, (smed - d) / zmed
  printf "size: stashwell %d bytes, zip %d bytes, ratio %.3f\n", ss, zs, ss / zs
}'
