// Asks to lift stealth mode that reach this device: from a family member's device, or from
// an own device in stealth mode, which also needs its PIN typed here. The open asks are
// asked for when the Devices page opens; each new one comes as a "stealth_ask" event.
import { S, SO, fmt } from "../lib/strings.js";
import { on, send, el, keep, pinInput } from "../lib/client.js";

export function stealthAsks(redraw) {
  const asks = new Map(); // nonce → its "stealth_ask" event
  const results = new Map(); // nonce → the error of its last answer

  on("stealth_ask", (e) => {
    if (typeof e.nonce !== "string") return;
    asks.set(e.nonce, e);
    redraw();
  });
  on("stealth_ask_done", (e) => {
    asks.delete(e.nonce);
    results.delete(e.nonce);
    redraw();
  });
  on("stealth_ask_result", (e) => {
    if (typeof e.nonce !== "string" || e.ok) return;
    results.set(e.nonce, typeof e.wait_s === "number" && e.wait_s > 0 ? fmt(SO.askWait, e.error || "", e.wait_s) : e.error || "");
    redraw();
  });

  function item(a) {
    const pin = a.pin ? keep("ask-pin-" + a.nonce, () => pinInput({ size: 8, placeholder: S.pin })) : null;
    const answer = (allow) => {
      const c = { type: "stealth_answer", nonce: a.nonce, allow };
      if (pin && allow) c.pin = pin.value;
      if (pin) pin.value = "";
      send(c);
    };
    const who = a.kind === "device" ? fmt(SO.askDevice, a.name || "") : fmt(SO.askFamily, a.name || "");
    const error = results.get(a.nonce);
    return el("li", { dataset: { nonce: a.nonce, kind: a.kind || "" } },
      el("span", { class: "grow" }, who),
      pin || "",
      el("button", { class: "primary allow", onclick: () => answer(true) }, SO.askAllow),
      el("button", { class: "deny", onclick: () => answer(false) }, SO.askDeny),
      error ? el("span", { class: "bad" }, error) : "");
  }

  return {
    enter() {
      send({ type: "stealth_asks" });
    },
    card() {
      if (asks.size === 0) return "";
      return el("div", { class: "card", id: "stealth-asks" },
        el("h3", {}, SO.asksTitle),
        el("ul", { class: "list" }, [...asks.values()].map(item)));
    },
  };
}
