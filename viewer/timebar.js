// The time bar of a tile server that keeps a history of snapshots (jamtiles serve
// --history): a slider over the kept snapshots, oldest on the left, with the time of the
// one shown; a play button that steps through them at one minute of traffic a second (2x,
// 5x, 10x on request); a "live" button that follows the server's /events stream (polling
// /changes where the stream fails). The page's address holds the time shown
// (#t=2026-12-24T16:04:22Z), so a link opens that moment (resolved with /snapshots?at=).
//
// The map is handed in as show(id): swap every tile to snapshot id (the server's
// /s/{id}/... URLs), resolving once the new tiles are on screen. show() is never called
// again before the previous call has settled; a slider dragged meanwhile is followed to
// where it is once the swap is done. Used by viewer.js (Leaflet), maplibre.js and
// vector.js (MapLibre GL JS).
(function () {
  "use strict";

  const SPEEDS = [1, 2, 5, 10];

  async function getJson(url) {
    try {
      const response = await fetch(url, { cache: "no-cache" });
      return response.ok ? await response.json() : null;
    } catch (error) {
      return null;
    }
  }

  function seconds(time) {
    return Date.parse(time) / 1000;
  }

  // The time asked for by the page's address: #t=TIME or ?t=TIME.
  function requestedTime() {
    const hash = new URLSearchParams(window.location.hash.replace(/^#/, ""));
    return hash.get("t") || new URLSearchParams(window.location.search).get("t") || "";
  }

  // The server of a change feed URL that is a tile server's /changes (a tree's changes.json
  // has no history): its root, else "".
  function serverRoot(feedUrl) {
    if (!feedUrl) return "";
    const url = new URL(feedUrl, window.location.href);
    if (!/\/changes$/.test(url.pathname)) return "";
    url.search = "";
    url.hash = "";
    return new URL(".", url).href;
  }

  // A tile URL template (BASE{z}/{x}/{y}.png) as the one of snapshot id (BASE s/ID/{z}/...).
  function atSnapshot(template, id) {
    const at = template.indexOf("{z}");
    return at < 0 ? template : template.slice(0, at) + "s/" + id + "/" + template.slice(at);
  }

  // Asks the server about its history. Resolves to null when it keeps none (the page then
  // behaves as without a time bar), else to {root, history, snapshots (oldest first),
  // start}: the snapshot the address asks for, or null for the current one.
  async function probe(feedUrl) {
    const root = serverRoot(feedUrl);
    if (!root) return null;
    const answer = await getJson(root + "snapshots");
    if (!answer || !Array.isArray(answer.snapshots) || !(answer.history > 0)) return null;
    const snapshots = answer.snapshots.slice().reverse();
    let start = null;
    const time = requestedTime();
    if (time) {
      start = await getJson(root + "snapshots?at=" + encodeURIComponent(time));
      if (start && !snapshots.some((s) => s.id === start.id)) snapshots.push(start);
      snapshots.sort((a, b) => seconds(a.time) - seconds(b.time));
    }
    return { root, history: answer.history, current: answer.current, snapshots, start };
  }

  function text(time) {
    const when = new Date(time);
    return isNaN(when) ? "" : when.toISOString().slice(0, 10) + " " + when.toISOString().slice(11, 19) + " UTC";
  }

  function element(tag, properties) {
    return Object.assign(document.createElement(tag), properties || {});
  }

  // Starts the bar on what probe() found. options: show(id) -> Promise, poll (seconds
  // between polls of /changes when the stream fails), container (where the bar goes).
  // Returns its state, which the browser test reads.
  function start(found, options) {
    const state = {
      snapshots: found.snapshots,   // {id, time, jams}, oldest first
      shown: found.start ? found.start.id : found.current,
      live: !found.start,
      playing: false,
      speed: 1,
      swaps: 0,
      events: 0,
      polling: false,
      onShown: null,                // for tests: called with the id once it is on screen
    };
    const poll = Math.max(0.2, options.poll || 10) * 1000;

    const bar = element("div", { id: "timebar", className: "timebar" });
    const play = element("button", { className: "timebar-play", type: "button", title: "play" });
    const speed = element("select", { className: "timebar-speed", title: "speed" });
    for (const factor of SPEEDS) speed.appendChild(element("option", { value: String(factor), textContent: factor + "x" }));
    const slider = element("input", { className: "timebar-slider", type: "range", min: "0", step: "1" });
    const label = element("span", { className: "timebar-time" });
    const live = element("button", { className: "timebar-live", type: "button", textContent: "live" });
    bar.append(play, speed, slider, label, live);
    (options.container || document.body).appendChild(bar);
    // Leaflet would take a drag on the slider for a drag of the map.
    for (const type of ["mousedown", "touchstart", "pointerdown", "wheel", "dblclick"]) {
      bar.addEventListener(type, (event) => event.stopPropagation());
    }

    const indexOf = (id) => state.snapshots.findIndex((s) => s.id === id);
    const newest = () => state.snapshots[state.snapshots.length - 1];
    let target = state.shown;  // where the map should be
    let swapping = null;

    function render() {
      bar.hidden = state.snapshots.length < 2;
      slider.max = String(Math.max(0, state.snapshots.length - 1));
      const index = indexOf(target);
      if (index >= 0 && document.activeElement !== slider) slider.value = String(index);
      const shown = state.snapshots[index];
      label.textContent = shown ? text(shown.time) : "";
      play.textContent = state.playing ? "\u275a\u275a" : "\u25b6";
      play.title = state.playing ? "pause" : "play";
      live.classList.toggle("on", state.live);
      bar.classList.toggle("live", state.live);
    }

    function writeAddress() {
      const shown = state.snapshots[indexOf(target)];
      const url = new URL(window.location.href);
      url.hash = state.live || !shown ? "" : "t=" + shown.time;
      if (url.href !== window.location.href) window.history.replaceState(null, "", url.href.replace(/#$/, ""));
    }

    // Brings the map to `target`, one swap at a time.
    function settle() {
      if (swapping) return swapping;
      if (target === state.shown) return Promise.resolve();
      swapping = (async () => {
        try {
          while (target !== state.shown) {
            const id = target;
            await options.show(id);
            state.shown = id;
            state.swaps++;
            if (state.onShown) state.onShown(id);
          }
        } finally {
          swapping = null;
        }
      })();
      return swapping;
    }

    function go(id, keepLive) {
      if (!keepLive) state.live = false;
      target = id;
      render();
      writeAddress();
      return settle();
    }

    // Drops snapshots older than the newest by more than the server's span.
    function trim() {
      const last = newest();
      if (!last) return;
      const oldest = seconds(last.time) - found.history;
      state.snapshots = state.snapshots.filter((s) => seconds(s.time) >= oldest || s.id === target);
    }

    function learned(snapshot) {
      if (!snapshot || !snapshot.id) return;
      if (indexOf(snapshot.id) < 0) {
        state.snapshots.push({ id: snapshot.id, time: snapshot.time, jams: snapshot.jams });
        state.snapshots.sort((a, b) => seconds(a.time) - seconds(b.time));
        trim();
      }
      if (state.live) go(newest().id, true);
      else render();
    }

    async function resync() {
      const answer = await getJson(found.root + "snapshots");
      if (!answer || !Array.isArray(answer.snapshots)) return;
      for (const snapshot of answer.snapshots) learned(snapshot);
    }

    // --- live: the event stream, or polls of /changes once it has failed
    let stream = null;
    let pollTimer = 0;
    function pollOnce() {
      const last = newest();
      const url = found.root + "changes?since=" + encodeURIComponent(last ? last.id : "");
      getJson(url).then((answer) => {
        if (answer && answer.id && (!last || answer.id !== last.id)) {
          // Snapshots between the two are not named by the answer: ask for the list.
          return resync();
        }
        return null;
      }).finally(() => { pollTimer = setTimeout(pollOnce, poll); });
    }
    function startPolling() {
      if (state.polling) return;
      state.polling = true;
      pollTimer = setTimeout(pollOnce, 0);
    }
    function listen() {
      if (typeof EventSource !== "function") {
        startPolling();
        return;
      }
      stream = new EventSource(found.root + "events");
      stream.addEventListener("snapshot", (event) => {
        state.events++;
        let change = null;
        try { change = JSON.parse(event.data); } catch (error) { return; }
        learned({ id: change.id || event.lastEventId, time: change.time });
      });
      stream.addEventListener("reload", () => { state.events++; resync(); });
      stream.addEventListener("error", () => {
        // A refused or broken stream is not retried by the browser: poll instead.
        if (stream.readyState === EventSource.CLOSED) {
          stream = null;
          startPolling();
        }
      });
    }

    // --- playing: one minute of snapshot time a second, times the speed
    let clock = 0;        // snapshot time of the play head, in seconds
    let lastTick = 0;
    let playTimer = 0;
    function tick() {
      const now = performance.now();
      clock += (now - lastTick) / 1000 * 60 * state.speed;
      lastTick = now;
      let next = null;
      for (const snapshot of state.snapshots) if (seconds(snapshot.time) <= clock) next = snapshot;
      const last = newest();
      if (next && next.id !== target) go(next.id);
      if (!last || clock >= seconds(last.time)) {
        stop();
        return;
      }
      playTimer = setTimeout(tick, 50);
    }
    function begin() {
      let index = indexOf(target);
      if (index < 0 || index === state.snapshots.length - 1) index = 0;  // at the end: from the start
      state.playing = true;
      state.live = false;
      clock = seconds(state.snapshots[index].time);
      lastTick = performance.now();
      go(state.snapshots[index].id);
      playTimer = setTimeout(tick, 50);
    }
    function stop() {
      clearTimeout(playTimer);
      state.playing = false;
      render();
    }

    play.addEventListener("click", () => (state.playing ? stop() : begin()));
    speed.addEventListener("change", () => { state.speed = Number(speed.value) || 1; });
    slider.addEventListener("input", () => {
      const snapshot = state.snapshots[Number(slider.value)];
      stop();
      if (snapshot) go(snapshot.id);
    });
    slider.addEventListener("change", () => { slider.blur(); render(); });
    live.addEventListener("click", () => {
      stop();
      state.live = true;
      resync();
      const last = newest();
      if (last) go(last.id, true);
    });
    window.addEventListener("hashchange", async () => {
      const time = requestedTime();
      if (!time) return;
      const snapshot = await getJson(found.root + "snapshots?at=" + encodeURIComponent(time));
      if (!snapshot) return;
      stop();
      if (indexOf(snapshot.id) < 0) learned(snapshot);
      go(snapshot.id);
    });

    state.play = (factor) => {
      if (factor) {
        state.speed = factor;
        speed.value = String(factor);
      }
      if (!state.playing) begin();
    };
    state.goTo = (id) => { stop(); return go(id); };
    state.settled = () => settle();
    render();
    writeAddress();
    listen();
    return state;
  }

  window.jamTimeBar = { probe, start, atSnapshot, serverRoot, requestedTime };
})();
