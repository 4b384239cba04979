// The Communicator's people: in a contact's conversation, who the contact is, which of
// its devices are on line, the "why does it not arrive" check, and introducing another
// contact to it; the messages of an introduction (ask, answer, card, intro) in words.
import { SP, S, fmt } from "../lib/strings.js";
import { on, send, el, keep, when, clock, whenLinkUp } from "../lib/client.js";
import { state, hooks, view, contactOf, isGroup } from "./hooks.js";
import { genderAge } from "./profile.js";

const presence = new Map(); // contact id -> the last "comm_devices" view
const diag = new Map(); // contact id -> {lines, done, at, summary}: a check, when it began and what presence said then
let panel = null; // {id, what: "devices" | "diag" | "share"}

// The dots on the contacts' lines: each active contact's devices are asked once per link
// to the core, since the core tells of a change only to the pages that are open then.
const asked = new Set();
on("comm_contacts", (e) => {
  for (const c of Array.isArray(e.items) ? e.items : []) {
    if (!c || typeof c.id !== "string" || c.state !== "active" || isGroup(c.id) || asked.has(c.id)) continue;
    asked.add(c.id);
    send({ type: "comm_devices", id: c.id });
  }
});
whenLinkUp(() => asked.clear());

on("comm_devices", (e) => {
  if (typeof e.id !== "string") return;
  presence.set(e.id, e);
  view.renderSide();
  // A check on screen says so when the contact's state changed after it.
  if (panel && panel.id === e.id && (panel.what === "devices" || panel.what === "diag")) view.renderChat();
});
on("comm_diag", (e) => {
  if (typeof e.id !== "string" || !diag.has(e.id)) return;
  const run = diag.get(e.id);
  if (e.done) run.done = true;
  else if (typeof e.text === "string") {
    run.lines.push({ sec: typeof e.sec === "string" ? e.sec : "", text: e.text, ok: e.ok, beside: e });
  }
  if (panel && panel.id === e.id && panel.what === "diag") view.renderChat();
});

hooks.opened.push((id) => {
  if (panel && panel.id !== id) panel = null;
});
hooks.escape.push(() => {
  if (!panel) return false;
  panel = null;
  view.renderChat();
  return true;
});

// A dot on a contact's line once its devices are known: green while one is on line.
hooks.contact.push((c) => {
  const v = presence.get(c.id);
  if (!v) return "";
  const on = v.summary === "always" || v.summary === "online";
  return el("span", { class: "dot" + (on ? " on" : ""), title: SP.summary[v.summary] || "" });
});

// A relative's conversation points to the one the two had as contacts before the family,
// and that one back.
hooks.header.push((id, contact) => {
  if (isGroup(id) || !contact) return "";
  if (contact.relative) {
    return el("div", { class: "row earlier", id: "earlier-note" },
      el("span", { class: "muted grow" }, fmt(SP.earlierHere, contact.relative.nick || "")),
      el("button", { id: "earlier-back", onclick: () => view.openChat(contact.relative.id) }, SP.earlierBack));
  }
  if (!contact.earlier || typeof contact.earlier.id !== "string") return "";
  const unread = contact.earlier.unread > 0 ? fmt(SP.earlierUnread, contact.earlier.unread) : "";
  return el("div", { class: "row earlier", id: "earlier-note" },
    el("span", { class: "muted grow" }, SP.earlierThere),
    el("button", { id: "earlier-open", onclick: () => view.openChat(contact.earlier.id) }, SP.earlierOpen + unread));
});

hooks.header.push((id, contact) => {
  if (isGroup(id) || !contact || !contact.id || contact.relative) return "";
  const more = [genderAge(contact)];
  if (contact.via && typeof contact.via.nick === "string") more.push(fmt(SP.via, contact.via.nick));
  if (contact.state && contact.state !== "active") more.push(SP.contactStates[contact.state] || "");
  return el("div", { class: "people" },
    el("div", { class: "muted", id: "peer-more" }, more.filter((x) => x).join(" · ")),
    el("div", { class: "row" },
      el("button", { id: "devices-show", onclick: () => openPanel(id, "devices") }, SP.devicesShow),
      el("button", { id: "diag-show", onclick: () => openPanel(id, "diag") }, SP.diagShow),
      contact.state === "active" && !contact.family ? el("button", { id: "share-show", onclick: () => openPanel(id, "share") }, SP.shareShow) : ""),
    panel && panel.id === id ? panelView(contact) : "");
});

function openPanel(id, what) {
  if (panel && panel.id === id && panel.what === what) {
    panel = null;
    return view.renderChat();
  }
  panel = { id, what };
  if (what === "devices") send({ type: "comm_devices", id });
  if (what === "diag") startDiag(id);
  view.renderChat();
}

function startDiag(id) {
  diag.set(id, { lines: [], done: false, at: Date.now(), summary: (presence.get(id) || {}).summary || "" });
  send({ type: "comm_diag", id });
}

// The time of day with seconds: a check is a moment.
function moment(ms) {
  return clock(ms) + ":" + String(new Date(ms).getSeconds()).padStart(2, "0");
}

function panelView(contact) {
  const close = el("button", { class: "x", title: SP.close, onclick: () => { panel = null; view.renderChat(); } }, "×");
  if (panel.what === "devices") return devicesPanel(contact, close);
  if (panel.what === "diag") return diagPanel(contact, close);
  return sharePanel(contact, close);
}

// The labels with those that several share numbered (" 1", " 2", …).
function numbered(labels) {
  const seen = new Map();
  return labels.map((l) => {
    if (labels.filter((x) => x === l).length < 2) return l;
    seen.set(l, (seen.get(l) || 0) + 1);
    return l + " " + seen.get(l);
  });
}

// A device by its app and kind; devices that share both are numbered.
function deviceLabels(list) {
  return numbered(list.map((d) => (SP.devApps[d.app] || SP.devDevice) +
    (typeof d.kind === "string" && S.kinds[d.kind] ? " · " + S.kinds[d.kind] : "")));
}

function devicesPanel(contact, close) {
  const v = presence.get(contact.id);
  const list = v && Array.isArray(v.list) ? v.list : [];
  const shown = list.filter((d) => d && typeof d.id === "string");
  const labels = deviceLabels(shown);
  return el("div", { class: "panel", id: "devices-panel" },
    el("div", { class: "row" }, el("b", { class: "grow" }, fmt(SP.devicesTitle, contact.nick || "")), close),
    !v ? el("p", { class: "muted" }, S.waiting) : el("p", { id: "devices-summary", dataset: { summary: v.summary || "" } },
      SP.summary[v.summary] || SP.summary.unknown),
    v && list.length === 0 ? el("p", { class: "muted" }, SP.devicesNone) : "",
    el("ul", { class: "list", id: "devices-list" }, shown.map((d, i) => el("li", {
      dataset: { id: d.id, online: d.online ? "1" : "0" },
    },
    el("span", { class: "dot" + (d.online ? " on" : "") }),
    el("span", { class: "grow" }, labels[i]),
    el("span", { class: "muted" }, [
      d.online ? SP.devOnline : d.reach ? SP.devReach : SP.devOffline,
      SP.devPri[d.pri] || "",
      d.seen > 0 ? fmt(SP.devSeen, when(d.seen)) : "",
    ].filter((x) => x).join(", "))))));
}

// The contact's devices in words by kind (by app when the kind is unknown), numbered
// where several share a word: device id -> words.
function deviceWords(list) {
  const words = numbered(list.map((d) => (typeof d.kind === "string" && Object.hasOwn(S.kinds, d.kind) ? S.kinds[d.kind]
    : Object.hasOwn(SP.devAppWords, d.app) ? SP.devAppWords[d.app] : SP.devDevice)));
  return new Map(list.map((d, i) => [d.id, words[i]]));
}

// What a diagnosis line's ids and numbers stand for, in words, from the fields the core
// sends beside the text (which is shown as it came): the device it is about, the devices a
// log line names, a status line's priority, the contact's state.
function diagWords(named, e) {
  const theirs = (id) => fmt(SP.diagTheir, named.get(id) || SP.devDevice);
  const words = [];
  if (typeof e.device === "string") words.push(theirs(e.device));
  for (const d of Array.isArray(e.devices) ? e.devices : []) {
    if (!d || typeof d.id !== "string") continue;
    words.push(d.own ? fmt(SP.diagMine, typeof d.name === "string" ? d.name : "") : theirs(d.id));
  }
  if (Object.hasOwn(SP.devPri, e.pri)) words.push(SP.devPri[e.pri]);
  if (typeof e.state === "string" && Object.hasOwn(SP.contactStates, e.state)) words.push(SP.contactStates[e.state]);
  return words.join(", ");
}

function diagPanel(contact, close) {
  const run = diag.get(contact.id) || { lines: [], done: true };
  const sections = [];
  for (const line of run.lines) {
    let sec = sections.find((s) => s.name === line.sec);
    if (!sec) sections.push((sec = { name: line.sec, lines: [] }));
    sec.lines.push(line);
  }
  const v = presence.get(contact.id);
  const named = deviceWords((v && Array.isArray(v.list) ? v.list : []).filter((d) => d && typeof d.id === "string"));
  return el("div", { class: "panel", id: "diag-panel", dataset: { done: run.done ? "1" : "0" } },
    el("div", { class: "row" }, el("b", { class: "grow" }, fmt(SP.diagTitle, contact.nick || "")), close),
    sections.map((s) => el("div", { class: "diag-sec" },
      el("div", { class: "muted" }, s.name),
      el("ul", { class: "list diag" }, s.lines.map((l) => el("li", { class: l.ok === true ? "ok" : l.ok === false ? "bad" : "info" },
        el("span", { class: "mark" }, l.ok === true ? "✓" : l.ok === false ? "✗" : "·"),
        el("span", { class: "grow" }, el("span", { class: "text" }, l.text),
          besideWords(diagWords(named, l.beside)))))))),
    el("div", { class: "row" },
      el("span", { class: "muted grow", id: "diag-state" }, run.done ? SP.diagDone : SP.diagRunning),
      run.done ? el("button", { id: "diag-again", onclick: () => { startDiag(contact.id); view.renderChat(); } }, SP.diagAgain) : ""),
    diagMoment(run, contact));
}

// What a check found holds for its moment: it says which, and once the contact's devices
// are seen otherwise, that it is out of date.
function diagMoment(run, contact) {
  if (!run.at) return "";
  const now = (presence.get(contact.id) || {}).summary || "";
  const changed = run.done && now && now !== run.summary;
  return [el("p", { class: "muted", id: "diag-when" }, fmt(run.done ? SP.diagTaken : SP.diagStarted, moment(run.at))),
    changed ? el("p", { id: "diag-changed" }, fmt(SP.diagChanged, contact.nick || "", SP.summary[now] || SP.summary.unknown)) : ""];
}

function besideWords(words) {
  return words ? el("span", { class: "muted beside" }, " — " + words) : "";
}

// Who can be introduced to this contact: the other active contacts of the same gender
// (introductions join people of one gender only) that did not forbid being shared.
function candidates(contact) {
  const same = (a, b) => (a ?? null) === (b ?? null);
  return (state.contacts || []).filter((c) => c.id !== contact.id && c.state === "active" && !c.family && !c.blocked &&
    c.share !== "never" && same(c.gender, contact.gender));
}

function sharePanel(contact, close) {
  const list = candidates(contact);
  const pick = keep("share-pick-" + contact.id, () => el("select", { id: "share-pick" }));
  const chosen = pick.value;
  pick.replaceChildren(...list.map((c) => el("option", { value: c.id }, c.nick || c.id)));
  if (list.some((c) => c.id === chosen)) pick.value = chosen;
  return el("div", { class: "panel", id: "share-panel" },
    el("div", { class: "row" }, el("b", { class: "grow" }, fmt(SP.shareTitle, contact.nick || "")), close),
    list.length === 0 ? el("p", { class: "muted" }, SP.shareNone) : [
      el("p", { class: "muted" }, fmt(SP.shareHint, contact.nick || "")),
      el("div", { class: "row" }, pick, el("button", {
        id: "share-send",
        class: "primary",
        onclick: () => {
          if (!pick.value) return;
          send({ type: "comm_share_contact", id: contact.id, contact: pick.value });
          panel = null;
          view.renderChat();
        },
      }, SP.shareSend)),
    ]);
}

// ---- the messages of an introduction ----------------------------------------------

const cardNick = (m) => (m.card && typeof m.card.nick === "string" ? m.card.nick : "");
const chatNick = () => (contactOf(state.chat) || {}).nick || "";
// The form of a text that agrees with the sex of the person it tells about.
const bySex = (forms, gender) => forms[gender === "m" || gender === "f" ? gender : ""];

hooks.kinds.share = (m) => {
  const who = cardNick(m);
  const sex = m.card ? m.card.gender : "";
  const outcome = m.answer === "allow" ? fmt(bySex(SP.shareAllowed, sex), who)
    : m.answer === "deny" ? fmt(bySex(SP.shareDenied, sex), who) : fmt(SP.shareWait, who);
  return el("div", { class: "text" }, fmt(SP.share, who),
    el("div", { class: "muted share-state", dataset: { answer: typeof m.answer === "string" ? m.answer : "" } }, outcome));
};

hooks.kinds.share_ask = (m) => {
  if (m.out) return el("div", { class: "text" }, fmt(SP.shareAskOut, cardNick(m)));
  const sharer = chatNick();
  const answer = (allow, rule) => send({ type: "comm_share_answer", id: state.chat, sid: m.id, allow, rule });
  return el("div", { class: "text share-ask" }, fmt(SP.shareAsk, sharer, cardNick(m)),
    typeof m.answer === "string"
      ? el("div", { class: "muted share-state", dataset: { answer: m.answer } }, m.answer === "allow" ? SP.shareAnsweredAllow : SP.shareAnsweredDeny)
      : el("div", { class: "row" },
        el("button", { class: "primary share-allow", onclick: () => answer(true, "") }, SP.shareAllow),
        el("button", { class: "share-deny", onclick: () => answer(false, "") }, SP.shareDeny),
        el("button", { class: "share-always", onclick: () => answer(true, "always") }, fmt(SP.shareAlways, sharer)),
        el("button", { class: "share-never", onclick: () => answer(false, "never") }, SP.shareNever)));
};

hooks.kinds.share_answer = (m) => {
  if (m.out) return el("div", { class: "text" }, m.allow === true ? SP.shareAnswerOutAllow : SP.shareAnswerOutDeny);
  const sex = (contactOf(state.chat) || {}).gender;
  return el("div", { class: "text" }, bySex(m.allow === true ? SP.shareAnswerAllow : SP.shareAnswerDeny, sex));
};
hooks.kinds.intro = (m) => el("div", { class: "text" }, fmt(SP.intro, typeof m.by === "string" ? m.by : ""));
hooks.kinds.contact = (m) => el("div", { class: "text" }, fmt(SP.contactCard, cardNick(m)));
hooks.kinds.avatar = () => el("div", { class: "text muted" }, SP.avatar);
