// The Communicator's conversation tools: typing shown to the other side and the other
// side's shown here, a waiting message sent again at once, a stored message sent on to
// another conversation, and the events of every conversation with a new one made here.
import { SCM, fmt } from "../lib/strings.js";
import { on, send, el, keep, when, notice } from "../lib/client.js";
import { state, hooks, view, contactOf, isGroup } from "./hooks.js";

// ---- typing --------------------------------------------------------------------------

const kTypingEveryMs = 3000;
const activity = new Map(); // conversation id -> {what, until}
let typingIn = ""; // the conversation this page last told "typing" about
let typingAt = 0;

hooks.typed.push((id, text) => {
  if (isGroup(id)) return;
  // The core passes the same kind on at most once in 4 s; the page tells it no more often
  // than that needs, not at every key.
  if (text.trim()) {
    if (typingIn === id && Date.now() - typingAt < kTypingEveryMs) return;
    typingIn = id;
    typingAt = Date.now();
    send({ type: "comm_act", id, what: "typing" });
  } else if (typingIn === id) {
    typingIn = "";
    send({ type: "comm_act", id, what: "none" });
  }
});
hooks.opened.push((id) => {
  // The events of one conversation stay with it.
  eventsOpen = false;
  if (typingIn && typingIn !== id) {
    send({ type: "comm_act", id: typingIn, what: "none" });
    typingIn = "";
  }
});

on("comm_act", (e) => {
  if (typeof e.id !== "string") return;
  const ttl = Number.isInteger(e.ttl) && e.ttl > 0 ? Math.min(e.ttl, 60) : 6;
  if (SCM.acts[e.what]) activity.set(e.id, { what: e.what, until: Date.now() + ttl * 1000 });
  else activity.delete(e.id);
  if (e.id === state.chat) view.renderChat();
  // The mark goes by itself when no newer one came.
  setTimeout(() => {
    const a = activity.get(e.id);
    if (a && a.until <= Date.now()) {
      activity.delete(e.id);
      if (e.id === state.chat) view.renderChat();
    }
  }, ttl * 1000 + 50);
});
// A message that came ends its sender's typing.
on("comm_chat_upd", (e) => {
  if (!activity.has(e.id)) return;
  if ((Array.isArray(e.msgs) ? e.msgs : []).some((m) => m && !m.out)) activity.delete(e.id);
});

hooks.header.push((id) => {
  const a = activity.get(id);
  if (!a || a.until <= Date.now()) return "";
  return el("div", { class: "muted", id: "peer-act", dataset: { what: a.what } }, SCM.acts[a.what]);
});

// ---- sending again and sending on ------------------------------------------------------

// Kinds another command sends (text, files, offers, …) are refused by the core; these
// are the stored ones that go on as they are.
const kForward = new Set(["note", "event", "location", "sticker"]);
let forwarding = null; // {chat, msg} while the choice of a conversation is shown

// Beside the state, not among the actions shown on hover: a waiting message is where a
// person looks for it.
hooks.marks.push((m) => m.out && m.state === "pending" && !isGroup(state.chat) ? el("button", {
  class: "resend",
  onclick: () => {
    send({ type: "comm_resend", id: state.chat, msg: m.id });
    notice(SCM.resending);
  },
}, SCM.resend) : "");

hooks.acts.push((m) => kForward.has(m.kind) && !m.auto && !m.deleted ? el("button", {
  class: "forward",
  onclick: () => {
    forwarding = { chat: state.chat, msg: m.id };
    view.renderChat();
  },
}, SCM.forward) : "");

hooks.escape.push(() => {
  if (!forwarding && !eventsOpen) return false;
  forwarding = null;
  eventsOpen = false;
  view.renderChat();
  return true;
});

// What a stored message is, without what this device added to it.
function payload(m) {
  const out = {};
  for (const k of ["kind", "title", "body", "start", "end", "place", "geo", "lat", "lon", "acc", "sticker"]) {
    if (m[k] !== undefined && m[k] !== null) out[k] = m[k];
  }
  return out;
}

function targets() {
  return [...(state.contacts || []).filter((c) => c.state === "active" && !c.blocked), ...state.groups]
    .filter((c) => typeof c.id === "string" && c.id !== state.chat);
}

hooks.header.push((id) => {
  if (!forwarding || forwarding.chat !== id) return "";
  const list = targets();
  const pick = keep("forward-pick", () => el("select", { id: "forward-pick" }));
  const chosen = pick.value;
  pick.replaceChildren(...list.map((c) => el("option", { value: c.id }, c.nick || c.id)));
  if (list.some((c) => c.id === chosen)) pick.value = chosen;
  const close = el("button", { class: "x", title: SCM.cancel, onclick: () => { forwarding = null; view.renderChat(); } }, "×");
  return el("div", { class: "panel", id: "forward-panel" },
    el("div", { class: "row" }, el("b", { class: "grow" }, SCM.forwardTitle), close),
    list.length === 0 ? el("p", { class: "muted" }, SCM.forwardNone) : el("div", { class: "row" }, pick,
      el("button", {
        id: "forward-send",
        class: "primary",
        onclick: () => {
          const m = (state.messages.get(forwarding.chat) || new Map()).get(forwarding.msg);
          if (m && pick.value) send({ type: "comm_send_msg", id: pick.value, msg: payload(m) });
          forwarding = null;
          view.renderChat();
        },
      }, SCM.forwardSend)));
});

// ---- events --------------------------------------------------------------------------

let eventsOpen = false;
let events = null; // the last "comm_events" list
let eventError = "";

on("comm_events", (e) => {
  events = Array.isArray(e.items) ? e.items.filter((i) => i && typeof i.chat === "string" && !i.auto) : [];
  if (eventsOpen) view.renderChat();
});
// A new or changed event in any conversation refreshes the shown list; the form keeps
// what was typed until the event it sent shows (a refusal leaves it to be sent again; an
// error names no command, so it ends no wait).
let eventSent = null; // {chat, title}
on("comm_chat_upd", (e) => {
  const msgs = (Array.isArray(e.msgs) ? e.msgs : []).filter((m) => m && m.kind === "event");
  if (eventSent && e.id === eventSent.chat && msgs.some((m) => m.out && m.title === eventSent.title)) {
    for (const k of ["event-name", "event-place"]) keep(k, () => el("input")).value = "";
    eventSent = null;
  }
  if (eventsOpen && msgs.length > 0) askEvents();
});

function askEvents() {
  const ids = [...(state.contacts || []).filter((c) => c.state === "active"), ...state.groups].map((c) => c.id).filter((x) => typeof x === "string");
  send({ type: "comm_events", ids: ids.slice(0, 1000) });
}

hooks.header.push((id) => el("div", { class: "head-tools" },
  el("div", { class: "row" }, el("button", {
    id: "events-show",
    onclick: () => {
      eventsOpen = !eventsOpen;
      eventError = "";
      if (eventsOpen) askEvents();
      view.renderChat();
    },
  }, SCM.events)),
  eventsOpen ? eventsPanel(id) : ""));

function eventsPanel(id) {
  const close = el("button", { class: "x", title: SCM.cancel, onclick: () => { eventsOpen = false; view.renderChat(); } }, "×");
  const list = (events || []).slice().sort((a, b) => (a.start || 0) - (b.start || 0));
  return el("div", { class: "panel", id: "events-panel" },
    el("div", { class: "row" }, el("b", { class: "grow" }, SCM.eventsTitle), close),
    events === null ? "" : list.length === 0 ? el("p", { class: "muted", id: "events-none" }, SCM.eventsNone)
      : el("ul", { class: "list", id: "events-list" }, list.map((i) => el("li", { dataset: { chat: i.chat, msg: typeof i.msg === "string" ? i.msg : "" } },
        el("span", { class: "grow" },
          el("div", {}, fmt(SCM.eventAt, Number.isInteger(i.start) ? when(i.start) : "", typeof i.title === "string" ? i.title : "")),
          el("div", { class: "muted" }, [fmt(SCM.eventsIn, (contactOf(i.chat) || {}).nick || ""),
            typeof i.place === "string" && i.place ? fmt(SCM.eventPlaceAt, i.place) : ""].filter((x) => x).join(" · "))),
        i.chat !== state.chat ? el("button", { class: "events-open", onclick: () => view.openChat(i.chat) }, SCM.eventsOpen) : ""))),
    eventForm(id));
}

function eventForm(id) {
  const name = keep("event-name", () => el("input", { id: "event-name", placeholder: SCM.eventName, maxLength: 200 }));
  const start = keep("event-start", () => el("input", { id: "event-start", type: "datetime-local" }));
  const place = keep("event-place", () => el("input", { id: "event-place", placeholder: SCM.eventPlace, maxLength: 200 }));
  const make = () => {
    const at = new Date(start.value).getTime();
    eventError = !name.value.trim() ? SCM.eventNoName : !start.value || !(at > 0) ? SCM.eventNoStart : "";
    if (!eventError) {
      const msg = { kind: "event", title: name.value.trim(), start: at };
      if (place.value.trim()) msg.place = place.value.trim();
      eventSent = { chat: id, title: msg.title };
      send({ type: "comm_send_msg", id, msg });
    }
    view.renderChat();
  };
  return el("div", { id: "event-form" },
    el("b", {}, SCM.eventNew),
    el("div", { class: "row" }, name),
    el("div", { class: "row" }, el("label", { class: "muted" }, SCM.eventStart, " ", start), place),
    eventError ? el("p", { class: "form-error", id: "event-error" }, eventError) : "",
    el("button", { id: "event-send", class: "primary", onclick: make }, SCM.eventSend));
}
