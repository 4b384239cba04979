// The "transfers" section of the Devices page: the sending into the Cloud now under way
// (files and bytes each way, paused or not, with pause and cancel) and every file
// transfer between own devices with its progress, retry and cancel, and clearing the
// finished ones. It draws only the core's "tarni_transfer" and "xfer" events, and says what
// the list holds on this kind of device (`link()`: the last "link" "state" event, whose
// storage nodes name this device when it keeps the Cloud's files).
import { S, SX, fmt } from "../lib/strings.js";
import { on, send, el, bytes, when } from "../lib/client.js";

const FINISHED = new Set(["done", "error", "canceled"]);

export function transfersSection(redraw, link) {
  let current = null; // the last "tarni_transfer" event
  let items = null; // the rows of the last "xfer" event

  on("tarni_transfer", (e) => {
    current = e;
    redraw();
  });
  on("xfer", (e) => {
    items = Array.isArray(e.items) ? e.items : [];
    redraw();
  });

  function side(label, s) {
    if (!s || typeof s !== "object" || !s.files) return "";
    return el("p", { class: "side" }, fmt(SX.side, label, s.files, bytes(s.done || 0), bytes(s.total || 0)),
      bar(s.done, s.total));
  }

  function bar(done, total) {
    return el("progress", { max: total > 0 ? total : 1, value: total > 0 ? Math.min(done || 0, total) : 0 });
  }

  function drawCurrent() {
    const c = current;
    const parts = [el("h3", {}, SX.currentTitle)];
    if (!c) parts.push(el("p", { class: "muted" }, S.waiting));
    else {
      parts.push(el("p", { id: "transfer-now" }, c.paused ? SX.paused : c.active ? SX.active : SX.idle));
      parts.push(side(SX.up, c.up), side(SX.down, c.down));
      parts.push(el("div", { class: "row" },
        el("button", { id: "transfer-pause", onclick: () => send({ type: "transfer_pause", on: !c.paused }) },
          c.paused ? SX.resume : SX.pause),
        el("button", { id: "transfer-cancel", onclick: () => send({ type: "transfer_cancel" }) }, SX.cancelQueue)));
    }
    return el("div", { class: "card", id: "transfer-current" }, parts);
  }

  // An outgoing file names its storage device once one takes it; before, it is on its way
  // to the Cloud.
  function peerText(t) {
    const peer = t.peer_name || (t.peer || "").slice(0, 10);
    if (!peer && t.dir !== "in") return SX.toCloud;
    return fmt(t.dir === "in" ? SX.from : SX.to, peer);
  }

  function drawItem(t) {
    const finished = FINISHED.has(t.status);
    return el("li", { class: "xfer", dataset: { id: t.id || "", name: t.name || "", status: t.status || "", dir: t.dir || "" } },
      el("span", { class: "dir" }, t.dir === "in" ? "↓" : "↑"),
      el("span", { class: "grow" },
        el("span", { class: "name" }, t.name || ""), " ",
        el("span", { class: "muted" }, peerText(t)),
        el("br"),
        el("span", { class: "status" }, SX.status[t.status] || t.status || ""),
        t.error ? el("span", { class: "muted error" }, " — " + t.error) : ""),
      bar(t.done, t.size),
      el("span", { class: "muted" }, fmt(SX.amount, bytes(t.done || 0), bytes(t.size || 0))),
      el("span", { class: "muted" }, when(t.ts)),
      t.status === "done" ? "" : el("button", { class: "xfer-retry", onclick: () => send({ type: "xfer_retry", id: t.id }) }, SX.retry),
      finished ? "" : el("button", { class: "xfer-cancel", onclick: () => send({ type: "xfer_cancel", id: t.id }) }, SX.cancel));
  }

  function drawList() {
    const nodes = link() && link().storage && Array.isArray(link().storage.nodes) ? link().storage.nodes : null;
    const parts = [el("h3", {}, SX.listTitle)];
    if (nodes) {
      parts.push(el("p", { class: "muted", id: "xfer-hint" },
        nodes.some((n) => n && n.me === true) ? SX.listHintStorage : SX.listHintMobile));
    }
    if (!items) parts.push(el("p", { class: "muted" }, S.waiting));
    else if (!items.length) parts.push(el("p", { class: "muted", id: "xfer-none" }, SX.none));
    else parts.push(el("ul", { class: "list", id: "xfers" }, items.map(drawItem)));
    parts.push(el("div", { class: "row" },
      el("button", { id: "xfer-clear", onclick: () => send({ type: "xfer_clear" }) }, SX.clear),
      el("button", { id: "xfer-refresh", onclick: () => send({ type: "xfer_list" }) }, S.refresh)));
    return el("div", { class: "card", id: "xfer-card" }, parts);
  }

  return {
    enter() {
      send({ type: "transfer_state" });
      send({ type: "xfer_list" });
    },
    leave() {},
    draw() {
      return [drawCurrent(), drawList()];
    },
  };
}
