// A .dht site's question to keep its data in the Cloud: the background opened this tab with
// the question's id and site in the fragment. The answer goes to the core and the tab
// closes; a tab closed without an answer tells the core so, and a question that the core
// dropped (its wait ran out) says so here.
import { SST, fmt } from "./lib/strings.js";
import { on, send, el, fill } from "./lib/client.js";

const params = new URLSearchParams(location.hash.replace(/^#/, ""));
const id = Number(params.get("id"));
const site = params.get("site") || "";
const root = document.getElementById("ask");
let answered = false;

async function answer(allow) {
  answered = true;
  send({ type: "site_answer", id, allow, dismissed: false });
  const tab = await browser.tabs.getCurrent();
  if (tab) await browser.tabs.remove(tab.id);
}

on("site_ask_cancel", (e) => {
  if (e.id !== id) return;
  answered = true;
  fill(root, el("p", { class: "muted", id: "ask-gone" }, SST.askGone));
});

window.addEventListener("pagehide", () => {
  if (!answered) send({ type: "site_answer", id, allow: false, dismissed: true });
});

fill(root, el("div", { class: "card" },
  el("h2", {}, SST.asksTitle),
  el("p", { id: "ask-text" }, fmt(SST.asks, site)),
  el("div", { class: "row" },
    el("button", { class: "primary", id: "ask-allow", onclick: () => answer(true) }, SST.allow),
    el("button", { id: "ask-deny", onclick: () => answer(false) }, SST.deny))));
