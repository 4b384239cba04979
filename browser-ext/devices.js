// The Cloud and Devices page: one section at a time, named by the address fragment
// ("#switch", "#storage/sites-list", …). Each section asks the core for its state when it
// opens and redraws from the core's events; requests to the window go through the
// fragment too (the window answers in it).
import { S, SCM, fmt } from "./lib/strings.js";
import { on, send, whenLinkUp, linkIsUp, el, fill, keep, picture, qr, thumb, bytes, when, escapeCloses, notice, pinInput, filePick } from "./lib/client.js";
import { termSection } from "./devices/term.js";
import { tabsSection } from "./devices/tabs.js";
import { historySection } from "./devices/history.js";
import { updatesSection } from "./devices/updates.js";
import { trackSection } from "./devices/track.js";
import { homeSection } from "./devices/home.js";
import { webSection } from "./devices/web.js";
import { gatewaysSection } from "./devices/gateways.js";
import { famcloudSection } from "./devices/famcloud.js";
import { securityCard, onLock } from "./devices/lock.js";
import { ownSettings, onLine, presenceText } from "./devices/own.js";
import { stealthAsks } from "./devices/asks.js";
import { pairScan } from "./devices/pair_scan.js";
import { diagSection } from "./devices/diag.js";
import { cloudTools } from "./devices/cloud.js";
import { browserFiles } from "./devices/browser_files.js";
import { transfersSection } from "./devices/transfers.js";
import { cloudSitesSection } from "./devices/cloud_sites.js";

const SECTIONS = ["storage", "famcloud", "downloads", "history", "tabs", "journal", "switch", "stats", "gateways", "updates",
  "web", "term", "config", "track", "home", "transfers", "cloudsites", "diag"];
const CATEGORIES = ["photo", "image", "video", "audio", "doc", "other"];
const kUploadPiece = 192 * 1024;
const kPasswordShownMs = 30000;

const nav = document.getElementById("sections");
const root = document.getElementById("section");

// What the page knows from the core's events, kept across sections.
const state = {
  section: "",
  link: null, // the "link" "state" event
  lock: null,
  proxy: null,
  stealth: null,
  ticket: null,
  ticketDevices: 0, // own devices listed when the pairing code was shown
  cat: "doc",
  view: "list", // list, trash, logins, sites
  list: null,
  thumbs: new Map(),
  preview: null,
  trash: null,
  logins: null,
  password: null,
  sites: null,
  downloads: null,
  journal: null,
  status: null,
  app: null,
  appSeq: 0,
  upload: "", // the line of the upload under way
  uploadDone: 0, // when the last upload's pieces were all sent, until the core says where it went
  gw: null, // the "gw" "state" event
};

// Sections kept in modules of their own: each asks when it opens and draws itself.
const MODULES = {
  tabs: tabsSection(() => state.section === "tabs" && render()),
  history: historySection(() => state.section === "history" && render()),
  updates: updatesSection(() => state.section === "updates" && render()),
  track: trackSection(() => state.section === "track" && render(), ownDevices),
  home: homeSection(() => state.section === "home" && render(), ownDevices),
  web: webSection(() => state.section === "web" && render()),
  gateways: gatewaysSection(() => state.section === "gateways" && render()),
  famcloud: famcloudSection(() => state.section === "famcloud" && render()),
  diag: diagSection(() => state.section === "diag" && render(), ownDevices),
  transfers: transfersSection(() => state.section === "transfers" && render(), () => state.link),
  cloudsites: cloudSitesSection(() => state.section === "cloudsites" && render(), () => state.link),
};
const cloud = cloudTools(() => state.section === "storage" && render());
const files = browserFiles(() => state.section === "downloads" && render(), ownDevices);

// Parts of the "switch" section kept in modules of their own.
const redrawSwitch = () => state.section === "switch" && render();
const own = ownSettings(() => state.link, redrawSwitch);
const asks = stealthAsks(redrawSwitch);
const scan = pairScan(redrawSwitch);

// ---- the fragment ---------------------------------------------------------------------

function parseHash() {
  const h = location.hash.replace(/^#/, "");
  const slash = h.indexOf("/");
  const first = slash < 0 ? h : h.slice(0, slash);
  const request = slash < 0 ? "" : h.slice(slash + 1);
  return { section: SECTIONS.includes(first) ? first : "storage", request };
}

// Writes a request for the window after the section, replacing the history entry.
function askWindow(section, request) {
  location.replace(location.pathname + location.search + "#" + section + "/" + request);
}

function answerOf(request, head) {
  if (!request.startsWith(head)) return null;
  try {
    return JSON.parse(decodeURIComponent(request.slice(head.length)));
  } catch (e) {
    return { error: String(e.message || e) };
  }
}

function onHash() {
  const { section, request } = parseHash();
  const sites = answerOf(request, "sites-data=");
  if (sites) {
    state.sites = sites;
    state.view = "sites";
  }
  const app = answerOf(request, "app-data=");
  if (app) {
    state.app = app;
    state.appSeq++;
  }
  if (section !== state.section) {
    leave(state.section);
    state.section = section;
    askWindowOnEntry(section);
    if (linkIsUp()) enter(section);
  }
  render();
}

// ---- asking the core --------------------------------------------------------------------

function enter(section) {
  if (MODULES[section]) MODULES[section].enter();
  switch (section) {
    case "switch":
      send({ type: "gw_state" });
      send({ type: "link_state" });
      send({ type: "proxy_state" });
      send({ type: "stealth_state" });
      own.enter();
      asks.enter();
      break;
    case "storage":
      if (state.view !== "sites") askStorage();
      cloud.enter();
      break;
    case "downloads":
      send({ type: "tarni_downloads" });
      files.enter();
      break;
    case "journal":
      send({ type: "journal_open" });
      break;
    case "stats":
      send({ type: "core_status" });
      break;
    case "term":
      term.enter();
      break;
  }
}

// What the window keeps needs no core: asked once when the section opens, never again
// when the link comes up, so one entry gives one answer.
function askWindowOnEntry(section) {
  if (section === "config" && !state.app) askWindow("config", "app-get");
  else if (section === "storage" && state.view === "sites") askWindow("storage", "sites-list");
}

function leave(section) {
  if (MODULES[section]) MODULES[section].leave();
  if (section === "journal") send({ type: "journal_close" });
  if (section === "switch") scan.leave();
}

function askStorage() {
  if (state.view === "trash") send({ type: "cloud_trash" });
  else if (state.view === "logins") send({ type: "logins_list" });
  else if (state.view === "sites") askWindow("storage", "sites-list");
  else send({ type: "cloud_list", cat: state.cat });
}

// The list, and what the other devices may have changed that no event announces here:
// the overview of every place (its files per section) and the sets.
function askCloud() {
  askStorage();
  cloud.enter();
}

whenLinkUp(() => {
  if (state.section) enter(state.section);
});

// ---- events -------------------------------------------------------------------------

const redraw = (section, fn) => (event) => {
  fn(event);
  if (!section || state.section === section) render();
};

on("link:state", redraw("", (e) => {
  state.link = e;
  // The pairing code is good for one device: once one more is listed it is no longer shown.
  if (state.ticket && ownDevices().length > state.ticketDevices) state.ticket = null;
}));
on("link:lock", redraw("switch", (e) => (state.lock = e)));
// The security card's own steps (the confirmation before locking).
onLock(() => state.section === "switch" && render());
on("link:ticket", redraw("switch", (e) => {
  state.ticket = e;
  state.ticketDevices = ownDevices().length;
}));
on("proxy", redraw("switch", (e) => (state.proxy = e)));
on("stealth", redraw("switch", (e) => (state.stealth = e)));
on("link:cloud_list", redraw("storage", (e) => {
  if (e.cat !== state.cat) return;
  state.list = e;
}));
on("link:cloud_thumbs", redraw("storage", (e) => {
  for (const t of e.items || []) state.thumbs.set(t.device + "\n" + t.name, t.thumb);
}));
on("link:preview", redraw("storage", (e) => (state.preview = e)));
// A Cloud video or document opened from the list: the core serves it on 127.0.0.1 and
// the page shows it in a window of its own.
on("link:media", (e) => {
  if (typeof e.url === "string" && e.url.startsWith("http://127.0.0.1:")) openWindow(e.url);
  else notice(fmt(S.mediaFailed, e.name || "", e.error || ""), "error");
});
on("link:cloud_trash", redraw("storage", (e) => (state.trash = e)));
on("link:cloud", () => {
  if (state.section === "storage" && state.view === "list") send({ type: "cloud_list", cat: state.cat });
});
// The file just uploaded is stored here: the list shows the section it went to.
on("link:cloud_saved", redraw("storage", (e) => {
  const me = ownDevices().find((d) => d.me);
  if (!state.uploadDone || !me || e.device !== me.id) return;
  uploadSettled();
  if (!CATEGORIES.includes(e.cat) || (state.view === "list" && state.cat === e.cat)) return;
  state.view = "list";
  state.cat = e.cat;
  state.list = null;
  askStorage();
}));
// Saved elsewhere, waiting for the PIN, or refused: the core has answered the upload.
on("toast", redraw("storage", (e) => {
  if (e.about === "cloud" && state.uploadDone) uploadSettled();
}));
on("error", redraw("storage", () => {
  if (state.uploadDone) uploadSettled();
}));
on("tarni", redraw("", (e) => {
  if (e.kind === "logins") state.logins = e;
  else if (e.kind === "login_password") {
    // A revealed password stays on screen a short while and is then dropped by the page.
    state.password = e;
    setTimeout(() => {
      if (state.password === e) state.password = null;
      render();
    }, kPasswordShownMs);
  }
  else if (e.kind === "downloads") state.downloads = e;
  else if (e.kind === "changed" && state.section === "storage") askStorage();
  else if (e.kind === "changed" && state.section === "downloads") send({ type: "tarni_downloads" });
}));
on("journal", redraw("journal", (e) => (state.journal = Array.isArray(e.items) ? e.items : [])));
on("journal_line", redraw("journal", (e) => {
  if (!state.journal) state.journal = [];
  state.journal.push(e.item);
}));
on("core_status", redraw("stats", (e) => (state.status = e)));
on("gw", redraw("switch", (e) => {
  if (e.kind === "state") state.gw = e;
}));
// A file that another own device put into the Cloud reaches this one as a journal line of
// the Cloud (received, or several received) or a transfer that arrived: the open list asks
// again, once for a burst of them. A file that the other device keeps only in its own
// folder, or a set it made, raises no event here at all, so the section on screen also asks
// again now and then, the overview and the sets with the list.
const kFollowMs = 400;
const kRelistMs = 15000;
setInterval(() => {
  if (document.visibilityState === "visible" && linkIsUp()) followCloud();
}, kRelistMs);
let followTimer = 0;
function followCloud() {
  if (state.section !== "storage" || state.view !== "list" || followTimer) return;
  followTimer = setTimeout(() => {
    followTimer = 0;
    if (state.section === "storage" && state.view === "list") askCloud();
  }, kFollowMs);
}
on("journal_line", (e) => {
  if (e.item && e.item.kind === "cloud") followCloud();
});
on("xfer", (e) => {
  const items = Array.isArray(e.items) ? e.items : [];
  const arrived = items.filter((t) => t.dir === "in" && t.status === "done").map((t) => t.id).join(",");
  if (arrived !== state.arrived) {
    state.arrived = arrived;
    followCloud();
  }
});
// A toast about the Cloud may mean a new file: the open list asks again.
on("toast", (e) => {
  if (state.section === "storage" && state.view === "list" && e.about === "cloud") askStorage();
});

// ---- drawing --------------------------------------------------------------------------

function render() {
  fill(nav, SECTIONS.map((s) => el("a", { href: "#" + s, class: s === state.section ? "on" : "", dataset: { section: s } },
    S.sections[s])));
  // Every section of SECTIONS is drawn here or by its module.
  const draw = DRAW[state.section] || MODULES[state.section].draw;
  fill(root, el("h2", {}, S.sections[state.section]), draw());
}

function deviceName(d) {
  return d.name || d.id.slice(0, 10) + "…";
}

function ownDevices() {
  return state.link && Array.isArray(state.link.devices) ? state.link.devices : [];
}

function drawSwitch() {
  const link = state.link;
  const parts = [];
  const devices = el("ul", { class: "list", id: "devices" });
  for (const d of ownDevices()) {
    devices.append(el("li", { dataset: { id: d.id, me: d.me ? "1" : "" } },
      el("span", { class: "dot" + (onLine(d) ? " on" : "") }),
      el("span", { class: "grow name" }, deviceName(d)),
      el("span", { class: "muted" }, S.kinds[d.kind] || d.kind || ""),
      d.exit ? el("span", { class: "muted exit" }, S.exitMark) : "",
      el("span", { class: "muted presence" }, presenceText(d)),
      own.rowButton(d)));
  }
  parts.push(el("div", { class: "card" },
    el("h3", {}, S.myDevices),
    link ? devices : el("p", { class: "muted" }, S.waiting),
    el("div", { class: "row" }, el("button", { id: "pair-show", class: "primary", onclick: () => send({ type: "link_qr" }) },
      S.add))));
  parts.push(own.deviceCard(), asks.card());
  if (state.ticket) {
    parts.push(el("div", { class: "card", id: "pair" },
      el("p", {}, S.pairHint),
      qr(state.ticket.svg),
      el("textarea", { class: "code", id: "pair-code", readOnly: true, rows: 3 }, state.ticket.ticket)));
  }
  const code = keep("pair-input", () => el("input", { id: "pair-input", placeholder: S.codeOfOther, size: 50 }));
  parts.push(el("div", { class: "card" },
    el("div", { class: "row" }, code, el("button", {
      id: "pair-use",
      onclick: () => {
        const text = code.value.trim();
        if (text) send({ type: "use_code", text });
        code.value = "";
      },
    }, S.connect), scan.button()), scan.panel()));

  // Route of the browser and the internet exit.
  const proxy = state.proxy;
  // The choice survives redrawing until the core reports another route.
  const select = keep("route", () => el("select", { id: "route" }));
  const via = proxy ? proxy.via : "";
  const chosen = state.routeShown === via && select.value !== undefined ? select.value : via;
  state.routeShown = via;
  fill(select, el("option", { value: "" }, S.routeDirect), ownDevices().filter((d) => !d.me && (!d.stealth || d.id === via)).map((d) =>
    el("option", { value: d.id }, fmt(S.routeVia, deviceName(d)))), joinedGateways().map((g) =>
    el("option", { value: "gw:" + g.id }, fmt(S.gwRouteVia, g.host_name))));
  select.value = chosen;
  if (select.value !== chosen) select.value = "";
  const now = !proxy ? S.waiting : proxy.mode === "direct" ? S.routeDirect : fmt(S.routeVia, proxy.via_name || proxy.via);
  const exit = el("input", {
    type: "checkbox",
    id: "exit-allow",
    checked: !!(ownDevices().find((d) => d.me) || {}).exit,
    onchange: (e) => send({ type: "exit_set", allow: e.target.checked }),
  });
  parts.push(el("div", { class: "card" },
    el("h3", {}, S.route),
    el("p", { id: "route-now" }, fmt(S.routeNow, now)),
    el("div", { class: "row" }, select,
      el("button", { id: "route-set", onclick: () => send({ type: "route_set", via: select.value }) }, S.routeApply)),
    el("label", { class: "row" }, exit, S.exitAllow)));

  // Lock and stealth mode: what the core says about them.
  const lock = state.lock;
  const stealthOn = state.stealth ? !!state.stealth.on : lock ? !!lock.stealth : false;
  parts.push(el("div", { class: "card" },
    el("p", {}, fmt(S.lockState, lock ? (lock.locked ? S.locked : S.unlocked) : S.waiting)),
    el("p", { id: "stealth-state" }, stealthOn ? S.stealthOn : S.stealthOff)));
  parts.push(securityCard(ownDevices().find((d) => d.me)), own.cards());
  return parts;
}

function joinedGateways() {
  return state.gw && Array.isArray(state.gw.joined) ? state.gw.joined : [];
}

function drawStorage() {
  const chips = el("div", { class: "chips" });
  for (const c of CATEGORIES) {
    chips.append(el("button", {
      class: state.view === "list" && state.cat === c ? "on" : "",
      dataset: { cat: c },
      onclick: () => {
        state.view = "list";
        state.cat = c;
        state.list = null;
        askStorage();
        render();
      },
    }, S.categories[c]));
  }
  for (const v of ["trash", "logins", "sites"]) {
    chips.append(el("button", {
      class: state.view === v ? "on" : "",
      dataset: { view: v },
      onclick: () => {
        state.view = v;
        askStorage();
        render();
      },
    }, S.categories[v]));
  }
  const file = keep("upload-file", () => el("input", { type: "file", id: "upload-file" }));
  const upload = el("div", { class: "row" }, filePick(file),
    el("button", { id: "upload", class: "primary", onclick: () => uploadFiles(file.files) }, S.upload),
    el("button", { id: "refresh", onclick: () => (state.view === "list" ? askCloud() : askStorage()) }, S.refresh),
    state.upload ? el("span", { class: "muted", id: "upload-state" }, state.upload) : "");
  const body = state.view === "trash" ? drawTrash() : state.view === "logins" ? drawLogins()
    : state.view === "sites" ? drawSites() : drawList();
  const list = state.view === "list";
  const listed = list && state.list && Array.isArray(state.list.items) && state.list.items.length > 0;
  return [cloud.overview(), chips, upload, cloud.importRow(), list ? cloud.tools(listed) : "", body, drawPreview(),
    list ? cloud.sets() : ""];
}

function drawList() {
  const list = state.list;
  if (!list) return el("p", { class: "muted" }, S.waiting);
  const items = Array.isArray(list.items) ? list.items : [];
  if (items.length === 0) return el("p", { class: "muted" }, S.empty);
  cloud.listed(items);
  const ul = el("ul", { class: "list", id: "cloud-list" });
  const watchable = state.cat === "video" || state.cat === "doc";
  for (const it of items) {
    const small = it.thumb || state.thumbs.get(it.device + "\n" + it.name);
    ul.append(el("li", { dataset: { device: it.device, name: it.name, sub: it.sub || "" } },
      cloud.pickBox(it),
      thumb(jpeg(small)),
      el("span", { class: "grow name" }, it.name),
      el("span", { class: "muted" }, it.device_name || ""),
      el("span", { class: "muted" }, bytes(it.size)),
      // korvel-host opens the fetched copy with the desktop's own program.
      el("button", {
        class: "open",
        onclick: () => {
          notice(fmt(S.opening, it.name));
          send({ type: "cloud_get", device: it.device, name: it.name });
        },
      }, S.open),
      // Only a file with a picture (a photo, a picture, a video's frame, a photographed
      // document) has a preview to show.
      pictured(it, small) ? el("button", {
        class: "preview",
        onclick: () => send({ type: "cloud_preview", device: it.device, name: it.name }),
      }, S.preview) : "",
      watchable ? el("button", {
        class: "watch",
        onclick: () => send({ type: "media_open", device: it.device, name: it.name, doc: state.cat === "doc" }),
      }, S.watch) : "",
      cloud.turnButtons(it, state.cat),
      el("button", { onclick: () => send({ type: "cloud_delete", items: [{ device: it.device, name: it.name }] }) },
        S.toTrash)));
  }
  return [list.partial ? el("p", { class: "muted" }, S.listPartial) : "", ul];
}

const kPictured = new Set(["photo", "image", "video"]);
function pictured(it, small) {
  return kPictured.has(state.cat) || it.sub === "photodoc" || (typeof small === "string" && small !== "");
}

// The core's Cloud pictures (thumbnails, previews) are JPEG as bare Base64.
function jpeg(data) {
  return typeof data === "string" && data !== "" && !data.startsWith("data:") ? "data:image/jpeg;base64," + data : data;
}

// In a tab of its own beside the others: the page it was asked from stays as it was.
function openWindow(url) {
  if (typeof browser !== "undefined" && browser.tabs) browser.tabs.create({ url, active: true }).catch(() => window.open(url));
  else window.open(url);
}

function drawPreview() {
  const p = state.preview;
  const parts = [];
  // A file the core cannot show (a text, an archive) says why instead of nothing.
  if (p && p.error) {
    parts.push(el("div", { class: "card", id: "preview-error" }, el("p", {}, p.name || ""),
      el("p", { class: "form-error" }, fmt(SCM.previewFailed, typeof p.error === "string" ? p.error : ""))));
  }
  if (p && !p.error) {
    const img = picture(jpeg(p.data));
    if (img) {
      img.classList.add("preview");
      parts.push(el("div", { class: "card" }, el("p", {}, p.name), img));
    }
  }
  return parts;
}

function drawTrash() {
  const items = state.trash && Array.isArray(state.trash.items) ? state.trash.items : null;
  if (!items) return el("p", { class: "muted" }, S.waiting);
  if (items.length === 0) return el("p", { class: "muted" }, S.empty);
  return el("ul", { class: "list" }, items.map((it) => el("li", {},
    el("span", { class: "grow" }, it.name || it.id),
    el("span", { class: "muted" }, it.device_name || ""),
    el("button", { onclick: () => send({ type: "cloud_restore", items: [{ device: it.device, id: it.id }] }) }, S.restore),
    el("button", { onclick: () => send({ type: "cloud_purge", items: [{ device: it.device, id: it.id }] }) }, S.purge))));
}

function drawLogins() {
  const items = state.logins && Array.isArray(state.logins.items) ? state.logins.items : null;
  if (!items) return el("p", { class: "muted" }, state.logins && state.logins.error ? state.logins.error : S.waiting);
  if (items.length === 0) return el("p", { class: "muted" }, S.empty);
  const shown = state.password;
  return el("ul", { class: "list" }, items.map((l) => {
    const pin = keep("pin-" + l.guid, () => pinInput({ placeholder: S.pin, size: 6 }));
    return el("li", {},
      el("span", { class: "grow" }, l.host || l.origin || ""),
      el("span", { class: "muted" }, l.user || l.username || ""),
      shown && shown.guid === l.guid ? el("code", {}, shown.password) : "",
      pin,
      el("button", {
        onclick: () => {
          send({ type: "login_reveal", guid: l.guid, pin: pin.value });
          pin.value = "";
        },
      }, S.reveal),
      el("button", { onclick: () => send({ type: "login_delete", guid: l.guid }) }, S.del || "Удалить"));
  }));
}

function drawSites() {
  const a = state.sites;
  if (!a) return el("p", { class: "muted" }, S.cfgWindow);
  const parts = [];
  if (a.error) parts.push(el("p", { class: "muted" }, a.error));
  if (a.done) parts.push(el("p", {}, a.done));
  const items = Array.isArray(a.items) ? a.items : [];
  if (items.length === 0) parts.push(el("p", { class: "muted" }, S.empty));
  parts.push(el("ul", { class: "list" }, items.map((s) => el("li", {},
    thumb(s.icon),
    el("span", { class: "grow" }, s.host || s.origin),
    el("span", { class: "muted" }, (s.perms || []).join(", ")),
    el("span", { class: "muted" }, bytes(s.usage)),
    (s.perms || []).map((perm) => el("button", {
      onclick: () => askWindow("storage", "sites-revoke=" + encodeURIComponent(JSON.stringify({ origin: s.origin, perm }))),
    }, S.revoke + " " + perm)),
    el("button", { onclick: () => askWindow("storage", "sites-clear=" + encodeURIComponent(s.host)) }, S.clearData)))));
  return parts;
}

function drawDownloads() {
  return [drawCloudDownloads(), files.draw()];
}

function drawCloudDownloads() {
  const d = state.downloads;
  if (!d) return el("p", { class: "muted" }, S.waiting);
  const items = Array.isArray(d.items) ? d.items : [];
  if (items.length === 0) return el("p", { class: "muted" }, S.downloadsEmpty);
  return el("ul", { class: "list", id: "cloud-downloads" }, items.map((it) => el("li", {},
    el("span", { class: "grow" }, it.name || ""),
    el("span", { class: "muted" }, bytes(it.size)),
    el("span", { class: "muted" }, when(it.at)),
    el("button", { onclick: () => send({ type: "tarni_open", id: it.id }) }, S.open),
    el("button", { onclick: () => send({ type: "tarni_delete", id: it.id }) }, S.toTrash))));
}

function drawJournal() {
  const items = state.journal;
  if (!items) return el("p", { class: "muted" }, S.waiting);
  const clear = el("div", { class: "row" }, el("button", {
    onclick: () => {
      state.journal = [];
      send({ type: "journal_clear" });
      render();
    },
  }, S.journalClear));
  if (items.length === 0) return [clear, el("p", { class: "muted" }, S.journalEmpty)];
  const ul = el("ul", { class: "list journal", id: "journal" });
  for (const it of items.slice().reverse()) {
    if (!it || typeof it !== "object") continue;
    ul.append(el("li", {},
      el("span", { class: "at" }, when(it.at)),
      el("span", { class: "kind" }, S.journalKinds[it.kind] || it.kind || ""),
      el("span", { class: "grow" }, it.text || "", it.detail ? el("span", { class: "muted" }, " — " + it.detail) : "")));
  }
  return [clear, ul];
}

function drawStats() {
  const s = state.status;
  if (!s) return el("p", { class: "muted" }, S.waiting);
  const link = s.link;
  const parts = [el("p", {}, fmt(S.statsVersion, s.version)), el("p", {}, fmt(S.statsUptime, s.uptime_s))];
  if (!link) {
    parts.push(el("p", {}, fmt(S.statsLink, S.statsLinkStarting)));
  } else {
    parts.push(el("p", {}, fmt(S.statsLink, link.id)));
    if (link.route) parts.push(el("p", {}, fmt(S.statsRoute, link.route)));
    parts.push(el("ul", { class: "list" }, (link.devices || []).map((d) => el("li", {},
      el("span", { class: "dot" + (d.ok ? " on" : "") }),
      el("span", { class: "grow" }, d.name || ""),
      el("span", { class: "muted" }, d.path || ""),
      el("span", { class: "muted" }, typeof d.rtt_ms === "number" ? fmt(S.ms, Math.round(d.rtt_ms)) : "")))));
  }
  return el("div", { class: "card" }, parts);
}

function drawConfig() {
  const a = state.app;
  if (!a) return el("p", { class: "muted" }, S.cfgWindow);
  const parts = [];
  if (a.error) parts.push(el("p", { class: "muted" }, a.error));
  if (a.version) parts.push(el("p", {}, fmt(S.cfgVersion, a.version, a.gecko || "")));
  // The fields follow each answer of the window and keep what the user typed in between.
  const seq = state.appSeq;
  const engine = keep("cfg-engine-" + seq, () =>
    el("select", {}, (a.engines || []).map((n) => el("option", { value: n, selected: n === a.engine }, n))));
  const restore = keep("cfg-restore-" + seq, () => el("input", { type: "checkbox", checked: !!a.restore }));
  const home = keep("cfg-home-" + seq, () => el("input", { value: a.home || "", size: 40 }));
  const lang = keep("cfg-lang-" + seq, () => el("input", { value: a.lang || "", size: 8 }));
  parts.push(el("div", { class: "card" },
    el("label", { class: "row" }, S.cfgEngine, engine),
    el("label", { class: "row" }, restore, S.cfgRestore),
    el("label", { class: "row" }, S.cfgHome, home),
    el("label", { class: "row" }, S.cfgLang, lang),
    el("div", { class: "row" }, el("button", {
      class: "primary",
      // A list with no engine to choose (still empty when drawn) leaves the engine as it is.
      onclick: () => askWindow("config", "app-set=" + encodeURIComponent(JSON.stringify({
        ...(engine.value ? { engine: engine.value } : {}), restore: restore.checked, home: home.value, lang: lang.value,
      }))),
    }, S.cfgSave),
    el("button", { onclick: () => askWindow("config", "app-open=privacy") }, S.cfgPrivacy),
    el("button", { onclick: () => askWindow("config", "app-open=stealth") }, S.cfgStealth))));
  return parts;
}

const term = termSection({ devices: ownDevices, redraw: () => state.section === "term" && render() });

const DRAW = {
  term: term.draw,
  switch: drawSwitch,
  storage: drawStorage,
  downloads: drawDownloads,
  journal: drawJournal,
  stats: drawStats,
  config: drawConfig,
};

// ---- upload -------------------------------------------------------------------------

function base64(bytesView) {
  let bin = "";
  for (let i = 0; i < bytesView.length; i += 0x8000) bin += String.fromCharCode(...bytesView.subarray(i, i + 0x8000));
  return btoa(bin);
}

// The line of an upload stays until the core says where the file went, or a while at most.
const kUploadShownMs = 60000;
function uploadSettled() {
  state.upload = "";
  state.uploadDone = 0;
}
setInterval(() => {
  if (state.uploadDone && Date.now() - state.uploadDone > kUploadShownMs) {
    uploadSettled();
    if (state.section === "storage") render();
  }
}, 5000);

// Each piece is read from the file as it goes, so the line shows from the first piece on
// and a large file is never held whole; between pieces the page gets to draw it.
async function uploadFiles(files) {
  for (const f of files || []) {
    const id = Array.from(crypto.getRandomValues(new Uint8Array(12)), (b) => b.toString(16).padStart(2, "0")).join("");
    let offset = 0;
    const shown = (last) => {
      state.upload = last ? fmt(S.uploadSaving, f.name)
        : fmt(S.uploading, f.name, f.size ? Math.floor((offset * 100) / f.size) : 100);
      state.uploadDone = last ? Date.now() : 0;
      const line = document.getElementById("upload-state");
      if (line && !last) line.textContent = state.upload;
      else render();
    };
    shown(false);
    do {
      const piece = new Uint8Array(await f.slice(offset, offset + kUploadPiece).arrayBuffer());
      const last = offset + piece.length >= f.size;
      send({ type: "cloud_upload", id, name: f.name, offset, data: base64(piece), last });
      offset += piece.length;
      shown(last);
      if (piece.length === 0) break;
    } while (offset < f.size);
  }
}

// ---- start --------------------------------------------------------------------------

escapeCloses(() => {
  if (scan.close()) return true;
  if (state.preview || state.ticket) {
    state.preview = null;
    state.ticket = null;
    render();
    return true;
  }
  return false;
}, () => state.section + "/close-screen");

window.addEventListener("hashchange", onHash);
onHash();
