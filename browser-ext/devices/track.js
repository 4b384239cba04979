// The "track" section of the Devices page: per own device, the days of the last two weeks
// that have location points, a day's route drawn as lines over the points (no map: the
// shape only), its stays, and the recording switch. The storage devices keep the days;
// the core reads them ("dev_track") and tells of new points on this storage device.
import { S, SK, fmt } from "../lib/strings.js";
import { on, send, el, keep, number, clock, dateText } from "../lib/client.js";

const kDaysBack = 14;
const kDayMs = 86400000;
const kWidth = 640;
const kHeight = 300;
const kPad = 16;
const SVG = "http://www.w3.org/2000/svg";

const pad2 = (n) => String(n).padStart(2, "0");

// The UTC day key ("20261230") of Unix milliseconds.
export function dayKey(ms) {
  const d = new Date(ms);
  return d.getUTCFullYear() + pad2(d.getUTCMonth() + 1) + pad2(d.getUTCDate());
}

// «30 декабря 2026» for a day key.
function dayText(key) {
  return dateText(key.slice(0, 4) + "-" + key.slice(4, 6) + "-" + key.slice(6, 8));
}

function metres(m) {
  if (!(m >= 0)) return fmt(SK.trkMetres, 0);
  return m < 1000 ? fmt(SK.trkMetres, Math.round(m)) : fmt(SK.trkKm, number(m / 1000, 1));
}

const finite = (v) => typeof v === "number" && isFinite(v);

// The points of the day's items as [lat, lon] pairs: routes by their points, stays by
// their one position.
function positions(parts) {
  const out = [];
  for (const p of parts) {
    if (p.kind === "route" && Array.isArray(p.pts)) {
      for (const q of p.pts) if (Array.isArray(q) && finite(q[0]) && finite(q[1])) out.push([q[0], q[1]]);
    } else if (finite(p.lat) && finite(p.lon)) {
      out.push([p.lat, p.lon]);
    }
  }
  return out;
}

// Degrees to the picture's x and y: north up, the east-west scale narrowed by the
// latitude, the whole day fitted into the picture with its proportions kept.
export function projection(points) {
  let minLat = Infinity, maxLat = -Infinity, minLon = Infinity, maxLon = -Infinity;
  for (const [lat, lon] of points) {
    minLat = Math.min(minLat, lat);
    maxLat = Math.max(maxLat, lat);
    minLon = Math.min(minLon, lon);
    maxLon = Math.max(maxLon, lon);
  }
  const k = Math.cos(((minLat + maxLat) / 2) * Math.PI / 180) || 1;
  const w = (maxLon - minLon) * k;
  const h = maxLat - minLat;
  const scale = Math.min(w > 0 ? (kWidth - 2 * kPad) / w : Infinity, h > 0 ? (kHeight - 2 * kPad) / h : Infinity);
  const s = isFinite(scale) ? scale : 0;
  const x0 = (kWidth - w * s) / 2;
  const y0 = (kHeight - h * s) / 2;
  return ([lat, lon]) => [x0 + (lon - minLon) * k * s, y0 + (maxLat - lat) * s];
}

function svg(tag, attrs) {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
  return e;
}

// The day's picture: one polyline per route, one circle per stay.
function picture(parts) {
  const all = positions(parts);
  const box = svg("svg", { id: "trk-map", viewBox: `0 0 ${kWidth} ${kHeight}`, width: kWidth, height: kHeight });
  box.append(svg("rect", { x: 0, y: 0, width: kWidth, height: kHeight, class: "trk-ground" }));
  if (all.length === 0) return box;
  const xy = projection(all);
  const at = (lat, lon) => xy([lat, lon]).map((v) => v.toFixed(1));
  for (const p of parts) {
    if (p.kind === "route" && Array.isArray(p.pts)) {
      const pts = p.pts.filter((q) => Array.isArray(q) && finite(q[0]) && finite(q[1]));
      const xy = pts.map((q) => at(q[0], q[1]));
      box.append(svg("polyline", { class: "trk-route", "data-from": p.from, points: xy.map((v) => v.join(",")).join(" ") }));
      for (const [cx, cy] of xy) box.append(svg("circle", { class: "trk-dot", cx, cy, r: 2.5 }));
      if (xy.length) box.append(svg("circle", { class: "trk-start", cx: xy[0][0], cy: xy[0][1], r: 5 }));
    } else if (finite(p.lat) && finite(p.lon)) {
      const [cx, cy] = at(p.lat, p.lon);
      box.append(svg("circle", { class: "trk-stay", "data-from": p.from, cx, cy, r: 6 }));
    }
  }
  return box;
}

// `devices()`: the own devices of the last "link" "state" event.
export function trackSection(redraw, devices) {
  let chosen = ""; // the device whose track is shown
  let days = new Map(); // day key -> items of the chosen device's day; absent: not answered yet
  let asked = [];
  let shown = ""; // the day drawn
  let trip = null; // the last "trip_state"
  let wanted = null; // the switch the user asked for, until the recording reports

  on("trip_state", (e) => {
    trip = e;
    wanted = null;
    redraw();
  });
  on("dev_track", (e) => {
    if (e.id !== chosen) return;
    if (e.last && typeof e.last === "object") {
      // New points of the chosen device on this storage device: their day is read again.
      if (finite(e.last.ts)) ask(dayKey(e.last.ts));
      return;
    }
    if (typeof e.day !== "string") return;
    days.set(e.day, Array.isArray(e.parts) ? e.parts : []);
    if (!shown && e.parts && e.parts.length) shown = newestDay();
    redraw();
  });

  function ask(day) {
    if (!asked.includes(day)) asked.push(day);
    send({ type: "dev_track", id: chosen, day });
  }

  function choose(id) {
    chosen = id;
    days = new Map();
    asked = [];
    shown = "";
    if (!id) return;
    const now = Date.now();
    for (let i = 0; i < kDaysBack; i++) ask(dayKey(now - i * kDayMs));
  }

  function withPoints() {
    return [...days.entries()].filter(([, parts]) => parts.length).map(([d]) => d).sort().reverse();
  }
  function newestDay() {
    return withPoints()[0] || "";
  }

  function switchCard() {
    const on = wanted !== null ? wanted : !!(trip && trip.on === true);
    const box = el("input", {
      type: "checkbox",
      id: "trk-switch",
      checked: on,
      onchange: (e) => {
        wanted = e.target.checked;
        send({ type: "trip_enable", on: wanted });
        redraw();
      },
    });
    let line = SK.trkUnknown;
    if (wanted !== null) line = wanted ? SK.trkAskOn : SK.trkAskOff;
    else if (trip && typeof trip.error === "string") line = fmt(SK.trkError, trip.error);
    else if (trip && !trip.unknown) line = trip.on === true ? (trip.moving === true ? SK.trkMoving : SK.trkOn) : SK.trkOff;
    return el("div", { class: "card" },
      el("label", { class: "row" }, box, SK.trkSwitch),
      el("p", { class: "muted", id: "trk-trip" }, line));
  }

  function deviceChips(list) {
    const chips = el("div", { class: "chips", id: "trk-devices" });
    for (const d of list) {
      chips.append(el("button", {
        class: d.id === chosen ? "on" : "",
        dataset: { id: d.id },
        onclick: () => {
          choose(d.id);
          redraw();
        },
      }, (d.name || d.id.slice(0, 10) + "…") + (d.me ? " " + SK.trkMe : "")));
    }
    return chips;
  }

  function dayCard(list) {
    const answered = asked.every((d) => days.has(d));
    const found = withPoints();
    const chips = el("div", { class: "chips", id: "trk-days" });
    for (const d of found) {
      chips.append(el("button", { class: d === shown ? "on" : "", dataset: { day: d }, onclick: () => {
        shown = d;
        redraw();
      } }, dayText(d)));
    }
    const date = keep("trk-date", () => el("input", { type: "date", id: "trk-date" }));
    const pick = el("div", { class: "row" }, date, el("button", { id: "trk-show", onclick: () => {
      const key = date.value.replace(/-/g, "");
      if (!/^\d{8}$/.test(key)) return;
      shown = key;
      ask(key);
      redraw();
    } }, SK.trkShow));
    let status = "";
    if (found.length === 0) status = el("p", { class: "muted", id: "trk-no-days" }, answered ? fmt(SK.trkNoDays, kDaysBack) : S.waiting);
    return el("div", { class: "card" },
      el("h3", {}, SK.trkWhose), deviceChips(list),
      el("h3", {}, fmt(SK.trkDays, kDaysBack)), found.length ? chips : status, pick);
  }

  function routeCard() {
    if (!shown) return "";
    const parts = days.get(shown);
    const head = el("h3", {}, fmt(SK.trkDay, dayText(shown)));
    if (!parts) return el("div", { class: "card" }, head, el("p", { class: "muted" }, S.waiting));
    if (!parts.length) return el("div", { class: "card" }, head, el("p", { class: "muted", id: "trk-empty" }, SK.trkEmptyDay));
    const items = el("ul", { class: "list", id: "trk-items" });
    for (const p of parts) {
      const span = clock(p.from) + "–" + clock(p.to);
      items.append(el("li", { dataset: { kind: p.kind, to: String(p.to) } },
        el("span", { class: "grow" }, p.kind === "route" ? fmt(SK.trkRoute, span) : fmt(SK.trkStay, span)),
        p.kind === "route" ? el("span", { class: "muted" }, metres(p.m), " · ", fmt(SK.trkPoints, (p.pts || []).length)) : ""));
    }
    return el("div", { class: "card" }, head, picture(parts), items);
  }

  return {
    enter() {
      send({ type: "trip_get" });
      if (chosen) choose(chosen);
    },
    leave() {},
    draw() {
      const list = devices();
      if (!list.length) return el("p", { class: "muted" }, S.waiting);
      if (!list.some((d) => d.id === chosen)) choose((list.find((d) => !d.me) || list[0]).id);
      return [dayCard(list), routeCard(), switchCard()];
    },
  };
}
