// The device question of saving a page to the Cloud: the background opened this tab with
// its token in the fragment; the answer goes back to it and the tab closes.
import { ST, fmt, S } from "./lib/strings.js";
import { el, fill } from "./lib/client.js";

const token = location.hash.replace(/^#/, "");
const bar = document.getElementById("bar");
const where = document.getElementById("where");

async function answer(device) {
  await browser.runtime.sendMessage({ type: "korvel-save-to", token, device });
  const tab = await browser.tabs.getCurrent();
  if (tab) await browser.tabs.remove(tab.id);
}

async function start() {
  fill(bar, el("h2", {}, ST.saveTitle));
  const ask = await browser.runtime.sendMessage({ type: "korvel-save-ask", token }).catch(() => null);
  if (!ask || !Array.isArray(ask.nodes)) return fill(where, el("p", { class: "muted" }, ST.saveGone));
  fill(where, el("div", { class: "card" },
    el("p", {}, fmt(ST.saveWhere, ask.title || "")),
    el("ul", { class: "list", id: "save-nodes" }, ask.nodes.map((n) => el("li", { dataset: { id: n.id } },
      el("span", { class: "dot" + (n.online ? " on" : "") }),
      el("span", { class: "grow" }, n.name || n.id, n.me ? " (" + S.thisDevice + ")" : ""),
      el("button", { class: n.id === ask.preselect ? "primary save-to" : "save-to", onclick: () => answer(n.id) }, ST.saveTitle)))),
    el("div", { class: "row" }, el("button", { id: "save-cancel", onclick: () => answer("") }, ST.saveCancel))));
}

start();
