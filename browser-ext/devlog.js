// The developer log: the core's diagnostic lines, the newest it keeps and then every new
// one as it is written, shown as text. The lines can be copied to the clipboard or sent
// as a text file to a contact through the Communicator's file sending.
import { ST, fmt } from "./lib/strings.js";
import { on, send, whenLinkUp, el, fill, keep, notice } from "./lib/client.js";
import { uploadPieces } from "./lib/base64.js";

const kLinesMax = 20000;

const bar = document.getElementById("bar");
const view = document.getElementById("log");
let lines = [];
let contacts = [];
let verbose = false;

on("logs", (e) => {
  lines = Array.isArray(e.lines) ? e.lines.map(String) : [];
  verbose = e.verbose === true;
  trim();
  view.textContent = lines.length ? lines.join("\n") + "\n" : "";
  view.scrollTop = view.scrollHeight;
  render();
});
on("log", (e) => {
  const atEnd = view.scrollTop + view.clientHeight >= view.scrollHeight - 4;
  lines.push(String(e.line));
  // The shown text follows the kept lines, except that it is rebuilt only when lines are dropped.
  if (trim()) view.textContent = lines.join("\n") + "\n";
  else view.append(String(e.line) + "\n");
  if (atEnd) view.scrollTop = view.scrollHeight;
  if (lines.length === 1) render();
});
on("comm_contacts", (e) => {
  contacts = (Array.isArray(e.items) ? e.items : []).filter((c) => c && c.state === "active" && typeof c.id === "string");
  render();
});

function trim() {
  if (lines.length <= kLinesMax) return false;
  lines = lines.slice(lines.length - kLinesMax);
  return true;
}

function text() {
  return lines.join("\n") + (lines.length ? "\n" : "");
}

async function copy() {
  try {
    await navigator.clipboard.writeText(text());
    notice(ST.logCopied);
  } catch (e) {
    notice(fmt(ST.logCopyFailed, e.message || e), "error");
  }
}

function stamp() {
  const d = new Date();
  const two = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}-${two(d.getMinutes())}`;
}

function sendTo(id) {
  const contact = contacts.find((c) => c.id === id);
  if (!contact) return;
  uploadPieces(send, fmt(ST.logFile, stamp()), new TextEncoder().encode(text()), { to: "chat:" + contact.id });
  notice(fmt(ST.logSending, contact.nick || contact.id));
}

function render() {
  const who = keep("log-contact", () => el("select", { id: "log-contact" }));
  const chosen = who.value;
  fill(who, contacts.length === 0 ? el("option", { value: "" }, ST.logNoContacts)
    : contacts.map((c) => el("option", { value: c.id }, c.nick || c.id)));
  if (contacts.some((c) => c.id === chosen)) who.value = chosen;
  fill(bar,
    el("h2", {}, ST.logTitle),
    el("span", { class: "status muted" }, lines.length ? "" : ST.logEmpty),
    el("button", { id: "log-copy", onclick: copy, disabled: lines.length === 0 }, ST.logCopy),
    el("button", { id: "log-clear", onclick: () => { send({ type: "logs_clear" }); lines = []; view.textContent = ""; render(); } },
      ST.logClear),
    el("label", { class: "row" }, el("input", {
      type: "checkbox",
      id: "log-verbose",
      checked: verbose,
      onchange: (e) => {
        verbose = e.target.checked;
        send({ type: "logs_verbose", on: verbose });
      },
    }), ST.logVerbose),
    el("label", { class: "row" }, ST.logContact, who),
    el("button", { id: "log-send", class: "primary", disabled: contacts.length === 0 || lines.length === 0,
      onclick: () => sendTo(who.value) }, ST.logSend));
}

whenLinkUp(() => {
  send({ type: "logs_open" });
  send({ type: "comm_contacts" });
});
// One page follows the log at a time (the core keeps one follower): leaving lets it go.
window.addEventListener("pagehide", () => send({ type: "logs_close" }));
render();
