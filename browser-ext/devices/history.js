// The "history" section of the Devices page: the browser's own history of visits, searched,
// opened and cleaned here; the core takes no part.
import { S, fmt } from "../lib/strings.js";
import { el, keep, when, notice } from "../lib/client.js";

const kMaxResults = 200;

export function historySection(redraw) {
  let items = null;
  let text = "";
  let seq = 0;

  async function search() {
    const mine = ++seq;
    let found = [];
    try {
      found = await browser.history.search({ text, startTime: 0, maxResults: kMaxResults });
    } catch (e) {
      notice(String(e.message || e), "error");
    }
    if (mine !== seq) return;
    items = found.sort((a, b) => (b.lastVisitTime || 0) - (a.lastVisitTime || 0));
    redraw();
  }

  async function remove(item) {
    try {
      await browser.history.deleteUrl({ url: item.url });
      notice(fmt(S.historyDeleted, item.title || item.url));
    } catch (e) {
      notice(String(e.message || e), "error");
    }
    search();
  }

  // Visits made or removed elsewhere show at once while the section is open.
  let listening = false;
  const again = () => search();

  function draw() {
    // The section needs no core: it asks the browser as soon as it is shown.
    if (items === null && seq === 0) search();
    const field = keep("history-text", () => el("input", { id: "history-text", type: "search", size: 40,
      placeholder: S.historySearch }));
    const form = el("form", { class: "row", id: "history-form", onsubmit: (e) => {
      e.preventDefault();
      text = field.value.trim();
      search();
    } }, field, el("button", { class: "primary", id: "history-find" }, S.historyFind));
    if (!items) return [form, el("p", { class: "muted" }, S.waiting)];
    if (items.length === 0) return [form, el("p", { class: "muted" }, S.historyEmpty)];
    const ul = el("ul", { class: "list", id: "history-list" });
    for (const it of items) {
      ul.append(el("li", { dataset: { url: it.url } },
        el("span", { class: "grow" },
          el("span", { class: "title" }, it.title || it.url),
          el("br"),
          el("span", { class: "muted url" }, it.url)),
        el("span", { class: "muted" }, when(it.lastVisitTime)),
        el("span", { class: "muted" }, fmt(S.historyVisits, it.visitCount || 0)),
        el("button", { class: "open", onclick: () => browser.tabs.create({ url: it.url }).catch((e) =>
          notice(String(e.message || e), "error")) }, S.open),
        el("button", { class: "delete", onclick: () => remove(it) }, S.del)));
    }
    return [form, ul];
  }

  return {
    enter() {
      if (!listening) {
        browser.history.onVisited.addListener(again);
        browser.history.onVisitRemoved.addListener(again);
        listening = true;
      }
      search();
    },
    leave() {
      if (!listening) return;
      browser.history.onVisited.removeListener(again);
      browser.history.onVisitRemoved.removeListener(again);
      listening = false;
    },
    draw,
  };
}
