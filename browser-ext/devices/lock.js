// This device's PIN, browser lock and security settings. While no PIN is set a card
// offers the first one (the Devices page and the start page show it); once one is set,
// every change asks the current PIN first ("pin_check" with the purpose "security") and
// goes to the core only after its "pin_ok". PINs are never kept by the page: each field
// is emptied as soon as its text has been sent.
import { S, SO, fmt } from "../lib/strings.js";
import { on, send, el, keep, notice, pinInput } from "../lib/client.js";
import { presenceText } from "./own.js";

const kPurpose = "security";
const changed = [];
let lock = null; // the last "link" "lock" event
let pending = null; // the settings waiting for the current PIN's "pin_ok"

let others = []; // the other own devices of the last "link" "state" event
let self = null; // this device's record of that event
let confirming = false; // «Заблокировать браузер» waits for the confirmation
// The question says what the lock will be from a lock state sent after it was asked for:
// the last one may be older than a pairing, which sends none.
let stateCame = false;

// `fn()` is called whenever the lock state changes.
export function onLock(fn) {
  changed.push(fn);
}
export const lockNow = () => lock;

function tell() {
  for (const fn of changed) fn();
}

on("link:lock", (e) => {
  lock = e;
  if (e.locked) confirming = false;
  if (confirming) stateCame = true;
  tell();
});
let storage = null; // the Cloud's storage of the last "link" "state" event
on("link:state", (e) => {
  const devices = Array.isArray(e.devices) ? e.devices : [];
  others = devices.filter((d) => !d.me);
  self = devices.find((d) => d.me) || null;
  const was = pinCoversText();
  storage = e.storage && typeof e.storage === "object" ? e.storage : null;
  if (pinCoversText() !== was) tell();
});

// A device as the own devices list it: its name, else the start of its id.
const deviceLabel = (d) => d.name || d.id.slice(0, 10) + "…";

// Which files the PIN encrypts on this device and which lie in a Cloud folder as they
// are: this device's own folder when it keeps the Cloud, the storage devices' otherwise;
// with none, the local Cloud keeps everything. Nothing until the link state says.
function pinCoversText() {
  if (!storage) return "";
  const nodes = Array.isArray(storage.nodes) ? storage.nodes : [];
  if (nodes.some((n) => n.me)) return fmt(SO.pinCoversKeeper, storage.folder || "");
  if (nodes.length) return fmt(SO.pinCoversSender, nodes.map((n) => "«" + deviceLabel(n) + "»").join(", "));
  return SO.pinCoversLocal;
}
function pinCovers() {
  const text = pinCoversText();
  return [
    text ? el("p", { id: "pin-covers", class: "muted" }, text) : "",
    lock ? el("p", { id: "pin-cloud", class: "muted" }, lock.device_copy ? SO.pinCloudDevice : SO.pinCloudPinOnly) : "",
  ];
}

// The other own devices, each with whether it is on line: those that can lift a lock.
export function liftersText() {
  if (!others.length) return SO.lockNoDevices;
  return others.map((d) => fmt(SO.lockDevice, deviceLabel(d), presenceText(d))).join(", ");
}
export const otherDevices = () => others;
// This device as the other own devices show it, "" until the link state has come.
export const thisDeviceLabel = () => (self ? deviceLabel(self) : "");

// What the person is asked before locking: who will lift the lock.
function lockAsk(me) {
  const cancel = () => {
    confirming = false;
    tell();
  };
  const hard = stateCame && lock.hard_if_locked;
  const text = hard ? fmt(SO.lockAskHard, liftersText())
    : others.length ? fmt(SO.lockAskPin, liftersText()) : SO.lockAskPinOnly;
  return el("div", { id: "lock-confirm", class: hard ? "bad" : "" },
    stateCame ? el("p", { id: "lock-who" }, text) : el("p", { class: "muted" }, SO.waitingLock),
    el("div", { class: "row" },
      el("button", {
        type: "button",
        id: "lock-yes",
        class: "primary",
        disabled: !stateCame,
        onclick: () => send({ type: "link_lock", id: me ? me.id : "", locked: true }),
      }, SO.lockYes),
      el("button", { type: "button", id: "lock-cancel", onclick: cancel }, SO.cancel)));
}
on("pin_ok", (e) => {
  if (e.purpose !== kPurpose || !pending) return;
  send(pending);
  pending = null;
});
// A refused check leaves nothing waiting: the settings must not go with a later check.
// Errors name no command, so any error of this page drops them, and so does a check that
// got no answer in time.
const kPendingMs = 30000;
let pendingTimer = 0;
on("error", () => {
  pending = null;
  settingUp = false;
});
// The first PIN sent from this page: the lock state that shows it set says it worked.
let settingUp = false;
let mismatch = null; // the notice of two different entries, until the next try
on("link:lock", (e) => {
  if (!settingUp || !e.pin) return;
  settingUp = false;
  notice(SO.pinSetDone);
});
function waitFor(settings) {
  pending = settings;
  clearTimeout(pendingTimer);
  pendingTimer = setTimeout(() => (pending = null), kPendingMs);
}

// Wide enough for its hint to show whole.
const pinField = (id, placeholder) => keep(id, () => pinInput({
  id, maxLength: 12, size: Math.max(8, placeholder.length + 2), placeholder,
}));

// Takes a field's text and empties the field.
function takeValue(field) {
  const v = field.value;
  field.value = "";
  return v;
}

// The first PIN: what it protects, typed twice.
export function pinSetupCard() {
  if (!lock || lock.pin) return "";
  const pin = pinField("pin-new", SO.pinNew);
  const again = pinField("pin-again", SO.pinAgain);
  const submit = (e) => {
    e.preventDefault();
    const a = takeValue(pin), b = takeValue(again);
    if (mismatch) mismatch.remove();
    mismatch = null;
    if (a !== b) {
      mismatch = notice(SO.pinMismatch, "error");
      return;
    }
    settingUp = true;
    send({ type: "pin_setup", pin: a });
  };
  return el("form", { class: "card", id: "pin-setup", onsubmit: submit },
    el("h3", {}, SO.pinSetupTitle),
    el("p", { id: "pin-protects" }, SO.pinProtects),
    pinCovers(),
    el("div", { class: "row" }, pin, again, el("button", { class: "primary", id: "pin-set" }, SO.pinSet)));
}

// The security card of this device (`me`: its record of the "link" "state" event).
export function securityCard(me) {
  if (!lock) return el("div", { class: "card" }, el("p", { class: "muted" }, SO.waitingLock));
  if (!lock.pin) return pinSetupCard();
  const old = pinField("sec-old", SO.pinOld);
  const fresh = pinField("sec-new", SO.pinNewOptional);
  // The core bounds both values; the fields leave that to it.
  const days = keep("sec-days", () => el("input", { id: "sec-days", type: "number", min: 0, size: 5 }));
  const minutes = keep("sec-minutes", () => el("input", { id: "sec-minutes", type: "number", min: 0, size: 5 }));
  // The fields show the stored values until the user types other ones.
  if (me && document.activeElement !== days && days.dataset.shown !== String(me.retention_days)) {
    days.value = days.dataset.shown = String(me.retention_days || 0);
  }
  if (me && document.activeElement !== minutes && minutes.dataset.shown !== String(me.auto_lock_min)) {
    minutes.value = minutes.dataset.shown = String(me.auto_lock_min || 0);
  }
  const ask = (settings) => {
    const current = takeValue(old);
    if (!current) return notice(SO.pinOldNeeded, "error");
    waitFor({ type: "link_security", id: me ? me.id : "", ...settings });
    send({ type: "pin_check", pin: current, purpose: kPurpose });
  };
  const save = (e) => {
    e.preventDefault();
    const settings = {};
    const d = Number(days.value), m = Number(minutes.value);
    if (days.value !== "" && Number.isInteger(d) && d >= 0) settings.retention_days = d;
    if (minutes.value !== "" && Number.isInteger(m) && m >= 0) settings.auto_lock_min = m;
    const pin = takeValue(fresh);
    if (pin) settings.pin = pin;
    ask(settings);
  };
  return el("form", { class: "card", id: "security", onsubmit: save },
    el("h3", {}, SO.securityTitle),
    el("p", { id: "lock-line" }, fmt(SO.lockLine, lock.locked ? SO.lockedNow : SO.openNow,
      lock.stealth ? SO.stealthNow : "")),
    pinCovers(),
    el("p", { class: "muted" }, SO.securityHint),
    el("label", { class: "row" }, SO.pinOldLabel, old),
    el("label", { class: "row" }, SO.pinNewLabel, fresh),
    el("label", { class: "row" }, SO.retention, days),
    el("label", { class: "row" }, SO.autoLock, minutes),
    el("div", { class: "row" },
      el("button", { class: "primary", id: "sec-save" }, SO.securitySave),
      el("button", { type: "button", id: "pin-remove", onclick: () => ask({ pin: "" }) }, SO.pinRemove),
      el("button", {
        type: "button",
        id: "lock-now",
        onclick: () => {
          confirming = true;
          stateCame = false;
          send({ type: "link_state" });
          tell();
        },
      }, SO.lockNow)),
    confirming ? lockAsk(me) : "");
}
