#!/usr/bin/env bash
# Times an unattended Stashwell restore against Info-ZIP's `unzip -q` of the
# same archive, on two trees made here: many small files (100,000 by
# default) and a tree of mixed sizes; checks both restores with `diff -r`
# and reports times and their ratio.
#   bench/stashwell-restore-vs-unzip.sh BUILD_DIR [SMALL_FILES] [RUNS]
# Use a Release build. The two run in turns, RUNS (default 3) times each,
# into a fresh folder each time; the fastest and the median run are
# compared. An unattended run without a display starts at once (with a
# display it waits 600 ms so that its window is seen; not measured here).
set -euo pipefail

build="${1:?usage: $0 BUILD_DIR [SMALL_FILES] [RUNS]}"
small="${2:-100000}"
runs="${3:-3}"
program="$build/stashwell/stashwell"
[ -x "$program" ] || { echo "no $program; build the 'stashwell' target" >&2; exit 2; }
command -v zip >/dev/null && command -v unzip >/dev/null || { echo "zip and unzip are needed" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (scripts/install-deps)" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/stashwell-restore-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
cp "$program" "$work/bin/stashwell"

python3 - "$work" "$small" <<'PY'
import os, random, sys
work, small = sys.argv[1], int(sys.argv[2])
rnd = random.Random(1)
def text(n):
    words = [b"alpha", b"beta", b"gamma", b"delta", b"table", b"index", b"record", b"\n"]
    out = bytearray()
    while len(out) < n:
        out += rnd.choice(words) + b" "
    return bytes(out[:n])
base = os.path.join(work, "small")
for i in range(small):
    d = os.path.join(base, "d%03d" % (i // 500))
    if i % 500 == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%06d.txt" % i), "wb") as f:
        f.write(text(rnd.randint(20, 2000)))
base = os.path.join(work, "mixed")
for i in range(600):
    d = os.path.join(base, "m%02d" % (i // 40), "s%d" % (i % 3))
    os.makedirs(d, exist_ok=True)
    size = rnd.choice([100, 3000, 40000, 300000, 2000000])
    data = text(size) if i % 2 else os.urandom(size)
    with open(os.path.join(d, "g%04d.bin" % i), "wb") as f:
        f.write(data)
PY

timed() {
  local out="$1"
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$out" "$@"
}

for tree in small mixed; do
  (cd "$work/$tree" && zip -q -r -5 "$work/$tree.zip" .)
  cat > "$work/bin/SW.INI" <<INI
[Options]
ProgramTitle=Bench
BackupLocation=$work/$tree.zip
BaseDirectory=$work/out
UseAbsoluteBaseDirectory=1
RenameBeforeRestore=0
FileOverwriteCheck=0
Automate=1
PopupErrorsWhileAutomated=1
INI
  files=$(find "$work/$tree" -type f | wc -l)
  for i in $(seq 1 "$runs"); do
    rm -rf "$work/out" "$work/unz"
    sync
    timed "$work/sw-$tree.$i" env -u DISPLAY -u WAYLAND_DISPLAY "$work/bin/stashwell" R 2>"$work/sw.err" ||
      { cat "$work/sw.err" >&2; echo "stashwell restore failed" >&2; exit 1; }
    diff -r "$work/$tree" "$work/out" >/dev/null || { echo "stashwell restored another tree" >&2; exit 1; }
    mkdir "$work/unz"
    sync
    (cd "$work/unz" && timed "$work/unzip-$tree.$i" unzip -q "$work/$tree.zip")
  done
  rm -rf "$work/out" "$work/unz"
  stat_of() { for f in "$@"; do tail -n 1 "$f"; done | sort -g | awk '{ w[NR] = $1; c[NR] = $2 + $3 } END { m = int((NR + 1) / 2); printf "%s %s %s %s", w[1], w[m], c[1], c[m] }'; }
  read -r sw_min sw_med sw_cpu sw_cpumed <<< "$(stat_of "$work"/sw-$tree.*)"
  read -r uz_min uz_med uz_cpu uz_cpumed <<< "$(stat_of "$work"/unzip-$tree.*)"
  printf '%s: %d files, archive %d bytes\n' "$tree" "$files" "$(stat -c %s "$work/$tree.zip")"
  for i in $(seq 1 "$runs"); do
    read -r w u s m < <(tail -n 1 "$work/sw-$tree.$i")
    printf '  %-22s wall %7.3f s  user %7.3f s  sys %7.3f s  %8d KB\n' "stashwell run $i" "$w" "$u" "$s" "$m"
    read -r w u s m < <(tail -n 1 "$work/unzip-$tree.$i")
    printf '  %-22s wall %7.3f s  user %7.3f s  sys %7.3f s  %8d KB\n' "unzip -q run $i" "$w" "$u" "$s" "$m"
  done
  awk -v smin="$sw_min" -v smed="$sw_med" -v umin="$uz_min" -v umed="$uz_med" \
      -v sc="$sw_cpu" -v uc="$uz_cpu" 'BEGIN {
    printf "  wall ratio stashwell/unzip, fastest: %.2f; median: %.2f\n", smin / umin, smed / umed
    printf "  processor time ratio (user + sys) of the wall-fastest runs: %.2f\n", sc / uc
  }'
done
