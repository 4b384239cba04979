// The "term" section of the Devices page: whether the user's other devices may open a
// terminal on this one, the open sessions, the own devices that take terminal sessions,
// and the way to an SSH host. The terminal itself is terminal.html, opened in the same
// view, so a screen stays a screen.
import { S, ST, fmt } from "../lib/strings.js";
import { on, send, el, keep, when } from "../lib/client.js";

// `devices()`: the own devices of the last "link" "state" event; `redraw()`: draws the
// section again when it is the one shown.
export function termSection({ devices, redraw }) {
  let state = null; // the last {"type":"term","kind":"state"}

  on("term", (e) => {
    if (e.kind !== "state") return;
    state = e;
    redraw();
  });

  // A page of the terminal, in this view, with the request in its fragment.
  const terminal = (fragment) => location.assign("terminal.html" + location.search + "#" + fragment);

  function accessCard() {
    if (!state) return el("div", { class: "card" }, el("h3", {}, ST.termAccess), el("p", { class: "muted" }, S.waiting));
    if (state.accept === false) {
      return el("div", { class: "card" }, el("h3", {}, ST.termAccess), el("p", { class: "muted", id: "term-headless" }, ST.termHeadless));
    }
    const ack = keep("term-ack", () => el("input", { type: "checkbox", id: "term-ack" }));
    const enabled = !!(state.access && state.access.ssh);
    const allow = el("input", {
      type: "checkbox",
      id: "term-ssh",
      checked: enabled,
      onchange: (e) => {
        send({ type: "term_enable", proto: "ssh", on: e.target.checked, ack: ack.checked });
        // The box shows the core's state: it changes with the next state event, not before.
        e.target.checked = enabled;
      },
    });
    return el("div", { class: "card" },
      el("h3", {}, ST.termAccess),
      el("label", { class: "row" }, ack, ST.termAck),
      el("label", { class: "row" }, allow, ST.termAllow));
  }

  function sessionsCard() {
    const sessions = state && Array.isArray(state.sessions) ? state.sessions : [];
    return el("div", { class: "card" },
      el("h3", {}, ST.termSessions),
      sessions.length === 0 ? el("p", { class: "muted" }, ST.termNoSessions)
        : el("ul", { class: "list", id: "term-sessions" }, sessions.map((s) => el("li", { dataset: { dir: s.dir === "in" ? "in" : "out" } },
          el("span", { class: "grow" }, fmt(s.dir === "in" ? ST.termIn : ST.termOut, s.name || s.peer || s.host || "")),
          el("span", { class: "muted" }, typeof s.proto === "string" ? s.proto.toUpperCase() : ""),
          el("span", { class: "muted" }, when(s.since))))));
  }

  // Own devices with a desktop take sessions; a headless one never does.
  function devicesCard() {
    const list = devices().filter((d) => !d.me && !d.headless);
    return el("div", { class: "card" },
      el("h3", {}, ST.termDevices),
      list.length === 0 ? el("p", { class: "muted" }, ST.termNoDevices)
        : el("ul", { class: "list", id: "term-devices" }, list.map((d) => el("li", { dataset: { id: d.id } },
          el("span", { class: "dot" + (d.ok ? " on" : "") }),
          el("span", { class: "grow name" }, d.name || d.id.slice(0, 10) + "…"),
          el("span", { class: "muted" }, d.ok ? S.online : S.offline),
          el("button", { class: "open", onclick: () => terminal("node=" + encodeURIComponent(d.id)) }, ST.termOpen)))));
  }

  function hostCard() {
    return el("div", { class: "card" },
      el("h3", {}, ST.termHost),
      el("p", { class: "muted" }, ST.termHostHint),
      el("button", { id: "term-host", onclick: () => terminal("ssh") }, ST.termHostOpen));
  }

  return {
    enter() {
      send({ type: "term_state" });
    },
    draw() {
      return [accessCard(), devicesCard(), hostCard(), sessionsCard()];
    },
  };
}
