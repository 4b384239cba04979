// The Cloud's own tools on the "storage" section: the overview of every place that holds
// Cloud files, bringing files and folders from this computer's disk (the host's dialog),
// the files picked in the list moved to another section, turned (pictures) or put into
// albums, playlists and the favourites, and those sets themselves. Everything shown comes
// from the core's events: "link" "cloud", "cloud_sets", "cloud_imported", "cloud_import_done".
import { S, SCL, fmt } from "../lib/strings.js";
import { on, send, el, keep, bytes } from "../lib/client.js";

const CATEGORIES = ["photo", "image", "video", "audio", "doc", "other"];
const SET_KINDS = ["album", "playlist", "fav"];
const SUBSECTIONS = { image: ["drawing"], video: ["stream", "film", "clip"], audio: ["lecture", "nasheed", "voice", "quran"] };
const TURNS = [90, -90, 180];

// Calls `fn(text)` with the line that each event of an import into the Cloud gives.
export function onImport(fn) {
  on("cloud_imported", (e) => fn(fmt(e.ok ? SCL.imported : SCL.importFailed, e.i || 0, e.total || 0, e.path || "")));
  on("cloud_import_done", (e) =>
    fn(fmt(e.stopped === "space" ? SCL.importStopped : SCL.importDone, e.ok || 0, e.total || 0)));
}

export function cloudTools(redraw) {
  let overview = null; // the last "link" "cloud" event
  let sets = null; // the sets of the last "link" "cloud_sets" event
  let importing = ""; // what the last import event said
  const picked = new Map(); // device + "\n" + name → {device, name}
  let nameMissing = ""; // the kind of set «Добавить» was pressed for without a name

  on("link:cloud", (e) => {
    overview = e;
    redraw();
  });
  on("link:cloud_sets", (e) => {
    sets = Array.isArray(e.sets) ? e.sets : [];
    redraw();
  });
  onImport((text) => {
    importing = text;
    redraw();
  });
  // A folder import says what it left on the disk and why.
  let leftOut = null; // the last "cloud_import_left" event
  on("cloud_import_left", (e) => {
    leftOut = e;
    redraw();
  });

  const key = (it) => it.device + "\n" + it.name;
  const items = () => [...picked.values()];

  function drawPlace(d) {
    const used = d.used && typeof d.used === "object" ? d.used : {};
    const counts = CATEGORIES.filter((c) => used[c] && used[c].count)
      .map((c) => fmt(SCL.placeCount, S.categories[c], used[c].count));
    return el("li", { dataset: { id: d.id || "" } },
      el("span", { class: "grow name" }, d.name || ""),
      el("span", { class: "muted free" }, fmt(SCL.placeFree, bytes(d.disk_free), bytes(d.disk_total))),
      el("span", { class: "muted counts" }, counts.length ? counts.join(", ") : SCL.placeEmpty));
  }

  function drawOverview() {
    const o = overview;
    if (!o) return el("div", { class: "card", id: "cloud-overview" }, el("p", { class: "muted" }, S.waiting));
    const places = Array.isArray(o.devices) ? o.devices : [];
    const errors = Array.isArray(o.errors) ? o.errors : [];
    const local = o.local && typeof o.local === "object" ? o.local : {};
    return el("div", { class: "card", id: "cloud-overview" },
      el("h3", {}, SCL.overviewTitle),
      el("ul", { class: "list", id: "cloud-places" }, places.map(drawPlace),
        errors.map((x) => el("li", { class: "place-error", dataset: { id: x.id || "" } },
          el("span", { class: "grow name" }, x.name || ""), el("span", { class: "muted" }, x.error || "")))),
      local.pending ? el("p", { class: "muted", id: "cloud-pending" }, fmt(SCL.pendingPin, local.pending)) : "",
      o.enough === false ? el("p", { class: "muted" }, SCL.notEnough) : "");
  }

  // Files and folders of this computer go through the host's own dialog: the core gets
  // their paths from it and imports them.
  function drawImport() {
    return el("div", { class: "row", id: "cloud-import" },
      el("button", { id: "import-file", onclick: () => send({ type: "pick_file", purpose: "cloud" }) }, SCL.importFile),
      el("button", { id: "import-dir", onclick: () => {
        // What an earlier folder left is no news for the next one.
        leftOut = null;
        send({ type: "pick_dir", purpose: "cloud:dir" });
        redraw();
      } }, SCL.importDir),
      importing ? el("span", { class: "muted", id: "import-state" }, importing) : "",
      leftOut ? drawLeft(leftOut) : "");
  }

  function drawLeft(e) {
    const files = Array.isArray(e.files) ? e.files : [];
    const more = (e.count || 0) - files.length;
    return el("div", { id: "import-left", class: "grow" },
      el("p", { class: "muted" }, fmt(SCL.importLeft, e.what || "", e.count || 0),
        el("button", { id: "import-left-close", onclick: () => { leftOut = null; redraw(); } }, SCL.importLeftClose)),
      el("ul", { class: "list" }, files.map((f) => el("li", { dataset: { why: f.why || "" } },
        el("span", { class: "name" }, f.name || ""), el("span", { class: "muted" }, " — " + (SCL.leftWhy[f.why] || ""))))),
      more > 0 ? el("p", { class: "muted" }, fmt(SCL.importLeftMore, more)) : "");
  }

  // A box on each row of the list: what is picked is what the tools below act on.
  function pickBox(it) {
    return el("input", {
      type: "checkbox",
      class: "pick",
      checked: picked.has(key(it)),
      onchange: (e) => {
        if (e.target.checked) picked.set(key(it), { device: it.device, name: it.name });
        else picked.delete(key(it));
        redraw();
      },
    });
  }

  // Pictures turn on the device that holds them; the new thumbnail comes back as an event.
  function turnButtons(it, cat) {
    if (cat !== "photo" && cat !== "image") return "";
    return TURNS.map((by) => el("button", {
      class: "turn",
      dataset: { by: String(by) },
      title: fmt(SCL.turnTitle, by),
      onclick: () => send({ type: "cloud_turn", device: it.device, name: it.name, cat, by }),
    }, SCL.turn[String(by)]));
  }

  // Above a list with files the tools keep their place, whatever is picked: a tick that
  // changed their size would move the rows under the pointer. Until a file is picked
  // they act on nothing and say so.
  function drawTools(listed) {
    if (!listed) return el("p", { class: "muted", id: "cloud-tools" }, SCL.pickHint);
    const none = !picked.size;
    const cat = keep("label-cat", () => el("select", { id: "label-cat", onchange: () => redraw() },
      CATEGORIES.map((c) => el("option", { value: c }, S.categories[c]))));
    // The subsections a section has; a picture put among documents is a photographed one.
    const sub = keep("label-sub", () => el("select", { id: "label-sub" }));
    const subs = ["", ...(SUBSECTIONS[cat.value] || [])];
    if (sub.dataset.cat !== cat.value) {
      sub.replaceChildren(...subs.map((x) => el("option", { value: x }, x ? SCL.subs[x] : SCL.subNone)));
      sub.dataset.cat = cat.value;
    }
    const kind = keep("set-kind", () => el("select", { id: "set-kind" },
      SET_KINDS.map((k) => el("option", { value: k }, SCL.setKinds[k]))));
    const name = keep("set-name", () => el("input", { id: "set-name", placeholder: SCL.setNameHint, size: 16 }));
    return el("div", { class: "card", id: "cloud-tools" },
      el("p", { class: "muted" }, SCL.pickHint),
      el("div", { class: "row" }, el("span", { id: "picked-count" }, fmt(SCL.pickedCount, picked.size)),
        el("button", { id: "pick-clear", disabled: none, onclick: () => {
          picked.clear();
          redraw();
        } }, SCL.pickClear)),
      el("div", { class: "row" }, SCL.labelTo, cat, sub, el("button", {
        id: "label-apply",
        disabled: none,
        onclick: () => {
          send({ type: "cloud_label", items: items(), cat: cat.value, ...(sub.value ? { sub: sub.value } : {}) });
          picked.clear();
          redraw();
        },
      }, SCL.labelApply)),
      el("div", { class: "row" }, SCL.setTo, kind, name, el("button", {
        id: "set-add",
        disabled: none,
        onclick: () => {
          // The favourites need no name; an album or a playlist does, and the page says so.
          nameMissing = kind.value !== "fav" && name.value.trim() === "" ? kind.value : "";
          if (nameMissing) {
            redraw();
            return name.focus();
          }
          send({ type: "cloud_set", op: "add", kind: kind.value, name: name.value.trim(), items: items() });
          redraw();
        },
      }, SCL.setAdd)),
      nameMissing && kind.value === nameMissing
        ? el("p", { class: "form-error", id: "set-name-missing" }, SCL.setNameMissing[nameMissing]) : "");
  }

  function drawSet(s) {
    const files = Array.isArray(s.files) ? s.files : [];
    const id = s.kind + "\n" + s.name;
    const to = keep("set-to-" + id, () => el("input", { class: "set-to", placeholder: SCL.setRenameHint, size: 14 }));
    const withFiles = keep("set-files-" + id, () => el("input", { type: "checkbox", class: "set-files" }));
    const base = { kind: s.kind, name: s.name };
    return el("li", { class: "cloud-set", dataset: { kind: s.kind || "", name: s.name || "" } },
      el("span", { class: "grow name" }, s.kind === "fav" ? SCL.setKinds.fav : fmt(SCL.setName, SCL.setKinds[s.kind] || s.kind, s.name)),
      el("span", { class: "muted count" }, fmt(SCL.setFiles, files.length)),
      picked.size ? el("button", {
        class: "set-rm",
        onclick: () => send({ type: "cloud_set", op: "rm", ...base, items: items() }),
      }, SCL.setRemove) : "",
      s.kind !== "fav" ? [to, el("button", {
        class: "set-rename",
        onclick: () => send({ type: "cloud_set", op: "rename", ...base, to: to.value.trim() }),
      }, SCL.setRename)] : "",
      el("label", { class: "muted" }, withFiles, SCL.setWithFiles),
      el("button", {
        class: "set-del",
        onclick: () => send({ type: "cloud_set", op: "del", ...base, files: withFiles.checked }),
      }, SCL.setDelete));
  }

  function drawSets() {
    return el("div", { class: "card", id: "cloud-sets" },
      el("h3", {}, SCL.setsTitle),
      !sets ? el("p", { class: "muted" }, S.waiting)
        : sets.length ? el("ul", { class: "list" }, sets.map(drawSet)) : el("p", { class: "muted", id: "cloud-no-sets" }, SCL.noSets));
  }

  return {
    enter() {
      send({ type: "cloud_open" });
      send({ type: "cloud_sets" });
    },
    // A file gone from the list is no longer picked.
    listed(list) {
      const shown = new Set(list.map(key));
      for (const k of [...picked.keys()]) if (!shown.has(k)) picked.delete(k);
    },
    overview: drawOverview,
    importRow: drawImport,
    pickBox,
    turnButtons,
    tools: drawTools,
    sets: drawSets,
  };
}
