// Entering stealth mode, confirmed by the user ("#on"); the core closes what is open and
// hides the device, the browser's tabs go (the background closes them).
import { S } from "./lib/strings.js";
import { on, send, whenLinkUp, el, fill, keep } from "./lib/client.js";

const root = document.getElementById("stealth");
let on_ = null;

on("stealth", (e) => {
  on_ = !!e.on;
  render();
});
whenLinkUp(() => send({ type: "stealth_state" }));

function render() {
  if (on_) return fill(root, el("div", { class: "card" }, el("h2", {}, S.stealthOn), el("p", { class: "muted" }, S.stealthHowOff)));
  const share = keep("share", () => el("input", { type: "checkbox", id: "share-location" }));
  fill(root, el("div", { class: "card" },
    el("h2", {}, S.cfgStealth),
    el("p", {}, S.stealthHint),
    el("label", { class: "row" }, share, S.stealthShare),
    el("div", { class: "row" }, el("button", {
      id: "stealth-enter",
      class: "primary",
      disabled: location.hash !== "#on",
      onclick: () => send({ type: "stealth_enter", share_location: share.checked }),
    }, S.stealthEnter))));
}

render();
