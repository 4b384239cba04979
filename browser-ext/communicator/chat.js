// The Communicator's conversation: one at a time, its messages with receipts, replies,
// reactions, edits and deletion, and the message box; other modules add message kinds,
// controls in the head, tools beside the box, or a view in the conversation's place.
import { S, SP, SCM, fmt } from "../lib/strings.js";
import { on, send, el, fill, keep, when, whenCoreGone, quietToasts, onAnyError } from "../lib/client.js";
import { state, hooks, view, gather, contactOf, isGroup } from "./hooks.js";

const main = document.getElementById("chat");
let shown = ""; // the conversation whose messages the page shows now
// The own message whose deletion is being chosen, and whether «У всех» was chosen and
// waits to be confirmed: removal for everyone cannot be undone.
let deleting = { id: "", all: false };

// Whether the person sees the messages of conversation `id` now.
export function chatOnScreen(id) {
  return !!id && shown === id && !document.hidden;
}

// A message to the conversation on screen is seen there: its toast would only cover it.
quietToasts((e) => e.about === "chat" && chatOnScreen(e.chat));

on("comm_chat", (e) => {
  const list = Array.isArray(e.messages) ? e.messages : [];
  state.messages.set(e.id, new Map(list.filter((m) => m && typeof m.id === "string").map((m) => [m.id, m])));
  landed(e.id, list);
  if (e.id === state.chat) renderChat();
});
on("comm_chat_upd", (e) => {
  if (!state.messages.has(e.id)) state.messages.set(e.id, new Map());
  const map = state.messages.get(e.id);
  const msgs = Array.isArray(e.msgs) ? e.msgs : [];
  for (const m of msgs) if (m && typeof m.id === "string") map.set(m.id, m);
  for (const id of Array.isArray(e.removed) ? e.removed : []) map.delete(id);
  landed(e.id, msgs);
  if (e.id === state.chat) renderChat();
});

// What a message box sent and the conversation does not show yet, per conversation:
// {box, typed (the box's text when it went), reply, editing, edited (the edited message's
// stamp when it went), before (the ids shown when it went), tag, at}. The send is over once
// the message it became shows: the first own text message new since then, or the edited
// message with a new edit stamp (the core trims the text its own way, so the text is not
// compared; another change of that message, a reaction, is no confirmation). The box keeps
// the text until then, also after its refusal or the loss of the core; these only let a
// press of the button again send it. Every page hears every error, so a refusal is known
// as this send's by the tag the core gives back on it.
const sending = new Map();
const kSendingMs = 15000; // a press of the button again within this sends no second copy
onAnyError((e) => {
  for (const s of sending.values()) if (typeof e.tag === "string" && e.tag === s.tag) s.at = 0;
});
whenCoreGone(() => {
  for (const s of sending.values()) s.at = 0;
});

function landed(chat, msgs) {
  const s = sending.get(chat);
  if (!s) return;
  const became = (m) => m && typeof m.id === "string" &&
    (s.editing ? m.id === s.editing && m.edited !== undefined && m.edited !== s.edited
      : m.out && m.kind === "text" && !s.before.has(m.id));
  if (!msgs.some(became)) return;
  sending.delete(chat);
  if (s.box.value === s.typed) {
    s.box.value = "";
    for (const f of hooks.typed) f(chat, "");
  }
  if (chat === state.chat && state.reply === s.reply && state.editing === s.editing) {
    state.reply = "";
    state.editing = "";
  }
}

export function openChat(id) {
  state.chat = id;
  state.reply = "";
  state.editing = "";
  deleting = { id: "", all: false };
  send({ type: "comm_chat", id });
  for (const f of hooks.opened) f(id);
  view.renderSide();
  renderChat();
}

// With no conversation open, the place says what to do: choose one on the left, or, while
// the left lists none, that there is none to choose yet.
const hasChats = () => (state.contacts || []).length + (state.groups || []).length > 0;
on("comm_contacts", () => {
  if (!state.chat) renderChat();
});

export function renderChat() {
  shown = "";
  if (!state.chat) {
    return fill(main, el("p", { class: "muted", id: "chat-none", style: "padding:16px" }, hasChats() ? S.chooseChat : S.noChatsYet));
  }
  const contact = contactOf(state.chat) || { nick: state.chat };
  const other = hooks.main.map((f) => f(state.chat)).find((x) => x);
  if (other) return fill(main, other);
  shown = state.chat;
  const map = state.messages.get(state.chat) || new Map();
  const list = [...map.values()].sort((a, b) => (a.at || a.ts || 0) - (b.at || b.ts || 0));
  // An empty conversation says so once the core has given it; until then it is blank.
  const none = list.length === 0 && state.messages.has(state.chat);
  const box = el("div", { class: "messages", id: "messages" },
    none ? el("p", { class: "muted", id: "messages-none" }, S.noMessages) : "", list.map((m) => messageView(m, map)));
  fill(main, el("div", { class: "card head", style: "margin:0;border-radius:0" }, el("h3", { style: "margin:0" }, contact.nick),
    ...gather(hooks.header, state.chat, contact)),
  box, composer());
  box.scrollTop = box.scrollHeight;
  markSeen(list);
}

// A page in the background has shown nothing yet: coming to the front, it marks.
document.addEventListener("visibilitychange", () => {
  if (!document.hidden && state.chat) renderChat();
});

// Receipts go once per message: what this page has shown is "seen" by the user. The
// conversation's unread count is cleared on every own device with it; a count that reaches
// the page after the message is cleared where it comes in (side.js).
function markSeen(list) {
  if (document.hidden) return;
  const contact = contactOf(state.chat);
  const ids = list.filter((m) => !m.out && !(m.rcpt_sent && m.rcpt_sent.seen)).map((m) => m.id);
  if (contact && contact.unread > 0) {
    contact.unread = 0;
    send({ type: "comm_read", id: state.chat });
  }
  if (ids.length === 0) return;
  for (const m of list) if (ids.includes(m.id)) m.rcpt_sent = Object.assign({}, m.rcpt_sent, { seen: true });
  send({ type: "comm_rcpt", id: state.chat, msgs: ids.slice(0, 500), what: "seen" });
}

function stateText(m) {
  if (!m.out) return "";
  if (m.rcpt && m.rcpt.seen) return S.states.seen;
  if (m.rcpt && m.rcpt.played) return S.states.played;
  if (m.rcpt && m.rcpt.shown) return S.states.shown;
  // A message boxes keep for the contact is still "pending" underneath; "held" counts the
  // sender's own copy too, so 1 means no box has one.
  if (m.state === "pending" && m.held > 1) return fmt(SP.boxed, m.held - 1);
  // To a contact "sent" means that a device of theirs took it; in a group, that it left.
  if (m.state === "sent" && !isGroup(state.chat)) return S.states.delivered;
  return S.states[m.state] || "";
}

function body(m) {
  if (m.kind && hooks.kinds[m.kind]) return hooks.kinds[m.kind](m);
  switch (m.kind) {
    case "text":
    case undefined:
      return el("div", { class: "text" }, m.text || "");
    case "event":
      // The lines that features write themselves ("auto") carry only their title.
      return el("div", { class: "text" }, m.title || "",
        m.start && !m.auto ? el("span", { class: "muted" }, " " + when(m.start)) : "",
        typeof m.place === "string" && m.place && !m.auto ? el("span", { class: "muted event-place" }, " · " + fmt(SCM.eventPlaceAt, m.place)) : "");
    case "note":
      return el("div", { class: "text" }, el("b", {}, m.title || ""), el("div", {}, m.body || ""));
    case "deleted":
      return el("div", { class: "text muted" }, S.deleted);
    default:
      return el("div", { class: "text" }, typeof m.text === "string" ? m.text : m.title || "");
  }
}

function messageView(m, map) {
  // The lines features write themselves ("you are now contacts") belong to neither side.
  if (m.kind === "event" && m.auto) {
    return el("div", { class: "msg system", dataset: { id: m.id, kind: "system" } },
      el("div", { class: "text" }, m.title || ""), el("div", { class: "meta" }, el("span", {}, when(m.at || m.ts))));
  }
  const reactions = m.reactions && typeof m.reactions === "object" ? Object.values(m.reactions).filter((x) => typeof x === "string") : [];
  const quoted = m.reply && typeof m.reply === "object" ? m.reply : m.reply ? quoteOf(map.get(m.reply)) : null;
  return el("div", { class: "msg" + (m.out ? " out" : ""), dataset: { id: m.id, state: m.state || "", kind: m.kind || "" } },
    quoted ? el("div", { class: "quote" }, fmt(S.quote, quoteLine(quoted, map))) : "",
    // In a group the sender's nick heads what others wrote.
    !m.out && isGroup(state.chat) && m.nick ? el("div", { class: "muted from" }, m.nick) : "",
    m.deleted ? el("div", { class: "text muted" }, S.deleted) : body(m),
    el("div", { class: "meta" },
      el("span", {}, when(m.at || m.ts)),
      m.edited ? el("span", {}, S.edited) : "",
      // The reason of a failed message says itself that it was not delivered.
      el("span", { class: "state" }, m.state === "failed" && m.error ? m.error : stateText(m)),
      m.error && m.state !== "failed" ? el("span", {}, m.error) : "",
      reactions.length ? el("span", { class: "reactions" }, reactions.join(" ")) : "",
      ...gather(hooks.marks, m)),
    el("div", { class: "acts" },
      el("button", { class: "reply", onclick: () => { state.reply = m.id; renderChat(); focusBox(); } }, S.reply),
      el("button", { class: "react", onclick: () => send({ type: "comm_react", id: state.chat, msg: m.id, emoji: S.react }) },
        S.react),
      m.out && m.kind === "text" ? el("button", {
        class: "edit",
        onclick: () => {
          state.editing = m.id;
          messageBox().value = m.text || "";
          renderChat();
          focusBox();
        },
      }, S.edit) : "",
      ...gather(hooks.acts, m),
      // One's own message asks where it goes; a received one goes only here, and says so.
      m.out ? el("button", { class: "delete", onclick: () => askDelete(m.id) }, S.del)
        : el("button", { class: "delete", title: SCM.delReceivedTitle, onclick: () => remove(m.id, false) }, SCM.delReceived)),
    deleteAsk(m));
}

// The keys go on into the message box, the cursor after its text.
function focusBox() {
  const box = messageBox();
  box.focus();
  box.setSelectionRange(box.value.length, box.value.length);
}

function askDelete(id, all = false) {
  deleting = { id, all };
  renderChat();
  const ask = main.querySelector(".delete-ask");
  if (ask) ask.scrollIntoView({ block: "nearest" });
}

function remove(id, all) {
  deleting = { id: "", all: false };
  send({ type: "comm_delete", id: state.chat, msg: id, all });
  renderChat();
}

function deleteAsk(m) {
  if (!m.out || deleting.id !== m.id) return "";
  const cancel = el("button", { class: "delete-cancel", onclick: () => askDelete("") }, SCM.cancel);
  if (!deleting.all) {
    return el("div", { class: "row delete-ask", dataset: { what: "choose" } },
      el("button", { class: "delete-here", title: SCM.delHereTitle, onclick: () => remove(m.id, false) }, SCM.delHere),
      el("button", { class: "delete-all", title: SCM.delAllTitle, onclick: () => askDelete(m.id, true) }, SCM.delAll),
      cancel);
  }
  return el("div", { class: "delete-ask", dataset: { what: "all" } },
    el("p", {}, SCM.delAllAsk),
    el("div", { class: "row" },
      el("button", { class: "danger delete-all-yes", onclick: () => remove(m.id, true) }, SCM.delAllYes), cancel));
}

// One message box per conversation, kept across redrawing with what was typed in it.
function messageBox() {
  return keep("msg-" + state.chat, () => {
    const text = el("textarea", { id: "msg-text", placeholder: S.message });
    text.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && !e.shiftKey) {
        e.preventDefault();
        submit();
      }
    });
    text.addEventListener("input", () => {
      for (const f of hooks.typed) f(state.chat, text.value);
    });
    return text;
  });
}

function submit() {
  const box = messageBox();
  const t = box.value.trim();
  if (!t) return;
  const was = sending.get(state.chat);
  if (was && was.typed === box.value && Date.now() - was.at < kSendingMs) return;
  const map = state.messages.get(state.chat) || new Map();
  const tag = "msg-box-" + crypto.randomUUID();
  sending.set(state.chat, { box, typed: box.value, reply: state.reply, editing: state.editing,
    edited: state.editing ? (map.get(state.editing) || {}).edited : undefined, before: new Set(map.keys()), tag,
    at: Date.now() });
  if (state.editing) send({ type: "comm_edit", id: state.chat, msg: state.editing, text: t, tag });
  else send({ type: "comm_send", id: state.chat, text: t, reply: state.reply, tag });
}

// The quote the core makes of stored message `m` (its kind, and the text it names), or null.
function quoteOf(m) {
  if (!m) return null;
  const kind = m.kind === "file" && typeof m.media === "string" ? m.media : typeof m.kind === "string" ? m.kind : "text";
  const text = { text: m.text, file: m.name, note: m.title }[m.kind || "text"];
  return { id: m.id, kind, text: typeof text === "string" ? text : "" };
}

// What a quote shows: its text, else what was quoted, by its kind.
function quoteLine(q, map) {
  if (typeof q.text === "string" && q.text) return q.text;
  const m = typeof q.id === "string" ? map.get(q.id) : null;
  if (q.kind === "group_invite" && m && typeof m.name === "string" && m.name) return fmt(S.quoteInvite, m.name);
  return S.quoteKinds[q.kind] || S.quoteKinds.other;
}

// Ends a reply or an edit before it was sent; the edit's text leaves the box with it.
function cancelCompose() {
  if (state.editing) {
    const box = messageBox();
    box.value = "";
    for (const f of hooks.typed) f(state.chat, "");
  }
  state.reply = "";
  state.editing = "";
  renderChat();
}

function composer() {
  const map = state.messages.get(state.chat) || new Map();
  const quoted = state.reply ? quoteOf(map.get(state.reply)) : null;
  const hint = state.editing ? S.edit : quoted ? fmt(S.quote, quoteLine(quoted, map)) : "";
  return el("div", { class: "composer" },
    hint ? el("span", { class: "muted", id: "compose-hint" }, hint) : "",
    hint ? el("button", { class: "x", id: "compose-cancel", title: SCM.cancel, onclick: cancelCompose }, "×") : "",
    messageBox(),
    ...gather(hooks.composer, state.chat),
    el("button", { id: "msg-send", class: "primary", onclick: submit }, S.sendMsg));
}
