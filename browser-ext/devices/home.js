// The "home" section of the Devices page: the user's always-on headless servers (home
// nodes) managed from here: what the node is and since when it runs, its owner's devices
// it serves, which parts of its management it answers, and its update. The node is
// watched while the section is open ("home_watch"); management requests go as "home_cmd"
// and answer, like the watched events, as "home" events.
import { S, SU, SH, fmt } from "../lib/strings.js";
import { on, send, el, when, notice } from "../lib/client.js";
import { stateLine, autoSwitch } from "./updates.js";

// The parts of the home's management, each asked by its state request; an answer of the
// expected type means the home serves that part.
const PARTS = [
  { part: "service", request: "service_state", answer: "home_service" },
  { part: "update", request: "update_state", answer: "update" },
  { part: "gateway", request: "gw_state", answer: "gw" },
  { part: "cloud", request: "fc_state", answer: "fc" },
];

const isHome = (d) => !d.me && !d.removed && (d.headless === true || d.kind === "server" || d.kind === "nas");

// `devices()`: the own devices of the last "link" "state" event.
export function homeSection(redraw, devices) {
  let active = false; // the section is open
  let chosen = ""; // the home node shown
  let node = null; // what the page knows of it

  function fresh() {
    return { info: null, link: "connecting", error: "", update: null, parts: {}, probe: -1 };
  }

  const cmd = (request) => send({ type: "home_cmd", node: chosen, cmd: request });

  // The parts are asked one after the other: a failure names no request, so only one
  // may be waiting at a time.
  function probeNext() {
    node.probe++;
    if (node.probe < PARTS.length) cmd({ type: PARTS[node.probe].request });
  }
  function probeAnswered(value) {
    const p = PARTS[node.probe];
    if (!p) return false;
    node.parts[p.part] = value;
    probeNext();
    return true;
  }

  on("home", (e) => {
    if (!node || e.node !== chosen) return;
    if (e.kind === "open") {
      node.link = "open";
      node.error = "";
      if (e.info && typeof e.info === "object") node.info = e.info;
    } else if (e.kind === "closed") {
      node.link = "closed";
      node.error = typeof e.error === "string" ? e.error : "";
    } else if (e.ev && typeof e.ev === "object") {
      const ev = e.ev;
      if (ev.type === "home_service") node.info = ev;
      if (ev.type === "update") node.update = ev;
      const p = PARTS[node.probe];
      if (p && ev.type === p.answer) probeAnswered({ ok: true });
    } else if (typeof e.error === "string") {
      if (!probeAnswered({ ok: false, error: e.error })) notice(fmt(SH.homeFailed, e.error), "error");
    }
    redraw();
  });

  function watch() {
    if (!chosen) return;
    node = fresh();
    // A watch left running by another view sends no new "open": it is started anew.
    send({ type: "home_unwatch", node: chosen });
    send({ type: "home_watch", node: chosen });
    probeNext();
  }

  function choose(id) {
    if (chosen && active) send({ type: "home_unwatch", node: chosen });
    chosen = id;
    node = null;
    if (active) watch();
  }

  function homeChips(homes) {
    return el("div", { class: "chips", id: "home-nodes" }, homes.map((d) => el("button", {
      class: d.id === chosen ? "on" : "",
      dataset: { id: d.id },
      onclick: () => {
        choose(d.id);
        redraw();
      },
    }, d.name || d.id.slice(0, 10) + "…")));
  }

  function infoCard(d) {
    const info = node && node.info;
    const parts = [el("h3", {}, d.name || d.id.slice(0, 10) + "…")];
    if (info) {
      parts.push(el("p", { id: "home-info" }, fmt(SH.homeWhat, S.kinds[info.kind] || info.kind || "",
        info.headless ? SH.homeHeadless : SH.homeScreen, info.version || "", info.target || "")));
      if (typeof info.started === "number" && info.started > 0) {
        parts.push(el("p", { class: "muted", id: "home-started" }, fmt(SH.homeStarted, when(info.started))));
      }
    }
    let line = SH.homeConnecting;
    if (node && node.link === "open") line = SH.homeOpen;
    if (node && node.link === "closed") line = fmt(SH.homeClosed, node.error || SH.homeNoReason);
    parts.push(el("p", { id: "home-link", class: node && node.link === "closed" ? "bad" : "muted",
      dataset: { link: node ? node.link : "" } }, line));
    if (node && node.link === "closed") {
      parts.push(el("div", { class: "row" }, el("button", { id: "home-rewatch", onclick: () => {
        watch();
        redraw();
      } }, SH.homeAgain)));
    }
    return el("div", { class: "card" }, parts);
  }

  function devicesCard(home) {
    const ul = el("ul", { class: "list", id: "home-devices" });
    for (const d of devices()) {
      if (d.id === home.id || d.removed) continue;
      ul.append(el("li", { dataset: { id: d.id } },
        el("span", { class: "dot" + (d.me || d.ok ? " on" : "") }),
        el("span", { class: "grow name" }, d.name || d.id.slice(0, 10) + "…"),
        el("span", { class: "muted" }, S.kinds[d.kind] || d.kind || ""),
        el("span", { class: "muted" }, d.me ? S.thisDevice : d.ok ? S.online : S.offline)));
    }
    return el("div", { class: "card" },
      el("h3", {}, SH.homeOwner),
      el("p", { class: "muted", id: "home-owner" }, SH.homeOwnerLine),
      ul);
  }

  function partsCard() {
    const ul = el("ul", { class: "list", id: "home-parts" });
    for (const p of PARTS) {
      const got = node && node.parts[p.part];
      ul.append(el("li", { dataset: { part: p.part, ok: got ? (got.ok ? "1" : "0") : "" } },
        el("span", { class: "dot" + (got && got.ok ? " on" : "") }),
        el("span", { class: "grow" }, SH.homeParts[p.part]),
        el("span", { class: "muted" }, !got ? S.waiting : got.ok ? SH.homeServes : got.error)));
    }
    return el("div", { class: "card" }, el("h3", {}, SH.homeAnswers), ul);
  }

  function updateCard() {
    const u = node && node.update;
    if (!u) return "";
    const busy = u.state === "checking" || u.state === "downloading" || u.state === "installing";
    const parts = [el("h3", {}, SH.homeUpdate),
      el("p", { id: "home-version" }, fmt(SH.homeVersion, u.current || "")),
      el("p", { id: "home-update", dataset: { state: u.state || "" }, class: u.state === "error" ? "bad" : "" }, stateLine(u))];
    if (u.state !== "off") {
      parts.push(el("div", { class: "row" },
        el("button", { id: "home-check", disabled: busy, onclick: () => cmd({ type: "update_check" }) }, SU.updCheck),
        el("button", { id: "home-install", disabled: busy || !(u.state === "available" || u.state === "ready"),
          onclick: () => cmd({ type: "update_install" }) }, SU.updInstall)));
      // The home's watched update event changes the box; asked again in case no watch runs.
      parts.push(autoSwitch("home-auto", !!u.auto, (on) => {
        cmd({ type: "update_auto", on });
        cmd({ type: "update_state" });
      }));
    }
    return el("div", { class: "card" }, parts);
  }

  return {
    enter() {
      active = true;
      send({ type: "link_state" });
      watch();
    },
    leave() {
      if (chosen) send({ type: "home_unwatch", node: chosen });
      active = false;
    },
    draw() {
      const homes = devices().filter(isHome);
      if (!homes.length) return el("p", { class: "muted", id: "home-none" }, SH.homeNone);
      if (!homes.some((d) => d.id === chosen)) choose(homes[0].id);
      const home = homes.find((d) => d.id === chosen);
      return [homes.length > 1 ? homeChips(homes) : "", infoCard(home), devicesCard(home), partsCard(), updateCard()];
    },
  };
}
