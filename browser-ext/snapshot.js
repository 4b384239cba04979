// The snapshot of a tab: the fragment holds the URI-encoded JSON {title, url, snapshot},
// written by the window's list of all tabs or by the Devices page; the picture itself is
// asked from the core by its hash (here or on the storage devices).
import { S, fmt } from "./lib/strings.js";
import { on, send, whenLinkUp, el, fill, picture, when } from "./lib/client.js";
import { pictureAddress } from "./devices/tabs.js";

const root = document.getElementById("snapshot");
let wanted = null;
let shown = null; // { src } or { error }

function readFragment() {
  try {
    const v = JSON.parse(decodeURIComponent(location.hash.replace(/^#/, "")));
    if (!v || typeof v !== "object") throw new Error(typeof v);
    return { title: typeof v.title === "string" ? v.title : "", url: typeof v.url === "string" ? v.url : "",
      snapshot: v.snapshot && typeof v.snapshot.hash === "string" ? v.snapshot : null };
  } catch (e) {
    return { error: String(e.message || e) };
  }
}

function render() {
  if (wanted.error) {
    fill(root, el("h2", {}, S.snapshotTitle), el("p", { class: "muted", id: "snapshot-error" }, fmt(S.snapshotBad, wanted.error)));
    return;
  }
  document.title = wanted.title ? S.snapshotTitle + " — " + wanted.title : S.snapshotTitle;
  const page = /^https?:/.test(wanted.url) ? el("button", {
    id: "snapshot-open",
    onclick: () => browser.tabs.update({ url: wanted.url }),
  }, S.snapshotOpenPage) : "";
  let body;
  if (!wanted.snapshot) body = el("p", { class: "muted", id: "snapshot-error" }, S.snapshotNone);
  else if (!shown) body = el("p", { class: "muted" }, S.snapshotWaiting);
  else if (shown.error) body = el("p", { class: "muted", id: "snapshot-error" }, shown.error);
  else body = picture(shown.src, wanted.title) || el("p", { class: "muted", id: "snapshot-error" }, S.snapshotNone);
  if (body.tagName === "IMG") body.id = "snapshot-picture";
  fill(root,
    el("h2", { id: "snapshot-name" }, wanted.title || wanted.url),
    el("p", { class: "row" }, el("span", { class: "muted grow", id: "snapshot-url" }, wanted.url), page),
    wanted.snapshot && wanted.snapshot.ts ? el("p", { class: "muted" }, fmt(S.snapshotAt, when(wanted.snapshot.ts))) : "",
    body);
}

on("tabs", (e) => {
  if (e.kind !== "snapshot" || !wanted || !wanted.snapshot || e.hash !== wanted.snapshot.hash) return;
  shown = typeof e.error === "string" ? { error: e.error } : { src: pictureAddress(e.data) };
  render();
});

function start() {
  wanted = readFragment();
  shown = null;
  render();
}
whenLinkUp(() => {
  if (wanted && wanted.snapshot && !shown) send({ type: "tabs_snapshot", hash: wanted.snapshot.hash });
});
window.addEventListener("hashchange", () => {
  start();
  if (wanted.snapshot) send({ type: "tabs_snapshot", hash: wanted.snapshot.hash });
});
start();
