// The own devices' settings on the Devices page: one device at a time is opened from the
// list (a device just paired opens by itself, so that it gets a name), and cards for this
// device's network, the Cloud's storage and the home folders moved into the Cloud.
// Everything goes to the core as commands; what changed comes back in the "link" "state"
// event and every refusal as the core's error, shown in the notice strip.
import { S, SO, fmt } from "../lib/strings.js";
import { on, send, el, fill, keep, bytes, when, pinInput } from "../lib/client.js";

const LAN_KINDS = ["ont", "modem", "router", "unknown"];
const STORAGE_MODES = ["auto", "default", "mirror"];

const nameOf = (d) => d.name || d.id.slice(0, 10) + "…";

// A device in stealth mode refuses everything but the way out of it: it counts as on line
// nowhere, whatever its last check said, and no route goes through it.
export const onLine = (d) => !!d && (d.me === true || (d.ok === true && !d.stealth));
export const presenceText = (d) => (d.me ? S.thisDevice : d.stealth ? S.inStealth : d.ok ? S.online : S.offline);

// `link()`: the last "link" "state" event; `redraw()` draws the section again.
export function ownSettings(link, redraw) {
  let chosen = ""; // the device opened
  let fresh = ""; // a device paired while the page is open, until it is named or closed
  let freshName = ""; // the name it came with: another name, given anywhere, is its name
  let naming = null; // {id, name}: the rename asked last, until the state shows it
  let removing = ""; // the device whose removal waits for the confirmation
  let lifting = ""; // the device whose stealth lift was opened
  let known = null; // ids of every device listed since the page opened
  const stats = new Map(); // id → its "link" "netstats" event
  const lifts = new Map(); // id → the last "stealth_lift" answer
  let scan = null; // the last "device_scan" event

  const devices = () => (link() && Array.isArray(link().devices) ? link().devices : []);

  on("link:state", (e) => {
    const list = Array.isArray(e.devices) ? e.devices : [];
    const ids = new Set(list.map((d) => d.id));
    // A device that only left the list for a while (stealth mode) is not a new one.
    if (known) {
      for (const d of list) {
        if (known.has(d.id)) continue;
        known.add(d.id);
        if (!d.stealth) {
          chosen = fresh = d.id;
          freshName = d.name || "";
        }
      }
    } else {
      known = ids;
    }
    // Named here or on any other device: the ask for a name has been answered.
    if (fresh && list.some((d) => d.id === fresh && (d.name || "") !== freshName)) fresh = "";
    // The name given here has reached the core: the ask for a name has been answered.
    if (naming && list.some((d) => d.id === naming.id && d.name === naming.name)) {
      if (fresh === naming.id) fresh = "";
      naming = null;
    }
    if (chosen && !ids.has(chosen)) chosen = "";
  });
  on("link:netstats", (e) => {
    if (typeof e.id === "string") stats.set(e.id, e);
    redraw();
  });
  on("stealth_lift", (e) => {
    if (typeof e.id === "string") lifts.set(e.id, e);
    // Lifted: the card follows the device's own state from now on, not the open form.
    if (e.ok && lifting === e.id) lifting = "";
    redraw();
  });
  on("device_scan", (e) => {
    scan = e;
    redraw();
  });

  function open(id) {
    chosen = chosen === id ? "" : id;
    if (fresh && chosen !== fresh) fresh = "";
    removing = "";
    lifting = "";
    redraw();
  }

  // The button of a row of the device list.
  function rowButton(d) {
    return el("button", { class: "edit", onclick: () => open(d.id) }, chosen === d.id ? SO.devClose : SO.devOpen);
  }

  function renameRow(d) {
    const name = keep("dev-name-" + d.id, () => el("input", { class: "dev-name", size: 24, maxLength: 40 }));
    // The field shows the device's name as it is now, renamed anywhere, until the person
    // types another one there; what was typed is never replaced.
    const current = d.name || "";
    if (name.value === (name.dataset.shown || "")) name.value = current;
    name.dataset.shown = current;
    return el("div", { class: "row" }, name,
      el("button", { id: "dev-rename", onclick: () => {
        naming = { id: d.id, name: name.value.trim() };
        send({ type: "link_rename", id: d.id, name: naming.name });
      } }, SO.rename));
  }

  // Every device says its kind itself, and none takes another's word for it: shown, not set.
  function kindRow(d) {
    return el("p", { class: "muted", id: "dev-kind" }, fmt(SO.kindAuto, S.kinds[d.kind] || d.kind || SO.kindUnknown));
  }

  function routeRow(d) {
    const via = keep("dev-via-" + d.id, () => el("select", { class: "dev-via" }));
    const picked = via.value;
    fill(via, [el("option", { value: "" }, S.routeDirect),
      ...devices().filter((o) => o.id !== d.id && (!o.stealth || o.id === d.via))
        .map((o) => el("option", { value: o.id }, fmt(S.routeVia, nameOf(o))))]);
    via.value = via.dataset.shown === (d.via || "") ? picked : d.via || "";
    via.dataset.shown = d.via || "";
    const now = d.via ? fmt(S.routeVia, nameOf(devices().find((o) => o.id === d.via) || { id: d.via })) : S.routeDirect;
    return [el("p", { class: "muted", id: "dev-route-now" }, fmt(SO.routeOf, now)),
      el("div", { class: "row" }, via,
        el("button", { id: "dev-route", onclick: () => send({ type: "route_for", id: d.id, via: via.value }) }, S.routeApply))];
  }

  function placeRow(d) {
    const places = (link() && link().places) || {};
    const stored = places[d.id] && typeof places[d.id].country === "string" ? places[d.id].country : "";
    const country = keep("dev-country-" + d.id, () => el("input", { class: "dev-country", value: stored, size: 3, maxLength: 2 }));
    return el("label", { class: "row" }, SO.country, country,
      el("span", { class: "muted", id: "dev-country-now" }, stored ? fmt(SO.countryNow, stored) : SO.countryNone),
      el("button", { id: "dev-place", onclick: () => send({ type: "place_set", id: d.id, country: country.value.trim() }) },
        SO.save));
  }

  function statsBlock(d) {
    const s = stats.get(d.id);
    const rows = s ? Object.keys(SO.netCategories).filter((k) => s[k] && typeof s[k] === "object").map((k) =>
      el("tr", { dataset: { cat: k } }, el("td", {}, SO.netCategories[k]),
        el("td", {}, fmt(SO.netUp, bytes(s[k].up))), el("td", {}, fmt(SO.netDown, bytes(s[k].down))))) : [];
    return [el("div", { class: "row" },
      el("button", { id: "dev-stats", onclick: () => send({ type: "netstats", id: d.id }) }, SO.netstats)),
    s ? el("table", { id: "dev-netstats" }, rows) : "",
    s && s.since ? el("p", { class: "muted" }, fmt(SO.netSince, when(s.since))) : "",
    s && Array.isArray(s.exit_clients) && s.exit_clients.length
      ? el("p", { class: "muted" }, fmt(SO.netExitClients, s.exit_clients.join(", "))) : ""];
  }

  function lockRow(d) {
    // Locked by its own idle lock: only its PIN, typed there, lifts it.
    if (d.pin_wait && !d.locked) return el("p", { class: "bad", id: "dev-pin-wait" }, SO.devPinWait);
    return el("div", { class: "row" }, el("button", {
      id: "dev-lock",
      onclick: () => send({ type: "link_lock", id: d.id, locked: !d.locked }),
    }, d.locked ? SO.unlockOther : SO.lockOther));
  }

  // A stealthed device's record may not have reached this one: the way to lift it is
  // offered for a device that is not on line too, opened at once where the record says so.
  // One on line is not in stealth mode.
  function liftRow(d) {
    const last = lifts.get(d.id);
    // Lifted from here: said so until its record or its check shows it in stealth again.
    if (last && last.ok && !d.stealth && lifting !== d.id) {
      return el("p", { id: "dev-lift-result" }, SO.lifted);
    }
    if (d.ok && !d.stealth && lifting !== d.id) return "";
    if (!d.stealth && lifting !== d.id) {
      return el("div", { class: "row" }, el("button", { id: "dev-lift-open", onclick: () => {
        lifting = d.id;
        redraw();
      } }, SO.liftOpen));
    }
    const pin = keep("dev-lift-pin-" + d.id, () => pinInput({ size: 8, placeholder: S.pin }));
    return [el("p", { class: d.stealth ? "bad" : "muted" }, d.stealth ? SO.devStealthed : SO.liftHint),
      el("div", { class: "row" }, pin, el("button", {
        id: "dev-lift",
        onclick: () => {
          send({ type: "stealth_lift", id: d.id, pin: pin.value });
          pin.value = "";
        },
      }, SO.lift)),
      last ? el("p", { id: "dev-lift-result", class: last.ok ? "" : "bad" }, last.ok ? SO.lifted : last.error || "") : ""];
  }

  function removeRow(d) {
    if (removing !== d.id) {
      return el("div", { class: "row" }, el("button", { id: "dev-remove", onclick: () => {
        removing = d.id;
        redraw();
      } }, SO.remove));
    }
    return el("div", { class: "confirm", id: "dev-remove-confirm" },
      el("p", {}, fmt(SO.removeAsk, nameOf(d))),
      el("div", { class: "row" },
        el("button", { class: "primary", id: "dev-remove-yes", onclick: () => {
          removing = "";
          send({ type: "link_remove", id: d.id });
        } }, SO.removeYes),
        el("button", { id: "dev-remove-no", onclick: () => {
          removing = "";
          redraw();
        } }, SO.cancel)));
  }

  function deviceCard() {
    const d = devices().find((x) => x.id === chosen);
    if (!d) return "";
    return el("div", { class: "card", id: "device-card", dataset: { id: d.id } },
      el("h3", {}, nameOf(d)),
      fresh === d.id ? el("p", { id: "dev-fresh" }, SO.freshName) : "",
      el("p", { class: "muted", id: "dev-what" }, fmt(SO.devWhat, S.kinds[d.kind] || d.kind || "", d.platform || "",
        presenceText(d))),
      renameRow(d),
      kindRow(d),
      routeRow(d),
      placeRow(d),
      statsBlock(d),
      d.me ? "" : lockRow(d),
      d.me ? "" : liftRow(d),
      d.me ? "" : removeRow(d));
  }

  // This program does not find out which network it is on, so its own record names none;
  // the networks the shared settings know (named by the other devices, which do find out)
  // are the ones that can be named and given their kind here.
  function lanCard() {
    const me = devices().find((d) => d.me);
    const lan = me && me.lan && typeof me.lan === "object" ? me.lan : null;
    const current = lan && typeof lan.net === "string" ? lan.net : "";
    const lans = link() && link().lans && typeof link().lans === "object" ? link().lans : {};
    const infoOf = (id) => (lans[id] && typeof lans[id] === "object" ? lans[id] : null);
    const ids = Object.keys(lans);
    if (current && !ids.includes(current)) ids.unshift(current);
    const labelOf = (id) => {
      const info = infoOf(id) || {};
      return fmt(SO.lanOption, info.name || fmt(SO.lanNoName, id.slice(0, 6)), SO.lanKinds[info.kind] || SO.lanKinds.unknown);
    };
    const pick = keep("lan-net", () => el("select", { id: "lan-net", onchange: () => redraw() }));
    const picked = pick.value;
    fill(pick, ids.map((id) => el("option", { value: id }, labelOf(id))));
    pick.value = ids.includes(picked) ? picked : current || ids[0] || "";
    const net = pick.value;
    const stored = infoOf(net);
    const kind = keep("lan-kind", () => el("select", { id: "lan-kind" },
      LAN_KINDS.map((k) => el("option", { value: k }, SO.lanKinds[k]))));
    const name = keep("lan-name", () => el("input", { id: "lan-name", size: 24, maxLength: 40 }));
    // The fields show the picked network's stored values until the user edits them.
    const shown = net + "\n" + (stored ? stored.kind + "\n" + stored.name : "");
    if (kind.dataset.shown !== shown) {
      const ownKind = net === current && lan ? lan.kind : "";
      kind.value = stored && LAN_KINDS.includes(stored.kind) ? stored.kind : LAN_KINDS.includes(ownKind) ? ownKind : "unknown";
      name.value = stored && typeof stored.name === "string" ? stored.name : "";
      kind.dataset.shown = shown;
    }
    const now = infoOf(current);
    return el("div", { class: "card", id: "lan" },
      el("h3", {}, SO.lanTitle),
      el("p", { class: "muted", id: "lan-now" }, current
        ? fmt(SO.lanNow, now && now.name ? now.name : SO.lanUnnamed, SO.lanKinds[(now || lan).kind] || "")
        : SO.lanUnknown),
      current ? "" : el("p", { class: "muted", id: "lan-known" }, ids.length ? SO.lanOthers : SO.lanNone),
      ids.length ? el("div", { class: "row" }, pick, kind, name,
        el("button", { id: "lan-save", onclick: () => send({ type: "lan_set", net: pick.value, kind: kind.value, name: name.value.trim() }) },
          SO.save)) : "");
  }

  function storageCard() {
    const st = link() && link().storage;
    if (!st) return "";
    const nodes = Array.isArray(st.nodes) ? st.nodes : [];
    const mode = keep("storage-mode", () => el("select", { id: "storage-mode" },
      STORAGE_MODES.map((m) => el("option", { value: m }, SO.storageModes[m]))));
    const node = keep("storage-node", () => el("select", { id: "storage-node" }));
    const picked = node.value;
    fill(node, nodes.map((n) => el("option", { value: n.id }, n.name || n.id.slice(0, 10) + "…")));
    const shown = st.mode + "\n" + st.node;
    if (mode.dataset.shown !== shown) {
      mode.value = STORAGE_MODES.includes(st.mode) ? st.mode : "auto";
      node.value = st.node || st.preselect || "";
      mode.dataset.shown = shown;
    } else {
      node.value = picked;
    }
    return el("div", { class: "card", id: "storage-where" },
      el("h3", {}, SO.storageTitle),
      nodes.length ? el("ul", { class: "list", id: "storage-nodes" }, nodes.map((n) => el("li", { dataset: { id: n.id } },
        el("span", { class: "dot" + (n.online ? " on" : "") }), el("span", { class: "grow" }, n.name || n.id.slice(0, 10) + "…"))))
        : el("p", { class: "muted" }, SO.storageNone),
      el("p", { class: "muted", id: "storage-now" }, fmt(SO.storageNow, SO.storageModes[st.mode] || st.mode || "")),
      el("div", { class: "row" }, mode, node,
        el("button", { id: "storage-save", onclick: () => send({ type: "storage_set", mode: mode.value, node: node.value }) },
          SO.save)));
  }

  function foldersCard() {
    const s = scan;
    const parts = [el("h3", {}, SO.foldersTitle), el("p", { class: "muted" }, SO.foldersHint)];
    const busy = s && (s.scanning || s.running);
    const dirs = s && Array.isArray(s.dirs) ? s.dirs : [];
    const boxes = dirs.map((d) => keep("scan-" + d.path, () => el("input", { type: "checkbox", checked: !!d.on, dataset: { path: d.path } })));
    if (s && s.note) parts.push(el("p", { id: "scan-note" }, s.note));
    if (s && s.running) {
      parts.push(el("p", { id: "scan-progress" }, fmt(SO.foldersMoving, s.moved || 0, s.total || 0, s.failed || 0, s.what || "")));
    } else if (s && s.scanning) {
      parts.push(el("p", { id: "scan-progress" }, fmt(SO.foldersScanning, s.found || 0, bytes(s.bytes || 0))));
    }
    if (dirs.length) {
      parts.push(el("ul", { class: "list", id: "scan-dirs" }, dirs.map((d, i) => el("li", { dataset: { path: d.path } },
        el("label", { class: "row grow" }, boxes[i], el("span", { class: "grow" }, d.name || d.path)),
        el("span", { class: "muted" }, fmt(SO.foldersCount, d.count || 0, bytes(d.bytes || 0)))))));
    }
    parts.push(el("div", { class: "row" },
      el("button", { id: "scan-find", disabled: !!busy, onclick: () => send({ type: "device_scan", op: "scan" }) }, SO.foldersFind),
      dirs.length ? el("button", {
        id: "scan-start",
        class: "primary",
        disabled: !!busy,
        onclick: () => send({ type: "device_scan", op: "start", dirs: boxes.filter((b) => b.checked).map((b) => b.dataset.path) }),
      }, SO.foldersMove) : "",
      s && s.running ? el("button", { id: "scan-stop", onclick: () => send({ type: "device_scan", op: "stop" }) }, SO.foldersStop) : ""));
    return el("div", { class: "card", id: "folders" }, parts);
  }

  return {
    enter() {
      send({ type: "device_scan", op: "state" });
    },
    rowButton,
    deviceCard,
    // The cards of this device's network, the Cloud's storage and the home folders.
    cards() {
      return [lanCard(), storageCard(), foldersCard()];
    },
  };
}
