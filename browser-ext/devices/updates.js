// The "updates" section of the Devices page: the installed and the offered version, what
// the update is doing (with the download's progress), check now, install, and automatic
// mode. Everything shown comes from the core's "update" event; the commands answer only
// through the next one.
import { S, SU, fmt } from "../lib/strings.js";
import { on, send, el, bytes, when } from "../lib/client.js";

// States in which a check or a download is under way: another request would only queue.
const kBusy = new Set(["checking", "downloading", "installing"]);

const text = (v) => (typeof v === "string" ? v : "");
const count = (v) => (typeof v === "number" && isFinite(v) && v > 0 ? v : 0);

// The download's share in whole per cent, never above 100.
export function percent(got, size) {
  if (!size) return 0;
  return Math.min(100, Math.floor((got * 100) / size));
}

// The one line that says what the update is doing (also for a home node's update).
export function stateLine(u) {
  const latest = text(u.latest);
  switch (u.state) {
    case "off": return SU.updOff;
    case "starting": return SU.updStarting;
    case "idle": return SU.updIdle;
    case "checking": return SU.updChecking;
    case "latest": return SU.updLatestInstalled;
    case "available": return fmt(SU.updAvailable, latest);
    case "downloading": return fmt(SU.updDownloading, latest, percent(count(u.got), count(u.size)));
    case "ready": return fmt(SU.updReady, latest);
    case "installing": return fmt(SU.updInstalling, latest);
    case "error": return fmt(SU.updError, text(u.error) || SU.updNoReason);
    default: return fmt(SU.updUnknown, text(u.state));
  }
}

// The automatic-mode box, showing the setting `enabled`; `set(on)` asks for a change.
export function autoSwitch(id, enabled, set) {
  return el("label", { class: "row" }, el("input", {
    type: "checkbox",
    id,
    checked: enabled,
    onchange: (e) => {
      set(e.target.checked);
      // The box shows the core's setting: it changes with the next event, not before.
      e.target.checked = enabled;
    },
  }), SU.updAuto);
}

export function updatesSection(redraw) {
  let state = null; // the last {"type":"update"}

  on("update", (e) => {
    state = e;
    redraw();
  });

  // Why an offered version would not be installed from here, or how it will be.
  function hint(u) {
    if (u.state !== "available" && u.state !== "ready") return "";
    if (!u.can_install) return SU.updCannotInstall;
    if (u.state === "available" && !count(u.size)) return SU.updNoFile;
    if (!u.auto) return SU.updManual;
    return u.state === "ready" ? SU.updAutoLater : "";
  }

  function canInstall(u) {
    if (!u.can_install || kBusy.has(u.state)) return false;
    if (u.state === "available") return count(u.size) > 0;
    return u.state === "ready" || u.state === "error";
  }

  function versionCard(u) {
    const latest = text(u.latest);
    const notes = text(u.notes);
    const offered = latest && u.state !== "latest" && u.state !== "off";
    return el("div", { class: "card", id: "upd-versions" },
      el("p", { id: "upd-current" }, fmt(SU.updCurrent, text(u.current))),
      latest && u.state !== "off" ? el("p", { id: "upd-latest" }, fmt(SU.updOffered, latest)) : "",
      offered && notes ? el("p", { class: "muted", id: "upd-notes" }, fmt(SU.updNotes, notes)) : "",
      count(u.checked_at) && u.state !== "off"
        ? el("p", { class: "muted", id: "upd-checked" }, fmt(SU.updChecked, when(u.checked_at)),
          SU.updVia[u.via] ? " · " + SU.updVia[u.via] : "")
        : "");
  }

  function stateCard(u) {
    const size = count(u.size);
    const got = Math.min(count(u.got), size || count(u.got));
    const parts = [el("p", { id: "upd-state", class: u.state === "error" ? "bad" : "", dataset: { state: text(u.state) } },
      stateLine(u))];
    if (u.state === "downloading") {
      parts.push(el("div", { class: "row" },
        el("progress", { id: "upd-progress", max: size || 1, value: size ? got : 0 }),
        size ? el("span", { class: "muted", id: "upd-bytes" }, fmt(SU.updBytes, bytes(got), bytes(size))) : ""));
    }
    const why = hint(u);
    if (why) parts.push(el("p", { class: "muted", id: "upd-hint" }, why));
    if (u.state === "off") return el("div", { class: "card" }, parts);

    const busy = kBusy.has(u.state);
    parts.push(el("div", { class: "row" },
      el("button", { id: "upd-check", disabled: busy, onclick: () => send({ type: "update_check" }) }, SU.updCheck),
      el("button", { id: "upd-install", class: "primary", disabled: !canInstall(u),
        onclick: () => send({ type: "update_install" }) }, SU.updInstall)));
    parts.push(autoSwitch("upd-auto", !!u.auto, (on) => send({ type: "update_auto", on })));
    return el("div", { class: "card" }, parts);
  }

  return {
    enter() {
      send({ type: "update_state" });
    },
    leave() {},
    draw() {
      if (!state) return el("p", { class: "muted" }, S.waiting);
      return [versionCard(state), stateCard(state)];
    },
  };
}
