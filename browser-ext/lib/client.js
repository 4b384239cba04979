// The pages' one link to the core. The background holds the native-messaging connection
// to korvel-host; a page talks to it through a runtime port named "korvel": what the page
// posts goes to the core as a command, every event of the core comes back to every page.
// Events are dispatched by "type" ("link" events also by "kind", as "link:<kind>"); every
// {"type":"error"} and {"type":"toast"} that reaches the page is shown in its notice strip:
// a refusal of the lock ("about":"lock") as a plain notice, not a fault, and a refusal
// during a pause after wrong PINs ("wait_s" beside the text) counting the pause down.
import { S, fmt } from "./strings.js";

const handlers = new Map();
let port = null;

// Calls `fn(event)` for every event of `key` ("comm_chat", "link:state", "*" for all).
export function on(key, fn) {
  if (!handlers.has(key)) handlers.set(key, []);
  handlers.get(key).push(fn);
}

// Calls `fn()` once the core's link is running (its first "link" "state" event), and again
// after every new link to the background and after every loss of the core. Until then the page asks for the state now and
// then: before the link starts the core drops that question silently.
const kLinkAskMs = 1500;
// What the background posts to the pages when its connection to the core ended; no event
// of the core has this type.
const kCoreGone = "korvel_core_gone";
let linkUp = false;
let linkTimer = 0;
const onLink = [];
export function whenLinkUp(fn) {
  onLink.push(fn);
  if (linkUp) fn();
}
export function linkIsUp() {
  return linkUp;
}
function askLink() {
  if (linkUp || linkTimer) return;
  send({ type: "link_state" });
  linkTimer = setInterval(() => send({ type: "link_state" }), kLinkAskMs);
}
on("link:state", () => {
  clearInterval(linkTimer);
  linkTimer = 0;
  if (linkUp) return;
  linkUp = true;
  // The core is back: the notice that it was gone no longer holds.
  dropNotice("error", S.noCore);
  for (const fn of onLink) fn();
});

// Calls `fn()` each time the background lost the core. The core it opens next starts its
// link anew, and until then it refuses what needs the link: what the page shows of the
// last one is out of date, and the callbacks of whenLinkUp run again once it is up.
const onGone = [];
export function whenCoreGone(fn) {
  onGone.push(fn);
}
on(kCoreGone, () => {
  notice(S.noCore, "error");
  linkUp = false;
  for (const fn of onGone) fn();
  // The background opens the core again at the next command; ask no sooner than it would.
  clearInterval(linkTimer);
  linkTimer = 0;
  setTimeout(askLink, kLinkAskMs);
});

export function send(command) {
  if (!port) connect();
  try {
    port.postMessage(command);
  } catch (e) {
    notice(S.noCore, "error");
    port = null;
  }
}

// The page tells the background where the person is: when it opens or takes a click, a
// key, a change or a drop. The errors and toasts go to that page, not to one that only
// asked the core something by itself meanwhile; while it is out of sight (another tab or
// screen in front) they go to the page in sight, so the page also says when it comes into
// sight (shown, or the focus) and goes out of it.
const kActing = "korvel_acting";
const kSight = "korvel_sight";
function tell(message) {
  // A new port says so itself.
  if (!port) return connect();
  try {
    port.postMessage(message);
  } catch (e) {
    port = null;
  }
}
function acting() {
  if (!document.hidden) tell({ type: kActing });
}
for (const type of ["click", "keydown", "change", "input", "submit", "drop", "paste"]) {
  window.addEventListener(type, acting, { capture: true, passive: true });
}
const sighting = () => tell({ type: kSight, shown: !document.hidden });
document.addEventListener("visibilitychange", sighting);
window.addEventListener("focus", () => { if (!document.hidden) sighting(); });

export function keyOf(event) {
  if (!event || typeof event.type !== "string") return "";
  return event.type === "link" && typeof event.kind === "string" ? "link:" + event.kind : event.type;
}

// Tests of toasts that the page shows in its own way (a message to the conversation on
// screen): a toast for which one holds stays out of the notice strip.
const quiet = [];
export function quietToasts(fn) {
  quiet.push(fn);
}

// Words a page shows beside a core error's text, from the fields that travel beside it
// ("about", "code"): `fn(event)` gives them, or "" for an error it does not explain. The
// text itself is shown as the core sent it.
const explainers = [];
export function explainErrors(fn) {
  explainers.push(fn);
}
function explained(event) {
  for (const fn of explainers) {
    try {
      const words = fn(event);
      if (words) return words;
    } catch (e) {
      console.error("korvel-ext: error words", e);
    }
  }
  return "";
}

// What a notice of another page (an error or toast shown there) is marked with.
const kElsewhere = "korvel_elsewhere";
// Calls `fn(event)` for every error of the core, whichever page shows it: what waits for
// an answer stops waiting also when another page showed the refusal.
const anyError = [];
export function onAnyError(fn) {
  anyError.push(fn);
}

// A toast with "pending" says that something of its "about" is under way: it holds on
// every page until the outcome of that, the next toast or error of the same "about", comes.
const underWay = new Map(); // about → the pending toast's text
function settle(event) {
  if ((event.type !== "toast" && event.type !== "error") || typeof event.about !== "string") return;
  if (underWay.has(event.about)) dropNotice("toast", underWay.get(event.about));
  underWay.delete(event.about);
  if (event.type === "toast" && event.pending === true) underWay.set(event.about, String(event.text));
}

function dispatch(event) {
  const key = keyOf(event);
  if (!key) return;
  settle(event);
  if (event.type === "error") for (const fn of anyError) fn(event);
  if (event[kElsewhere] === true) return;
  if (event.type === kWithdraw) return dropNotice(event.kind, event.text, event.about);
  if (event.type === "error") {
    const text = typeof event.text === "string" ? event.text : String(event.text);
    if (typeof event.wait_s === "number" && event.wait_s > 0) pauseNotice(event.wait_s);
    else markAbout(notice(text, event.about === "lock" ? "toast" : "error", explained(event)), event);
  }
  if (event.type === "toast" && !quiet.some((f) => f(event))) {
    markAbout(notice(typeof event.text === "string" ? event.text : String(event.text), "toast"), event);
  }
  for (const k of [key, "*"]) {
    for (const fn of handlers.get(k) || []) {
      try {
        fn(event);
      } catch (e) {
        console.error("korvel-ext:", key, e);
      }
    }
  }
}

export function connect() {
  if (port) return;
  port = browser.runtime.connect({ name: "korvel" });
  if (document.hidden) sighting();
  else acting();
  port.onMessage.addListener(dispatch);
  port.onDisconnect.addListener(() => {
    port = null;
    linkUp = false;
    notice(S.noCore, "error");
  });
  askLink();
}

// ---- notices ----------------------------------------------------------------------
// A notice belongs to the page that caused it: the background hands the core's errors
// and toasts only to the page where the person acted last. A text shows once (the same
// text again renews its notice) and goes when it is clicked or closed, or after it has been in
// sight for a while.

const kShownMs = { toast: 8000, error: 30000 };
const kMaxNotices = 6;

function strip() {
  let box = document.getElementById("notices");
  if (!box) {
    box = el("div", { id: "notices", role: "status" });
    document.body.append(box);
  }
  return box;
}

// Takes `item` away once it has been in sight for `ms`: a hidden page shows it first.
function goAfterSight(item, ms) {
  clearTimeout(item.korvelTimer);
  if (item.dataset.pause) return; // the pause's notice goes when the pause ends
  if (document.visibilityState !== "visible") {
    document.addEventListener("visibilitychange", () => goAfterSight(item, ms), { once: true });
    return;
  }
  item.korvelTimer = setTimeout(() => {
    if (item.dataset.pause) return;
    if (document.visibilityState === "visible") item.remove();
    else goAfterSight(item, ms);
  }, ms);
}

// A notice that no longer holds (a refusal that a later success undid, a progress that
// ended) goes from every page that shows it, and from those waiting for a page in sight:
// its kind and the text it was shown with, which the core's event gave, or the event's
// "about" (`about`, then any text).
const kWithdraw = "korvel_withdraw";
export function withdraw(kind, text, about = "") {
  dropNotice(kind, text, about);
  tell({ type: kWithdraw, kind, text, about });
}
function dropNotice(kind, text, about) {
  const box = document.getElementById("notices");
  for (const n of box ? [...box.children] : []) {
    if (n.dataset.kind === kind && (about ? n.dataset.about === about : n.dataset.text === text)) n.remove();
  }
}
// A notice keeps the "about" of its event, by which it may be withdrawn.
function markAbout(item, event) {
  if (typeof event.about === "string" && event.about) item.dataset.about = event.about;
}

// Shows one notice ("toast" or "error"), with the page's own words `why` beside its text
// when given, and returns its element, which the caller may remove once what it said is over.
export function notice(text, kind = "toast", why = "") {
  const box = strip();
  let item = [...box.children].find((n) => n.dataset.kind === kind && n.dataset.text === text);
  if (item) {
    box.append(item);
  } else {
    item = el("div", { class: "notice " + kind, dataset: { kind, text }, onclick: () => item.remove() },
      el("span", { class: "body" },
        el("span", { class: "text" }, text),
        why ? el("span", { class: "why" }, why) : ""),
      el("button", { class: "x", title: S.close, onclick: () => item.remove() }, "×"));
    box.append(item);
    while (box.children.length > kMaxNotices) box.firstElementChild.remove();
  }
  goAfterSight(item, kShownMs[kind] || kShownMs.toast);
  return item;
}

// The one notice of the pause after wrong PINs: it counts the seconds the core gave down
// with the page and goes when the pause is over.
let pause = null; // {item, end, timer}
function pauseNotice(seconds) {
  const end = Date.now() + seconds * 1000;
  const left = () => Math.max(0, Math.ceil((end - Date.now()) / 1000));
  if (pause) clearInterval(pause.timer);
  if (pause && pause.item.isConnected) pause.item.remove();
  const item = notice(fmt(S.pinPause, left()), "error");
  item.dataset.pause = "1";
  const timer = setInterval(() => {
    const now = left();
    if (now === 0 || !item.isConnected) {
      clearInterval(timer);
      item.remove();
      return;
    }
    item.dataset.text = fmt(S.pinPause, now);
    item.querySelector(".text").textContent = item.dataset.text;
  }, 1000);
  pause = { item, end, timer };
}

// ---- building elements ------------------------------------------------------------

// A field for a PIN. Not a password field: the browser offers to save what a password
// field held as a login, and a PIN is no login; the style masks what is typed.
export function pinInput(props = {}) {
  return el("input", { type: "text", class: "pin", inputMode: "numeric", autocomplete: "off", spellcheck: false,
    autocapitalize: "off", ...props });
}

// An element with properties and children. Children that are not nodes become text
// nodes, so text from peers never turns into markup.
export function el(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "class") e.className = v;
    else if (k === "dataset") Object.assign(e.dataset, v);
    else if (k.startsWith("on") && typeof v === "function") e.addEventListener(k.slice(2), v);
    else if (k in e && k !== "list") e[k] = v;
    else e.setAttribute(k, v === true ? "" : String(v));
  }
  for (const c of children.flat(Infinity)) {
    if (c === undefined || c === null || c === false) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}

// What the mouse button was pressed on and not yet let go: a drawing now would put a new
// control in its place, and a release on the new one is no click. The drawings of the
// parents around it wait for the release (at most kHeldDrawingMs), the latest of each.
let pressed = null;
const heldDrawings = new Map();
const kHeldDrawingMs = 2000;
function drawHeld() {
  pressed = null;
  const held = [...heldDrawings];
  heldDrawings.clear();
  for (const [parent, children] of held) fill(parent, ...children);
}
document.addEventListener("pointerdown", (e) => {
  const target = (pressed = e.target);
  setTimeout(() => pressed === target && drawHeld(), kHeldDrawingMs);
}, true);
for (const type of ["pointerup", "pointercancel"]) {
  // After the click that this release makes.
  document.addEventListener(type, () => {
    pressed = null;
    setTimeout(drawHeld, 0);
  }, true);
}

// Replaces the children of `parent`. A field that had the focus and is placed again
// (see keep) keeps it; a page out of sight takes no focus (the person types elsewhere),
// its field gets it back when the page is shown again.
export function fill(parent, ...children) {
  if (pressed && pressed.isConnected && parent.contains(pressed)) {
    heldDrawings.set(parent, children);
    return;
  }
  heldDrawings.delete(parent);
  const focused = document.activeElement;
  const inside = focused && focused !== document.body && parent.contains(focused);
  // Where the cursor stood: a field put back in its place keeps it.
  const at = inside && typeof focused.selectionStart === "number" ? [focused.selectionStart, focused.selectionEnd] : null;
  parent.replaceChildren();
  for (const c of children.flat(Infinity)) {
    if (c === undefined || c === null || c === false) continue;
    parent.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  // A field taken out loses the focus only later (the browser's focus fix-up), so
  // activeElement may still name it here: it is focused again whatever that says.
  if (!inside || !focused.isConnected) return giveFocusBack();
  if (document.hidden) {
    typingIn = focused;
    return;
  }
  focused.focus();
  if (at) focused.setSelectionRange(at[0], at[1]);
}

// The field the person is typing in. A load in another page of the window (the tab under a
// screen) or a window that took the focus for a while leaves the page with its focus on no
// field at all, without a word: the field takes it again, at the latest with the next key.
// A click of the person's decides anew.
let typingIn = null;
const isField = (e) => e instanceof HTMLElement && (e.matches("input, textarea, select") || e.isContentEditable);
document.addEventListener("focusin", (e) => {
  if (isField(e.target)) typingIn = e.target;
});
document.addEventListener("pointerdown", () => {
  typingIn = null;
}, true);
function giveFocusBack() {
  if (document.hidden || !typingIn || !typingIn.isConnected || typingIn.disabled) return;
  const now = document.activeElement;
  if (!now || now === document.body || now === document.documentElement) typingIn.focus();
}
window.addEventListener("focus", giveFocusBack);
window.addEventListener("keydown", giveFocusBack, true);
document.addEventListener("visibilitychange", giveFocusBack);

// A file field in the pages' words: the browser's own button and its "no file" line
// follow the browser's language, so the field stays hidden behind a button of ours, with
// what was chosen beside it. Made once per field (fields are kept across redrawing).
const pickers = new WeakMap();
export function filePick(input, label) {
  const dir = !!input.webkitdirectory;
  let p = pickers.get(input);
  if (!p) {
    input.hidden = true;
    const chosen = el("span", { class: "muted file-chosen" });
    const choose = el("button", { type: "button", class: "file-choose", onclick: () => input.click() },
      label || (dir ? S.dirPick : S.filePick));
    p = { box: el("span", { class: "file-pick" }, input, choose, chosen), chosen };
    for (const type of ["change", "input"]) input.addEventListener(type, () => chosenText(input, p.chosen, dir));
    pickers.set(input, p);
  }
  // A field emptied by its page (after an upload) says so on the next drawing.
  chosenText(input, p.chosen, dir);
  return p.box;
}
function chosenText(input, chosen, dir) {
  const files = input.files ? [...input.files] : [];
  const folder = dir && files.length ? String(files[0].webkitRelativePath || "").split("/")[0] : "";
  chosen.textContent = files.length === 0 ? (dir ? S.dirNone : S.fileNone)
    : folder ? folder : files.length === 1 ? files[0].name : fmt(S.filesChosen, files.length);
}

// The same element for `key` on every drawing, made by `make` the first time: what the
// user typed or picked in a field survives the redrawing that the core's events cause.
const kept = new Map();
export function keep(key, make) {
  if (!kept.has(key)) kept.set(key, make());
  return kept.get(key);
}

// A picture the core made (a QR code as SVG text, a thumbnail as a data address) as an
// image: never as markup of the page.
export function picture(src, alt = "") {
  if (typeof src !== "string" || src === "") return null;
  if (src.startsWith("<")) src = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(src);
  if (!src.startsWith("data:image/")) return null;
  return el("img", { src, alt, class: "picture" });
}

function pictureOf(src, alt, cls) {
  const img = picture(src, alt);
  if (img) img.classList.add(cls);
  return img || "";
}
export const qr = (svg) => pictureOf(svg, "QR", "qr");
export const thumb = (src) => pictureOf(src, "", "thumb");

// ---- numbers, sizes and times in the pages' Russian forms -------------------------------

// A number with a decimal comma and its thousands apart: 61,6 and 12 345.
const numberFormats = new Map(); // digits -> its format, made once: lists draw many numbers
export function number(n, digits = 0) {
  if (typeof n !== "number" || !isFinite(n)) return "";
  if (!numberFormats.has(digits)) {
    const digitsOf = { minimumFractionDigits: digits, maximumFractionDigits: digits };
    numberFormats.set(digits, new Intl.NumberFormat("ru-RU", digitsOf));
  }
  return numberFormats.get(digits).format(n);
}

// A size in bytes: whole bytes, otherwise one decimal of the unit (61,6 ГБ).
export function bytes(n) {
  if (typeof n !== "number" || !isFinite(n)) return "";
  const units = S.sizeUnits;
  let i = 0;
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024;
    i++;
  }
  return number(n, i === 0 ? 0 : 1) + " " + units[i];
}

// The calendar day of a time in milliseconds: 14 мая 1968.
export function day(ms) {
  if (typeof ms !== "number" || !isFinite(ms)) return "";
  const d = new Date(ms);
  return d.getDate() + " " + S.monthsOf[d.getMonth()] + " " + d.getFullYear();
}

// A calendar date written as YYYY-MM-DD (a birth date): 14 мая 1968; any other text as it is.
export function dateText(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(typeof text === "string" ? text : "");
  if (!m || Number(m[2]) < 1 || Number(m[2]) > 12) return typeof text === "string" ? text : "";
  return Number(m[3]) + " " + S.monthsOf[Number(m[2]) - 1] + " " + m[1];
}

// The time of day: 14:30.
export function clock(ms) {
  if (typeof ms !== "number" || !isFinite(ms)) return "";
  const d = new Date(ms);
  return String(d.getHours()).padStart(2, "0") + ":" + String(d.getMinutes()).padStart(2, "0");
}

// A moment: its day and time (14 мая 2026, 14:30); nothing for none.
export function when(ms) {
  if (typeof ms !== "number" || !isFinite(ms) || ms <= 0) return "";
  return day(ms) + ", " + clock(ms);
}

// Esc on a screen page: `ownClose()` closes what the page has open and says whether it
// did; otherwise the page asks the window to close the screen through its address.
export function escapeCloses(ownClose, closeRequest) {
  document.addEventListener("keydown", (e) => {
    if (e.key !== "Escape" || e.defaultPrevented) return;
    if (ownClose()) return;
    location.replace(location.pathname + location.search + "#" + closeRequest());
  });
}

document.addEventListener("DOMContentLoaded", () => connect(), { once: true });
