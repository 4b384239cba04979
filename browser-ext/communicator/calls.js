// The Communicator's calls: a call button per contact, the current call in a bar above
// the conversation (ringing with answer and decline, then mute, hang-up, its state and
// duration), and every ended call as its line in the chat. The sound is the core's own;
// the page only sends the commands and shows the "call" events.
import { SCALL as S, fmt } from "../lib/strings.js";
import { on, send, el, fill, notice, withdraw, whenLinkUp, explainErrors } from "../lib/client.js";
import { state, hooks, view } from "./hooks.js";

// The current call as the core last told it; null while idle.
let call = null;
let ticking = 0;

const bar = el("div", { id: "call", hidden: true });
document.body.append(bar);

// A page opened during a call shows it.
whenLinkUp(() => send({ type: "call_state" }));

on("call", (e) => {
  const was = call;
  call = e.state === "idle" ? null : e;
  if (!call && was) ended(was, typeof e.reason === "string" ? e.reason : "", typeof e.code === "string" ? e.code : "");
  // The notice of an incoming call goes with its ringing bar: answered, declined, or ended
  // by the caller, on every page that shows it.
  if (was && was.state === "ringing" && !was.out && !(call && call.state === "ringing")) withdraw("toast", "", "call");
  drawBar();
  // The call buttons are shut while a call is current.
  if (!was !== !call) {
    view.renderSide();
    view.renderChat();
  }
});

// What the caller is told about an end that no error, toast or line of the core explains;
// a call the callee's device ended "failed" says why by the code beside the reason.
function ended(c, reason, code) {
  const who = c.nick || c.contact || "";
  const why = Object.hasOwn(S.callPeerFailed, code) ? S.callPeerFailed[code] : "";
  if (c.out && why) return notice(fmt(why, who), "error");
  const text = c.out ? S.callEnded[reason] : reason === "lost" ? S.callEnded.lost : "";
  if (text) notice(fmt(text, who));
}

// A failed exchange of a call keeps the core's text; its code adds why in words.
explainErrors((e) => (e.about === "call" && typeof e.code === "string" && Object.hasOwn(S.callWhy, e.code)
  ? S.callWhy[e.code] : ""));

function startCall(id) {
  if (!call) send({ type: "comm_call", id });
}

function isContact(id) {
  return (state.contacts || []).some((c) => c.id === id && c.state === "active");
}

hooks.header.push((id, contact) => isContact(id) ? el("button", {
  id: "call-start",
  title: call ? S.callBusyNow : fmt(S.callTo, contact.nick || id),
  disabled: !!call,
  onclick: () => startCall(id),
}, S.callStart) : "");

hooks.contact.push((c) => c.state === "active" ? el("button", {
  class: "call",
  title: call ? S.callBusyNow : fmt(S.callTo, c.nick || c.id),
  disabled: !!call,
  // The line itself opens the conversation; the button only calls.
  onclick: (ev) => {
    ev.stopPropagation();
    startCall(c.id);
  },
}, "📞") : "");

hooks.kinds.call = (m) => el("div", { class: "text call-line", dataset: { result: typeof m.result === "string" ? m.result : "" } },
  callLine(m));

function callLine(m) {
  if (m.result === "missed" && !m.out) return S.callMissed;
  const head = m.out ? S.callOut : S.callIn;
  if (m.result === "done") return fmt(S.callLine, head, clock(typeof m.dur === "number" ? m.dur : 0));
  const why = S.callResults[m.result];
  return why ? fmt(S.callLine, head, why) : head;
}

// Whole seconds as m:ss, or h:mm:ss from an hour on.
function clock(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  const two = (n) => String(n).padStart(2, "0");
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return (h ? h + ":" + two(m) : String(m)) + ":" + two(s % 60);
}

function stateText(c) {
  if (c.state === "ringing" && c.out) return c.reached === false ? fmt(S.callWaitDevice, c.nick || c.contact || "") : S.callOutgoing;
  if (c.state === "ringing") return S.callIncoming;
  if (c.state === "active") return fmt(S.callActive, clock(c.since > 0 ? (Date.now() - c.since) / 1000 : 0));
  return S.callConnecting;
}

function drawBar() {
  clearInterval(ticking);
  ticking = 0;
  document.body.classList.toggle("in-call", !!call);
  bar.hidden = !call;
  if (!call) {
    bar.dataset.state = "idle";
    return fill(bar);
  }
  const c = call;
  const ringing = c.state === "ringing";
  const shown = el("span", { id: "call-state" }, stateText(c));
  const buttons = ringing && !c.out
    ? [el("button", { id: "call-answer", class: "primary", onclick: () => send({ type: "call_answer", accept: true }) }, S.callAnswer),
      el("button", { id: "call-decline", class: "bad", onclick: () => send({ type: "call_answer", accept: false }) }, S.callDecline)]
    : [ringing ? "" : el("button", {
      id: "call-mute",
      class: c.muted ? "on" : "",
      onclick: () => send({ type: "call_mute", on: !c.muted }),
    }, c.muted ? S.callUnmute : S.callMute),
    el("button", { id: "call-hangup", class: "bad", onclick: () => send({ type: "call_hangup" }) },
      ringing ? S.callCancel : S.callHangup)];
  bar.className = ringing && !c.out ? "ringing" : "";
  Object.assign(bar.dataset, { state: c.state, out: c.out ? "1" : "", muted: c.muted ? "1" : "", contact: c.contact || "" });
  fill(bar,
    el("span", { class: "grow" },
      el("button", { class: "nick", title: S.callOpenChat, onclick: () => view.openChat(c.contact) }, c.nick || c.contact || ""),
      " ", shown,
      c.muted ? el("span", { class: "muted" }, " · " + S.callMuted) : ""),
    buttons);
  // Only the duration changes by itself; the buttons stay where the pointer is.
  if (c.state === "active") ticking = setInterval(() => { shown.textContent = stateText(c); }, 1000);
}
