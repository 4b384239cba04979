// The "tabs" section of the Devices page: the tabs of every own device as the storage
// devices keep them (`tabs_sets`), each with its icon, opened here with one press, and its
// snapshot shown by snapshot.html. Icons and snapshots are pictures kept by hash; the core
// finds them (`tabs_snapshot`) here or on the storage devices.
import { S, fmt } from "../lib/strings.js";
import { on, send, el, picture, when, notice } from "../lib/client.js";

const kAgainMs = 15000;
const kMaxIcons = 300;

// The page's picture for Base64 bytes that the core sent: PNG for icons, JPEG for snapshots.
export function pictureAddress(data) {
  if (typeof data !== "string" || data === "") return "";
  const type = data.startsWith("iVBOR") ? "image/png" : data.startsWith("/9j/") ? "image/jpeg" : "";
  return type ? "data:" + type + ";base64," + data : "";
}

export function snapshotPage(tab) {
  return browser.runtime.getURL("snapshot.html") + "#" +
    encodeURIComponent(JSON.stringify({ title: tab.title || "", url: tab.url, snapshot: tab.snapshot }));
}

// What a person reads for a tab's address: the pages of this extension (the same on every
// own device) by their name, every other address as it is.
export function addressText(url) {
  const base = browser.runtime.getURL("");
  if (typeof url !== "string" || !url.startsWith(base)) return url || "";
  const page = url.slice(base.length).split(/[?#]/)[0];
  return page === "start.html" || page === "" ? S.tabsStartPage : S.tabsOwnPage;
}

export function tabsSection(redraw) {
  let sets = null; // the last "sets" event for this page
  let ask = null;
  let question = null; // { tab, device } waiting for the answer
  let timer = 0;
  const icons = new Map(); // hash → picture address, "" while asked

  const askSets = () => send({ type: "tabs_sets", for: "tabs" });

  function askIcons() {
    for (const set of (sets && sets.sets) || []) {
      for (const t of Array.isArray(set.tabs) ? set.tabs : []) {
        for (const f of Array.isArray(t.favicons) ? t.favicons : []) {
          if (!f || typeof f.hash !== "string" || icons.has(f.hash) || icons.size >= kMaxIcons) continue;
          icons.set(f.hash, "");
          send({ type: "tabs_snapshot", hash: f.hash });
        }
      }
    }
  }

  on("tabs", (e) => {
    if (e.kind === "sets" && e.for === "tabs") {
      sets = e;
      if (e.ask && typeof e.ask === "object") ask = e.ask;
      askIcons();
      redraw();
    } else if (e.kind === "snapshot" && icons.get(e.hash) === "") {
      icons.set(e.hash, pictureAddress(e.data) || "-");
      redraw();
    } else if (e.kind === "ask") {
      ask = { here: e.here, all: e.all };
      redraw();
    }
  });

  function openHere(tab) {
    question = null;
    browser.tabs.create({ url: tab.url }).catch((e) => notice(String(e.message || e), "error"));
    redraw();
  }

  function iconOf(tab) {
    const f = (Array.isArray(tab.favicons) ? tab.favicons : []).filter((x) => x && typeof x.hash === "string");
    // The icon closest to 32 pixels: the list is ordered by size.
    const best = f.find((x) => (x.size || 0) >= 32) || f[f.length - 1];
    const src = best ? icons.get(best.hash) : "";
    const img = src && src !== "-" ? picture(src, "") : null;
    if (img) img.classList.add("tab-icon");
    return img || el("span", { class: "tab-icon none" });
  }

  function drawTab(set, tab) {
    const asks = !set.me && tab.selected && ask && ask.here !== false && ask.all !== false;
    return el("li", { class: "tab", dataset: { url: tab.url } },
      iconOf(tab),
      el("span", { class: "grow" },
        el("span", { class: "title" }, tab.title || addressText(tab.url)),
        el("br"),
        el("span", { class: "muted url" }, addressText(tab.url))),
      tab.selected ? el("span", { class: "muted selected" }, S.tabsSelected) : "",
      tab.snapshot && tab.snapshot.hash ? el("button", {
        class: "snapshot",
        title: S.tabsSnapshotHint,
        onclick: () => browser.tabs.create({ url: snapshotPage(tab) }),
      }, el("img", { src: "icons/snapshot.svg", alt: "", class: "icon" }), S.tabsSnapshot) : "",
      el("button", {
        class: "open",
        onclick: () => {
          if (!asks) return openHere(tab);
          question = { tab, device: set.name || "" };
          redraw();
        },
      }, S.tabsOpen));
  }

  function drawQuestion() {
    if (!question) return "";
    const { tab, device } = question;
    return el("div", { class: "card", id: "tabs-question" },
      el("p", {}, fmt(S.tabsAskQuestion, tab.title || tab.url, device)),
      el("div", { class: "row" },
        el("button", { class: "primary", id: "tabs-ask-yes", onclick: () => openHere(tab) }, S.tabsAskYes),
        el("button", { id: "tabs-ask-no", onclick: () => { question = null; redraw(); } }, S.tabsAskNo)));
  }

  function draw() {
    const here = el("input", { type: "checkbox", id: "tabs-ask-here", checked: !ask || ask.here !== false,
      onchange: (e) => send({ type: "tabs_ask", here: e.target.checked }) });
    const all = el("input", { type: "checkbox", id: "tabs-ask-all", checked: !ask || ask.all !== false,
      onchange: (e) => send({ type: "tabs_ask", all: e.target.checked }) });
    const parts = [el("div", { class: "card" },
      el("label", { class: "row" }, here, S.tabsAskHere),
      el("label", { class: "row" }, all, S.tabsAskAll),
      el("div", { class: "row" }, el("button", { id: "tabs-refresh", onclick: askSets }, S.tabsRefresh))),
    drawQuestion()];
    if (!sets) return [...parts, el("p", { class: "muted" }, S.waiting)];
    const list = Array.isArray(sets.sets) ? sets.sets : [];
    if (sets.from !== "cloud") parts.push(el("p", { class: "muted", id: "tabs-local" }, S.tabsFromLocal));
    if (list.length === 0) parts.push(el("p", { class: "muted" }, S.tabsNoDevices));
    const box = el("div", { id: "tabs-sets" });
    for (const set of list) {
      const tabs = Array.isArray(set.tabs) ? set.tabs : [];
      box.append(el("div", { class: "card device-tabs", dataset: { device: set.device || "", me: set.me ? "1" : "" } },
        el("h3", {}, fmt(S.tabsCount, set.name || String(set.device || "").slice(0, 10) + "…", tabs.length),
          set.me ? el("span", { class: "muted" }, " — " + S.thisDevice) : ""),
        set.ts ? el("p", { class: "muted" }, when(set.ts)) : "",
        tabs.length ? el("ul", { class: "list" }, tabs.map((t) => drawTab(set, t))) : el("p", { class: "muted" }, S.tabsNone)));
    }
    parts.push(box);
    return parts;
  }

  return {
    enter() {
      askSets();
      clearInterval(timer);
      timer = setInterval(askSets, kAgainMs);
    },
    leave() {
      clearInterval(timer);
      timer = 0;
      question = null;
    },
    draw,
  };
}
