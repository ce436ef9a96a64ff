#!/usr/bin/env bash
# scripts/update-tiles run once a minute over a series: after each run the tree equals a
# fresh run of that minute; a bad snapshot fails without touching the tree; the systemd
# units pass systemd-analyze with the script in place.
#   update_script_test.sh JAMTILES SERIES_DIR
set -euo pipefail
binary=$(realpath "$1")
series=$(realpath "$2")
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/jamtiles-update-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/served/tiles" "$work/fresh"
listing() { (cd "$1" && find . \( -name '.jamtiles-lock-*' -o -name '.jamtiles-spare-*' \) -prune -o -type f -printf '%p %i %T@ %s\n' | sort); }
contents() { (cd "$1" && find . \( -name '.jamtiles-lock-*' -o -name '.jamtiles-spare-*' -o -path ./changes.json \) -prune -o -type f -print0 | sort -z | xargs -0 sha256sum); }

for minute in "$series"/minute-*.xml; do
    cp -p "$minute" "$work/served/snapshot.xml"
    JAMTILES="$binary" JAMTILES_STATE="$work/state" "$root/scripts/update-tiles" \
        "$work/served/snapshot.xml" "$work/served/tiles" >/dev/null
    rm -rf "$work/fresh" && mkdir "$work/fresh"
    "$binary" --sync --changes --grid 3857 9-17 "$minute" "$work/fresh" >/dev/null
    if [ "$(contents "$work/served/tiles")" != "$(contents "$work/fresh")" ]; then
        echo "FAIL tree after $(basename "$minute") differs from a fresh run"; exit 1
    fi
    # The change feed names this minute's snapshot.
    id=$(sha256sum "$minute" | cut -c1-32)
    grep -q "^  \"id\": \"$id\",\$" "$work/served/tiles/changes.json" ||
        { echo "FAIL changes.json does not name $(basename "$minute")"; exit 1; }
done
[ "$(ls "$work/state" | grep -c '^expired-')" -eq "$(ls "$series"/minute-*.xml | wc -l)" ] ||
    { echo "FAIL an expired list per run"; exit 1; }

before=$(listing "$work/served/tiles")
printf '<jams><jam speed="1"><geometry><polyline>' > "$work/served/snapshot.xml"   # cut short
if JAMTILES="$binary" JAMTILES_STATE="$work/state" "$root/scripts/update-tiles" \
    "$work/served/snapshot.xml" "$work/served/tiles" >/dev/null 2>&1; then
    echo "FAIL a bad snapshot was accepted"; exit 1
fi
printf '<jams/>' > "$work/served/snapshot.xml"   # no jam: an empty map is never published
if JAMTILES="$binary" JAMTILES_STATE="$work/state" "$root/scripts/update-tiles" \
    "$work/served/snapshot.xml" "$work/served/tiles" >/dev/null 2>&1; then
    echo "FAIL an empty snapshot was accepted"; exit 1
fi
[ "$before" = "$(listing "$work/served/tiles")" ] || { echo "FAIL a failed update touched the tree"; exit 1; }
grep -q '"status": "failed"' "$(ls -t "$work"/state/summary-* | head -1)" ||
    { echo "FAIL no summary of the failed run"; exit 1; }

# The units as an operator installs them, pointing at this script.
if command -v systemd-analyze >/dev/null; then
    mkdir -p "$work/units"
    sed "s|/usr/local/bin/jamtiles-update-tiles|$root/scripts/update-tiles|" \
        "$root/deploy/jamtiles-update.service" > "$work/units/jamtiles-update.service"
    cp "$root/deploy/jamtiles-update.timer" "$work/units/"
    (cd "$work/units" && systemd-analyze verify --man=no ./jamtiles-update.service ./jamtiles-update.timer)
fi
echo "update script test passed"
