// The Communicator's side: the own profile, the own contact code and adding by a code,
// contact requests and the contact list with badges; other modules add cards after it.
import { S, SP, SCM, fmt } from "../lib/strings.js";
import { on, send, el, fill, keep, qr, thumb, withdraw, explainErrors } from "../lib/client.js";
import { state, hooks, view, gather, lastLine } from "./hooks.js";
import { profileCard, choiceCard } from "./profile.js";

const side = document.getElementById("side");

on("comm", (e) => {
  state.profile = e;
  renderSide();
});
on("comm_saved", () => send({ type: "comm_get" }));
on("comm_contacts", (e) => {
  const before = new Map((state.contacts || []).map((c) => [c.id, c.last]));
  state.contacts = Array.isArray(e.items) ? e.items : [];
  // The core reads a list before it sends it: a conversation's line that changed meanwhile
  // came in its own update, which is newer than the list's and stays.
  for (const c of state.contacts) {
    const known = before.get(c.id);
    if (c.state === "active" && known && (!c.last || (c.last.at || 0) < (known.at || 0))) c.last = known;
  }
  state.groups = Array.isArray(e.groups) ? e.groups : [];
  state.contactsError = e.error || "";
  for (const c of state.contacts) if (c.state === "active") state.requests.delete(c.key);
  settleRefusal();
  renderSide();
});
on("comm_contact_upd", (e) => {
  const c = (state.contacts || []).find((x) => x.id === e.id);
  if (!c) return send({ type: "comm_contacts" });
  if ("last" in e) c.last = e.last;
  if ("unread" in e) c.unread = e.unread;
  // The conversation on screen shows what the count would announce.
  if (c.unread > 0 && view.chatOnScreen(c.id)) {
    c.unread = 0;
    send({ type: "comm_read", id: c.id });
  }
  renderSide();
});
on("comm_request", (e) => {
  if (typeof e.key === "string") state.requests.set(e.key, e.card || {});
  renderSide();
});
// The requests of this side that the other person declined, kept by the background for the
// session until the person closes each line.
let declined = [];
on("korvel_declined", (e) => {
  declined = (Array.isArray(e.items) ? e.items : []).filter((d) => d && typeof d.id === "string");
  renderSide();
});
on("comm_qr", (e) => {
  state.qr = e;
  state.qrUsed = false;
  state.qrUntil = Date.now() + (typeof e.ttl === "number" ? e.ttl * 1000 : 0);
  renderSide();
});
// The code is good for one request, whatever became of it: a refused one spends it too.
on("comm_qr_used", (e) => {
  if (!state.qr || typeof e.key !== "string" || !String(state.qr.code || "").endsWith("=" + e.key)) return;
  state.qrUsed = true;
  renderSide();
});
const qrLeft = () => Math.max(0, Math.ceil((state.qrUntil - Date.now()) / 1000));
// The countdown runs on the page's own clock; the rest of the side is left alone.
setInterval(() => {
  if (!state.qr || state.qrUsed) return;
  const hint = document.getElementById("my-code-hint");
  if (!hint) return;
  if (qrLeft() === 0) return renderSide();
  const text = fmt(S.myCodeHint, qrLeft());
  if (hint.textContent !== text) hint.textContent = text;
}, 1000);
// A request being sent counts the seconds it has left down on the page's clock, from the
// last count the core gave: the core tells them only between its tries, which take a while.
let addingUntil = 0;
const addingLeft = () => Math.max(0, Math.ceil((addingUntil - Date.now()) / 1000));
setInterval(() => {
  const span = document.getElementById("adding");
  if (!span || !state.adding) return;
  const text = fmt(S.adding, addingLeft());
  if (span.textContent !== text) span.textContent = text;
}, 250);
// The code field keeps a code until the contact was added: after a refusal or a cancel
// it is there to be used again.
let addSent = "";
// A refusal says what became of the code that was in the field: a new code makes it stale.
const codeField = () => keep("add-code", () => el("input", {
  id: "add-code", placeholder: S.addByCode, size: 24, oninput: () => dropRefusal(false),
}));
// The core's refusal of the last request, as its notice said it, until a request went;
// the code it was refused for and the device that code named.
let refusedWith = "";
let refused = { code: "", device: "" };
// Of this version's rule, beside the core's text of it.
explainErrors((e) => (e.about === "contact_add" && e.code === "sex_rule" ? SCM.sexRule : ""));
on("comm_adding", (e) => {
  if (e.done && !e.ok && typeof e.error === "string" && e.error) {
    refusedWith = fmt(SCM.addFailed, e.error);
    const device = typeof e.device === "string" ? e.device : "";
    // A refusal for one who is a contact already (blocked, say) holds as long as it says.
    refused = { code: addSent, device: (state.contacts || []).some((c) => ownedActive(c, device)) ? "" : device };
  }
  if (e.done && e.ok && refusedWith) {
    withdraw("error", refusedWith);
    refusedWith = "";
  }
  if (e.done) {
    if (e.ok && addSent && codeField().value.trim() === addSent) codeField().value = "";
    addSent = "";
  }
  if (!e.done && Number.isFinite(e.left)) {
    const until = Date.now() + Math.max(0, e.left) * 1000;
    // The core gives whole seconds now and then: a deadline within a second or so of the
    // one counted to stays, so the count never steps back up.
    if (!state.adding || Math.abs(until - addingUntil) > 1500) addingUntil = until;
  }
  state.adding = e.done ? null : e;
  // A refusal stays beside the code field until the next attempt; a cancel says nothing.
  if (e.done) state.addError = !e.ok && typeof e.error === "string" ? e.error : "";
  else state.addError = "";
  state.addCode = e.done && !e.ok && typeof e.code === "string" ? e.code : "";
  if (e.done && e.ok) send({ type: "comm_contacts" });
  renderSide();
});
// The refusal goes with its notice; with `takeCode` the code it was refused for leaves the
// field too.
function clearRefusal(takeCode) {
  if (refusedWith) withdraw("error", refusedWith);
  if (takeCode && refused.code && codeField().value.trim() === refused.code) codeField().value = "";
  refusedWith = "";
  refused = { code: "", device: "" };
  state.addError = "";
  state.addCode = "";
}
// The person closed the refusal (`spent`: with its ×, which also takes the spent code from
// the field) or typed another code.
function dropRefusal(spent) {
  if (!state.addError) return;
  clearRefusal(spent);
  renderSide();
}
// A refusal no longer holds once the person its code named is a contact all the same (they
// asked in turn): it goes with its notice, and so does their old code from the field.
const ownedActive = (c, device) => !!device && c.state === "active" && Array.isArray(c.devices) && c.devices.includes(device);
function settleRefusal() {
  if (!state.addError || !(state.contacts || []).some((c) => ownedActive(c, refused.device))) return;
  clearRefusal(true);
}

on("comm_outbox", (e) => {
  state.outbox = Number.isInteger(e.n) && e.n > 0 ? e.n : 0;
  renderSide();
});

export function renderSide() {
  const parts = [el("h2", {}, S.commTitle)];
  const p = state.profile;
  if (p === undefined) {
    parts.push(el("p", { class: "muted" }, S.waiting));
  } else if (p.error) {
    parts.push(el("p", { class: "muted" }, p.error));
  } else {
    parts.push(profileCard(p), choiceCard());
  }
  if (p && p.data) parts.push(codeCard(), requestsCard(), declinedCard(), contactsCard(), ...gather(hooks.side));
  fill(side, parts);
}

function codeCard() {
  const code = codeField();
  const parts = [
    el("div", { class: "row" },
      el("button", { id: "my-code", onclick: () => send({ type: "comm_qr" }) }, S.myCode)),
  ];
  if (state.qr && state.qrUsed) {
    parts.push(el("div", { class: "row" },
      el("p", { class: "muted grow", id: "my-code-used" }, S.myCodeUsed),
      el("button", { class: "x", id: "my-code-close", title: SCM.declinedClose, onclick: () => { state.qr = null; renderSide(); } },
        "×")));
  } else if (state.qr && qrLeft() > 0) {
    parts.push(el("p", { class: "muted", id: "my-code-hint" }, fmt(S.myCodeHint, qrLeft())),
      qr(state.qr.svg),
      el("textarea", { class: "code", id: "my-code-text", readOnly: true, rows: 2 }, state.qr.code));
  } else if (state.qr) {
    parts.push(el("p", { class: "muted", id: "my-code-used" }, S.myCodeExpired));
  }
  parts.push(el("div", { class: "row" }, code, el("button", {
    id: "add-contact",
    onclick: () => {
      const text = code.value.trim();
      if (!text) return;
      addSent = text;
      send({ type: "comm_add", code: text });
    },
  }, S.addContact)), ...gather(hooks.code));
  if (state.adding) {
    parts.push(el("div", { class: "row" },
      el("span", { class: "muted grow", id: "adding" }, fmt(S.adding, addingLeft())),
      el("button", { id: "add-cancel", onclick: () => send({ type: "comm_add_cancel" }) }, SCM.addCancel)));
  } else if (state.addError) {
    parts.push(el("div", { class: "row" },
      el("p", { class: "form-error grow", id: "add-error" }, fmt(SCM.addFailed, state.addError)),
      el("button", { class: "x", id: "add-error-close", title: SCM.declinedClose, onclick: () => dropRefusal(true) }, "×")));
    if (state.addCode === "sex_rule") parts.push(el("p", { class: "muted", id: "add-error-why" }, SCM.sexRule));
  }
  if (state.outbox > 0) parts.push(el("p", { class: "muted", id: "outbox" }, fmt(SCM.outbox, state.outbox)));
  return el("div", { class: "card" }, parts);
}

function requestsCard() {
  if (state.requests.size === 0) return "";
  return el("div", { class: "card", id: "requests" },
    el("h3", {}, S.requests),
    el("ul", { class: "list" }, [...state.requests].map(([key, card]) => el("li", { dataset: { key } },
      el("span", { class: "grow" }, card.nick || ""),
      el("button", {
        class: "primary accept",
        onclick: () => {
          state.requests.delete(key);
          send({ type: "comm_answer", key, accept: true });
          renderSide();
        },
      }, S.accept),
      el("button", {
        onclick: () => {
          state.requests.delete(key);
          send({ type: "comm_answer", key, accept: false });
          renderSide();
        },
      }, S.decline)))));
}

function declinedCard() {
  if (declined.length === 0) return "";
  const words = (d) => fmt(SCM.declined[d.gender === "m" || d.gender === "f" ? d.gender : ""], d.nick || d.id);
  return el("div", { class: "card", id: "declined" },
    el("ul", { class: "list" }, declined.map((d) => el("li", { dataset: { id: d.id } },
      el("span", { class: "grow" }, words(d)),
      el("button", { class: "x", title: SCM.declinedClose, onclick: () => send({ type: "korvel_declined_close", id: d.id }) },
        "×")))));
}

function contactsCard() {
  const items = state.contacts;
  if (!items) return el("p", { class: "muted" }, S.waiting);
  if (state.contactsError) return el("p", { class: "muted" }, state.contactsError);
  if (items.length === 0) return el("p", { class: "muted" }, S.noContacts);
  const family = items.filter((c) => c.family);
  const others = items.filter((c) => !c.family && !c.archived);
  const archived = items.filter((c) => !c.family && c.archived);
  return el("div", {},
    family.length ? [foldHead("family", SCM.family, family.length),
      folded("family") ? "" : el("ul", { class: "list", id: "contacts-family" }, family.map(contactItem))] : "",
    others.length || !family.length ? [el("h3", {}, S.contacts), el("ul", { class: "list", id: "contacts" }, others.map(contactItem))] : "",
    archived.length ? [el("h4", { class: "muted" }, SCM.archiveTitle),
      el("ul", { class: "list", id: "contacts-archived" }, archived.map(contactItem))] : "");
}

function contactItem(c) {
  return el("li", {
    class: "contact" + (c.id === state.chat ? " on" : ""),
    dataset: { id: c.id, state: c.state || "" },
    onclick: () => view.openChat(c.id),
  },
  thumb(c.photo),
  el("span", { class: "grow" },
    el("div", { class: "nick" }, c.nick || c.id),
    el("div", { class: "muted" }, contactLine(c))),
  ...gather(hooks.contact, c),
  c.unread > 0 ? el("span", { class: "badge" }, c.unread > 99 ? "99+" : String(c.unread)) : "");
}

// Whether the person folded a part of the list ("family", "groups"); the profile keeps it
// for every own device.
export function folded(part) {
  const f = state.profile && state.profile.data && state.profile.data.folds;
  return !!(f && typeof f === "object" && f[part] === true);
}

// A part's heading with its fold switch; folded, it says how many it hides.
export function foldHead(part, title, count) {
  const shut = folded(part);
  return el("div", { class: "row fold", dataset: { part, folded: shut ? "1" : "" } },
    el("h3", { class: "grow" }, title, shut ? el("span", { class: "muted" }, " · " + fmt(SCM.folded, count)) : ""),
    el("button", { id: "fold-" + part, onclick: () => send({ type: "comm_folds", [part]: !shut }) }, shut ? SCM.foldOpen : SCM.foldClose));
}

// Under a contact's nick: its state in words until it is a contact, then the last message.
function contactLine(c) {
  if (c.blocked) return SP.blocked;
  if (c.state !== "active") return SP.contactStates[c.state] || "";
  return c.last ? lastLine(c.last) : "";
}
