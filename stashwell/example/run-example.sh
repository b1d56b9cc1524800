#!/usr/bin/env bash
# Runs a real unattended backup and restore of the example directory and
# shows that the restored files equal the originals.
#   stashwell/example/run-example.sh [BUILD_DIR]     (default: build)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
program="$build/stashwell/stashwell"
if [ ! -x "$program" ]; then
  echo "run-example: $program not found; build the 'stashwell' target first" >&2
  exit 2
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/stashwell-example.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The program reads SW.INI from its own directory, so both go together.
cp "$program" "$work/stashwell"
cp "$here/SW.INI" "$work/SW.INI"
cp -r "$here/files" "$work/files"

cd "$work"
# An unattended run names on standard error every file it leaves out and
# every entry it does not restore, one "stashwell: ..." line each; the
# example's files all go through, so there must be none.
run() {
  local status=0
  env -u DISPLAY -u WAYLAND_DISPLAY timeout 300 ./stashwell "$@" 2>"$work/stderr.txt" || status=$?
  cat "$work/stderr.txt" >&2
  if grep -q '^stashwell: ' "$work/stderr.txt"; then
    echo "run-example: the run named items it missed (above)" >&2
    exit 1
  fi
  if [ "$status" -ne 0 ]; then
    echo "run-example: stashwell ended with status $status" >&2
    exit 1
  fi
}

echo "== backup (unattended)"
run
echo "archive: $(stat -c %s stashwell-example.zip) bytes"
if command -v unzip >/dev/null; then unzip -l stashwell-example.zip; fi

echo "== restore (unattended)"
run R
# The restore moved the old directory aside to files.001 and recreated files.
echo "== comparing restored files with the originals"
diff -r "$here/files" "$work/files"
echo "run-example: restored files equal the originals"
