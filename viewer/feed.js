// Follows the change feed of a jamtiles tree (changes.json, written by --sync --changes) or
// of jamtiles serve (/changes?since=ID): polls it with conditional requests and hands each
// new snapshot's changed and removed files to the map, which fetches exactly those and
// swaps each one in once it has arrived. Shows the snapshot's time on the map, and "stale"
// when the feed stops moving. Used by viewer.js (Leaflet) and vector.js / maplibre.js
// (MapLibre GL JS).
(function () {
  "use strict";

  // What a client that saw snapshot `seen` must refetch, from a tree's whole feed (the
  // newest change first) or a server's answer for since=seen: {id, time, changed, removed}
  // with sets of file names, or {id, time, reload: true} when seen is too old.
  function changesSince(answer, seen) {
    if (!Array.isArray(answer.changes)) {
      if (answer.reload) return { id: answer.id, time: answer.time, reload: true };
      answer = { id: answer.id, time: answer.time, changes: [answer] };
    }
    const runs = [];
    let found = false;
    if (answer.id === seen) {
      // Up to date, unless the newest change repaired this very snapshot. (An older change
      // since it belongs to an earlier time the feed showed the same bytes.)
      const newest = answer.changes[0];
      if (newest && newest.since === seen) runs.push(newest);
      found = true;
    }
    for (const change of answer.changes) {
      if (found) break;
      runs.push(change);
      if (change.since === seen) found = true;
    }
    if (!found) return { id: answer.id, time: answer.time, reload: true };
    const changed = new Set();
    const removed = new Set();
    for (const change of runs.reverse()) {
      for (const kind of ["png", "js", "mvt"]) {
        for (const name of (change.changed && change.changed[kind]) || []) {
          changed.add(name);
          removed.delete(name);
        }
        for (const name of (change.removed && change.removed[kind]) || []) {
          removed.add(name);
          changed.delete(name);
        }
      }
    }
    return { id: answer.id, time: answer.time, changed, removed };
  }

  // "15/23404/12005@2x.png" -> {key: "15/23404/12005", scale: 2, kind: "png"}; the default
  // grid's "15/4620_2841.js" keeps its COLUMN_ROW key.
  function parseName(name) {
    const match = /^(\d+\/-?\d+[/_]-?\d+)(@2x)?\.(png|js|mvt)$/.exec(name);
    return match ? { key: match[1], scale: match[2] ? 2 : 1, kind: match[3] } : null;
  }

  function showTime(element, time, stale) {
    const when = time ? new Date(time) : null;
    const text = when && !isNaN(when)
      ? "Traffic at " + when.toISOString().slice(11, 19) + " UTC" : "Traffic";
    element.textContent = text + (stale ? " \u00b7 stale" : "");
    element.classList.toggle("stale", Boolean(stale));
  }

  // Polls feedUrl every `poll` seconds from snapshot `id` on. onChange(change) applies a
  // change (returning a Promise that settles once its tiles are in); onReload() when the
  // client must start over. Marks `label` stale when no new snapshot has come for
  // `staleAfter` seconds (or the feed has failed that long).
  function follow(options) {
    const state = {
      id: options.id || "",
      time: options.time || "",
      stale: false,
      polls: 0,
      applied: 0,
      lastNews: Date.now(),
    };
    const label = options.label;
    const poll = Math.max(0.2, options.poll || 10) * 1000;
    const staleAfter = Math.max(1, options.staleAfter || 180) * 1000;
    if (label) showTime(label, state.time, false);
    let etag = "";
    async function once() {
      const url = new URL(options.feedUrl, window.location.href);
      url.searchParams.set("since", state.id);
      const headers = {};
      if (etag) headers["If-None-Match"] = etag;
      let answer = null;
      try {
        const response = await fetch(url.href, { cache: "no-cache", headers });
        state.polls++;
        if (response.status === 304) return;
        if (!response.ok) return;
        etag = response.headers.get("ETag") || "";
        answer = await response.json();
      } catch (error) {
        return;
      }
      if (!answer || !answer.id || answer.id === state.id && !Array.isArray(answer.changes) &&
          !answer.reload) {
        return;
      }
      const change = changesSince(answer, state.id);
      if (change.id === state.id && !change.reload && change.changed.size === 0 &&
          change.removed.size === 0) {
        return;
      }
      if (change.reload) {
        await options.onReload(change);
      } else {
        await options.onChange(change);
      }
      state.id = change.id;
      state.time = change.time;
      state.applied++;
      state.lastNews = Date.now();
      etag = "";
    }
    async function loop() {
      await once();
      state.stale = Date.now() - state.lastNews > staleAfter;
      if (label) showTime(label, state.time, state.stale);
      setTimeout(loop, poll);
    }
    setTimeout(loop, poll);
    return state;
  }

  // The label over the map that shows the snapshot's time.
  function timeLabel(container) {
    const label = document.createElement("div");
    label.id = "snapshot-time";
    label.className = "snapshot-time";
    container.appendChild(label);
    return label;
  }

  // Seconds from the page's ?poll= and ?stale=, else the defaults.
  function timing(parameters) {
    return {
      poll: parseFloat(parameters.get("poll") || "10"),
      staleAfter: parseFloat(parameters.get("stale") || "180"),
    };
  }

  // MapLibre GL JS: a source's tiles refreshed one by one through map.refreshTiles (the
  // supported call since MapLibre 5.5), which keeps each old tile on screen until its new
  // data has arrived. The browser's HTTP cache would answer a refresh with the old bytes
  // (tiles are cached for a while), so a changed tile's URL carries ?v=SNAPSHOT from then
  // on: transformRequest adds it. A tile held in MapLibre's cache of tiles out of view is
  // not refreshed by that call; it is refreshed when it comes back into view.
  // With a time bar (timebar.js) the tiles come from a snapshot's own URLs instead
  // (BASE/s/ID/z/x/y.png, which never change their bytes): showSnapshot(id) refreshes
  // every tile of the source to those of snapshot id.
  function mapLibreTiles(kind, scale) {
    const versions = new Map();   // tile key -> snapshot of its last change
    const requested = new Map();  // tile key -> the version last requested
    const pattern = /\/(\d+)\/(\d+)\/(\d+)(@2x)?\.(png|mvt)(\?[^#]*)?$/;
    let base = "";                // after a reload: every tile's version
    let sourceId = "";
    let map = null;
    let snapshot = "";            // with a time bar: the snapshot shown ("": the current one)
    function transformRequest(url, resourceType) {
      if (resourceType !== "Tile") return { url };
      const match = pattern.exec(url.split("#")[0]);
      if (!match) return { url };
      const key = match[1] + "/" + match[2] + "/" + match[3];
      const version = versions.get(key) || base;
      requested.set(key, version);
      if (snapshot) {
        const at = url.split("#")[0].length - match[0].length;  // where "/z/x/y" starts
        return { url: url.slice(0, at) + "/s/" + snapshot + url.slice(at) };
      }
      if (!version) return { url };
      const versioned = new URL(url);
      versioned.searchParams.set("v", version);
      return { url: versioned.href };
    }
    function idsOf(keys) {
      return [...keys].map((key) => {
        const [z, x, y] = key.split("/").map(Number);
        return { x, y, z };
      });
    }
    // Tiles whose last request was before their last change: back from the cache, or
    // skipped by a refresh while they were not drawable (a raster tile fading in).
    function behind() {
      return [...requested].filter(([key, version]) =>
        version !== (versions.get(key) || base)).map(([key]) => key);
    }
    function refreshBehind() {
      const keys = behind();
      if (keys.length) map.refreshTiles(sourceId, idsOf(keys));
    }
    // Until the map has drawn what it was asked (or a few seconds have passed).
    function settled() {
      return new Promise((resolve) => {
        const timer = setTimeout(resolve, 3000);
        map.once("idle", () => { clearTimeout(timer); resolve(); });
        map.triggerRepaint();
      });
    }
    // The refresh, then the tiles it skipped, a few rounds at most.
    async function refresh(keys) {
      map.refreshTiles(sourceId, keys ? idsOf(keys) : undefined);
      await settled();
      for (let round = 0; round < 3; round++) {
        const late = behind();
        if (!late.length) break;
        map.refreshTiles(sourceId, idsOf(late));
        await settled();
      }
    }
    function apply(change) {
      const keys = new Set();
      for (const name of [...change.changed, ...change.removed]) {
        const parsed = parseName(name);
        if (parsed && parsed.kind === kind && parsed.scale === scale) keys.add(parsed.key);
      }
      for (const key of keys) versions.set(key, change.id);
      return keys.size ? refresh(keys) : Promise.resolve();
    }
    function reload(change) {
      versions.clear();
      base = change.id;
      return refresh(null);
    }
    function attach(theMap, theSource) {
      map = theMap;
      sourceId = theSource;
      map.on("moveend", refreshBehind);
    }
    function start(theMap, theSource, options) {
      attach(theMap, theSource);
      return follow(Object.assign({}, options, { onChange: apply, onReload: reload }));
    }
    // The snapshot whose tiles the source shows; before attach(), the one it starts with.
    function showSnapshot(id) {
      snapshot = id;
      versions.clear();
      base = id;
      return map ? refresh(null) : Promise.resolve();
    }
    return { transformRequest, start, attach, showSnapshot, versions };
  }

  window.jamFeed = { changesSince, parseName, follow, timeLabel, timing, mapLibreTiles };
})();
