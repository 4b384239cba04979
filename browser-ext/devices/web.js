// The "web" section of the Devices page: the zone .dht (creating it, its nodes among the own
// Veko devices, its names with their device, title and validity, looking a name up), this
// device's web server switch and the sites of the zone. A site is published from a folder
// of files the user picks (the site's folder under «Сайты» in the Cloud, or another): the
// core carries text only, so the page reads each file as UTF-8 and sends them all with the
// draft ".site.json" that records what was published.
import { S, SW, fmt } from "../lib/strings.js";
import { on, send, el, keep, notice, when, day, filePick } from "../lib/client.js";

// What the core takes in one publish: files (the draft among them) and bytes of text.
const kPublishFiles = 64;
const kPublishBytes = 4 * 1024 * 1024;
const kSuffix = ".dht";
const kDayEnd = "T23:59:59";

const shortId = (id) => (typeof id === "string" ? id.slice(0, 10) + "…" : "");
const list = (v) => (Array.isArray(v) ? v : []);

// The validity of a name: no end, until a day, expired, or withdrawn.
function validity(entry, now) {
  if (entry.removed) return SW.nameRemoved;
  if (!entry.until) return SW.nameNoEnd;
  const until = day(entry.until * 1000);
  return entry.until < now ? fmt(SW.nameExpired, until) : fmt(SW.nameUntilAt, until);
}

// The relative path of a picked file inside the site: without the picked folder's own name.
function sitePath(file) {
  const rel = typeof file.webkitRelativePath === "string" && file.webkitRelativePath ? file.webkitRelativePath : file.name;
  const parts = rel.split("/").filter((p) => p !== "");
  return (parts.length > 1 && file.webkitRelativePath ? parts.slice(1) : parts).join("/");
}

// The files of a publish read from the picked ones: text files only, hidden ones left out,
// with the reasons for what was left out; or an error when nothing can be published.
export async function gatherSite(files, from) {
  const out = {};
  const skipped = [];
  const names = [];
  let total = 0;
  const strict = new TextDecoder("utf-8", { fatal: true });
  for (const f of files) {
    const rel = sitePath(f);
    if (!rel) continue;
    if (rel.split("/").some((p) => p.startsWith("."))) {
      skipped.push(fmt(SW.siteHidden, rel));
      continue;
    }
    let text;
    try {
      text = strict.decode(new Uint8Array(await f.arrayBuffer()));
    } catch (e) {
      skipped.push(e instanceof TypeError ? fmt(SW.siteNoText, rel) : fmt(SW.siteReadFailed, rel, String(e.message || e)));
      continue;
    }
    out[rel] = text;
    names.push(rel);
    total += new TextEncoder().encode(text).length;
  }
  if (names.length === 0) return { error: SW.siteNoFiles, skipped };
  if (names.length + 1 > kPublishFiles) return { error: fmt(SW.siteTooMany, kPublishFiles - 1), skipped };
  const draft = JSON.stringify({ from, files: names.sort(), at: Date.now() });
  if (total + new TextEncoder().encode(draft).length > kPublishBytes) {
    return { error: fmt(SW.siteTooBig, kPublishBytes >> 20), skipped };
  }
  out[".site.json"] = draft;
  return { files: out, count: names.length, skipped };
}

export function webSection(redraw) {
  let zone = null; // the "zone" state event
  let web = null; // the "web" event
  let lookup = null; // { name, asking } or the "zone_lookup" event
  const publishing = new Map(); // site name → the state line of its publish

  on("zone", (e) => {
    zone = e;
    redraw();
  });
  on("web", (e) => {
    web = e;
    if (typeof e.published === "string") {
      publishing.delete(e.published);
      notice(fmt(SW.sitePublished, e.published));
    }
    redraw();
  });
  // The answer to the last question asked here; the page asks one at a time.
  on("zone_lookup", (e) => {
    lookup = e;
    redraw();
  });
  // A refused publish comes back as the core's error notice: its line goes.
  on("error", () => {
    if (publishing.size === 0) return;
    publishing.clear();
    redraw();
  });

  function deviceName(id) {
    if (!zone) return shortId(id);
    const d = list(zone.devices).find((x) => x.id === id);
    return d ? d.name || shortId(id) : shortId(id);
  }

  function drawZone() {
    if (!zone) return el("div", { class: "card" }, el("h3", {}, SW.zoneTitle), el("p", { class: "muted" }, S.waiting));
    const parts = [el("h3", {}, SW.zoneTitle)];
    if (!zone.key) {
      parts.push(el("p", { id: "zone-none" }, SW.zoneNone));
      if (zone.can_create) {
        parts.push(el("div", { class: "row" },
          el("button", { id: "zone-create", class: "primary", onclick: () => send({ type: "zone_create" }) }, SW.zoneCreate)));
      } else {
        parts.push(el("p", { class: "muted" }, zone.builtin ? SW.zoneBuiltin : SW.zoneCantCreate));
      }
      return el("div", { class: "card", id: "zone" }, parts);
    }
    parts.push(el("p", { id: "zone-key" }, fmt(SW.zoneKey, shortId(zone.key))));
    parts.push(el("p", { class: "muted", id: "zone-role" }, zone.owner ? SW.zoneOwner : SW.zoneMember));
    if (zone.node) parts.push(el("p", { class: "muted" }, SW.zoneThisNode));
    return el("div", { class: "card", id: "zone" }, parts);
  }

  // The own Veko devices with their node standing; nodes that are no own device after them.
  function drawNodes() {
    const devices = list(zone.devices);
    const ul = el("ul", { class: "list", id: "zone-devices" });
    for (const d of devices) {
      ul.append(el("li", { dataset: { id: d.id, node: d.node ? "1" : "", me: d.me ? "1" : "" } },
        el("span", { class: "dot" + (d.online ? " on" : "") }),
        el("span", { class: "grow name" }, d.name || shortId(d.id)),
        el("span", { class: "muted" }, d.node ? SW.nodeOn : SW.nodeOff),
        zone.owner ? el("button", {
          class: "zone-node",
          onclick: () => send({ type: "zone_node", id: d.id, on: !d.node }),
        }, d.node ? SW.nodeRemove : SW.nodeAdd) : ""));
    }
    for (const n of list(zone.nodes).filter((x) => !x.mine)) {
      ul.append(el("li", { dataset: { id: n.id, node: "1" } },
        el("span", { class: "dot" + (n.online ? " on" : "") }),
        el("span", { class: "grow name" }, n.name || shortId(n.id)),
        el("span", { class: "muted" }, SW.nodeForeign),
        zone.owner ? el("button", { class: "zone-node", onclick: () => send({ type: "zone_node", id: n.id, on: false }) },
          SW.nodeRemove) : ""));
    }
    return el("div", { class: "card" },
      el("h3", {}, SW.nodesTitle),
      el("p", { class: "muted" }, SW.nodesHint),
      ul.children.length ? ul : el("p", { class: "muted" }, SW.nodesNone));
  }

  function drawNames() {
    const ul = el("ul", { class: "list", id: "zone-names" });
    for (const n of list(zone.names)) {
      ul.append(el("li", { dataset: { name: n.name, live: n.live ? "1" : "" } },
        el("span", { class: "grow" },
          el("span", { class: "name" }, n.name),
          n.title ? el("span", { class: "muted title" }, " — " + n.title) : ""),
        el("span", { class: "muted host" }, n.server ? SW.nameService : fmt(SW.nameOn, n.host_name || shortId(n.host))),
        el("span", { class: "muted until" }, validity(n, zone.now || Date.now() / 1000)),
        zone.owner && n.live && !n.server ? el("button", {
          class: "zone-name-del",
          onclick: () => send({ type: "zone_name_del", name: n.name }),
        }, SW.nameDel) : ""));
    }
    const parts = [el("h3", {}, SW.namesTitle), ul.children.length ? ul : el("p", { class: "muted" }, SW.namesNone)];
    if (zone.owner) parts.push(drawNameForm());
    return el("div", { class: "card" }, parts);
  }

  function drawNameForm() {
    const name = keep("zone-name", () => el("input", { id: "zone-name", placeholder: SW.nameField, size: 28 }));
    const host = keep("zone-host", () => el("select", { id: "zone-host" }));
    const title = keep("zone-title", () => el("input", { id: "zone-title", placeholder: SW.nameTitleField, size: 28, maxLength: 80 }));
    const until = keep("zone-until", () => el("input", { id: "zone-until", type: "date" }));
    // The choice survives redrawing while the device stays in the list.
    const chosen = host.value;
    const devices = list(zone.devices);
    host.replaceChildren(...devices.map((d) => el("option", { value: d.id }, d.name || shortId(d.id))));
    if (devices.length === 0) host.append(el("option", { value: "" }, SW.nameHostNone));
    const me = devices.find((d) => d.me);
    host.value = devices.some((d) => d.id === chosen) ? chosen : me ? me.id : devices.length ? devices[0].id : "";
    const submit = () => {
      let text = name.value.trim().toLowerCase();
      if (!text) return notice(SW.nameEmpty, "error");
      if (!text.includes(".")) text += kSuffix;
      const day = until.value ? Math.floor(new Date(until.value + kDayEnd).getTime() / 1000) : 0;
      send({ type: "zone_name_set", name: text, host: host.value, title: title.value.trim(), until: day > 0 ? day : 0 });
      name.value = "";
      title.value = "";
    };
    return el("div", { class: "row", id: "zone-name-form" },
      name,
      el("label", { class: "row" }, SW.nameHost, host),
      title,
      el("label", { class: "row" }, SW.nameUntil, until),
      el("button", { id: "zone-name-set", class: "primary", onclick: submit }, SW.nameSet));
  }

  function lookupText() {
    if (!lookup) return "";
    if (lookup.asking) return fmt(SW.lookupAsking, lookup.name);
    if (typeof lookup.error === "string") return fmt(SW.lookupFailed, lookup.name || "", lookup.error);
    if (lookup.found) {
      return fmt(SW.lookupFound, lookup.name, lookup.title ? "«" + lookup.title + "»" : SW.lookupNoTitle,
        deviceName(lookup.host), lookup.until ? fmt(SW.nameUntilAt, day(lookup.until * 1000))
          : SW.nameNoEnd);
    }
    return fmt(lookup.free ? SW.lookupFree : SW.lookupHeld, lookup.name);
  }

  function drawLookup() {
    const field = keep("zone-lookup-name", () => el("input", { id: "zone-lookup-name", placeholder: SW.lookupField, size: 28 }));
    const net = keep("zone-lookup-net", () => el("input", { id: "zone-lookup-net", type: "checkbox" }));
    const ask = (e) => {
      e.preventDefault();
      const name = field.value.trim();
      if (!name) return;
      lookup = { name: name.toLowerCase(), asking: true };
      send({ type: "zone_lookup", name, net: net.checked });
      redraw();
    };
    return el("div", { class: "card" },
      el("h3", {}, SW.lookupTitle),
      el("form", { class: "row", id: "zone-lookup-form", onsubmit: ask }, field,
        el("button", { id: "zone-lookup", class: "primary" }, SW.lookupGo)),
      el("label", { class: "row" }, net, SW.lookupNet),
      lookup ? el("p", { id: "zone-lookup-result", class: lookup.error ? "error" : "" }, lookupText()) : "");
  }

  function drawServer() {
    const parts = [el("h3", {}, SW.webTitle)];
    if (!web) {
      parts.push(el("p", { class: "muted" }, S.waiting));
    } else if (!web.node) {
      parts.push(el("p", { class: "muted", id: "web-state" }, SW.webNotNode));
    } else {
      parts.push(el("label", { class: "row" },
        el("input", { type: "checkbox", id: "web-on", checked: !!web.on, onchange: (e) => send({ type: "web_enable", on: e.target.checked }) }),
        SW.webSwitch));
      parts.push(el("p", { id: "web-state", class: web.on ? "" : "muted" }, web.on ? SW.webOn : SW.webOff));
    }
    return el("div", { class: "card" }, parts);
  }

  async function publish(site, picker) {
    const files = Array.from(picker.files || []);
    const first = files.find((f) => f.webkitRelativePath);
    const from = first ? first.webkitRelativePath.split("/")[0] : "";
    const gathered = await gatherSite(files, from);
    // What was left out stays on screen: the site lacks it.
    for (const why of gathered.skipped) notice(why, "error");
    if (gathered.error) return notice(gathered.error, "error");
    publishing.set(site.name, fmt(SW.sitePublishing, site.name, gathered.count));
    redraw();
    send({ type: "web_publish", name: site.name, files: gathered.files });
    picker.value = "";
  }

  function drawSite(site) {
    const hostName = (list(web.hosts).find((h) => h.id === site.host) || {}).name || deviceName(site.host);
    const picker = keep("site-files-" + site.name, () =>
      el("input", { type: "file", class: "site-files", multiple: true, webkitdirectory: true, title: SW.sitePick }));
    const draft = site.draft && typeof site.draft === "object" ? site.draft : null;
    const state = publishing.get(site.name);
    return el("li", { class: "site", dataset: { name: site.name, here: site.here ? "1" : "" } },
      el("div", { class: "row" },
        el("span", { class: "grow" },
          el("span", { class: "name" }, site.name),
          site.title ? el("span", { class: "muted title" }, " — " + site.title) : ""),
        el("span", { class: "muted" }, fmt(SW.siteOn, hostName)),
        el("span", { class: "muted files" }, typeof site.files === "number" ? fmt(SW.siteFiles, site.files) : SW.siteFilesUnknown),
        site.index === false ? el("span", { class: "muted" }, SW.siteNoIndex) : "",
        el("button", {
          class: "site-open",
          onclick: () => browser.tabs.create({ url: "http://" + site.name + "/" }).catch((e) => notice(String(e.message || e), "error")),
        }, SW.siteOpen)),
      draft && typeof draft.at === "number" ? el("p", { class: "muted draft" },
        fmt(SW.siteLast, when(draft.at), Array.isArray(draft.files) ? draft.files.length : "")) : "",
      el("p", { class: "muted" }, fmt(SW.siteFolderHint, SW.sitesTitle, site.name)),
      el("div", { class: "row" }, filePick(picker),
        el("button", { class: "site-publish primary", disabled: !!state, onclick: () => publish(site, picker) }, SW.sitePublish),
        state ? el("span", { class: "muted publishing" }, state) : ""));
  }

  function drawSites() {
    const parts = [el("h3", {}, SW.sitesTitle)];
    if (!web) return el("div", { class: "card" }, parts, el("p", { class: "muted" }, S.waiting));
    if (web.node && web.dir) parts.push(el("p", { class: "muted", id: "sites-dir" }, fmt(SW.sitesFolder, web.dir)));
    const sites = list(web.sites);
    parts.push(sites.length ? el("ul", { class: "list", id: "sites" }, sites.map(drawSite))
      : el("p", { class: "muted" }, SW.sitesNone));
    return el("div", { class: "card" }, parts);
  }

  function draw() {
    const parts = [drawZone()];
    if (zone && zone.key) parts.push(drawNodes(), drawNames(), drawLookup());
    parts.push(drawServer());
    if (zone && zone.key) parts.push(drawSites());
    return parts;
  }

  return {
    enter() {
      send({ type: "zone_state" });
      send({ type: "web_state" });
    },
    leave() {},
    draw,
  };
}
