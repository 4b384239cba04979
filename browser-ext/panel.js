// The extension's window page. With "#lock" it is the PIN login of a locked browser: the
// PIN goes to the core once and is not kept by the page.
import { S, fmt } from "./lib/strings.js";
import { on, send, whenLinkUp, el, fill, keep } from "./lib/client.js";

const root = document.getElementById("panel");
let lock = null;

on("link:lock", (e) => {
  lock = e;
  render();
});
whenLinkUp(() => send({ type: "link_state" }));

function render() {
  if (location.hash !== "#lock") {
    fill(root, el("h2", {}, S.product),
      el("p", {}, el("a", { href: "communicator.html" }, S.commTitle)),
      el("p", {}, el("a", { href: "my_devices.html#storage" }, S.devicesTitle)));
    return;
  }
  if (lock && !lock.locked) {
    fill(root, el("h2", {}, S.product), el("p", { id: "lock-state" }, fmt(S.lockState, S.unlocked)));
    return;
  }
  const pin = keep("pin", () => el("input", { id: "pin", type: "password", inputMode: "numeric", autocomplete: "off", placeholder: S.pin }));
  const submit = (e) => {
    e.preventDefault();
    if (pin.value) send({ type: "unlock", pin: pin.value });
    pin.value = "";
  };
  fill(root, el("form", { class: "card", onsubmit: submit },
    el("h2", {}, S.lockTitle),
    el("p", { class: "muted" }, S.lockHint),
    el("div", { class: "row" }, pin, el("button", { class: "primary", id: "unlock" }, S.unlock))));
  pin.focus();
}

window.addEventListener("hashchange", render);
render();
