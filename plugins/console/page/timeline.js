"use strict";
// The camera view (#cam=N, or #cam=N&t=<UTC time> to play back from then):
// the camera's live picture, or its recording played back through one
// MediaSource fed with fragmented MP4 windows of the export; below it a
// timeline of the recorded runs, gaps and alarms that zooms from days to
// seconds and pans across days; the alarms in view with their thumbnails,
// and the motion plugin's score against its threshold. Times are µs since
// 1970 UTC throughout; only what is shown is in local time.
(() => {
  const SECOND = 1e6, MINUTE = 60 * SECOND, HOUR = 60 * MINUTE, DAY = 24 * HOUR;
  const CHUNK = 6 * HOUR;             // listings are asked in UTC-aligned windows this long
  const MAX_CHUNKS = 400;             // listings kept (100 days)
  const RECENT_MS = 10000;            // a listing reaching now is asked again after this
  const GAP = SECOND;                 // frames further apart start a new run (as the listing)
  const SEARCH = 14 * DAY;            // how far the next run or alarm is looked for
  const MIN_SPAN = 10 * SECOND, MAX_SPAN = 14 * DAY;
  const MAX_EXPORT = 3 * HOUR;        // the console's longest export
  const WINDOW_S = 60;                // an export window at ×1 (longer when faster)
  const BEHIND_S = 60;                // played media kept behind the playhead
  const STILL_MS = 3000;              // the still's refresh while no live player is there
  const RATES = [1, 2, 4, 8];
  const LISTED_ALARMS = 50;           // alarms in the list below the timeline
  const MOTION_MS = 2000, NO_MOTION_MS = 30000;  // the score chart's refresh
  const MOTION_SPAN = 10 * MINUTE;
  const q = (s) => document.querySelector(s);

  // ---- listings: runs, gaps and alarms, cached per chunk ----
  const chunks = new Map();  // "stream:start" -> {fetched, data, promise}

  function chunkStart(us) { return Math.floor(us / CHUNK) * CHUNK; }
  function nowUs() { return Date.now() * 1000; }

  // Listings asked at once: the console lists on one thread and refuses
  // more than a few waiting, so the page queues its own.
  const LISTING_AT_ONCE = 2;
  let listing = 0;
  const queued = [];
  async function fetchChunk(stream, start) {
    while (listing >= LISTING_AT_ONCE) await new Promise((resolve) => queued.push(resolve));
    ++listing;
    try {
      return await fetchListing(stream, start);
    } finally {
      --listing;
      const next = queued.shift();
      if (next) next();
    }
  }

  // The alarm episodes and instants of a window (/api/alarms); none for a
  // stream with nothing stored.
  async function fetchEpisodes(stream, from, to) {
    const out = [];
    for (let i = 0; i < 20; ++i) {
      const r = await fetch("/api/alarms/" + stream + "?from=" + from + "&to=" + to, { cache: "no-store" });
      checkSession(r);
      if (r.status === 404) return out;
      const body = await r.json().catch(() => null);
      if (!r.ok || !Array.isArray(body)) throw new Error((body && body.message) || r.statusText);
      out.push(...body);
      // More than one answer names: the rest after the last start named.
      if (r.headers.get("X-Alarms-Cut") !== "1" || body.length === 0) return out;
      from = Math.max(from, body[body.length - 1].from + 1);
    }
    return out;
  }

  async function fetchListing(stream, start) {
    const to = start + CHUNK;
    const [data, episodes] = await Promise.all([
      getJson("/api/recordings/" + stream + "?from=" + start + "&to=" + to),
      fetchEpisodes(stream, start, to)]);
    data.episodes = episodes;
    // More alarms than one answer names: the rest after the last one named.
    for (let i = 0; data.alarmsCut && i < 20 && data.alarms.length > 0; ++i) {
      const more = await getJson("/api/recordings/" + stream + "?from=" + (data.alarms[data.alarms.length - 1].at + 1) + "&to=" + to);
      data.alarms.push(...more.alarms);
      data.alarmsCut = more.alarmsCut;
    }
    return data;
  }

  // The listing of the chunk at `start` (null while it cannot be had).
  function chunk(stream, start) {
    const key = stream + ":" + start;
    let c = chunks.get(key);
    const recent = start + CHUNK > nowUs() - 2 * GAP;
    const age = c ? Date.now() - c.fetched : 0;
    // A listing had is kept (the one reaching now for a while); one that
    // failed is asked again after a few seconds.
    if (c && (c.pending || (c.data ? !recent || age < RECENT_MS : age < 3000))) return c.promise;
    if (start > nowUs()) return Promise.resolve(null);
    const old = c;
    c = { fetched: Date.now(), data: old ? old.data : null, pending: true };
    c.promise = fetchChunk(stream, start).then((d) => {
      c.data = d;
      return d;
    }, (e) => {
      state("cannot list the recordings: " + e.message, true);
      c.fetched = Date.now();
      return c.data;
    }).finally(() => { c.pending = false; redraw(); });
    chunks.delete(key);
    chunks.set(key, c);
    while (chunks.size > MAX_CHUNKS) chunks.delete(chunks.keys().next().value);
    return c.promise;
  }

  // The runs of the cached listings overlapping [from, to), those cut at
  // a chunk's edge joined again.
  function cachedRuns(stream, from, to) {
    const out = [];
    for (let s = chunkStart(from); s < to; s += CHUNK) {
      const c = chunks.get(stream + ":" + s);
      if (!c || !c.data) continue;
      for (const r of c.data.runs) {
        if (r.to < from || r.from >= to) continue;
        const last = out[out.length - 1];
        if (last && r.from - last.to <= GAP && r.codec === last.codec) last.to = Math.max(last.to, r.to);
        else out.push({ from: r.from, to: r.to, codec: r.codec });
      }
    }
    return out;
  }

  // The run that holds `at` or comes first after it (to its end as far as
  // it is listed), or null when nothing is recorded up to now.
  async function runFrom(stream, at) {
    const end = Math.min(nowUs(), at + SEARCH);
    for (let s = chunkStart(at); s <= end; s += CHUNK) {
      await chunk(stream, s);
      const found = cachedRuns(stream, Math.max(at, s), s + CHUNK).find((r) => r.to >= at);
      if (!found) continue;
      // A run reaching the chunk's end may go on in the next one.
      let run = found;
      for (let n = s + CHUNK; run.to > n - 2 * GAP && n <= nowUs(); n += CHUNK) {
        await chunk(stream, n);
        run = cachedRuns(stream, run.from, n + CHUNK).find((r) => r.to >= at) || run;
      }
      return run;
    }
    return null;
  }

  // The start of the last run that starts before `at` (the one playing
  // excluded: `before` is a little before the playhead).
  async function runStartBefore(stream, at) {
    for (let s = chunkStart(at); s >= at - SEARCH; s -= CHUNK) {
      await chunk(stream, s);
      const runs = cachedRuns(stream, s, Math.min(at, s + CHUNK)).filter((r) => r.from < at);
      if (runs.length > 0) {
        // Its true start may lie in an earlier chunk.
        const run = runs[runs.length - 1];
        if (run.from - s > 2 * GAP) return run.from;
        await chunk(stream, s - CHUNK);
        const whole = cachedRuns(stream, s - CHUNK, at).filter((r) => r.from < at);
        return whole[whole.length - 1].from;
      }
    }
    return null;
  }

  // The episodes of the cached listings that overlap [from, to), oldest
  // first, each once (an episode across chunks is listed in each; one that
  // lasted when one chunk was listed may have ended in a later listing).
  function cachedEpisodes(stream, from, to) {
    const byStart = new Map();
    for (let s = chunkStart(from) - CHUNK; s < to; s += CHUNK) {
      const c = chunks.get(stream + ":" + s);
      if (!c || !c.data || !c.data.episodes) continue;
      for (const a of c.data.episodes) {
        const end = a.to === undefined ? Infinity : a.to;
        if (a.from >= to || end < from || (a.to === a.from && a.from < from)) continue;
        const key = a.kind + "|" + a.from;
        const known = byStart.get(key);
        if (!known || (known.to !== undefined && a.to !== undefined && a.to > known.to) ||
            (known.to === undefined && a.to !== undefined)) byStart.set(key, a);
      }
    }
    return [...byStart.values()].sort((a, b) => a.from - b.from);
  }

  function alarmText(a) {
    const parts = [a.kind, clockText(a.from, true)];
    if (a.to === undefined) parts.push("going on");
    else if (a.to > a.from) parts.push(spanText(a.to - a.from));
    if (a.score !== undefined) parts.push("score " + a.score.toFixed(2));
    if (a.zone !== undefined) parts.push(a.zone);
    return parts.join(" · ");
  }

  async function alarmNear(stream, at, forward) {
    for (let i = 0, s = chunkStart(at); i * CHUNK <= SEARCH; ++i, s += forward ? CHUNK : -CHUNK) {
      if (s > nowUs()) break;
      const d = await chunk(stream, s);
      if (!d) continue;
      const list = cachedEpisodes(stream, s, s + CHUNK).filter((a) => (forward ? a.from > at && a.from >= s : a.from < at));
      if (list.length > 0) return forward ? list[0] : list[list.length - 1];
    }
    return null;
  }

  // ---- MP4: the codecs of an export for MediaSource ----
  function findBox(bytes, name, from) {
    const a = name.charCodeAt(0), b = name.charCodeAt(1), c = name.charCodeAt(2), d = name.charCodeAt(3);
    for (let i = from || 4; i + 4 <= bytes.length; ++i) {
      if (bytes[i] === a && bytes[i + 1] === b && bytes[i + 2] === c && bytes[i + 3] === d) return i;
    }
    return -1;
  }
  const hex2 = (n) => n.toString(16).padStart(2, "0").toUpperCase();

  // The MIME type of an export from its moov: the video's avcC or hvcC,
  // and AAC when there is sound.
  function mimeOf(bytes) {
    const moov = findBox(bytes, "moov");
    const head = bytes.subarray(0, moov >= 0 ? Math.min(bytes.length, moov + 8192) : 8192);
    const codecs = [];
    const avc = findBox(head, "avcC");
    const hvc = findBox(head, "hvcC");
    if (avc >= 0) {
      codecs.push("avc1." + hex2(head[avc + 5]) + hex2(head[avc + 6]) + hex2(head[avc + 7]));
    } else if (hvc >= 0) {
      const p = hvc + 4;
      const space = ["", "A", "B", "C"][head[p + 1] >> 6];
      const tier = (head[p + 1] & 0x20) ? "H" : "L";
      const profile = head[p + 1] & 0x1f;
      let compat = 0;
      for (let i = 0; i < 4; ++i) compat = compat * 256 + head[p + 2 + i];
      let reversed = 0;
      for (let i = 0; i < 32; ++i) reversed = reversed * 2 + ((compat >>> i) & 1);
      const constraints = Array.from(head.subarray(p + 6, p + 12));
      while (constraints.length > 0 && constraints[constraints.length - 1] === 0) constraints.pop();
      codecs.push(["hvc1", space + profile, reversed.toString(16).toUpperCase(), tier + head[p + 12]]
        .concat(constraints.map((c) => c.toString(16).toUpperCase())).join("."));
    } else {
      return null;
    }
    if (findBox(head, "mp4a") >= 0) codecs.push("mp4a.40.2");
    return 'video/mp4; codecs="' + codecs.join(",") + '"';
  }

  // ---- the view's state ----
  let stream = 0;
  let visible = false;
  let span = HOUR;          // the timeline's visible length
  let viewFrom = 0;         // its left edge
  let followUntil = 0;      // Date.now() until which the timeline does not follow the playhead
  let selection = null;     // {from, to}: the range picked for download
  const passed = [];        // gaps playback went over: {from, to}
  let mode = "live";
  let lastHash = "";

  function state(text, error) {
    const s = q("#cam-info");
    s.textContent = text;
    s.classList.toggle("error", !!error);
  }

  // ---- live: the live player where the page has one, else the still ----
  let live = null, stillTimer = 0, stillUrl = null;

  async function refreshStill() {
    try {
      const r = await fetch("/api/recorder/streams/" + stream + "/latest.jpg", { cache: "no-store" });
      checkSession(r);
      if (!r.ok) throw new Error((await r.json().catch(() => ({}))).message || r.statusText);
      const url = URL.createObjectURL(await r.blob());
      if (stillUrl) URL.revokeObjectURL(stillUrl);
      stillUrl = url;
      q("#cam-still").src = url;
      const at = Number(r.headers.get("X-Capture-Us")) || 0;
      if (mode === "live") state("live · newest picture " + (at ? clockText(at, true) : ""));
    } catch (e) {
      if (mode === "live") state("no picture: " + e.message, true);
    }
  }

  function showStill() {
    q("#cam-still").hidden = false;
    q("#cam-live").hidden = true;
    if (!stillTimer) {
      refreshStill();
      stillTimer = setInterval(refreshStill, STILL_MS);
    }
  }

  function stopLive() {
    if (live) { live.close(); live = null; }
    clearInterval(stillTimer);
    stillTimer = 0;
    q("#cam-live").hidden = true;
    q("#cam-still").hidden = true;
  }

  function goLive() {
    stopPlayback();
    mode = "live";
    q("#cam-video").hidden = true;
    markRate();
    setHash(null);
    if (window.DvrLive) {
      q("#cam-live").hidden = false;
      state("connecting");
      live = window.DvrLive.open(q("#cam-live"), stream, {
        onState: (s, text) => {
          if (mode !== "live") return;
          if (s === "unsupported" || s === "error") showStill();
          state(s + (text ? ": " + text : ""), s === "error");
        },
      });
    } else {
      showStill();
    }
    redraw();
  }

  // ---- playback ----
  // One MediaSource per run of unchanged codec parameters; media time t is
  // capture time epoch + t s.
  const pb = {
    gen: 0, ms: null, sb: null, url: null, epoch: 0, rate: 1,
    plan: [],          // runs whose data is being appended, in order: {from, to}
    fetchedTo: 0,      // capture time up to which windows were asked
    change: 0,         // a codec change ends the MediaSource there (0: none)
    done: false,       // stopped feeding
    ended: false,      // played to the end of what is recorded
    noMore: false,     // nothing recorded after the plan's last run (as listed now)
    busy: false, timer: 0, hashAt: 0, retryAt: 0, stalledSince: 0,
  };

  function playhead() {
    const v = q("#cam-video");
    return pb.ms ? pb.epoch + v.currentTime * SECOND : null;
  }

  function stopPlayback() {
    ++pb.gen;
    clearInterval(pb.timer);
    pb.timer = 0;
    const v = q("#cam-video");
    v.pause();
    v.removeAttribute("src");
    v.load();
    if (pb.url) URL.revokeObjectURL(pb.url);
    Object.assign(pb, { ms: null, sb: null, url: null, plan: [], change: 0, done: false, ended: false, noMore: false, busy: false, retryAt: 0 });
  }

  async function exportWindow(from, to) {
    const r = await fetch("/api/recordings/" + stream + "/export.mp4?from=" + Math.round(from) + "&to=" +
                          Math.round(to) + "&fragmented=1", { cache: "no-store" });
    checkSession(r);
    if (!r.ok) {
      const e = new Error((await r.json().catch(() => ({}))).message || r.statusText);
      e.status = r.status;
      throw e;
    }
    return {
      bytes: new Uint8Array(await r.arrayBuffer()),
      startUs: Number(r.headers.get("X-Export-Start-Us")),
      changeUs: Number(r.headers.get("X-Export-Ends-At-Codec-Change-Us")) || 0,
    };
  }

  function append(sb, bytes) {
    return new Promise((resolve, reject) => {
      const end = () => { sb.removeEventListener("updateend", end); sb.removeEventListener("error", fail); resolve(); };
      const fail = () => { sb.removeEventListener("updateend", end); sb.removeEventListener("error", fail); reject(new Error("the browser cannot play this recording")); };
      sb.addEventListener("updateend", end);
      sb.addEventListener("error", fail);
      try { sb.appendBuffer(bytes); } catch (e) { sb.removeEventListener("updateend", end); sb.removeEventListener("error", fail); reject(e); }
    });
  }

  function removeBehind() {
    const sb = pb.sb, v = q("#cam-video");
    if (!sb || sb.updating || sb.buffered.length === 0) return Promise.resolve();
    const until = v.currentTime - BEHIND_S / 2;
    if (sb.buffered.start(0) >= until - BEHIND_S / 2) return Promise.resolve();
    return new Promise((resolve) => {
      sb.addEventListener("updateend", resolve, { once: true });
      sb.remove(0, until);
    });
  }

  // The window [from, to) into the MediaSource, its first frame placed at
  // its capture time; a full buffer makes room behind the playhead once.
  async function feed(w) {
    pb.sb.timestampOffset = (w.startUs - pb.epoch) / SECOND;
    try {
      await append(pb.sb, w.bytes);
    } catch (e) {
      if (e.name !== "QuotaExceededError") throw e;
      await removeBehind();
      await append(pb.sb, w.bytes);
    }
  }

  // Plays from `at` (the next run's start when nothing is recorded there).
  async function playFrom(at) {
    stopLive();
    stopPlayback();
    const gen = pb.gen;
    mode = "playback";
    markRate();
    const v = q("#cam-video");
    v.hidden = false;
    state("loading " + clockText(at, true) + "…");
    followUntil = 0;
    centreOn(at);
    try {
      const run = await runFrom(stream, at);
      if (gen !== pb.gen) return;
      if (!run) { state("nothing recorded after " + clockText(at, true), true); setHash(at); return; }
      if (at < run.from) at = run.from;
      const to = Math.min(run.to + 1, at + windowUs(), at + MAX_EXPORT);
      const w = await exportWindow(at, to);
      if (gen !== pb.gen) return;
      const mime = mimeOf(w.bytes);
      if (!mime || !window.MediaSource || !MediaSource.isTypeSupported(mime)) {
        state("this browser cannot play the recording (" + (run.codec || "?") + (mime ? ", " + mime : "") + ")", true);
        return;
      }
      const ms = new MediaSource();
      pb.url = URL.createObjectURL(ms);
      v.src = pb.url;
      await new Promise((resolve) => ms.addEventListener("sourceopen", resolve, { once: true }));
      if (gen !== pb.gen) return;
      pb.ms = ms;
      pb.sb = ms.addSourceBuffer(mime);
      pb.epoch = w.startUs;
      pb.plan = [{ from: Math.max(run.from, w.startUs), to: run.to }];
      pb.change = w.changeUs;
      pb.fetchedTo = w.changeUs || to;
      await feed(w);
      if (gen !== pb.gen) return;
      v.currentTime = (at - pb.epoch) / SECOND;
      v.playbackRate = pb.rate;
      v.muted = true;
      pb.timer = setInterval(tick, 250);
      await v.play().catch(() => {});
      tick();
    } catch (e) {
      if (gen === pb.gen) state("cannot play: " + e.message, true);
    }
  }

  function windowUs() { return WINDOW_S * Math.max(1, pb.rate / 2) * SECOND; }

  // Asks the windows ahead of the playhead: within the current run, then
  // the next run's start (the gap between them is skipped by tick()).
  async function pump() {
    if (pb.busy || !pb.sb || pb.change && pb.fetchedTo >= pb.change) return;
    pb.busy = true;
    const gen = pb.gen;
    try {
      await removeBehind();
      const ahead = Math.max(30, 15 * pb.rate) * SECOND;
      while (gen === pb.gen && !pb.done && pb.fetchedTo < playhead() + ahead && !pb.change) {
        const last = pb.plan[pb.plan.length - 1];
        let from = pb.fetchedTo, run = last;
        if (from > last.to) {
          if (Date.now() < pb.retryAt) break;
          const next = await runFrom(stream, from);
          if (gen !== pb.gen) return;
          if (!next) {
            // Nothing more yet; a camera still recording adds to it.
            pb.retryAt = Date.now() + 3000;
            pb.noMore = true;
            break;
          }
          pb.noMore = false;
          if (next.from - last.to <= GAP) {
            last.to = next.to;
          } else {
            pb.plan.push({ from: next.from, to: next.to });
            from = next.from;
          }
          run = pb.plan[pb.plan.length - 1];
          if (from > run.to) { pb.retryAt = Date.now() + 3000; pb.noMore = true; break; }
        }
        const to = Math.min(run.to + 1, from + windowUs(), from + MAX_EXPORT);
        let w;
        try {
          w = await exportWindow(from, to);
        } catch (e) {
          // Gone since it was listed (retention): on after it.
          if (e.status !== 404) throw e;
          pb.fetchedTo = to;
          continue;
        }
        if (gen !== pb.gen) return;
        await feed(w);
        if (gen !== pb.gen) return;
        // Played to the end before this came: on.
        if (q("#cam-video").ended) q("#cam-video").play().catch(() => {});
        pb.fetchedTo = to;
        if (w.changeUs) { pb.change = w.changeUs; pb.fetchedTo = w.changeUs; }
      }
    } catch (e) {
      if (gen === pb.gen) { state("cannot go on: " + e.message, true); pb.retryAt = Date.now() + 3000; }
    } finally {
      if (gen === pb.gen) pb.busy = false;
    }
  }

  // Every quarter second while playing back: the gaps skipped, the codec
  // change re-initialised, the end reached, the hash and timeline updated.
  function tick() {
    const v = q("#cam-video");
    const at = playhead();
    if (at === null) return;
    // At the end of a run whose successor is appended: on to its start.
    let i = 0;
    while (i + 1 < pb.plan.length && pb.plan[i + 1].from <= at) ++i;
    if (i > 0) pb.plan.splice(0, i);
    const cur = pb.plan[0], next = pb.plan[1];
    // The browser stops a few frames short of the end of what it has (it
    // waits for more); when all of a run is there, that end is the run's.
    const stalled = !v.paused && !v.seeking && v.readyState < 3;
    const atEnd = (end) => at >= end - 0.05 * SECOND || (stalled && end - at < 2 * SECOND);
    if (next && atEnd(cur.to)) {
      passed.push({ from: cur.to, to: next.from });
      pb.plan.shift();
      v.currentTime = (next.from - pb.epoch) / SECOND;
    } else if (pb.change && atEnd(pb.change)) {
      // Other codec parameters from here: a new MediaSource.
      playFrom(pb.change);
      return;
    } else if (!next && !pb.change && pb.noMore && stalled && atEnd(cur.to) && pb.ms.readyState === "open" && !pb.sb.updating) {
      // Nothing after this yet: the last frames shown (more may be appended later).
      pb.ms.endOfStream();
    }
    // Stalled for a second before a hole in what the browser has (frames
    // gone since they were listed): on at the next frames it has.
    pb.stalledSince = stalled ? pb.stalledSince || Date.now() : 0;
    if (stalled && Date.now() - pb.stalledSince > 1000) {
      const b = v.buffered;
      for (let k = 0; k < b.length; ++k) {
        if (b.start(k) > v.currentTime + 0.01) { v.currentTime = b.start(k); break; }
      }
    }
    // Played to the last frame listed, nothing after it (as yet).
    pb.ended = !next && !pb.change && pb.noMore && (v.ended || at >= cur.to - 0.05 * SECOND);
    if (pb.ended) state("end of the recording at " + clockText(cur.to, true));
    else if (!v.paused && !v.seeking && v.readyState >= 2) {
      state("playing " + clockText(at, true) + (pb.rate !== 1 ? " ×" + pb.rate : ""));
    }
    if (Date.now() - pb.hashAt > 1000) { pb.hashAt = Date.now(); setHash(at); }
    q("#cam-at").textContent = clockText(at, true);
    q("#cam-at").dataset.us = String(Math.round(at));
    if (Date.now() > followUntil && (at < viewFrom || at > viewFrom + span)) centreOn(at);
    redraw();
    pump();
  }

  function setRate(rate) {
    pb.rate = rate;
    const v = q("#cam-video");
    v.playbackRate = rate;
    if (rate > 2) v.muted = true;
    markRate();
    pump();
  }
  function markRate() {
    for (const b of document.querySelectorAll("#cam-rates button")) {
      b.classList.toggle("on", Number(b.dataset.rate) === pb.rate);
    }
    q("#cam-live-button").classList.toggle("on", mode === "live");
  }

  // ---- the hash: #cam=N, or #cam=N&t=... while playing back ----
  function isoText(us) { return new Date(Math.floor(us / SECOND) * 1000).toISOString().replace(/\.000Z$/, "Z"); }
  function setHash(at) {
    const hash = "#cam=" + stream + (at === null ? "" : "&t=" + isoText(at));
    if (hash !== location.hash && hash !== lastHash) history.replaceState(history.state, "", hash);
    lastHash = hash;
  }

  // ---- the timeline ----
  const canvas = () => q("#cam-timeline");
  let drawPending = false;
  let hoverX = null;

  function clockText(us, withDate) {
    const d = new Date(us / 1000);
    const time = d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false, timeZoneName: "short" });
    return withDate ? d.toLocaleDateString() + " " + time : time;
  }

  function centreOn(at) { viewFrom = at - span / 3; ensureLoaded(); redraw(); }
  function xOf(us, width) { return (us - viewFrom) / span * width; }
  function usAt(x, width) { return viewFrom + x / width * span; }

  function ensureLoaded() {
    if (!stream) return;
    for (let s = chunkStart(viewFrom); s < viewFrom + span && s <= nowUs(); s += CHUNK) chunk(stream, s);
  }

  function redraw() {
    if (drawPending || !visible) return;
    drawPending = true;
    requestAnimationFrame(() => { drawPending = false; draw(); });
  }

  const TICKS = [SECOND, 5 * SECOND, 10 * SECOND, 30 * SECOND, MINUTE, 5 * MINUTE, 10 * MINUTE, 30 * MINUTE,
                 HOUR, 3 * HOUR, 6 * HOUR, 12 * HOUR, DAY, 2 * DAY, 7 * DAY];

  // The canvas's 2D context drawing in CSS pixels, its backing store sized
  // to the screen's pixels.
  function sizedContext(c) {
    const ratio = window.devicePixelRatio || 1;
    const width = c.clientWidth, height = c.clientHeight;
    if (c.width !== Math.round(width * ratio)) c.width = Math.round(width * ratio);
    if (c.height !== Math.round(height * ratio)) c.height = Math.round(height * ratio);
    const g = c.getContext("2d");
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    return { g, width, height };
  }

  function draw() {
    const c = canvas();
    const { g, width, height } = sizedContext(c);
    const bar = { top: 16, height: height - 34 };
    g.fillStyle = "#f4f5f7";
    g.fillRect(0, 0, width, height);
    g.fillStyle = "#e0e3e8";
    g.fillRect(0, bar.top, width, bar.height);
    const viewTo = viewFrom + span;
    const now = nowUs();
    // Not listed yet (or in the future): hatched.
    for (let s = chunkStart(viewFrom); s < viewTo; s += CHUNK) {
      const ch = chunks.get(stream + ":" + s);
      if (ch && ch.data) continue;
      const x0 = Math.max(0, xOf(s, width)), x1 = Math.min(width, xOf(Math.min(s + CHUNK, now), width));
      if (x1 <= x0) continue;
      g.fillStyle = "#eceef1";
      g.fillRect(x0, bar.top, x1 - x0, bar.height);
    }
    // Runs, one pixel at least.
    g.fillStyle = "#2458c7";
    for (const r of cachedRuns(stream, viewFrom, viewTo)) {
      const x0 = Math.floor(xOf(r.from, width)), x1 = Math.ceil(xOf(r.to, width));
      g.fillRect(x0, bar.top, Math.max(1, x1 - x0), bar.height);
    }
    // Gaps played over: an amber line.
    g.fillStyle = "#c47a16";
    for (const p of passed) {
      if (p.to < viewFrom || p.from > viewTo) continue;
      const x0 = xOf(p.from, width), x1 = xOf(p.to, width);
      g.fillRect(x0, bar.top + bar.height / 2 - 1, Math.max(1, x1 - x0), 2);
    }
    // Alarms above the bar: episodes as red spans (to now while they
    // last), instants as red marks.
    g.fillStyle = "#d2352b";
    const inView = cachedEpisodes(stream, viewFrom, viewTo);
    for (const a of inView) {
      const x = xOf(a.from, width);
      if (a.to === a.from) {
        g.beginPath();
        g.moveTo(x - 4, bar.top - 8);
        g.lineTo(x + 4, bar.top - 8);
        g.lineTo(x, bar.top);
        g.fill();
      } else {
        const x1 = xOf(a.to === undefined ? Math.max(a.from, now) : a.to, width);
        g.fillRect(x, bar.top - 9, Math.max(3, x1 - x), 7);
      }
    }
    listAlarms(inView);
    if (selection) {
      const x0 = xOf(selection.from, width), x1 = xOf(selection.to, width);
      g.fillStyle = "rgba(255, 196, 0, .35)";
      g.fillRect(x0, bar.top, x1 - x0, bar.height);
      g.fillStyle = "#c47a16";
      g.fillRect(x0 - 1, bar.top, 2, bar.height);
      g.fillRect(x1 - 1, bar.top, 2, bar.height);
    }
    // Now.
    if (now < viewTo) {
      g.fillStyle = "#2f9e44";
      g.fillRect(xOf(now, width) - 1, bar.top - 4, 2, bar.height + 8);
    }
    // Scale: local time, ticks at least 90 px apart, aligned to local time.
    const step = TICKS.find((t) => t / span * width >= 90) || TICKS[TICKS.length - 1];
    const offset = -new Date(viewFrom / 1000).getTimezoneOffset() * MINUTE;
    g.fillStyle = "#555";
    g.font = "11px system-ui, sans-serif";
    g.textAlign = "center";
    for (let t = Math.ceil((viewFrom + offset) / step) * step - offset; t < viewTo; t += step) {
      const x = xOf(t, width);
      g.fillRect(x, bar.top + bar.height, 1, 4);
      const d = new Date(t / 1000);
      const label = step >= DAY ? d.toLocaleDateString([], { month: "short", day: "numeric" })
        : d.getHours() === 0 && d.getMinutes() === 0 && d.getSeconds() === 0 && step >= HOUR ? d.toLocaleDateString([], { month: "short", day: "numeric" })
        : d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: step < MINUTE ? "2-digit" : undefined, hour12: false });
      g.fillText(label, x, height - 4);
    }
    const at = mode === "playback" ? playhead() : now;
    if (at !== null && at >= viewFrom && at <= viewTo) {
      g.fillStyle = mode === "playback" ? "#111" : "#2f9e44";
      g.fillRect(xOf(at, width) - 1, 2, 3, bar.top + bar.height);
    }
    if (hoverX !== null) {
      g.fillStyle = "rgba(0, 0, 0, .35)";
      g.fillRect(hoverX, bar.top, 1, bar.height);
    }
    q("#cam-span").textContent = spanText(span);
  }

  function spanText(us) {
    if (us >= DAY) return (us / DAY).toFixed(us >= 10 * DAY ? 0 : 1) + " days";
    if (us >= HOUR) return (us / HOUR).toFixed(us >= 10 * HOUR ? 0 : 1) + " h";
    if (us >= MINUTE) return (us / MINUTE).toFixed(us >= 10 * MINUTE ? 0 : 1) + " min";
    return Math.round(us / SECOND) + " s";
  }

  function zoom(factor, x) {
    const width = canvas().clientWidth;
    const at = usAt(x, width);
    span = Math.min(MAX_SPAN, Math.max(MIN_SPAN, span * factor));
    viewFrom = at - x / width * span;
    followUntil = Date.now() + 5000;
    ensureLoaded();
    redraw();
  }

  // Pointer: a click (or a drag of the playhead) plays from there, a drag
  // pans, shift-drag picks a range, two fingers zoom.
  const pointers = new Map();
  let gesture = null;

  function localX(e) { return e.clientX - canvas().getBoundingClientRect().left; }

  // The alarm drawn under x in the strip above the bar, or null.
  function alarmAt(x, width) {
    let best = null, bestDistance = 6;
    for (const a of cachedEpisodes(stream, viewFrom, viewFrom + span)) {
      const x0 = xOf(a.from, width);
      const x1 = a.to === a.from ? x0 : Math.max(x0 + 3, xOf(a.to === undefined ? nowUs() : a.to, width));
      const d = x < x0 ? x0 - x : x > x1 ? x - x1 : 0;
      if (d < bestDistance) { best = a; bestDistance = d; }
    }
    return best;
  }

  // Plays from an alarm's start (`lead` before it), its text shown.
  async function playAlarm(a, lead) {
    await playFrom(a.from - lead);
    q("#cam-alarm").textContent = "alarm: " + alarmText(a);
  }

  // The list of the alarms in view, newest first, with thumbnails; built
  // again only when what it shows changes.
  let listed = "";
  function listAlarms(inView) {
    const shown = inView.slice(-LISTED_ALARMS).reverse();
    const key = stream + ";" + inView.length + ";" + shown.map((a) => a.kind + a.from + ":" + a.to).join(",");
    if (key === listed) return;
    listed = key;
    const list = q("#cam-alarm-list");
    list.textContent = "";
    q("#cam-alarms-count").textContent = "(" + inView.length + ")";
    for (const a of shown) {
      const b = el("button");
      b.type = "button";
      const img = el("img");
      img.loading = "lazy";
      img.alt = "";
      img.src = a.thumbnail;
      img.addEventListener("error", () => { img.style.visibility = "hidden"; });
      b.append(img, el("span", alarmText(a)));
      b.addEventListener("click", () => playAlarm(a, 0));
      const li = el("li");
      li.append(b);
      list.append(li);
    }
    if (inView.length > shown.length) list.append(el("li", (inView.length - shown.length) + " earlier in view: zoom in", "more"));
  }

  function onDown(e) {
    const c = canvas();
    try { c.setPointerCapture(e.pointerId); } catch (err) { /* a pointer no longer down */ }
    pointers.set(e.pointerId, localX(e));
    if (pointers.size === 2) {
      const [a, b] = [...pointers.values()];
      gesture = { kind: "pinch", distance: Math.abs(a - b), span };
      return;
    }
    const x = localX(e), width = c.clientWidth;
    const head = mode === "playback" ? playhead() : null;
    const onHead = head !== null && Math.abs(xOf(head, width) - x) <= 6;
    // Above the bar: an alarm.
    const alarm = !e.shiftKey && e.clientY - c.getBoundingClientRect().top < 16 ? alarmAt(x, width) : null;
    gesture = { kind: e.shiftKey ? "select" : alarm ? "alarm" : onHead ? "head" : "pan", alarm, x0: x, from0: viewFrom, moved: false, at0: usAt(x, width) };
  }

  function onMove(e) {
    const c = canvas(), width = c.clientWidth;
    const x = localX(e);
    hoverX = x;
    const at = usAt(x, width);
    const cursor = q("#cam-cursor");
    cursor.textContent = clockText(at, span > DAY);
    cursor.style.left = Math.max(0, Math.min(width - 120, x - 60)) + "px";
    cursor.hidden = false;
    if (pointers.has(e.pointerId)) pointers.set(e.pointerId, x);
    if (gesture && gesture.kind === "pinch" && pointers.size === 2) {
      const [a, b] = [...pointers.values()];
      const d = Math.abs(a - b);
      if (gesture.distance > 10 && d > 10) {
        const mid = (a + b) / 2, centre = usAt(mid, width);
        span = Math.min(MAX_SPAN, Math.max(MIN_SPAN, gesture.span * gesture.distance / d));
        viewFrom = centre - mid / width * span;
        ensureLoaded();
      }
    } else if (gesture) {
      if (Math.abs(x - gesture.x0) > 4) gesture.moved = true;
      if ((gesture.kind === "pan" || gesture.kind === "alarm") && gesture.moved) {
        viewFrom = gesture.from0 - (x - gesture.x0) / width * span;
        followUntil = Date.now() + 5000;
        ensureLoaded();
      } else if (gesture.kind === "select") {
        const from = Math.min(gesture.at0, at), to = Math.max(gesture.at0, at);
        selection = { from, to: Math.min(to, from + MAX_EXPORT) };
        showSelection();
      }
    }
    redraw();
  }

  function onUp(e) {
    pointers.delete(e.pointerId);
    const g = gesture;
    if (pointers.size > 0) return;
    gesture = null;
    if (!g || g.kind === "pinch") return;
    const at = usAt(localX(e), canvas().clientWidth);
    if (g.kind === "select") {
      if (!g.moved) { selection = null; showSelection(); }
      return;
    }
    if (g.kind === "alarm" && !g.moved) { playAlarm(g.alarm, 0); return; }
    if (g.kind === "head" || !g.moved) {
      if (at > nowUs()) { goLive(); return; }
      playFrom(at);
    }
  }

  function showSelection() {
    q("#cam-selection").textContent = selection
      ? "selected " + clockText(selection.from, true) + " – " + clockText(selection.to, false) +
        " (" + spanText(selection.to - selection.from) + ")"
      : "shift-drag on the timeline to pick a range to download";
    q("#cam-download").disabled = !selection;
    q("#cam-link").disabled = !selection;
    redraw();
  }

  // A ticket link to the selection's MP4 (for a download, or to hand on).
  async function linkTo(sel) {
    const r = await fetch("/api/recordings/" + stream + "/links?from=" + Math.round(sel.from) + "&to=" + Math.round(sel.to),
                          { method: "POST", cache: "no-store" });
    checkSession(r);
    const body = await r.json().catch(() => ({}));
    if (!r.ok) throw new Error(body.message || r.statusText);
    return body.url;
  }

  async function download() {
    if (!selection) return;
    try {
      const a = document.createElement("a");
      a.href = (await linkTo(selection)) + "&download=1";
      a.download = "";
      document.body.append(a);
      a.click();
      a.remove();
      state("download of " + clockText(selection.from, true) + " – " + clockText(selection.to, false) + " started");
    } catch (e) {
      state("cannot download: " + e.message, true);
    }
  }

  async function showLink() {
    if (!selection) return;
    try {
      const out = q("#cam-link-url");
      out.value = new URL(await linkTo(selection), location.href).href;
      out.hidden = false;
      out.select();
    } catch (e) {
      state("no link: " + e.message, true);
    }
  }

  // ---- stepping ----
  function reference() { return mode === "playback" && playhead() !== null ? playhead() : nowUs(); }

  async function stepRun(forward) {
    const at = reference();
    if (forward) {
      const cur = await runFrom(stream, at);
      const after = cur && cur.from <= at ? await runFrom(stream, cur.to + GAP) : cur;
      if (after) playFrom(after.from); else state("no later recording", true);
    } else {
      // A second into a run goes to its start; from its start, to the one before.
      const start = await runStartBefore(stream, at - 2 * SECOND);
      if (start !== null) playFrom(start); else state("no earlier recording", true);
    }
  }

  async function stepAlarm(forward) {
    const at = reference();
    const a = await alarmNear(stream, forward ? at + SECOND : at - 2 * SECOND, forward);
    if (!a) { state("no " + (forward ? "later" : "earlier") + " alarm", true); return; }
    // A few seconds before the alarm, to see what led to it.
    await playAlarm(a, 3 * SECOND);
  }

  function onKey(e) {
    if (!visible || e.target.closest("input, select, textarea, button") || e.ctrlKey || e.metaKey || e.altKey) return;
    const actions = {
      "PageUp": () => stepRun(false), "PageDown": () => stepRun(true),
      "[": () => stepAlarm(false), "]": () => stepAlarm(true),
      "1": () => setRate(1), "2": () => setRate(2), "4": () => setRate(4), "8": () => setRate(8),
      "l": goLive, "L": goLive,
      " ": togglePause,
    };
    const act = actions[e.key];
    if (!act) return;
    e.preventDefault();
    act();
  }

  function togglePause() {
    const v = q("#cam-video");
    if (mode !== "playback") { playFrom(nowUs() - MINUTE); return; }
    if (v.paused) v.play().catch(() => {}); else v.pause();
  }

  // ---- the motion score (the motion plugin's answer, /api/motion) ----
  const motion = { stream: 0, due: 0, busy: false, answer: null };

  async function pollMotion() {
    if (!visible || motion.busy || Date.now() < motion.due) return;
    const n = stream;
    motion.busy = true;
    let wait = MOTION_MS;
    try {
      const r = await fetch("/api/motion/" + n, { cache: "no-store" });
      checkSession(r);
      const body = await r.json().catch(() => null);
      if (n !== stream) return;
      if (r.ok && body && Array.isArray(body.samples)) {
        motion.answer = body;
      } else {
        motion.answer = null;
        wait = NO_MOTION_MS;
        q("#cam-motion-text").textContent = r.status === 404 ? "no motion detection for this camera"
          : "the motion score cannot be had: " + ((body && body.message) || r.statusText);
      }
    } catch (e) {
      motion.answer = null;
      q("#cam-motion-text").textContent = "the motion score cannot be had: " + e.message;
    } finally {
      motion.busy = false;
      motion.due = Date.now() + wait;
    }
    drawMotion();
  }

  // The scores of the last 10 minutes (blue) against the threshold (red,
  // dashed): what a sensitivity setting makes of this camera's picture.
  function drawMotion() {
    const c = q("#cam-motion-chart");
    const m = motion.answer;
    c.hidden = !m;
    if (!m) return;
    const { g, width, height } = sizedContext(c);
    g.fillStyle = "#f4f5f7";
    g.fillRect(0, 0, width, height);
    const samples = m.samples.filter((p) => Array.isArray(p) && Number.isFinite(p[0]) && Number.isFinite(p[1]));
    const threshold = Number.isFinite(m.threshold) ? m.threshold : null;
    const top = Math.max(threshold !== null ? threshold * 2 : 0, ...samples.map((p) => p[1]), 0.01);
    const to = samples.length > 0 ? Math.max(nowUs(), samples[samples.length - 1][0]) : nowUs();
    const from = to - MOTION_SPAN;
    const xOfUs = (us) => (us - from) / MOTION_SPAN * width;
    const yOf = (v) => height - 4 - Math.max(0, v) / top * (height - 8);
    g.strokeStyle = "#2458c7";
    g.lineWidth = 1.5;
    g.beginPath();
    let started = false;
    for (const [us, v] of samples) {
      if (us < from) continue;
      if (started) g.lineTo(xOfUs(us), yOf(v)); else g.moveTo(xOfUs(us), yOf(v));
      started = true;
    }
    g.stroke();
    if (threshold !== null) {
      g.strokeStyle = "#d2352b";
      g.setLineDash([6, 4]);
      g.beginPath();
      g.moveTo(0, yOf(threshold));
      g.lineTo(width, yOf(threshold));
      g.stroke();
      g.setLineDash([]);
    }
    const last = samples.length > 0 ? samples[samples.length - 1][1] : null;
    const over = samples.filter((p) => p[0] >= from && threshold !== null && p[1] >= threshold).length;
    q("#cam-motion-text").textContent = (m.enabled === false ? "detection off · " : "") +
      "now " + (last === null ? "–" : last.toFixed(2)) +
      (threshold !== null ? " · threshold " + threshold.toFixed(2) : "") +
      (m.sensitivity !== undefined ? " · sensitivity " + m.sensitivity + " (motion." + stream + ".sensitivity)" : "") +
      " · " + over + " of " + samples.length + " samples above it in 10 min";
  }

  // ---- the view ----
  function show(params) {
    const n = Number(params.cam);
    if (!Number.isInteger(n) || n < 1 || n > 999) { state("no such camera: " + params.cam, true); return; }
    const hash = "#cam=" + n + (params.t ? "&t=" + params.t : "");
    // The hash this view wrote itself while shown: nothing to do.
    if (visible && n === stream && hash === lastHash) { redraw(); return; }
    visible = true;
    if (n !== stream) {
      stream = n;
      selection = null;
      passed.length = 0;
      showSelection();
      motion.answer = null;
      motion.due = 0;
      q("#cam-motion-text").textContent = "";
      drawMotion();
    }
    pollMotion();
    q("#cam-title").textContent = "Camera " + n;
    q("#cam-alarm").textContent = "";
    lastHash = hash;
    if (params.t) {
      const ms = Date.parse(params.t);
      if (Number.isNaN(ms)) { goLive(); state("not a time: " + params.t, true); return; }
      playFrom(ms * 1000);
    } else {
      span = Math.min(span, HOUR);
      centreOn(nowUs() - span * 2 / 3);
      goLive();
    }
  }

  function hide() {
    visible = false;
    stopPlayback();
    stopLive();
    mode = "live";
    lastHash = "";
  }

  function init() {
    const c = canvas();
    c.addEventListener("wheel", (e) => { e.preventDefault(); zoom(Math.exp(e.deltaY * 0.002), localX(e)); }, { passive: false });
    c.addEventListener("pointerdown", onDown);
    c.addEventListener("pointermove", onMove);
    c.addEventListener("pointerup", onUp);
    c.addEventListener("pointercancel", (e) => { pointers.delete(e.pointerId); gesture = null; });
    c.addEventListener("pointerleave", () => { hoverX = null; q("#cam-cursor").hidden = true; redraw(); });
    q("#cam-live-button").addEventListener("click", goLive);
    q("#cam-prev-run").addEventListener("click", () => stepRun(false));
    q("#cam-next-run").addEventListener("click", () => stepRun(true));
    q("#cam-prev-alarm").addEventListener("click", () => stepAlarm(false));
    q("#cam-next-alarm").addEventListener("click", () => stepAlarm(true));
    q("#cam-pause").addEventListener("click", togglePause);
    q("#cam-zoom-in").addEventListener("click", () => zoom(0.5, canvas().clientWidth / 2));
    q("#cam-zoom-out").addEventListener("click", () => zoom(2, canvas().clientWidth / 2));
    for (const b of document.querySelectorAll("#cam-rates button")) b.addEventListener("click", () => setRate(Number(b.dataset.rate)));
    q("#cam-download").addEventListener("click", download);
    q("#cam-link").addEventListener("click", showLink);
    q("#cam-video").addEventListener("pause", () => { q("#cam-pause").textContent = "Play"; });
    q("#cam-video").addEventListener("play", () => { q("#cam-pause").textContent = "Pause"; });
    document.addEventListener("keydown", onKey);
    window.addEventListener("resize", redraw);
    setInterval(() => { if (visible) { ensureLoaded(); redraw(); } }, RECENT_MS);
    setInterval(pollMotion, 500);
    showSelection();
  }

  init();
  const view = { show, hide };
  window.DvrTimeline = { view, rates: RATES, state: () => ({ mode, stream, at: playhead(), epoch: pb.epoch, rate: pb.rate, ended: pb.ended, passed: passed.length, viewFrom, span,
    plan: pb.plan.map((r) => [r.from, r.to]), fetchedTo: pb.fetchedTo, busy: pb.busy, noMore: pb.noMore }) };
  if (window.DvrViews) window.DvrViews.register("camera", view);
})();
