// The Communicator's offers: a gateway pass or a place in a family cloud received in a
// conversation opens its action here. The code goes to the core as if it had been
// scanned, so the gateway or the family cloud checks it and reports as it always does.
import { SP, fmt } from "../lib/strings.js";
import { send, el } from "../lib/client.js";
import { hooks, view } from "./hooks.js";

const used = new Set(); // message ids whose code this page has passed on

function offer(title, action, termsName) {
  return (m) => {
    const name = termsName(m);
    const usable = !m.out && typeof m.ticket === "string" && m.ticket.trim().startsWith("endpoint");
    return el("div", { class: "text offer" }, title, name ? el("div", { class: "muted" }, fmt(SP.offerName, name)) : "",
      m.out ? el("div", { class: "muted" }, SP.offerSent)
        : used.has(m.id) ? el("div", { class: "muted offer-state" }, SP.offerUsed)
        : usable ? el("button", {
          class: "primary offer-use",
          onclick: () => {
            used.add(m.id);
            send({ type: "use_code", text: m.ticket.trim() });
            view.renderChat();
          },
        }, action) : "");
  };
}

const nameOf = (o) => {
  if (!o || typeof o !== "object") return "";
  return typeof o.host_name === "string" ? o.host_name : typeof o.name === "string" ? o.name : "";
};
hooks.kinds.gateway_offer = offer(SP.gwOffer, SP.gwOfferJoin, (m) => nameOf(m.pass));
hooks.kinds.famcloud_offer = offer(SP.fcOffer, SP.fcOfferJoin, (m) => nameOf(m.cloud));
