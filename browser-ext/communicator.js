// The Communicator: the own profile, the contact list with badges, contact requests,
// the own contact code and adding by a code, and one conversation at a time. Everything
// shown comes from the core's events; every action is one command.
import { S, fmt } from "./lib/strings.js";
import { on, send, whenLinkUp, el, fill, keep, qr, thumb, bytes, when, escapeCloses } from "./lib/client.js";

const side = document.getElementById("side");
const main = document.getElementById("chat");

const state = {
  profile: undefined, // the "comm" event; undefined until it came
  contacts: null,
  groups: [],
  requests: new Map(), // key -> card
  qr: null,
  qrUntil: 0,
  adding: null,
  chat: "", // the open conversation
  messages: new Map(), // conversation id -> Map(message id -> message)
  reply: "",
  editing: "",
};

whenLinkUp(() => {
  send({ type: "comm_get" });
  send({ type: "comm_contacts" });
  if (state.chat) send({ type: "comm_chat", id: state.chat });
});

// ---- events -------------------------------------------------------------------------

on("comm", (e) => {
  state.profile = e;
  renderSide();
});
on("comm_saved", () => send({ type: "comm_get" }));
on("comm_contacts", (e) => {
  state.contacts = Array.isArray(e.items) ? e.items : [];
  state.groups = Array.isArray(e.groups) ? e.groups : [];
  state.contactsError = e.error || "";
  for (const c of state.contacts) if (c.state === "active") state.requests.delete(c.key);
  renderSide();
});
on("comm_contact_upd", (e) => {
  const c = (state.contacts || []).find((x) => x.id === e.id);
  if (!c) return send({ type: "comm_contacts" });
  if ("last" in e) c.last = e.last;
  if ("unread" in e) c.unread = e.unread;
  renderSide();
});
on("comm_request", (e) => {
  if (typeof e.key === "string") state.requests.set(e.key, e.card || {});
  renderSide();
});
on("comm_qr", (e) => {
  state.qr = e;
  state.qrUntil = Date.now() + (typeof e.ttl === "number" ? e.ttl * 1000 : 0);
  renderSide();
});
on("comm_adding", (e) => {
  state.adding = e.done ? null : e;
  if (e.done && e.ok) send({ type: "comm_contacts" });
  renderSide();
});
on("comm_group_created", (e) => {
  keep("group-name", () => el("input")).value = "";
  send({ type: "comm_contacts" });
  if (typeof e.id === "string") openChat(e.id);
});
on("comm_chat", (e) => {
  const list = Array.isArray(e.messages) ? e.messages : [];
  state.messages.set(e.id, new Map(list.filter((m) => m && typeof m.id === "string").map((m) => [m.id, m])));
  if (e.id === state.chat) renderChat();
});
on("comm_chat_upd", (e) => {
  if (!state.messages.has(e.id)) state.messages.set(e.id, new Map());
  const map = state.messages.get(e.id);
  for (const m of Array.isArray(e.msgs) ? e.msgs : []) if (m && typeof m.id === "string") map.set(m.id, m);
  for (const id of Array.isArray(e.removed) ? e.removed : []) map.delete(id);
  if (e.id === state.chat) renderChat();
});

// ---- the side: profile, code, requests, contacts --------------------------------------

function renderSide() {
  const parts = [el("h2", {}, S.commTitle)];
  const p = state.profile;
  if (p === undefined) {
    parts.push(el("p", { class: "muted" }, S.waiting));
  } else if (p.error) {
    parts.push(el("p", { class: "muted" }, p.error));
  } else if (p.none || !p.data) {
    parts.push(profileForm());
  } else {
    parts.push(el("p", { id: "me" }, p.data.nick || p.data.id || ""));
  }
  if (p && p.data) parts.push(codeCard(), requestsCard(), contactsCard(), groupsCard());
  fill(side, parts);
}

function profileForm() {
  const id = keep("profile-id", () => el("input", { id: "profile-id", placeholder: S.profileId }));
  const nick = keep("profile-nick", () => el("input", { id: "profile-nick", placeholder: S.profileNick }));
  const gender = keep("profile-gender", () => el("select", { id: "profile-gender" },
    el("option", { value: "" }, S.profileGender), el("option", { value: "m" }, S.genderM), el("option", { value: "f" }, S.genderF)));
  const age = keep("profile-age", () => el("input", { id: "profile-age", type: "number", min: 5, max: 120, placeholder: S.profileAge }));
  return el("div", { class: "card" },
    el("h3", {}, S.profileTitle),
    el("div", { class: "row" }, id),
    el("div", { class: "row" }, nick),
    el("div", { class: "row" }, gender, age),
    el("button", {
      id: "profile-save",
      class: "primary",
      onclick: () => send({
        type: "comm_put",
        data: { id: id.value.trim(), nick: nick.value.trim(), gender: gender.value, age: Number(age.value) || 0 },
      }),
    }, S.profileSave));
}

function codeCard() {
  const code = keep("add-code", () => el("input", { id: "add-code", placeholder: S.addByCode, size: 24 }));
  const parts = [
    el("div", { class: "row" },
      el("button", { id: "my-code", onclick: () => send({ type: "comm_qr" }) }, S.myCode)),
  ];
  if (state.qr && Date.now() < state.qrUntil) {
    parts.push(el("p", { class: "muted" }, fmt(S.myCodeHint, Math.round((state.qrUntil - Date.now()) / 1000))),
      qr(state.qr.svg),
      el("textarea", { class: "code", id: "my-code-text", readOnly: true, rows: 2 }, state.qr.code));
  }
  parts.push(el("div", { class: "row" }, code, el("button", {
    id: "add-contact",
    onclick: () => {
      const text = code.value.trim();
      if (text) send({ type: "comm_add", code: text });
      code.value = "";
    },
  }, S.addContact)));
  if (state.adding) parts.push(el("p", { class: "muted", id: "adding" }, fmt(S.adding, state.adding.left)));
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

function contactsCard() {
  const items = state.contacts;
  if (!items) return el("p", { class: "muted" }, S.waiting);
  if (state.contactsError) return el("p", { class: "muted" }, state.contactsError);
  if (items.length === 0) return el("p", { class: "muted" }, S.noContacts);
  return el("div", {},
    el("h3", {}, S.contacts),
    el("ul", { class: "list", id: "contacts" }, items.map((c) => el("li", {
      class: "contact" + (c.id === state.chat ? " on" : ""),
      dataset: { id: c.id, state: c.state || "" },
      onclick: () => openChat(c.id),
    },
    thumb(c.photo),
    el("span", { class: "grow" },
      el("div", { class: "nick" }, c.nick || c.id),
      el("div", { class: "muted" }, c.state !== "active" ? c.state : c.last ? lastLine(c.last) : "")),
    c.unread > 0 ? el("span", { class: "badge" }, c.unread > 99 ? "99+" : String(c.unread)) : ""))));
}

function groupsCard() {
  const name = keep("group-name", () => el("input", { id: "group-name", placeholder: S.groupName, size: 24 }));
  return el("div", {},
    el("h3", {}, S.groups),
    el("ul", { class: "list", id: "groups" }, state.groups.map((g) => el("li", {
      class: "contact" + (g.id === state.chat ? " on" : ""),
      dataset: { id: g.id, role: g.role || "" },
      onclick: () => openChat(g.id),
    },
    thumb(g.photo),
    el("span", { class: "grow" },
      el("div", { class: "nick" }, g.nick || g.id),
      el("div", { class: "muted" }, g.closed ? S.groupClosed : g.joining ? S.groupJoining : g.last ? lastLine(g.last) : "")),
    g.unread > 0 ? el("span", { class: "badge" }, g.unread > 99 ? "99+" : String(g.unread)) : ""))),
    el("div", { class: "row" }, name, el("button", {
      id: "group-create",
      onclick: () => send({ type: "comm_group_create", name: name.value }),
    }, S.groupCreate)));
}

function lastLine(last) {
  return (last.out ? "Вы: " : "") + (typeof last.text === "string" ? last.text : "");
}

// ---- the conversation ---------------------------------------------------------------

function openChat(id) {
  state.chat = id;
  state.reply = "";
  state.editing = "";
  send({ type: "comm_chat", id });
  renderSide();
  renderChat();
}

function contactOf(id) {
  return (state.contacts || []).find((c) => c.id === id) || state.groups.find((g) => g.id === id);
}

function renderChat() {
  if (!state.chat) return fill(main, el("p", { class: "muted", style: "padding:16px" }, S.chooseChat));
  const contact = contactOf(state.chat) || { nick: state.chat };
  const map = state.messages.get(state.chat) || new Map();
  const list = [...map.values()].sort((a, b) => (a.at || a.ts || 0) - (b.at || b.ts || 0));
  const box = el("div", { class: "messages", id: "messages" }, list.map((m) => messageView(m, map)));
  fill(main, el("div", { class: "card", style: "margin:0;border-radius:0" }, el("h3", { style: "margin:0" }, contact.nick)),
    box, composer());
  box.scrollTop = box.scrollHeight;
  markSeen(list);
}

// Receipts go once per message: what this page has shown is "seen" by the user.
function markSeen(list) {
  const ids = list.filter((m) => !m.out && !(m.rcpt_sent && m.rcpt_sent.seen)).map((m) => m.id);
  if (ids.length === 0 || document.hidden) return;
  for (const m of list) if (ids.includes(m.id)) m.rcpt_sent = Object.assign({}, m.rcpt_sent, { seen: true });
  send({ type: "comm_rcpt", id: state.chat, msgs: ids.slice(0, 500), what: "seen" });
}

function stateText(m) {
  if (!m.out) return "";
  if (m.rcpt && m.rcpt.seen) return S.states.seen;
  if (m.rcpt && m.rcpt.played) return S.states.played;
  if (m.rcpt && m.rcpt.shown) return S.states.shown;
  return S.states[m.state] || m.state || "";
}

function body(m) {
  switch (m.kind) {
    case "text":
    case undefined:
      return el("div", { class: "text" }, m.text || "");
    case "file":
      return el("div", { class: "text" }, fmt(S.file, m.name || ""), " ", el("span", { class: "muted" }, bytes(m.size)),
        m.out ? "" : el("button", { onclick: () => send({ type: "comm_file_get", id: state.chat, msg: m.id }) }, S.getFile),
        m.file && m.file.state ? el("span", { class: "muted" }, " " + m.file.state) : "");
    case "event":
      // The lines that features write themselves ("auto") carry only their title.
      return el("div", { class: "text" }, m.title || "",
        m.start && !m.auto ? el("span", { class: "muted" }, " " + when(m.start)) : "");
    case "note":
      return el("div", { class: "text" }, el("b", {}, m.title || ""), el("div", {}, m.body || ""));
    case "deleted":
      return el("div", { class: "text muted" }, S.deleted);
    default:
      return el("div", { class: "text" }, typeof m.text === "string" ? m.text : m.title || m.kind);
  }
}

function messageView(m, map) {
  const reactions = m.reactions && typeof m.reactions === "object" ? Object.values(m.reactions).filter((x) => typeof x === "string") : [];
  const quoted = m.reply && typeof m.reply === "object" ? m.reply : m.reply ? map.get(m.reply) : null;
  return el("div", { class: "msg" + (m.out ? " out" : ""), dataset: { id: m.id, state: m.state || "", kind: m.kind || "" } },
    quoted ? el("div", { class: "quote" }, fmt(S.quote, quoted.text || quoted.name || "")) : "",
    // In a group the sender's nick heads what others wrote.
    !m.out && state.chat.startsWith("grp-") && m.nick ? el("div", { class: "muted from" }, m.nick) : "",
    m.deleted ? el("div", { class: "text muted" }, S.deleted) : body(m),
    el("div", { class: "meta" },
      el("span", {}, when(m.at || m.ts)),
      m.edited ? el("span", {}, S.edited) : "",
      el("span", { class: "state" }, stateText(m)),
      m.error ? el("span", {}, m.error) : "",
      reactions.length ? el("span", { class: "reactions" }, reactions.join(" ")) : ""),
    el("div", { class: "acts" },
      el("button", { class: "reply", onclick: () => { state.reply = m.id; renderChat(); } }, S.reply),
      el("button", { class: "react", onclick: () => send({ type: "comm_react", id: state.chat, msg: m.id, emoji: S.react }) },
        S.react),
      m.out && m.kind === "text" ? el("button", {
        class: "edit",
        onclick: () => {
          state.editing = m.id;
          messageBox().value = m.text || "";
          renderChat();
        },
      }, S.edit) : "",
      el("button", { class: "delete", onclick: () => send({ type: "comm_delete", id: state.chat, msg: m.id, all: !!m.out }) },
        S.del)));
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
    return text;
  });
}

function submit() {
  const box = messageBox();
  const t = box.value.trim();
  if (!t) return;
  if (state.editing) send({ type: "comm_edit", id: state.chat, msg: state.editing, text: t });
  else send({ type: "comm_send", id: state.chat, text: t, reply: state.reply });
  box.value = "";
  state.reply = "";
  state.editing = "";
  renderChat();
}

function composer() {
  const map = state.messages.get(state.chat) || new Map();
  const hint = state.editing ? S.edit : state.reply ? fmt(S.quote, (map.get(state.reply) || {}).text || "") : "";
  return el("div", { class: "composer" },
    hint ? el("span", { class: "muted" }, hint) : "",
    messageBox(),
    el("button", { id: "msg-send", class: "primary", onclick: submit }, S.sendMsg));
}

// ---- start --------------------------------------------------------------------------

escapeCloses(() => {
  if (state.reply || state.editing) {
    state.reply = "";
    state.editing = "";
    renderChat();
    return true;
  }
  return false;
}, () => "close-screen");

renderSide();
renderChat();
