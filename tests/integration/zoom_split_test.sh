#!/usr/bin/env bash
# One process per zoom level writes the same files as one run over the whole range, so
# levels can be spread over cores or machines.
#   zoom_split_test.sh JAMTILES SNAPSHOT.xml
set -euo pipefail
binary="$1"
snapshot="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/whole" "$work/split"
"$binary" 9-17 "$snapshot" "$work/whole" >/dev/null
for zoom in 9 10 11 12 13 14 15 16 17; do
    JAMTILES_THREADS=2 "$binary" "$zoom" "$snapshot" "$work/split" >/dev/null &
done
wait
diff -r "$work/whole" "$work/split"
echo "per-level runs match the whole-range run"
