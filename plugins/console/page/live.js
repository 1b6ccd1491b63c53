"use strict";
// DvrLive: a camera's live stream in a <video> element. The console sends
// fragmented MP4 over a WebSocket (/api/live/N): a JSON "init" message and
// the init segment, then media segments, one or a few frames each. They go
// into one SourceBuffer, one append at a time, and the element plays close
// to the newest frame.
//
//   const p = DvrLive.open(video, 3, { sub: true, onState: (state, text) => ... });
//   p.stats();  // {latencyP50Ms, latencyP95Ms, frames, skips}
//   p.close();
//
// States: "connecting", "live", "stalled", "gone" (the camera is offline:
// the last picture stays until frames come again, with a new init),
// "unsupported" (this browser cannot play the codec; the caller shows a
// still), "error" (the console refused or ended the stream; the player
// tries again after a pause).
(function () {
  const AHEAD_S = 0.2;        // more buffered than this ahead of the picture: catch up
  const JUMP_S = 0.5;         // ... and this much: seek to the newest frames
  const TARGET_S = 0.1;       // where a jump lands, before the buffer's end
  const KEEP_BEHIND_S = 10;   // buffered media kept behind the picture
  const MAX_QUEUE = 400;      // segments waiting for the SourceBuffer
  const STATS_WINDOW_MS = 30000;
  const RETRY_MS = [500, 1000, 2000, 4000, 8000];

  function socketUrl(n, sub) {
    return (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/api/live/" +
      encodeURIComponent(n) + (sub ? "?sub=1" : "");
  }

  function percentile(sorted, p) {
    if (sorted.length === 0) return null;
    return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
  }

  function open(video, n, options) {
    const opts = options || {};
    const onState = typeof opts.onState === "function" ? opts.onState : () => {};
    let closed = false;
    let ws = null;
    let retry = 0;            // index into RETRY_MS
    let retryTimer = 0;
    let source = null;        // MediaSource
    let buffer = null;        // its SourceBuffer
    let sourceUrl = null;
    let queue = [];           // ArrayBuffers, or functions run between appends
    let awaitingInit = false; // the next binary message is an init segment
    let epochUs = 0;          // capture time of media time 0 of what plays now
    let pendingEpochUs = 0;   // of the init being appended
    let samples = [];         // [wall ms, latency ms]
    let frames = 0;
    let skips = 0;
    let lastState = "";
    let frameCallback = 0;

    function state(s, text) {
      lastState = s;
      onState(s, text || "");
    }

    // ---- the MediaSource and its queue of appends ----

    function newSource() {
      dropSource();
      source = new MediaSource();
      sourceUrl = URL.createObjectURL(source);
      video.src = sourceUrl;
      return new Promise((resolve) => source.addEventListener("sourceopen", resolve, { once: true }));
    }

    function dropSource() {
      queue = [];
      buffer = null;
      if (source !== null && source.readyState === "open") {
        try { source.endOfStream(); } catch (e) { /* closing anyway */ }
      }
      source = null;
      if (sourceUrl !== null) {
        video.removeAttribute("src");
        video.load();
        URL.revokeObjectURL(sourceUrl);
        sourceUrl = null;
      }
    }

    // A new init: the first makes the SourceBuffer; later ones (the camera
    // reconnected, its codec or time base changed) empty it and switch it
    // over, so the last picture stays until the new one comes.
    async function initialise(message) {
      if (typeof message.mime !== "string" || !window.MediaSource || !MediaSource.isTypeSupported(message.mime)) {
        const codec = message.codec === "h265" ? "H.265" : message.codec === "h264" ? "H.264" : String(message.codec || "this codec");
        stop();
        state("unsupported", "this browser cannot play " + codec + " live");
        return false;
      }
      pendingEpochUs = Number(message.epochUs) || 0;
      if (buffer !== null && typeof buffer.changeType === "function") {
        queue.push(() => {
          if (buffer.buffered.length === 0) return false;
          buffer.remove(0, Infinity);
          return true;  // goes on at its updateend
        });
        queue.push(() => { buffer.changeType(message.mime); return false; });
      } else {
        await newSource();
        if (closed || source === null) return false;
        buffer = source.addSourceBuffer(message.mime);
        buffer.mode = "segments";
        buffer.addEventListener("updateend", afterAppend);
        buffer.addEventListener("error", () => fail("the browser could not take the stream"));
      }
      return true;
    }

    function pump() {
      while (buffer !== null && !buffer.updating && queue.length > 0) {
        const item = queue.shift();
        try {
          if (typeof item === "function") {
            if (item()) return;  // an operation that ends in updateend
            continue;
          }
          if (item.init) epochUs = item.epochUs;
          buffer.appendBuffer(item.data);
          return;
        } catch (e) {
          if (e.name === "QuotaExceededError" && typeof item !== "function") {
            // Full: let go of everything behind the picture and try again.
            queue.unshift(item);
            const start = buffer.buffered.length > 0 ? buffer.buffered.start(0) : 0;
            const to = video.currentTime - 1;
            if (to > start) { buffer.remove(start, to); return; }
          }
          fail("the browser could not take the stream: " + e.message);
          return;
        }
      }
    }

    function afterAppend() {
      if (buffer === null) return;
      followLiveEdge();
      trim();
      pump();
    }

    // Plays at the newest frames: a jump when far behind (or before the
    // buffered media), a little faster when somewhat behind.
    function followLiveEdge() {
      const b = buffer.buffered;
      if (b.length === 0) return;
      const start = b.start(b.length - 1), end = b.end(b.length - 1);
      const t = video.currentTime;
      if (video.seeking) return;
      if (t < start || t > end + 0.5 || end - t > JUMP_S) {
        video.currentTime = Math.max(start, end - TARGET_S);
        video.playbackRate = 1;
      } else if (end - t > AHEAD_S) {
        video.playbackRate = end - t > 2 * AHEAD_S ? 1.3 : 1.1;
      } else if (end - t < 0.6 * AHEAD_S) {
        video.playbackRate = 1;
      }
      if (video.paused) video.play().catch(() => {});
    }

    // Drops what lies well behind the picture, and older ranges.
    function trim() {
      const b = buffer.buffered;
      if (b.length === 0 || buffer.updating) return;
      const first = b.start(0);
      const before = Math.max(video.currentTime - KEEP_BEHIND_S, b.length > 1 ? b.start(b.length - 1) : 0);
      if (before - first > (b.length > 1 ? 0 : 1)) queue.unshift(() => { buffer.remove(first, before); return true; });
    }

    function enqueue(item) {
      if (queue.length >= MAX_QUEUE) {
        // The browser keeps up with nothing: start afresh.
        reconnect("the browser fell behind");
        return;
      }
      queue.push(item);
      pump();
    }

    // ---- the socket ----

    function connect() {
      retryTimer = 0;
      if (closed) return;
      state("connecting");
      awaitingInit = false;
      const socket = new WebSocket(socketUrl(n, opts.sub));
      socket.binaryType = "arraybuffer";
      ws = socket;
      let inits = Promise.resolve(true);
      socket.onmessage = (e) => {
        if (socket !== ws) return;
        if (typeof e.data !== "string") {
          const data = e.data;
          if (awaitingInit) {
            awaitingInit = false;
            const epoch = pendingEpochUs;
            inits.then((ok) => { if (ok && socket === ws) enqueue({ init: true, epochUs: epoch, data: data }); });
          } else {
            inits.then((ok) => { if (ok && socket === ws) enqueue({ data: data }); });
          }
          return;
        }
        let m;
        try { m = JSON.parse(e.data); } catch (err) { return; }
        if (m === null || typeof m !== "object") return;
        if (m.type === "init") {
          awaitingInit = true;
          inits = inits.then(() => (socket === ws ? initialise(m) : false)).then((ok) => {
            if (ok && socket === ws) {
              retry = 0;
              state("live", (m.width && m.height ? m.width + "×" + m.height + " " : "") + String(m.codec || "").toUpperCase());
            }
            return ok;
          }).catch((err) => { fail("the browser could not take the stream: " + err.message); return false; });
        } else if (m.type === "state") {
          // After the init before it has taken effect (its "live" would
          // otherwise come last).
          inits.then(() => {
            if (socket !== ws) return;
            if (m.state === "live") state("live", m.text);
            else if (m.state === "gone") state("gone", m.text || "the camera is offline");
            else if (m.state === "stalled") state("stalled", m.text || "no frames");
          });
        } else if (m.type === "skip") {
          skips += Number(m.frames) || 0;
          state(lastState === "stalled" || lastState === "gone" ? lastState : "live", m.text || ("skipped " + m.frames + " frames"));
        } else if (m.type === "error") {
          state("error", String(m.message || "the console ended the stream"));
          retry = Math.max(retry, 2);
        }
      };
      socket.onclose = (e) => {
        if (socket !== ws || closed) return;
        ws = null;
        if (lastState === "unsupported") return;
        if (lastState !== "error") state("connecting", e.code === 1006 ? "reconnecting" : "reconnecting (" + e.code + ")");
        scheduleRetry();
      };
    }

    function scheduleRetry() {
      if (closed || retryTimer !== 0) return;
      const wait = RETRY_MS[Math.min(retry, RETRY_MS.length - 1)];
      retry += 1;
      retryTimer = setTimeout(connect, wait);
    }

    function closeSocket() {
      const socket = ws;
      ws = null;
      if (socket !== null) {
        socket.onmessage = null;
        socket.onclose = null;
        try { socket.close(1000); } catch (e) { /* already closed */ }
      }
    }

    function reconnect(why) {
      closeSocket();
      dropSource();
      state("connecting", why);
      scheduleRetry();
    }

    function fail(why) {
      closeSocket();
      dropSource();
      state("error", why);
      retry = Math.max(retry, 2);
      scheduleRetry();
    }

    function stop() {
      closeSocket();
      clearTimeout(retryTimer);
      retryTimer = 0;
    }

    // ---- latency: capture time of each presented frame against the clock ----

    function onFrame(now, meta) {
      if (closed) return;
      frameCallback = video.requestVideoFrameCallback(onFrame);
      if (!epochUs) return;
      const captureMs = (epochUs + meta.mediaTime * 1e6) / 1000;
      const shownMs = performance.timeOrigin + meta.expectedDisplayTime;
      frames += 1;
      samples.push([shownMs, shownMs - captureMs]);
      const old = shownMs - STATS_WINDOW_MS;
      let drop = 0;
      while (drop < samples.length && samples[drop][0] < old) drop += 1;
      if (drop > 0) samples = samples.slice(drop);
    }
    if (typeof video.requestVideoFrameCallback === "function") {
      frameCallback = video.requestVideoFrameCallback(onFrame);
    }

    video.muted = true;
    video.playsInline = true;
    video.autoplay = true;
    connect();

    return {
      close() {
        if (closed) return;
        closed = true;
        stop();
        if (frameCallback && typeof video.cancelVideoFrameCallback === "function") video.cancelVideoFrameCallback(frameCallback);
        dropSource();
      },
      // Latency of the frames shown in the last 30 s, in ms; how much is
      // buffered ahead of the picture.
      stats() {
        const sorted = samples.map((s) => s[1]).sort((a, b) => a - b);
        const round = (v) => (v === null ? null : Math.round(v));
        const b = buffer !== null ? buffer.buffered : null;
        const ahead = b !== null && b.length > 0 ? b.end(b.length - 1) - video.currentTime : null;
        return { latencyP50Ms: round(percentile(sorted, 0.5)), latencyP95Ms: round(percentile(sorted, 0.95)),
                 frames: frames, skips: skips, aheadMs: ahead === null ? null : Math.round(ahead * 1000) };
      },
    };
  }

  window.DvrLive = { open: open };
})();

// The live grid (#live): a tile per camera, up to 16, each playing the
// camera's sub-stream (its main stream where it has none) while it can be
// seen, its still picture meanwhile. The cameras, their names and states
// come from GET /api/live, which a viewer may read too.
(function () {
  const MAX_TILES = 16;
  const REFRESH_MS = 3000;
  const STILL_MS = 10000;
  const tiles = new Map();     // stream -> tile
  let shown = false;
  let refreshTimer = 0;
  let statsTimer = 0;
  let lastStill = 0;
  let lastCameras = [];        // GET /api/live, as last listed
  const $q = (s) => document.querySelector(s);

  function make(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  const observer = "IntersectionObserver" in window
    ? new IntersectionObserver((entries) => {
      for (const e of entries) {
        const t = tiles.get(Number(e.target.dataset.stream));
        if (t) { t.seen = e.isIntersecting; want(t); }
      }
    })
    : null;

  function newTile(n) {
    const box = make("div", "live-tile");
    box.dataset.stream = String(n);
    box.dataset.state = "idle";
    box.tabIndex = 0;
    box.setAttribute("role", "link");
    const video = make("video");
    video.muted = true;
    video.playsInline = true;
    const bar = make("div", "live-bar");
    const name = make("span", "live-name", "camera " + n);
    const rec = make("span", "live-rec", "REC");
    rec.hidden = true;
    rec.title = "recording";
    const st = make("span", "live-state", "");
    bar.append(name, rec, st);
    const stats = make("div", "live-stats");
    box.append(video, bar, stats);
    const t = { n: n, box: box, video: video, name: name, rec: rec, stateText: st, stats: stats,
                player: null, seen: observer === null, unsupported: false, still: null };
    const go = () => {
      if (window.DvrViews && typeof window.DvrViews.go === "function") window.DvrViews.go("#cam=" + n);
      else location.hash = "cam=" + n;
    };
    box.addEventListener("click", go);
    box.addEventListener("keydown", (e) => { if (e.key === "Enter") go(); });
    video.addEventListener("playing", () => { if (t.player) show(t, "live"); });
    if (observer) observer.observe(box);
    return t;
  }

  function show(t, state, text) {
    t.box.dataset.state = state;
    const words = { idle: "", connecting: "connecting…", live: "live", stalled: "stalled", gone: "offline",
                    unsupported: "still", error: "error" };
    t.stateText.textContent = state === "connecting" && String(text).startsWith("reconnecting") ? "reconnecting…" : (words[state] || state);
    t.box.title = text || "";
    if (state === "unsupported" || state === "error") t.stateText.textContent += text ? ": " + text : "";
  }

  // Plays a tile while the view is shown, the page visible and the tile on
  // screen; otherwise its socket is closed and the still stays.
  function want(t) {
    const should = shown && document.visibilityState === "visible" && t.seen && !t.unsupported;
    if (should && t.player === null) {
      t.player = window.DvrLive.open(t.video, t.n, {
        sub: true,
        onState: (state, text) => {
          if (t.player === null) return;
          if (state === "unsupported") {
            t.unsupported = true;
            stopPlayer(t);
          }
          show(t, state, text);
        },
      });
    } else if (!should && t.player !== null) {
      stopPlayer(t);
      if (!t.unsupported) show(t, "idle");
    }
  }

  function stopPlayer(t) {
    const p = t.player;
    t.player = null;
    if (p) p.close();
  }

  // The still: the stream's newest stored picture, the poster until the
  // live picture plays (and what an unsupported codec shows).
  async function loadStill(t) {
    try {
      const r = await fetch("/api/recorder/streams/" + t.n + "/latest.jpg", { cache: "no-store" });
      if (!r.ok) return;
      const url = URL.createObjectURL(await r.blob());
      if (t.still) URL.revokeObjectURL(t.still);
      t.still = url;
      t.video.poster = url;
    } catch (e) { /* no picture yet */ }
  }

  async function getList(path) {
    try {
      const r = await fetch(path, { cache: "no-store" });
      if (r.status === 401) { location.reload(); return null; }
      return r.ok ? await r.json() : null;
    } catch (e) {
      return null;
    }
  }

  async function refresh() {
    const cameras = await getList("/api/live");
    if (!shown) return;
    // A listing that failed or came late keeps the tiles of the last one.
    if (Array.isArray(cameras)) lastCameras = cameras;
    const names = new Map();
    const recording = new Set();
    const streams = new Set();
    for (const c of lastCameras) {
      if (!c || !(c.stream >= 1 && c.stream <= 999)) continue;
      streams.add(c.stream);
      if (c.name) names.set(c.stream, String(c.name));
      if (c.recording === true) recording.add(c.stream);
    }
    const all = [...streams].sort((a, b) => a - b);
    const list = all.slice(0, MAX_TILES);
    const grid = $q("#live-grid");
    for (const [n, t] of tiles) {
      if (!list.includes(n)) {
        stopPlayer(t);
        if (observer) observer.unobserve(t.box);
        t.box.remove();
        if (t.still) URL.revokeObjectURL(t.still);
        tiles.delete(n);
      }
    }
    const now = Date.now();
    const stillsDue = now - lastStill >= STILL_MS;
    if (stillsDue) lastStill = now;
    list.forEach((n, i) => {
      let t = tiles.get(n);
      if (!t) {
        t = newTile(n);
        tiles.set(n, t);
        loadStill(t);
      } else if (stillsDue && t.box.dataset.state !== "live") {
        loadStill(t);
      }
      if (grid.children[i] !== t.box) grid.insertBefore(t.box, grid.children[i] || null);
      t.name.textContent = names.get(n) || "camera " + n;
      t.rec.hidden = !recording.has(n);
      want(t);
    });
    const cols = list.length <= 1 ? 1 : list.length <= 4 ? 2 : list.length <= 9 ? 3 : 4;
    grid.dataset.cols = String(cols);
    $q("#live-empty").hidden = list.length > 0;
    $q("#live-count").textContent = all.length > MAX_TILES ? "the first " + MAX_TILES + " of " + all.length + " cameras"
      : all.length + (all.length === 1 ? " camera" : " cameras");
  }

  function showStats() {
    const on = $q("#live-debug").checked;
    for (const t of tiles.values()) {
      t.stats.hidden = !on;
      if (!on) continue;
      const s = t.player ? t.player.stats() : null;
      t.stats.textContent = s === null ? "not playing"
        : s.latencyP50Ms === null ? "no frames yet"
        : "latency p50 " + s.latencyP50Ms + " ms · p95 " + s.latencyP95Ms + " ms · ahead " + s.aheadMs + " ms · " +
          s.skips + " skipped";
    }
  }

  function onShow() {
    if (!shown) {
      shown = true;
      refreshTimer = setInterval(refresh, REFRESH_MS);
      statsTimer = setInterval(showStats, 1000);
    }
    refresh();
    for (const t of tiles.values()) { t.unsupported = false; want(t); }
  }

  function onHide() {
    shown = false;
    clearInterval(refreshTimer);
    clearInterval(statsTimer);
    for (const t of tiles.values()) want(t);
  }

  document.addEventListener("visibilitychange", () => { for (const t of tiles.values()) want(t); });
  $q("#live-debug").addEventListener("change", showStats);

  // For the page's tests and a console user's curiosity.
  window.DvrLiveGrid = {
    tile(n) {
      const t = tiles.get(Number(n));
      return t ? { state: t.box.dataset.state, playing: t.player !== null, stats: t.player ? t.player.stats() : null } : null;
    },
  };

  window.DvrViews.register("live", { show: onShow, hide: onHide });
})();
