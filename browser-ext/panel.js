// The extension's window page. With "#lock" it is the PIN login of a locked browser: the
// PIN goes to the core once and is not kept by the page; during a pause after wrong PINs
// it counts the pause down and takes no PIN. Without it, it leads to the other pages,
// offers the first PIN while none is set and the way out of stealth mode.
import { S, SO, fmt } from "./lib/strings.js";
import { on, send, whenLinkUp, el, fill, keep, pinInput } from "./lib/client.js";
import { pinSetupCard, onLock, lockNow, liftersText, thisDeviceLabel } from "./devices/lock.js";

const root = document.getElementById("panel");
onLock(render);
whenLinkUp(() => send({ type: "link_state" }));

// The end of the pause after wrong PINs (Date.now() milliseconds), 0 when none.
let pauseEnd = 0;
let pauseTimer = 0;
function pauseFor(seconds) {
  pauseEnd = Date.now() + seconds * 1000;
  clearInterval(pauseTimer);
  pauseTimer = setInterval(() => {
    if (pauseLeft() === 0) {
      clearInterval(pauseTimer);
      pauseEnd = 0;
    }
    render();
  }, 1000);
  render();
}
on("pin_wait", (e) => {
  if (e.purpose !== "unlock" || typeof e.wait_s !== "number" || e.wait_s <= 0) return;
  pauseFor(e.wait_s);
});
// The lock state carries the pause too: a login opened while it runs (a new window, a
// browser started again) shows it and takes no PIN until it ends.
on("link:lock", (e) => {
  if (typeof e.wait_s === "number" && e.wait_s > 0) pauseFor(e.wait_s);
});
// The own devices on line or not, for the login of a lock only they lift.
on("link:state", () => render());
const pauseLeft = () => Math.max(0, Math.ceil((pauseEnd - Date.now()) / 1000));

function render() {
  const lock = lockNow();
  if (location.hash !== "#lock") {
    fill(root, el("h2", {}, S.product),
      el("p", {}, el("a", { href: "communicator.html" }, S.commTitle)),
      el("p", {}, el("a", { href: "my_devices.html#storage" }, S.devicesTitle)),
      lock && lock.stealth ? el("p", {}, el("a", { id: "stealth-leave", href: "stealth.html" }, SO.stealthLeaveLink)) : "",
      pinSetupCard());
    return;
  }
  if (lock && !lock.locked) {
    fill(root, el("h2", {}, S.product), el("p", { id: "lock-state" }, fmt(S.lockState, S.unlocked)),
      el("p", {}, el("a", { id: "to-devices", href: "my_devices.html#switch" }, S.devicesTitle)));
    return;
  }
  const pin = keep("pin", () => pinInput({ id: "pin", placeholder: S.pin }));
  const left = pauseLeft();
  const submit = (e) => {
    e.preventDefault();
    if (pin.value && pauseLeft() === 0) send({ type: "unlock", pin: pin.value });
    pin.value = "";
  };
  // Until the core's lock state has come (a login opened by a browser started again) the
  // pause after wrong PINs is not known: a PIN typed then could meet it, so none is taken.
  const waiting = !lock;
  pin.disabled = left > 0 || waiting;
  if (left > 0) pin.value = "";
  // A hard lock is lifted only from another own device: the login names them, on line
  // or not, and offers no PIN, which would be refused.
  const hard = lock && lock.hard;
  // The other devices list this one under its name, which the link state brings.
  const named = thisDeviceLabel();
  fill(root, el("form", { class: "card", onsubmit: submit },
    el("h2", {}, S.lockTitle),
    hard ? "" : el("p", { class: "muted" }, S.lockHint),
    hard ? el("p", { id: "lock-hard" }, SO.lockHard) : "",
    hard ? el("p", { id: "lock-lifters" }, liftersText()) : "",
    hard && named ? el("p", { class: "muted", id: "lock-how" }, fmt(SO.lockHardWho, named)) : "",
    lock && lock.idle_min > 0 ? el("p", { class: "muted", id: "lock-idle" }, fmt(SO.lockIdle, lock.idle_min)) : "",
    lock && lock.by ? el("p", { class: "muted", id: "lock-by" }, lock.by_here ? SO.lockByHere : fmt(SO.lockBy, lock.by)) : "",
    waiting ? el("p", { class: "muted", id: "lock-waiting" }, SO.waitingLock) : "",
    left > 0 ? el("p", { class: "bad", id: "pin-wait" }, fmt(SO.pinWait, left)) : "",
    hard ? "" : el("div", { class: "row" }, pin,
      el("button", { class: "primary", id: "unlock", disabled: left > 0 || waiting }, S.unlock))));
  if (left === 0 && !hard && !waiting) pin.focus();
}

window.addEventListener("hashchange", render);
render();
