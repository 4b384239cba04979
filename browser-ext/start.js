// The start page (home page and every new tab): a search with the browser's default
// engine and tiles of the sites the user opens most.
import { S, fmt } from "./lib/strings.js";
import { el, fill, picture, notice } from "./lib/client.js";
import { pinSetupCard, onLock } from "./devices/lock.js";

const kTiles = 12;
const root = document.getElementById("start");
const field = el("input", { id: "search-text", type: "search", placeholder: S.startSearch, autocomplete: "off" });
const tiles = el("div", { id: "tiles" });
// While no PIN is set the start page offers the first one.
const pinOffer = el("div", { id: "pin-offer" });
onLock(() => fill(pinOffer, pinSetupCard()));

async function search(e) {
  e.preventDefault();
  const text = field.value.trim();
  if (!text) return;
  try {
    const tab = await browser.tabs.getCurrent();
    await browser.search.search({ query: text, tabId: tab ? tab.id : undefined });
  } catch (err) {
    notice(fmt(S.startSearchFailed, err.message || err), "error");
  }
}

function hostOf(url) {
  try {
    return new URL(url).hostname;
  } catch (e) {
    return url;
  }
}

function tile(site) {
  const name = site.title || hostOf(site.url);
  const icon = picture(site.favicon || "", "");
  return el("a", { class: "tile", href: site.url, title: site.url, dataset: { url: site.url } },
    icon || el("span", { class: "letter" }, Array.from(hostOf(site.url))[0] || "?"),
    el("span", { class: "name" }, name));
}

const isWeb = (s) => s && typeof s.url === "string" && /^https?:/.test(s.url);

// The browser ranks its top sites only once it has weighed the visits, which it does when
// idle, and leaves out pages opened once or twice: until then the history gives the
// pages opened most, the latest first among equals.
async function visited() {
  try {
    const items = await browser.history.search({ text: "", startTime: 0, maxResults: 500 });
    return items.filter(isWeb)
      .sort((a, b) => (b.visitCount || 0) - (a.visitCount || 0) || (b.lastVisitTime || 0) - (a.lastVisitTime || 0))
      .map((h) => ({ url: h.url, title: h.title || "" }));
  } catch (e) {
    return [];
  }
}

async function showTiles() {
  let sites = [];
  try {
    sites = await browser.topSites.get({ includeFavicon: true, limit: kTiles, onePerDomain: false });
  } catch (e) {
    sites = [];
  }
  sites = sites.filter(isWeb);
  if (sites.length === 0) sites = await visited();
  sites = sites.slice(0, kTiles);
  fill(tiles, sites.length ? sites.map(tile) : el("p", { class: "muted", id: "no-tiles" }, S.startNoTiles));
}

fill(root,
  el("h1", {}, S.startTitle),
  pinOffer,
  el("form", { class: "row", id: "search-form", onsubmit: search }, field,
    el("button", { class: "primary", id: "search-go" }, S.startSearchGo)),
  el("h3", {}, S.startTiles),
  tiles);
// Under a screen the page is out of sight: the person types there, not here.
if (!document.hidden) field.focus();
showTiles();
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible") showTiles();
});
