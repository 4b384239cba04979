// Stealth mode. Off: entering it, confirmed by the user ("#on"), once a PIN is set (the
// core closes what is open and hides the device, the browser's tabs go: the background
// closes them). On: the way out, the PIN typed here as in the address bar; after a right
// PIN the page says it was taken and names whom the user may ask to let the device out
// (family members, or own devices on line) until the core closes it. Lifted while open,
// the page says so and who lifted it.
import { S, SO, SFM, fmt } from "./lib/strings.js";
import { on, send, whenLinkUp, el, fill, keep, when, pinInput } from "./lib/client.js";

const root = document.getElementById("stealth");
let on_ = null;
let info = null; // the "stealth_info" event
let exit = null; // the last "stealth_exit" event while its page is open
let pinWrong = false;
let exitClosed = false; // the exit page closed unused: the PIN is asked again
// Who lifted the mode while this page was open: the "lifted" of "stealth". The tab keeps
// it across a reload, which the core's state ("on": false) no longer tells apart from a
// mode never entered; entering the mode again forgets it.
const kLiftedKey = "korvel-stealth-lifted";
let lifted = keptLifted();
function keptLifted() {
  try {
    const v = JSON.parse(sessionStorage.getItem(kLiftedKey) || "null");
    return v && typeof v === "object" && !Array.isArray(v) ? v : null;
  } catch (e) {
    return null;
  }
}
function keepLifted(v) {
  lifted = v;
  try {
    if (v) sessionStorage.setItem(kLiftedKey, JSON.stringify(v));
    else sessionStorage.removeItem(kLiftedKey);
  } catch (e) {
    console.error("korvel-ext: stealth lifted", e);
  }
}
const asked = new Map(); // the "to" of a request → its "stealth_asked" answer

on("stealth", (e) => {
  const was = on_;
  on_ = !!e.on;
  if (!on_) exit = null;
  if (was === true && !on_) keepLifted(e.lifted && typeof e.lifted === "object" ? e.lifted : {});
  if (on_) keepLifted(null);
  // Only outside the mode: inside it the core refuses the question.
  if (was !== on_ && !on_) send({ type: "stealth_info" });
  render();
});
on("stealth_info", (e) => {
  info = e;
  render();
});
on("stealth_pin", (e) => {
  pinWrong = e.ok !== true;
  if (!pinWrong) exitClosed = false;
  render();
});
on("stealth_exit", (e) => {
  if (e.route === "closed" && exit) exitClosed = true;
  exit = e.route === "closed" ? null : e;
  if (!exit) asked.clear();
  render();
});
on("stealth_asked", (e) => {
  if (typeof e.to === "string") asked.set(e.to, e);
  render();
});
whenLinkUp(() => {
  on_ = null;
  send({ type: "stealth_state" });
});

// The confirmation: what the mode does, how to leave it and who would help; without a PIN
// the mode cannot be left, so it is not offered, and the page says why and where to set one.
function drawOff() {
  const share = keep("share", () => el("input", { type: "checkbox", id: "share-location" }));
  const noPin = info && !info.pin;
  const parts = [el("h2", {}, S.cfgStealth), el("p", {}, S.stealthHint)];
  if (noPin) {
    parts.push(el("p", { class: "bad", id: "stealth-no-pin" }, SO.stealthNoPin),
      el("p", {}, el("a", { id: "stealth-set-pin", href: "my_devices.html#switch" }, SO.stealthSetPin)));
  } else if (info) {
    const family = typeof info.family === "number" ? info.family : 0;
    const devices = typeof info.devices === "number" ? info.devices : 0;
    parts.push(el("p", { id: "stealth-how-off" }, S.stealthHowOff, family || devices ? " " + SO.stealthHowOffAsk : ""),
      el("p", { class: "muted", id: "stealth-who" }, family || devices ? fmt(SO.stealthWho, family, devices) : SO.stealthAlone));
  }
  parts.push(el("label", { class: "row" }, share, S.stealthShare),
    el("div", { class: "row" }, el("button", {
      id: "stealth-enter",
      class: "primary",
      disabled: location.hash !== "#on" || !info || noPin,
      onclick: () => send({ type: "stealth_enter", share_location: share.checked }),
    }, S.stealthEnter)));
  return el("div", { class: "card" }, parts);
}

function askButton(to, label) {
  const a = asked.get(to);
  return el("li", { dataset: { to } },
    el("span", { class: "grow" }, label),
    el("button", { class: "ask", onclick: () => send({ type: "stealth_request", to }) }, SO.stealthAsk),
    a ? el("span", { class: a.ok ? "" : "bad" }, a.ok ? SO.stealthAsked : a.denied ? SO.stealthDenied : a.error || "") : "");
}

function drawExit() {
  const members = Array.isArray(exit.members) ? exit.members : [];
  const devices = Array.isArray(exit.devices) ? exit.devices : [];
  const items = exit.route === "family"
    ? members.map((m) => askButton("family:" + m.key, fmt(SO.stealthMember, m.name || "", (SFM.relations || {})[m.relation] || "")))
    : devices.map((d) => askButton("device:" + d.id, d.name || d.id.slice(0, 10) + "…"));
  return el("div", { class: "card", id: "stealth-exit" },
    el("h3", {}, SO.stealthExitTitle),
    el("p", { class: "muted" }, exit.route === "family" ? SO.stealthExitFamily : SO.stealthExitDevices),
    items.length ? el("ul", { class: "list" }, items)
      : el("p", { class: "muted", id: "stealth-nobody" }, exit.probing ? SO.stealthProbing : fmt(SO.stealthNobody, exit.own || 0)),
    exit.until ? el("p", { class: "muted" }, fmt(SO.stealthUntil, when(exit.until))) : "");
}

// The mode lifted while the page was open (with whom the core names), or off as the page
// opened without "#on"; entering it again goes through the confirmation.
function drawLifted() {
  const name = lifted && typeof lifted.name === "string" ? lifted.name : "";
  const by = lifted && typeof lifted.by === "string" && Object.hasOwn(SO.stealthLiftedBy, lifted.by) ? lifted.by : "";
  const who = by === "family" && !name ? SO.stealthLiftedFamily : by ? fmt(SO.stealthLiftedBy[by], name) : "";
  return el("div", { class: "card", id: lifted ? "stealth-lifted" : "stealth-off" },
    el("h2", {}, lifted ? SO.stealthLifted : S.stealthOff),
    who ? el("p", { id: "stealth-lifted-by" }, who) : "",
    el("p", {}, el("a", { id: "stealth-again", href: "#on" }, SO.stealthAgain)));
}

function drawOn() {
  const wrong = pinWrong ? el("p", { class: "bad", id: "stealth-pin-wrong" }, SO.stealthPinWrong) : "";
  // A right PIN was taken: what is left is asking; the page offers nothing else to type.
  if (exit) {
    return [el("div", { class: "card" },
      el("h2", {}, S.stealthOn),
      el("p", { id: "stealth-pin-ok" }, SO.stealthPinOk), wrong), drawExit()];
  }
  const pin = keep("stealth-pin", () => pinInput({ id: "stealth-pin", placeholder: S.pin }));
  const submit = (e) => {
    e.preventDefault();
    if (pin.value) send({ type: "stealth_pin", pin: pin.value });
    pin.value = "";
  };
  return [el("form", { class: "card", onsubmit: submit },
    el("h2", {}, S.stealthOn),
    el("p", { class: "muted" }, SO.stealthPinHint),
    exitClosed ? el("p", { class: "muted", id: "stealth-exit-closed" }, SO.stealthExitClosed) : "",
    el("div", { class: "row" }, pin, el("button", { class: "primary", id: "stealth-pin-go" }, SO.stealthLeave)),
    wrong)];
}

// The tab's title, which the window's title bar shows as the Browser line's label, says
// what the page says: the page's own title while the mode is on or asked to be entered.
function render() {
  if (on_ === null) return fill(root, el("p", { class: "muted" }, S.waiting));
  const off = !on_ && location.hash !== "#on";
  document.title = off ? (lifted ? SO.stealthLifted : S.stealthOff) : S.cfgStealth;
  fill(root, on_ ? drawOn() : off ? drawLifted() : drawOff());
}

window.addEventListener("hashchange", render);
render();
