#!/usr/bin/env bash
# scripts/fetch-snapshot replaces its target by a rename only after a whole download, and
# leaves it as it was (with no temporary file) when the download fails or is empty; the
# feed's units pass systemd-analyze with the script in place.
#
#   fetch_snapshot_test.sh SNAPSHOT
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
snapshot=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL $*"; exit 1; }

mkdir "$work/served"
echo old > "$work/served/snapshot.json"
"$root/scripts/fetch-snapshot" "file://$snapshot" "$work/served/snapshot.json"
cmp -s "$snapshot" "$work/served/snapshot.json" || fail "the download is not the source"
[ "$(ls -A "$work/served")" = "snapshot.json" ] || fail "left $(ls -A "$work/served")"

# A source that is missing or empty changes nothing.
: > "$work/empty.json"
for source in "file://$work/missing.json" "file://$work/empty.json"; do
    if "$root/scripts/fetch-snapshot" "$source" "$work/served/snapshot.json" 2>/dev/null; then
        fail "$source was taken"
    fi
    cmp -s "$snapshot" "$work/served/snapshot.json" || fail "$source changed the snapshot"
    [ "$(ls -A "$work/served")" = "snapshot.json" ] || fail "$source left $(ls -A "$work/served")"
done

if command -v systemd-analyze >/dev/null; then
    mkdir -p "$work/units"
    sed "s|/usr/local/bin/jamtiles-fetch-snapshot|$root/scripts/fetch-snapshot|" \
        "$root/deploy/jamtiles-feed.service" > "$work/units/jamtiles-feed.service"
    cp "$root/deploy/jamtiles-feed.timer" "$work/units/"
    (cd "$work/units" && systemd-analyze verify --man=no ./jamtiles-feed.service ./jamtiles-feed.timer)
fi
echo "fetch snapshot test passed"
