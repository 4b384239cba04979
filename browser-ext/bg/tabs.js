// Tab reports: the core keeps this device's tabs as one ordered set (all windows, in
// window order, each window's tabs in their order) and learns every change as one
// `tabs_op`. The browser's tab events only mark the set as changed; a short moment later
// the whole picture is compared with what the core was told, and only the differences
// go out, so a page load that fires twenty events costs one or two commands. After the
// core's link comes up the core's own copy is asked for once and brought to the
// browser's tabs, whatever it held from the last run.
//
// Favicons travel as Base64 PNG and snapshots of the visible tab as Base64 JPEG; the core
// stores them by hash.
/* global send, log, coreListeners, coreGoneListeners, stealthOn */
import { whenCoreLinkUp } from "./link.js";

const kSettleMs = 400;
const kMaxTabs = 500;
const kMaxUrlBytes = 8192;
const kIconSide = 32;
const kIconCacheEntries = 128;
const kSnapSide = 800;
const kSnapMaxBytes = 300 * 1024;
const kSnapQualities = [0.7, 0.5, 0.3];
const kSnapDelayMs = 800;
const kSnapAgainMs = 30000;

// What the core was told, position by position; null until its own copy arrived.
let told = null;
let waitingForCore = false;
let timer = 0;
let run = null;
let again = false;
// The core refuses every tab report while the browser is locked, and in stealth mode it
// hears of none: a change made meanwhile (a page that went on loading, a tab the window
// kept) never reaches it. Nothing is told then; once both are over, its copy is asked
// for again and brought to the browser's tabs, as after a start.
let closedToReports = false;
const icons = new Map(); // favicon address → Base64 PNG, or "" when it cannot be had
const snapped = new Map(); // tab id → { url, at } of its last snapshot

// ---- the browser's tabs as the core keeps them ---------------------------------------

// The core refuses addresses it cannot keep; such tabs are left out here too, so that
// the positions on both sides stay the same.
function keepsUrl(url) {
  const u = (url || "").trim();
  if (u === "" || new TextEncoder().encode(u).length > kMaxUrlBytes) return false;
  return !/[\u0000-\u001f\u007f-\u009f]/.test(u);
}

async function browserTabs() {
  const windows = await browser.windows.getAll({ populate: true, windowTypes: ["normal"] });
  windows.sort((a, b) => a.id - b.id);
  const focused = windows.find((w) => w.focused) || windows[0];
  const out = [];
  for (const w of windows) {
    for (const t of (w.tabs || []).slice().sort((a, b) => a.index - b.index)) {
      if (!keepsUrl(t.url) || out.length >= kMaxTabs) continue;
      out.push({
        tabId: t.id,
        url: t.url,
        title: t.title || "",
        status: t.discarded ? "unloaded" : "loaded",
        type: t.incognito ? "private" : "normal",
        selected: !!(focused && w.id === focused.id && t.active),
        icon: t.favIconUrl || "",
      });
    }
  }
  return out;
}

// ---- pictures ------------------------------------------------------------------------

function base64Of(bytes) {
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

async function encode(bitmap, side, type, quality) {
  const scale = Math.min(1, side / Math.max(bitmap.width, bitmap.height));
  const w = Math.max(1, Math.round(bitmap.width * scale));
  const h = Math.max(1, Math.round(bitmap.height * scale));
  const canvas = new OffscreenCanvas(w, h);
  const ctx = canvas.getContext("2d");
  if (type === "image/jpeg") {
    ctx.fillStyle = "#fff";
    ctx.fillRect(0, 0, w, h);
  }
  ctx.drawImage(bitmap, 0, 0, w, h);
  const blob = await canvas.convertToBlob({ type, quality });
  return new Uint8Array(await blob.arrayBuffer());
}

// The tab's favicon redrawn as a PNG of at most 32 pixels; "" when it cannot be had.
async function iconData(address) {
  if (!address) return "";
  if (icons.has(address)) return icons.get(address);
  let data = "";
  try {
    const blob = await (await fetch(address, { credentials: "omit" })).blob();
    const bitmap = await createImageBitmap(blob);
    data = base64Of(await encode(bitmap, kIconSide, "image/png"));
  } catch (e) {
    data = "";
  }
  icons.set(address, data);
  while (icons.size > kIconCacheEntries) icons.delete(icons.keys().next().value);
  return data;
}

function favicons(entry) {
  const data = icons.get(entry.icon);
  return data ? [{ data }] : [];
}

// A snapshot of what the window shows now, as a JPEG within the size bound.
async function capture(windowId) {
  const shot = await browser.tabs.captureVisibleTab(windowId, { format: "png" });
  const bitmap = await createImageBitmap(await (await fetch(shot)).blob());
  for (const q of kSnapQualities) {
    const bytes = await encode(bitmap, kSnapSide, "image/jpeg", q);
    if (bytes.length <= kSnapMaxBytes) return base64Of(bytes);
  }
  return "";
}

// ---- comparing and telling -----------------------------------------------------------

// The positions of `old` that stay: the longest run of tabs whose order is unchanged.
function staying(old, want) {
  const at = new Map(want.map((e, i) => [e.tabId, i]));
  const seq = old.map((e) => (at.has(e.tabId) ? at.get(e.tabId) : -1));
  const best = new Array(seq.length).fill(0);
  const prev = new Array(seq.length).fill(-1);
  let end = -1;
  for (let i = 0; i < seq.length; i++) {
    if (seq[i] < 0) continue;
    best[i] = 1;
    for (let j = 0; j < i; j++) {
      if (seq[j] >= 0 && seq[j] < seq[i] && best[j] + 1 > best[i]) {
        best[i] = best[j] + 1;
        prev[i] = j;
      }
    }
    if (end < 0 || best[i] > best[end]) end = i;
  }
  const keep = new Set();
  for (let i = end; i >= 0; i = prev[i]) keep.add(i);
  return keep;
}

function openOp(e, id) {
  const op = { op: "open", id, url: e.url, status: e.status, type: e.type, selected: false, title: e.title };
  const f = favicons(e);
  if (f.length) op.favicons = f;
  return op;
}

// The commands that turn `old` into `want`, in order; `old` is not changed.
function difference(old, want) {
  const ops = [];
  const keep = staying(old, want);
  const cur = old.slice();
  for (let i = cur.length - 1; i >= 0; i--) {
    if (keep.has(i)) continue;
    ops.push({ op: "close", id: i });
    cur.splice(i, 1);
  }
  const present = new Set(cur.map((e) => e.tabId));
  want.forEach((e, i) => {
    if (present.has(e.tabId)) return;
    ops.push(openOp(e, i));
    cur.splice(i, 0, { ...e, selected: false });
  });
  want.forEach((e, i) => {
    const was = cur[i];
    const op = { op: "update", id: i };
    let changed = false;
    for (const k of ["url", "status", "type"]) {
      if (was[k] !== e[k]) {
        op[k] = e[k];
        changed = true;
      }
    }
    if (was.title !== e.title) {
      op.title = e.title;
      changed = true;
    }
    if (was.icon !== e.icon) {
      op.favicons = favicons(e);
      changed = true;
    }
    if (changed) ops.push(op);
  });
  const chosen = want.findIndex((e) => e.selected);
  if (chosen >= 0 && !(cur[chosen] && cur[chosen].selected && cur[chosen].tabId === want[chosen].tabId)) {
    ops.push({ op: "select", id: chosen });
    ops.push({ op: "active", id: chosen, at: Date.now() });
  }
  return ops;
}

// Tells the core what changed since the last time; a call while one runs makes that run
// look again, and every caller waits for the end of it.
function tell() {
  if (run) {
    again = true;
    return run;
  }
  run = (async () => {
    do {
      again = false;
      const want = await browserTabs();
      await Promise.all(want.map((e) => iconData(e.icon)));
      if (told === null) return;
      // Stealth mode hides the tabs, and the core refuses to hear of them; what changed
      // meanwhile is told after it.
      if (stealthOn || closedToReports) return;
      for (const op of difference(told, want)) send({ type: "tabs_op", op });
      told = want;
    } while (again);
  })()
    .catch((e) => log("вкладки: " + e))
    .finally(() => {
      run = null;
    });
  return run;
}

function changed() {
  if (timer) return;
  timer = setTimeout(() => {
    timer = 0;
    tell();
  }, kSettleMs);
}

// A snapshot of the active tab of `windowId` once it has shown its page for a moment;
// the same page is photographed again only after a while.
function snapLater(windowId) {
  setTimeout(async () => {
    try {
      const [tab] = await browser.tabs.query({ active: true, windowId });
      if (!tab || tab.status !== "complete" || !/^https?:/.test(tab.url || "")) return;
      const last = snapped.get(tab.id);
      if (last && last.url === tab.url && Date.now() - last.at < kSnapAgainMs) return;
      // Noted before the capture, so that a burst of events photographs the page once.
      snapped.set(tab.id, { url: tab.url, at: Date.now() });
      const data = await capture(windowId);
      if (!data) return;
      await tell();
      const id = told ? told.findIndex((e) => e.tabId === tab.id && e.url === tab.url) : -1;
      if (id >= 0) send({ type: "tabs_op", op: { op: "snapshot", id, data } });
    } catch (e) {
      log("снимок вкладки: " + e);
    }
  }, kSnapDelayMs);
}

// ---- the core's copy -----------------------------------------------------------------

// The core's own set, as it came: each kept tab is matched to the first browser tab of the
// same address, so that tabs that stayed open since the last run are not sent again.
async function fromCore(set) {
  const tabs = set && Array.isArray(set.tabs) ? set.tabs : [];
  const open = await browserTabs();
  const used = new Set();
  let unknown = -1;
  told = tabs.map((t) => {
    const match = open.find((e) => !used.has(e.tabId) && e.url === t.url);
    const tabId = match ? match.tabId : unknown--;
    if (match) used.add(tabId);
    return {
      tabId,
      url: t.url,
      title: t.title || "",
      status: t.status || "loaded",
      type: t.type || "normal",
      selected: !!t.selected,
      // Icons are sent again once: the core's copy names them by hash only.
      icon: null,
    };
  });
  waitingForCore = false;
  changed();
}

const kPullAgainMs = 5000;
coreListeners.add((m) => {
  if (!m || m.type !== "tabs" || m.kind !== "set" || !waitingForCore) return;
  // "none": the core's tabs worker is not running yet; its copy is asked for again.
  if (m.from === "local") fromCore(m.set);
  else setTimeout(() => waitingForCore && send({ type: "tabs_pull" }), kPullAgainMs);
});

// Without the core nothing is told; the next link asks for its copy again.
coreGoneListeners.add(() => {
  told = null;
  waitingForCore = false;
});

function pullCoreCopy() {
  told = null;
  waitingForCore = true;
  send({ type: "tabs_pull" });
}
whenCoreLinkUp(pullCoreCopy);
coreListeners.add((m) => {
  if (!m || m.type !== "link" || m.kind !== "lock") return;
  const closed = m.locked === true || m.stealth === true;
  if (closedToReports && !closed) pullCoreCopy();
  closedToReports = closed;
});

for (const ev of [browser.tabs.onCreated, browser.tabs.onRemoved, browser.tabs.onMoved, browser.tabs.onAttached,
  browser.tabs.onDetached, browser.tabs.onReplaced, browser.windows.onCreated, browser.windows.onRemoved]) {
  ev.addListener(changed);
}
browser.tabs.onUpdated.addListener((tabId, info, tab) => {
  changed();
  if (info.status === "complete" && tab.active) snapLater(tab.windowId);
});
browser.tabs.onActivated.addListener((info) => {
  changed();
  snapLater(info.windowId);
});
browser.tabs.onRemoved.addListener((tabId) => snapped.delete(tabId));
browser.windows.onFocusChanged.addListener((windowId) => {
  if (windowId !== browser.windows.WINDOW_ID_NONE) changed();
});
