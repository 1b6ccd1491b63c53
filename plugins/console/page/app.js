"use strict";
const $ = (s) => document.querySelector(s);
const LEVELS = [[-1, "default"], [0, "debug"], [25, "info"], [50, "warning"], [75, "error"], [100, "critical"]];
const COLOURS = { video: "#2458c7", audio: "#7b3fc4", alarm: "#d2352b", ptz: "#c47a16", serial: "#13867d",
  watchdog: "#6b7280", log: "#2f9e44", config: "#b5338a", pos: "#8a6d1d", analytic: "#0b7285", other: "#495057" };
const MAX_LOG_LINES = 500;
let me = null;  // {user, role} once logged in
const isAdmin = () => me !== null && me.role === "admin";
let shownModules = "";

function levelClass(level) {
  if (level >= 100) return "lv-crit";
  if (level >= 75) return "lv-error";
  if (level >= 50) return "lv-warn";
  if (level >= 25) return "lv-info";
  return "lv-debug";
}
function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}
function say(text, error) {
  const m = $("#message");
  m.textContent = text;
  m.className = error ? "error" : "";
}
function bytes(n) {
  if (n === null || n === undefined) return "unknown";
  return (n / 1048576).toFixed(1) + " MiB";
}
function hex(n) { return "0x" + n.toString(16).padStart(2, "0"); }

// Any answer 401 means the session is gone (expired, logged out, the user
// removed): back to the login form.
function checkSession(r) {
  if (r.status === 401 && me !== null) location.reload();
}

async function getJson(path) {
  const r = await fetch(path, { cache: "no-store" });
  checkSession(r);
  const body = await r.json().catch(() => ({}));
  if (!r.ok) throw new Error(body.message || r.statusText);
  return body;
}

function levelSelect(m) {
  const s = el("select", null, "level");
  s.setAttribute("aria-label", "log level of " + m.name);
  const known = LEVELS.some(([v]) => v === m.logLevel);
  const choices = known ? LEVELS : LEVELS.concat([[m.logLevel, "custom " + m.logLevel]]);
  for (const [value, name] of choices) {
    const o = el("option", name + (value >= 0 ? " (" + value + ")" : ""));
    o.value = String(value);
    if (value === m.logLevel) o.selected = true;
    s.appendChild(o);
  }
  s.addEventListener("change", () => setLevel(m, Number(s.value), s));
  return s;
}

function renderModules(st) {
  const key = JSON.stringify(st.modules);
  if (key === shownModules || (document.activeElement && document.activeElement.matches("select.level"))) return;
  shownModules = key;
  const body = $("#modules tbody");
  body.replaceChildren();
  for (const m of st.modules) {
    const tr = el("tr");
    tr.dataset.id = String(m.id);
    tr.dataset.level = String(m.logLevel);
    tr.append(el("td", m.pluginId === 0 ? "core" : m.pluginId === null ? "–" : hex(m.pluginId)), el("td", m.name), el("td", m.filename));
    const open = el("td");
    open.append(el("span", m.opened ? "yes" : "no", "badge " + (m.opened && m.openCode === 0 ? "ok" : "bad")));
    tr.append(open, el("td", m.loadTimeMs, "num"), el("td", m.openTimeMs, "num"), el("td", m.openCode, "num"));
    const level = el("td", null, "admin-only");
    if (isAdmin()) level.append(levelSelect(m));
    tr.append(level);
    body.append(tr);
  }
}

function renderStatus(st) {
  $("#version").textContent = st.version || "–";
  $("#product").textContent = [st.product.family, st.product.version].filter(Boolean).join(" ") || "–";
  $("#supervisor").textContent = st.supervisor ? st.supervisor.filename + " " + st.supervisor.version : "none";
  $("#memory").textContent = bytes(st.memory.inUseBytes);
  const t = $("#throttling");
  t.replaceChildren(st.memory.throttlingEnabled
    ? el("span", st.memory.throttlingActive ? "active: live video/audio refused" : "enabled, not active",
         "badge " + (st.memory.throttlingActive ? "bad" : "ok"))
    : el("span", "disabled", "badge off"));
  $("#totals").textContent = "load " + st.totalLoadTimeMs + " ms · open " + st.totalOpenTimeMs + " ms";
  renderModules(st);
  const body = $("#failed tbody");
  body.replaceChildren();
  if (st.failed.length === 0) {
    const tr = el("tr");
    const td = el("td", "none", "empty");
    td.colSpan = 3;
    tr.append(td);
    body.append(tr);
  }
  for (const f of st.failed) {
    const tr = el("tr");
    tr.append(el("td", f.filename), el("td", f.code, "num"), el("td", f.reason, "reason"));
    body.append(tr);
  }
}

async function refreshStatus() {
  try {
    renderStatus(await getJson("/api/status"));
  } catch (e) {
    $("#version").textContent = "(" + e.message + ")";
  }
}

async function setLevel(m, level, select) {
  say("setting the log level of " + m.name + " to " + level + "…");
  try {
    const r = await fetch("/api/modules/" + encodeURIComponent(m.id) + "/loglevel", {
      method: "PUT",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ level: level }),
    });
    checkSession(r);
    const body = await r.json().catch(() => ({}));
    if (!r.ok) throw new Error(body.message || r.statusText);
    say("log level of " + m.name + " is now " + body.level);
  } catch (e) {
    say("not changed: " + e.message, true);
  }
  select.blur();
  shownModules = "";
  await refreshStatus();
}

function drawChart(ev) {
  const svg = $("#chart");
  const W = 600, H = 160, pad = 4;
  const series = Object.entries(ev.perSecond).filter(([, v]) => v.some((n) => n > 0));
  const max = Math.max(1, ...series.flatMap(([, v]) => v));
  const ns = "http://www.w3.org/2000/svg";
  svg.replaceChildren();
  for (let i = 1; i < 4; i++) {
    const y = pad + (H - 2 * pad) * i / 4;
    const g = document.createElementNS(ns, "line");
    g.setAttribute("x1", 0); g.setAttribute("x2", W); g.setAttribute("y1", y); g.setAttribute("y2", y);
    g.setAttribute("stroke", "#e3e6eb");
    svg.append(g);
  }
  for (const [type, values] of series) {
    const points = values.map((n, i) =>
      (i * W / (values.length - 1)).toFixed(1) + "," + (H - pad - (H - 2 * pad) * n / max).toFixed(1)).join(" ");
    const line = document.createElementNS(ns, "polyline");
    line.setAttribute("points", points);
    line.setAttribute("fill", "none");
    line.setAttribute("stroke", COLOURS[type] || "#333");
    line.setAttribute("stroke-width", "2");
    line.setAttribute("vector-effect", "non-scaling-stroke");
    svg.append(line);
  }
  const legend = $("#legend");
  legend.replaceChildren();
  for (const [type, values] of Object.entries(ev.perSecond)) {
    const item = el("span");
    const swatch = el("i");
    swatch.style.background = COLOURS[type] || "#333";
    item.append(swatch, document.createTextNode(type + " " + values[values.length - 1] + "/s · " + ev.totals[type]));
    if (!values.some((n) => n > 0) && ev.totals[type] === 0) item.style.opacity = "0.45";
    legend.append(item);
  }
  const scale = el("span", "peak " + max + "/s");
  scale.style.color = "var(--dim)";
  legend.append(scale);
}

async function refreshEvents() {
  try { drawChart(await getJson("/api/events")); } catch (e) { /* shown by the status line */ }
}

function startLog() {
  const log = $("#log");
  const source = new EventSource("/api/log");
  source.onopen = () => { $("#stream-state").textContent = "live"; };
  source.onerror = () => { $("#stream-state").textContent = "reconnecting"; };
  source.addEventListener("log", (e) => {
    const l = JSON.parse(e.data);
    const atEnd = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
    const d = new Date(l.time);
    const stamp = d.toTimeString().slice(0, 8) + "." + String(d.getMilliseconds()).padStart(3, "0");
    const line = el("div", null, "line " + levelClass(l.level));
    line.append(document.createTextNode(stamp + " "), el("span", l.tag, "tag"), document.createTextNode(" " + l.text));
    log.append(line);
    while (log.childElementCount > MAX_LOG_LINES) log.firstElementChild.remove();
    if (atEnd) log.scrollTop = log.scrollHeight;
  });
  source.addEventListener("lost", (e) => { $("#lost").textContent = String(JSON.parse(e.data).total); });
}

function duration(seconds) {
  const s = Math.round(seconds);
  return Math.floor(s / 3600) + ":" + String(Math.floor(s / 60) % 60).padStart(2, "0") + ":" + String(s % 60).padStart(2, "0");
}
function clock(ms) { return new Date(ms).toLocaleString(); }
function days(d) {
  if (d === null || d === undefined) return "–";
  return d >= 10 ? Math.round(d) + " days" : d >= 1 ? d.toFixed(1) + " days" : (d * 24).toFixed(1) + " hours";
}

function renderRecorder(r) {
  const section = $("#recorder");
  section.hidden = !r.recorder;
  if (!r.recorder) return;
  const body = $("#streams tbody");
  body.replaceChildren();
  if (r.streams.length === 0) {
    const tr = el("tr");
    const td = el("td", "nothing recorded yet", "empty");
    td.colSpan = 10;
    tr.append(td);
    body.append(tr);
  }
  for (const s of r.streams) {
    const tr = el("tr");
    tr.dataset.stream = String(s.stream);
    const none = s.segments === 0;  // counted, but nothing stored
    const count = (n) => el("td", n || 0, n ? "num lost" : "num");
    tr.append(el("td", s.stream, "num"), el("td", none ? "–" : clock(s.firstMs)), el("td", none ? "–" : clock(s.lastMs)),
              el("td", duration(s.storedSeconds), "num"), el("td", bytes(s.bytes), "num"), el("td", days(s.heldDays), "num"),
              el("td", s.segments, "num"),
              count(s.dropped), count(s.notWritten), count(s.restamped));
    body.append(tr);
  }
  const d = r.disk;
  const whole = d.limitBytes !== null ? d.limitBytes : (d.freeBytes !== null ? d.bytes + d.freeBytes : null);
  $("#disk-bar").style.width = whole ? Math.min(100, 100 * d.bytes / whole).toFixed(1) + "%" : "0";
  $("#disk-text").textContent = bytes(d.bytes) + (d.limitBytes !== null ? " of the " + bytes(d.limitBytes) + " the recordings may use" : " (no limit)") +
    " · index " + bytes(d.indexBytes) + (d.freeBytes !== null ? " · " + bytes(d.freeBytes) + " free on the disk" : "") +
    (d.reserveBytes ? " (" + bytes(d.reserveBytes) + " kept free)" : "");
  $("#recorder-state").textContent = r.streams.length + (r.streams.length === 1 ? " stream" : " streams");
  const select = $("#frame-stream");
  const wanted = r.streams.map((s) => String(s.stream));
  const shown = [...select.options].map((o) => o.value);
  if (wanted.join() !== shown.join()) {
    const keep = select.value;
    select.replaceChildren(...wanted.map((v) => { const o = el("option", v); o.value = v; return o; }));
    if (wanted.includes(keep)) select.value = keep;
    if (!keep && wanted.length > 0) refreshFrame();
  }
}

async function refreshRecorder() {
  try { renderRecorder(await getJson("/api/recorder")); } catch (e) { $("#recorder-state").textContent = "(" + e.message + ")"; }
}

// Shown while a camera plugin answers with at least one camera.
function renderCameras(list) {
  const cameras = Array.isArray(list) ? list.filter((c) => c && typeof c === "object") : [];
  $("#cameras").hidden = cameras.length === 0;
  const body = $("#camera-list tbody");
  body.replaceChildren();
  let connected = 0;
  for (const c of cameras) {
    const tr = el("tr");
    tr.dataset.stream = String(c.stream);
    const state = String(c.state ?? "");
    if (c.connected === true) ++connected;
    const badge = el("span", state, "badge " + (c.connected === true ? "ok" : state === "stopped" ? "off" : "bad"));
    const stateCell = el("td");
    stateCell.append(badge);
    // The live sub-stream, where the camera has one: its size beside the
    // main one's, its error when only it is down.
    const sub = c.sub && typeof c.sub === "object" ? c.sub : null;
    const sizeOf = (o) => (o.width > 0 && o.height > 0 ? o.width + "×" + o.height : "–");
    const size = sizeOf(c) + (sub ? " (live " + sizeOf(sub) + ")" : "");
    const codec = (c.codec || "–") + (c.audio ? " + " + c.audio : "");
    const reason = c.error || (sub && sub.connected !== true && sub.error ? "live sub-stream: " + sub.error : "");
    tr.append(el("td", c.stream, "num"), el("td", c.name), stateCell, el("td", codec), el("td", size, "num"),
              el("td", typeof c.fps === "number" ? c.fps.toFixed(1) : "–", "num"),
              el("td", typeof c.kbps === "number" ? Math.round(c.kbps) : "–", "num"),
              el("td", c.reconnects, "num"), el("td", reason, "reason"));
    // The error of an earlier outage, kept after the camera connected again.
    if (!c.error && c.last_error) {
      const when = c.last_error_us > 0 ? new Date(c.last_error_us / 1000).toLocaleString() + ": " : "";
      tr.lastChild.title = "last error " + when + c.last_error;
    }
    body.append(tr);
  }
  $("#cameras-state").textContent = connected + " of " + cameras.length + " connected";
}

async function refreshCameras() {
  try { renderCameras(await getJson("/api/cameras")); } catch (e) { $("#cameras-state").textContent = "(" + e.message + ")"; }
}

// Pictures: fetched with the session cookie, shown from a blob.
let frameUrl = null;
let frameCapturedUs = 0;  // of the picture shown
async function refreshFrame() {
  const stream = $("#frame-stream").value;
  if (!stream) return;
  $("#frame-info").textContent = "loading…";
  try {
    const r = await fetch("/api/recorder/streams/" + encodeURIComponent(stream) + "/latest.jpg",
                          { cache: "no-store" });
    checkSession(r);
    if (!r.ok) {
      const body = await r.json().catch(() => ({}));
      throw new Error(body.message || r.statusText);
    }
    // A camera's picture is its newest key frame: say when it was taken.
    frameCapturedUs = Number(r.headers.get("X-Capture-Us")) || 0;
    const url = URL.createObjectURL(await r.blob());
    if (frameUrl) URL.revokeObjectURL(frameUrl);
    frameUrl = url;
    $("#frame").src = url;
  } catch (e) {
    $("#frame-info").textContent = "no frame: " + e.message;
  }
}
$("#frame").addEventListener("load", () => {
  $("#frame-info").textContent = "stream " + $("#frame-stream").value +
      (frameCapturedUs ? ", captured " + new Date(frameCapturedUs / 1000).toLocaleTimeString() : "") +
      ", fetched " + new Date().toLocaleTimeString();
});
$("#frame-stream").addEventListener("change", refreshFrame);
$("#frame-refresh").addEventListener("click", refreshFrame);

// The console once someone is logged in: an admin sees everything, a
// viewer the watching, playback and export parts.
// The page shows one view at a time, chosen by the address's hash: "#live"
// (or none) the live grid, "#cam=N" (with "&t=<ISO time>") one camera,
// "#admin" the core's internals. A view's script registers show(params),
// called on every change of the hash that lands on it (params: the hash's
// keys and values), and hide(), called when the page leaves it.
const DvrViews = (() => {
  const views = new Map();
  let current = null;
  let started = false;
  function params() {
    const out = {};
    for (const [k, v] of new URLSearchParams(location.hash.replace(/^#/, ""))) out[k] = v;
    return out;
  }
  function nameOf(p) {
    if ("cam" in p) return "camera";
    if ("admin" in p) return "admin";
    return "live";
  }
  function route() {
    if (!started) return;
    const p = params();
    const name = nameOf(p);
    for (const v of document.querySelectorAll("main > .view")) v.hidden = v.id !== "view-" + name;
    for (const a of document.querySelectorAll("#nav a")) a.classList.toggle("current", a.dataset.view === name);
    if (current !== null && current !== name) {
      const old = views.get(current);
      if (old && old.hide) old.hide();
    }
    current = name;
    const view = views.get(name);
    if (view && view.show) view.show(p);
  }
  window.addEventListener("hashchange", route);
  return {
    register(name, view) {
      views.set(name, view);
      if (started && current === name && view.show) view.show(params());
    },
    go(hash) {
      if (location.hash === hash) route(); else location.hash = hash;
    },
    start() { started = true; route(); },
    params,
  };
})();
window.DvrViews = DvrViews;

// The admin view: the core's modules, event rates, recorder, cameras and
// log, refreshed only while it is shown (the log stream stays open).
const adminTimers = [];
let adminStarted = false;
DvrViews.register("admin", {
  show() {
    if (adminTimers.length > 0) return;
    refreshStatus();
    refreshEvents();
    refreshRecorder();
    adminTimers.push(setInterval(refreshStatus, 2000), setInterval(refreshEvents, 1000),
                     setInterval(refreshRecorder, 5000));
    if (isAdmin()) {
      refreshCameras();
      adminTimers.push(setInterval(refreshCameras, 5000));
      if (!adminStarted) startLog();
    }
    adminStarted = true;
  },
  hide() {
    while (adminTimers.length > 0) clearInterval(adminTimers.pop());
  },
});

function showConsole(who) {
  me = who;
  localStorage.removeItem("dvrcore-console-token");  // kept by earlier versions
  document.body.classList.toggle("viewer", !isAdmin());
  $("#login").hidden = true;
  $("#console").hidden = false;
  $("#who").hidden = false;
  $("#nav").hidden = false;
  $("#who-name").textContent = who.user === null ? "token" : who.user;
  $("#who-role").textContent = who.role;
  DvrViews.start();
}

$("#login").addEventListener("submit", async (e) => {
  e.preventDefault();
  const message = $("#login-message");
  message.textContent = "";
  $("#login-submit").disabled = true;
  try {
    const r = await fetch("/api/session", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ user: $("#login-user").value, password: $("#login-password").value }),
    });
    const body = await r.json().catch(() => ({}));
    if (!r.ok) throw new Error(body.message || r.statusText);
    $("#login-password").value = "";
    showConsole(body);
  } catch (err) {
    $("#login-password").value = "";
    message.textContent = "not logged in: " + err.message;
  } finally {
    $("#login-submit").disabled = false;
  }
});
$("#logout").addEventListener("click", async () => {
  await fetch("/api/session", { method: "DELETE" }).catch(() => null);
  location.reload();
});
fetch("/api/session", { cache: "no-store" })
  .then((r) => (r.ok ? r.json() : null))
  .then((who) => { if (who) showConsole(who); else $("#login-user").focus(); })
  .catch(() => { $("#login-message").textContent = "the console does not answer"; });
