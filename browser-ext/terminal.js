// The terminal page: one session, on an own device ("#node=<device id>") or on an SSH host
// ("#ssh": the page asks for address, name and password; the password never goes into the
// address). Drawing is the terminal emulator's; the core's bytes go to it as they come, and
// what the user types goes back as Base64 in `term_input`. Esc belongs to the shell here:
// the screen is closed with the title bar's buttons.
import { Terminal } from "./vendor/xterm/xterm.js";
import { ST, fmt } from "./lib/strings.js";
import { on, send, whenLinkUp, el, fill, keep } from "./lib/client.js";
import { toBase64, fromBase64 } from "./lib/base64.js";

const kFontSize = 14;
const kFont = "monospace";
const kQueuedMax = 256 * 1024; // typed bytes kept until the session has its id

const bar = document.getElementById("bar");
const hostkey = document.getElementById("hostkey");
const form = document.getElementById("form");
const box = document.getElementById("term");

const target = parseTarget(location.hash.replace(/^#/, ""));
const session = {
  wanted: null, // what the last term_open / term_connect asked for, until its "connecting"
  sid: "",
  name: "",
  status: "",
  open: false,
  queued: [],
  queuedBytes: 0,
};

function parseTarget(h) {
  if (h.startsWith("node=")) return { node: decodeURIComponent(h.slice(5)) };
  if (h === "ssh" || h.startsWith("ssh")) return { ssh: true };
  return null;
}

const term = new Terminal({ fontFamily: kFont, fontSize: kFontSize, cursorBlink: true, scrollback: 5000,
  theme: { background: "#000000" } });
term.open(box);
const encoder = new TextEncoder();

term.onData((text) => typed(encoder.encode(text)));
term.onBinary((text) => typed(Uint8Array.from(text, (c) => c.charCodeAt(0) & 0xff)));
term.onResize(({ cols, rows }) => {
  if (session.sid) send({ type: "term_resize", sid: session.sid, cols, rows });
});

function typed(bytes) {
  if (session.sid) return send({ type: "term_input", sid: session.sid, data: toBase64(bytes) });
  if (!session.wanted || session.queuedBytes + bytes.length > kQueuedMax) return;
  session.queued.push(bytes);
  session.queuedBytes += bytes.length;
}

// The size in character cells that fills the box, measured in the terminal's own font.
function fit() {
  const probe = el("span", { style: `position:absolute;visibility:hidden;font:${kFontSize}px ${kFont};white-space:pre` },
    "W".repeat(40));
  document.body.append(probe);
  const cell = { w: probe.getBoundingClientRect().width / 40, h: probe.getBoundingClientRect().height };
  probe.remove();
  const r = box.getBoundingClientRect();
  if (!cell.w || !cell.h || r.width <= 0 || r.height <= 0) return;
  const cols = Math.max(2, Math.min(1000, Math.floor((r.width - 8) / cell.w) - 1));
  const rows = Math.max(1, Math.min(1000, Math.floor((r.height - 8) / (cell.h * 1.05))));
  if (cols !== term.cols || rows !== term.rows) term.resize(cols, rows);
}
window.addEventListener("resize", fit);

// ---- the session ------------------------------------------------------------------------

function start(command, wanted) {
  session.wanted = wanted;
  session.sid = "";
  session.open = false;
  session.queued = [];
  session.queuedBytes = 0;
  session.status = fmt(ST.termConnecting, wanted.label);
  fill(hostkey);
  term.reset();
  render();
  fit();
  send({ ...command, cols: term.cols, rows: term.rows });
}

function openDevice() {
  start({ type: "term_open", node: target.node }, { node: target.node, label: target.node.slice(0, 10) + "…" });
}

function openHost(host, port, user, password) {
  const h = host.trim();
  start({ type: "term_connect", host: h, port, user, password }, { host: h, port, user, label: user + "@" + h });
}

// The "connecting" event of the session this page asked for: the one whose target matches.
function mine(info) {
  const w = session.wanted;
  if (!w || !info) return false;
  if (w.node) return info.node === w.node;
  return info.host === w.host && Number(info.port) === w.port && info.user === w.user;
}

on("term", (e) => {
  if (e.kind === "connecting" && !session.sid && mine(e.info)) {
    session.sid = e.sid;
    session.wanted = null;
    session.name = (e.info && e.info.name) || "";
    session.status = fmt(ST.termConnecting, session.name);
    for (const bytes of session.queued) send({ type: "term_input", sid: session.sid, data: toBase64(bytes) });
    session.queued = [];
    session.queuedBytes = 0;
    render();
    return;
  }
  if (!session.sid || e.sid !== session.sid) return;
  switch (e.kind) {
    case "open":
      session.open = true;
      session.status = fmt(ST.termOpened, session.name);
      fit();
      send({ type: "term_resize", sid: session.sid, cols: term.cols, rows: term.rows });
      term.focus();
      break;
    case "data": {
      const bytes = fromBase64(e.data);
      if (bytes) term.write(bytes);
      return;
    }
    case "exit":
      session.status = fmt(ST.termExit, e.code);
      break;
    case "hostkey":
      askHostKey(e);
      return;
    case "closed":
      session.sid = "";
      session.open = false;
      session.status = e.error ? fmt(ST.termClosedError, e.error) : ST.termClosed;
      fill(hostkey);
      break;
    default:
      return;
  }
  render();
});

// A host seen for the first time: the core holds the password back until the user has
// compared the key and accepted it; ending the session instead sends nothing.
function askHostKey(e) {
  const sid = session.sid;
  fill(hostkey,
    el("span", { class: "text", id: "hostkey-text" }, fmt(ST.termHostKey, e.host || "", e.fp || "")),
    el("button", { id: "hostkey-trust", onclick: () => { fill(hostkey); send({ type: "term_trust", sid }); } }, ST.termTrust),
    el("button", { id: "hostkey-refuse", onclick: () => { fill(hostkey); send({ type: "term_close", sid }); } }, ST.termRefuse));
}

function close() {
  if (session.sid) send({ type: "term_close", sid: session.sid });
}
window.addEventListener("pagehide", close);

// ---- drawing ----------------------------------------------------------------------------

function back() {
  close();
  location.assign("my_devices.html" + location.search + "#term");
}

function render() {
  const busy = !!session.sid || !!session.wanted;
  fill(bar,
    el("button", { id: "term-back", onclick: back }, ST.termBack),
    el("h2", {}, ST.termTitle),
    el("span", { class: "status", id: "term-status" }, session.status),
    busy ? el("button", { id: "term-close", onclick: close }, ST.termClose)
      : target && target.node && session.status ? el("button", { id: "term-again", class: "primary", onclick: openDevice }, ST.termAgain)
        : "");
  box.classList.toggle("off", !busy && !session.status);
  if (!target) return fill(form, el("p", { class: "muted" }, ST.termNoTarget));
  if (!target.ssh || busy) return fill(form);
  const host = keep("ssh-host", () => el("input", { id: "ssh-host", placeholder: ST.termHostAddr, size: 30 }));
  const port = keep("ssh-port", () => el("input", { id: "ssh-port", type: "number", min: 1, max: 65535, value: 22, size: 6 }));
  const user = keep("ssh-user", () => el("input", { id: "ssh-user", placeholder: ST.termUser, size: 16, autocomplete: "off" }));
  const password = keep("ssh-password", () => el("input", { id: "ssh-password", type: "password", placeholder: ST.termPassword, size: 16,
    autocomplete: "off" }));
  fill(form, el("div", { class: "card" },
    el("h3", {}, ST.termHost),
    el("div", { class: "row" }, host, port, user, password,
      el("button", {
        id: "ssh-connect",
        class: "primary",
        onclick: () => {
          const p = password.value;
          password.value = "";
          openHost(host.value, Number(port.value) || 22, user.value, p);
        },
      }, ST.termConnect))));
}

// Another target in the fragment is another page: its session starts afresh.
window.addEventListener("hashchange", () => location.reload());

render();
fit();
whenLinkUp(() => {
  if (target && target.node && !session.sid && !session.wanted && !session.status) openDevice();
});
