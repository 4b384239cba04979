// The "cloudsites" section of the Devices page: the .dht sites that asked to keep their
// data in this Cloud, whether each may, what it keeps there, and clearing or revoking it;
// and whether new Cloud files from the other own devices are announced. A site's question
// itself opens in a tab of its own (site_ask.html). It draws the core's "tarni_sites" and
// "link" "state" events.
import { S, SST, fmt } from "../lib/strings.js";
import { on, send, el, bytes } from "../lib/client.js";

export function cloudSitesSection(redraw, linkState) {
  let sites = null; // the last "tarni_sites" event

  on("tarni_sites", (e) => {
    sites = e;
    redraw();
  });

  function drawSite(s) {
    return el("li", { class: "cloud-site", dataset: { site: s.site || "", allowed: s.allowed ? "1" : "" } },
      el("span", { class: "grow name" }, s.site || ""),
      el("span", { class: "muted state" }, s.allowed ? SST.allowed : SST.notAllowed),
      el("span", { class: "muted use" }, fmt(SST.use, bytes(s.bytes || 0), s.count || 0)),
      s.allowed ? el("button", { class: "site-revoke", onclick: () => send({ type: "tarni_site_revoke", site: s.site }) }, SST.revoke) : "",
      el("button", { class: "site-clear", onclick: () => send({ type: "tarni_site_clear", site: s.site }) }, SST.clear));
  }

  function drawSites() {
    const parts = [el("h3", {}, SST.title)];
    if (!sites) parts.push(el("p", { class: "muted" }, S.waiting));
    else {
      const items = Array.isArray(sites.items) ? sites.items : [];
      if (typeof sites.quota === "number") parts.push(el("p", { class: "muted" }, fmt(SST.quota, bytes(sites.quota))));
      parts.push(items.length ? el("ul", { class: "list", id: "cloud-sites" }, items.map(drawSite))
        : el("p", { class: "muted", id: "cloud-sites-none" }, SST.none));
    }
    return el("div", { class: "card" }, parts);
  }

  function drawNotify() {
    const link = linkState();
    const on = !!(link && link.storage && link.storage.notify_files);
    return el("div", { class: "card" },
      el("label", { class: "row" }, el("input", {
        type: "checkbox",
        id: "notify-files",
        checked: on,
        disabled: !link,
        onchange: (e) => send({ type: "tarni_notify_files", on: e.target.checked }),
      }), SST.notifyFiles));
  }

  return {
    enter() {
      send({ type: "tarni_sites" });
      send({ type: "link_state" });
    },
    leave() {},
    draw() {
      return [drawSites(), drawNotify()];
    },
  };
}
