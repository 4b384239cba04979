// The browser's own downloads on the "downloads" section: the files this browser saved on
// the computer's disk, with their full paths, which the core takes as they are. Each can be
// kept in this device's encrypted Cloud as a download, brought into the Cloud (several at
// once, with a line per file), shared to one own device or opened with the system's
// program. The results come back as the core's events.
import { S, SCL, fmt } from "../lib/strings.js";
import { on, send, el, keep, bytes, when, notice } from "../lib/client.js";
import { onImport } from "./cloud.js";

const kShown = 50;

export function browserFiles(redraw, ownDevices) {
  let files = null; // the browser's finished downloads that are still on disk
  let progress = "";
  const saved = new Set(); // paths that the core kept as Cloud downloads
  const picked = new Set(); // paths picked for bringing into the Cloud or sharing

  async function load() {
    if (typeof browser === "undefined" || !browser.downloads) {
      files = [];
      redraw();
      return;
    }
    try {
      const found = await browser.downloads.search({ state: "complete", exists: true, orderBy: ["-startTime"], limit: kShown });
      files = found.filter((d) => typeof d.filename === "string" && d.filename.startsWith("/"));
    } catch (e) {
      files = [];
      notice(fmt(SCL.downloadsNotRead, String(e.message || e)), "error");
    }
    redraw();
  }
  if (typeof browser !== "undefined" && browser.downloads) {
    browser.downloads.onChanged.addListener((d) => {
      if (d.state && d.state.current === "complete") load();
    });
    browser.downloads.onErased.addListener(() => load());
  }

  on("tarni", (e) => {
    if (e.kind !== "download_saved") return;
    if (typeof e.path === "string") saved.add(e.path);
    notice(fmt(SCL.downloadKept, e.name || ""));
    redraw();
  });
  onImport((text) => {
    progress = text;
    redraw();
  });

  const nameOf = (d) => d.filename.slice(d.filename.lastIndexOf("/") + 1);

  function drawRow(d) {
    const path = d.filename;
    const name = nameOf(d);
    return el("li", { class: "browser-file", dataset: { path, name } },
      el("input", { type: "checkbox", class: "pick", checked: picked.has(path), onchange: (e) => {
        if (e.target.checked) picked.add(path);
        else picked.delete(path);
        redraw();
      } }),
      el("span", { class: "grow" }, el("span", { class: "name" }, name), el("br"),
        el("span", { class: "muted" }, path)),
      el("span", { class: "muted" }, bytes(d.fileSize >= 0 ? d.fileSize : d.totalBytes)),
      el("span", { class: "muted" }, when(Date.parse(d.endTime || d.startTime))),
      saved.has(path) ? el("span", { class: "muted kept" }, SCL.kept) : el("button", {
        class: "keep",
        onclick: () => send({ type: "tarni_download", path, url: d.finalUrl || d.url || "", name, mime: d.mime || "" }),
      }, SCL.keep),
      el("button", { class: "open-path", onclick: () => send({ type: "link_open", path }) }, S.open));
  }

  function drawPicked() {
    if (!picked.size) return el("p", { class: "muted" }, SCL.filesPickHint);
    const paths = [...picked];
    const target = keep("share-target", () => el("select", { id: "share-target" }));
    const chosen = target.value;
    target.replaceChildren(...ownDevices().filter((x) => !x.me).map((x) => el("option", { value: x.id }, x.name || x.id.slice(0, 10) + "…")));
    if ([...target.options].some((o) => o.value === chosen)) target.value = chosen;
    return el("div", { class: "row", id: "files-picked" },
      fmt(SCL.pickedCount, picked.size),
      el("button", { id: "files-import", class: "primary", onclick: () => {
        progress = "";
        send({ type: "cloud_import", paths });
        picked.clear();
        redraw();
      } }, SCL.filesImport),
      target.options.length ? [target, el("button", { id: "files-share", onclick: () => {
        send({ type: "cloud_share", paths, target: target.value });
        notice(fmt(SCL.shared, paths.length));
        picked.clear();
        redraw();
      } }, SCL.filesShare)] : "");
  }

  return {
    enter() {
      load();
    },
    draw() {
      const parts = [el("h3", {}, SCL.browserFiles)];
      if (!files) parts.push(el("p", { class: "muted" }, S.waiting));
      else if (!files.length) parts.push(el("p", { class: "muted", id: "browser-files-none" }, SCL.noBrowserFiles));
      else parts.push(drawPicked(), el("ul", { class: "list", id: "browser-files" }, files.map(drawRow)));
      if (progress) parts.push(el("p", { class: "muted", id: "files-progress" }, progress));
      return el("div", { class: "card", id: "browser-files-card" }, parts);
    },
  };
}
