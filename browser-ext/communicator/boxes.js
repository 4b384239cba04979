// The Communicator's boxes: whether this device keeps sealed messages for contacts'
// contacts that are off line, and how much of its free space it gives them. The core
// keeps the setting and tells what it holds now.
import { SCM, fmt } from "../lib/strings.js";
import { on, send, el, keep, notice, whenLinkUp, bytes } from "../lib/client.js";
import { hooks, view } from "./hooks.js";

let box = null; // the last "box_settings" event
let error = "";
let saving = false;

whenLinkUp(() => send({ type: "box_settings" }));

// The two fields, kept across drawings; the core's event sets them.
function fields() {
  return {
    keeps: keep("box-on", () => el("input", { type: "checkbox", id: "box-on" })),
    pct: keep("box-pct", () => el("input", { type: "number", id: "box-pct", min: 1, max: 50, size: 4 })),
  };
}
on("box_settings", (e) => {
  // The core tells what is held whenever that changes: the fields take the settings only
  // when those are new, so a change being typed stays.
  const fresh = !box || saving || box.on !== e.on || box.pct !== e.pct;
  box = e;
  if (saving) notice(SCM.boxSaved);
  saving = false;
  if (fresh) {
    error = "";
    const { keeps, pct } = fields();
    keeps.checked = e.on === true;
    pct.value = Number.isInteger(e.pct) ? String(e.pct) : "";
  }
  view.renderSide();
});

hooks.side.push(() => {
  if (!box) return "";
  if (box.can === false) {
    return el("div", { class: "card", id: "boxes" }, el("h3", {}, SCM.boxTitle), el("p", { class: "muted" }, SCM.boxCant));
  }
  const { keeps, pct } = fields();
  const save = () => {
    const n = Number(pct.value);
    error = Number.isInteger(n) && n >= 1 && n <= 50 ? "" : SCM.boxPctBad;
    if (!error) {
      saving = true;
      send({ type: "box_settings_set", on: keeps.checked, pct: n });
    }
    view.renderSide();
  };
  return el("div", { class: "card", id: "boxes" },
    el("h3", {}, SCM.boxTitle),
    el("p", { class: "muted" }, SCM.boxHint),
    el("label", { class: "row" }, keeps, SCM.boxOn),
    el("label", { class: "row" }, SCM.boxPct, " ", pct),
    error ? el("p", { class: "form-error", id: "box-error" }, error) : "",
    el("p", { class: "muted", id: "box-used" }, fmt(SCM.boxUsed, Number(box.count) || 0, bytes(Number(box.used) || 0), bytes(Number(box.limit) || 0))),
    el("button", { id: "box-save", onclick: save }, SCM.boxSave));
});
