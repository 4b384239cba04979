// The "gateways" section of the Devices page, both sides of sharing an internet exit.
// As the owner: the gateway switch (and the battery rule of a laptop), the passes with their
// conditions, usage and guest devices, a pass's code with its QR picture, new passes. As a
// guest: joining by a pasted code or a picture of its QR code, the joined gateways with
// what their passes allow and have used, the browser's route through one, leaving.
import { S, SG, fmt } from "../lib/strings.js";
import { on, send, el, keep, notice, qr, bytes, when, filePick } from "../lib/client.js";

const kMB = 1024 * 1024;
const kKinds = ["computer", "phone", "tablet"];
const kPeriods = ["total", "day", "week", "month"];
// The QR reader takes pictures up to this side; larger ones are scaled down.
const kQrSide = 1600;
// The core answers a picture with a code only when it finds one: silence means none.
const kQrWaitMs = 8000;
// Traffic changes no state the core publishes: the open section asks for the live numbers.
const kLiveMs = 5000;

const list = (v) => (Array.isArray(v) ? v : []);
const num = (v) => (typeof v === "number" && isFinite(v) ? v : 0);
const obj = (v) => (v && typeof v === "object" && !Array.isArray(v) ? v : {});

// What a pass allows, in one line: devices, traffic per period, speed, validity.
export function passTerms(pass) {
  const p = obj(pass);
  const parts = [];
  const devices = obj(p.devices);
  if (typeof devices.max === "number") parts.push(fmt(SG.termDevices, devices.max));
  const traffic = obj(p.traffic);
  const period = SG.periods[traffic.period] || SG.periods.total;
  parts.push(typeof traffic.limit_bytes === "number" ? fmt(SG.termTraffic, bytes(traffic.limit_bytes), period)
    : SG.termNoLimit);
  const speed = obj(p.speed);
  if (typeof speed.down_kbps === "number") parts.push(fmt(SG.termSpeed, speed.down_kbps));
  const valid = obj(p.valid);
  if (typeof valid.to === "number") parts.push(fmt(SG.termUntil, when(valid.to)));
  if (list(p.schedule).length) parts.push(SG.termSchedule);
  return parts.join(" · ");
}

// How much of the allowance is used: "used of limit", or only what was used.
function usage(used, traffic) {
  const t = obj(traffic);
  return typeof t.limit_bytes === "number" ? fmt(SG.usedOf, bytes(used), bytes(t.limit_bytes)) : fmt(SG.used, bytes(used));
}

function joinedStateText(g) {
  if (g.state === "pending") return SG.pending;
  if (g.state === "revoked") return SG.revoked;
  return g.allowed_now ? SG.ok : fmt(SG.notNow, g.reason || SG.noReason);
}

// A picture as the grey pixels the core's QR reader takes, scaled to fit its limit.
async function greyOf(file) {
  const src = await new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(r.result);
    r.onerror = () => reject(r.error);
    r.readAsDataURL(file);
  });
  const img = new Image();
  await new Promise((resolve, reject) => {
    img.onload = resolve;
    img.onerror = () => reject(new Error(SG.qrNoPicture));
    img.src = src;
  });
  const side = Math.max(img.naturalWidth, img.naturalHeight) || 1;
  const scale = Math.min(1, kQrSide / side);
  const w = Math.max(1, Math.round((img.naturalWidth || kQrSide) * scale));
  const h = Math.max(1, Math.round((img.naturalHeight || kQrSide) * scale));
  const canvas = document.createElement("canvas");
  canvas.width = w;
  canvas.height = h;
  const ctx = canvas.getContext("2d");
  // Transparent parts read as light, as on paper.
  ctx.fillStyle = "#fff";
  ctx.fillRect(0, 0, w, h);
  ctx.drawImage(img, 0, 0, w, h);
  const rgba = ctx.getImageData(0, 0, w, h).data;
  const grey = new Uint8Array(w * h);
  for (let i = 0; i < grey.length; i++) {
    grey[i] = Math.round(0.299 * rgba[4 * i] + 0.587 * rgba[4 * i + 1] + 0.114 * rgba[4 * i + 2]);
  }
  let bin = "";
  for (let i = 0; i < grey.length; i += 0x8000) bin += String.fromCharCode(...grey.subarray(i, i + 0x8000));
  return { w, h, data: btoa(bin) };
}

export function gatewaysSection(redraw) {
  let gw = null; // the "gw" "state" event
  let ticket = null; // the "gw" "ticket" event of the pass whose code is shown
  let scanning = 0; // the timer while a QR picture is being read
  let live = 0; // the timer of the live numbers while the section is open

  on("gw", (e) => {
    if (e.kind === "state") gw = e;
    else if (e.kind === "ticket") ticket = e;
    // A new pass shows its code at once: that is what the owner hands on.
    else if (e.kind === "saved" && typeof e.id === "string") send({ type: "gw_ticket", id: e.id });
    redraw();
  });
  // A gateway announces a restart for an update.
  on("gw_notice", (e) => {
    const at = typeof e.at_ms === "number" ? when(e.at_ms) : "";
    notice(fmt(at ? SG.restartAt : SG.restart, e.name || "", e.text || "", at));
  });
  on("qr_found", (e) => {
    if (!scanning) return;
    clearTimeout(scanning);
    scanning = 0;
    const text = typeof e.text === "string" ? e.text.trim() : "";
    if (!text.includes("?gw=")) {
      notice(SG.qrNoCode, "error");
      return redraw();
    }
    keep("gw-code", () => el("textarea")).value = text;
    send({ type: "gw_join", code: text });
    redraw();
  });

  async function readQr(file) {
    if (!file) return;
    try {
      const frame = await greyOf(file);
      clearTimeout(scanning);
      scanning = setTimeout(() => {
        scanning = 0;
        notice(SG.qrNotFound, "error");
        redraw();
      }, kQrWaitMs);
      send({ type: "qr_frame", w: frame.w, h: frame.h, data: frame.data });
    } catch (err) {
      notice(fmt(SG.qrFailed, String(err.message || err)), "error");
    }
    redraw();
  }

  // ---- the owner's side ----

  function drawGuest(pass, g) {
    const dev = { type: "gw_device", id: pass.id, dev: g.id };
    return el("li", { class: "gw-guest", dataset: { id: g.id, state: g.state || "" } },
      el("span", { class: "dot" + (g.online ? " on" : "") }),
      el("span", { class: "grow name" }, g.name || String(g.id || "").slice(0, 10) + "…"),
      el("span", { class: "muted" }, SG.kinds[g.kind] || g.kind || ""),
      el("span", { class: "muted" }, g.state === "pending" ? SG.guestPending : fmt(SG.guestUsed, bytes(num(g.down) + num(g.up)))),
      g.state === "pending" ? el("button", { class: "gw-approve primary", onclick: () => send({ ...dev, action: "approve" }) },
        SG.approve) : "",
      el("button", { class: "gw-remove", onclick: () => send({ ...dev, action: g.state === "pending" ? "deny" : "remove" }) },
        g.state === "pending" ? SG.deny : SG.remove));
  }

  function drawPass(p) {
    const shown = ticket && ticket.id === p.id;
    const guests = list(p.guests);
    return el("li", { class: "gw-pass", dataset: { id: p.id, paused: p.paused ? "1" : "" } },
      el("div", { class: "row" },
        el("span", { class: "dot" + (p.allowed_now ? " on" : "") }),
        el("span", { class: "grow" }, el("span", { class: "name" }, p.name), el("span", { class: "muted" }, " — " + passTerms(p))),
        el("span", { class: "muted gw-pass-state" }, p.allowed_now ? SG.ok : p.reason),
        el("span", { class: "muted gw-pass-used" }, usage(num(p.used_down) + num(p.used_up), p.traffic))),
      el("div", { class: "row" },
        el("button", { class: "gw-ticket", onclick: () => (shown ? ((ticket = null), redraw()) : send({ type: "gw_ticket", id: p.id })) },
          shown ? SG.hideCode : SG.showCode),
        el("button", { class: "gw-pause", onclick: () => send({ type: "gw_pass_pause", id: p.id, paused: !p.paused }) },
          p.paused ? SG.resume : SG.pause),
        el("button", { class: "gw-revoke", onclick: () => send({ type: "gw_pass_revoke", id: p.id }) }, SG.revoke),
        num(p.period_ends) ? el("span", { class: "muted" }, fmt(SG.periodEnds, when(p.period_ends))) : ""),
      shown ? el("div", { class: "gw-ticket-box" },
        el("p", { class: "muted" }, SG.codeHint),
        el("textarea", { class: "code gw-pass-code", rows: 3, readOnly: true, value: ticket.code || "" }),
        qr(ticket.svg)) : "",
      guests.length ? el("ul", { class: "list gw-guests" }, guests.map((g) => drawGuest(p, g)))
        : el("p", { class: "muted" }, SG.noGuests));
  }

  function drawPassForm() {
    const name = keep("gw-pass-name", () => el("input", { id: "gw-pass-name", placeholder: SG.passName, size: 24, maxLength: 64 }));
    const max = keep("gw-pass-max", () => el("input", { id: "gw-pass-max", type: "number", min: 1, max: 5, value: 1 }));
    const confirm = keep("gw-pass-confirm", () => el("input", { id: "gw-pass-confirm", type: "checkbox" }));
    const limit = keep("gw-pass-limit", () => el("input", { id: "gw-pass-limit", type: "number", min: 1, placeholder: SG.limitNone }));
    const period = keep("gw-pass-period", () =>
      el("select", { id: "gw-pass-period" }, kPeriods.map((k) => el("option", { value: k }, SG.periods[k]))));
    const save = () => {
      const text = name.value.trim();
      if (!text) return notice(SG.passNameEmpty, "error");
      const traffic = { period: period.value };
      const mb = Number(limit.value);
      if (limit.value !== "") {
        if (!Number.isInteger(mb) || mb <= 0) return notice(SG.limitBad, "error");
        traffic.limit_bytes = mb * kMB;
      }
      send({
        type: "gw_pass_save",
        pass: { name: text, devices: { max: Number(max.value) || 0, kinds: kKinds, confirm: confirm.checked }, traffic },
      });
      name.value = "";
    };
    return el("div", { class: "card", id: "gw-pass-form" },
      el("h3", {}, SG.newPass),
      el("div", { class: "row" }, name, el("label", { class: "row" }, SG.devicesMax, max),
        el("label", { class: "row" }, confirm, SG.confirm)),
      el("div", { class: "row" }, el("label", { class: "row" }, SG.limit, limit), period,
        el("button", { id: "gw-pass-save", class: "primary", onclick: save }, SG.issue)));
  }

  // The ceilings for all guests together; an empty field is no ceiling.
  function drawCaps(owner) {
    const down = keep("gw-cap-down", () => el("input", { id: "gw-cap-down", type: "number", min: 1, placeholder: SG.capNone }));
    const up = keep("gw-cap-up", () => el("input", { id: "gw-cap-up", type: "number", min: 1, placeholder: SG.capNone }));
    const shown = (v) => (typeof v === "number" ? fmt(SG.capKbps, v) : SG.capNone);
    const save = () => {
      const caps = { type: "gw_caps" };
      for (const [key, field] of [["down_kbps", down], ["up_kbps", up]]) {
        if (field.value === "") continue;
        const v = Number(field.value);
        if (!Number.isInteger(v) || v < 0) return notice(SG.capBad, "error");
        caps[key] = v;
      }
      send(caps);
    };
    return el("div", { id: "gw-caps" },
      el("p", { class: "muted", id: "gw-caps-now" }, fmt(SG.capsNow, shown(owner.cap_down_kbps), shown(owner.cap_up_kbps))),
      el("div", { class: "row" }, el("label", { class: "row" }, SG.capDown, down), el("label", { class: "row" }, SG.capUp, up),
        el("button", { id: "gw-caps-save", onclick: save }, SG.capSave)));
  }

  function drawOwner() {
    const owner = obj(gw.owner);
    const parts = [el("h3", {}, SG.ownerTitle)];
    if (!gw.node) {
      parts.push(el("p", { class: "muted", id: "gw-owner-state" }, SG.notNode));
      return [el("div", { class: "card" }, parts)];
    }
    parts.push(el("label", { class: "row" },
      el("input", { type: "checkbox", id: "gw-on", checked: !!owner.enabled, onchange: (e) => send({ type: "gw_enable", on: e.target.checked }) }),
      SG.enable));
    if (owner.laptop) {
      parts.push(el("label", { class: "row" },
        el("input", { type: "checkbox", id: "gw-mains", checked: !!owner.mains_only,
          onchange: (e) => send({ type: "gw_mains_only", on: e.target.checked }) }),
        SG.mainsOnly));
    }
    parts.push(el("p", { id: "gw-owner-state", class: owner.enabled ? "" : "muted" }, owner.enabled ? SG.onText : SG.offText));
    parts.push(drawCaps(owner));
    if (owner.power_pause) parts.push(el("p", { class: "error" }, owner.power_pause));
    const passes = list(owner.passes);
    parts.push(passes.length ? el("ul", { class: "list", id: "gw-passes" }, passes.map(drawPass))
      : el("p", { class: "muted" }, SG.noPasses));
    return [el("div", { class: "card", id: "gw-owner" }, parts), drawPassForm()];
  }

  // ---- the guest's side ----

  function drawJoined(g) {
    const pass = obj(g.pass);
    const routeTo = g.route ? "" : "gw:" + g.id;
    return el("li", { class: "gw-joined", dataset: { id: g.id, state: g.state || "", route: g.route ? "1" : "" } },
      el("div", { class: "row" },
        el("span", { class: "dot" + (g.state === "ok" && g.allowed_now ? " on" : "") }),
        el("span", { class: "grow" }, el("span", { class: "name" }, g.host_name || ""),
          el("span", { class: "muted gw-terms" }, " — " + passTerms(pass))),
        el("span", { class: "muted gw-state" }, joinedStateText(g))),
      el("div", { class: "row" },
        el("span", { class: "muted gw-used" }, usage(num(g.used_down) + num(g.used_up), pass.traffic)),
        num(g.period_ends) ? el("span", { class: "muted" }, fmt(SG.periodEnds, when(g.period_ends))) : "",
        g.route ? el("span", { class: "muted gw-route" }, SG.routed) : "",
        el("span", { class: "grow" }),
        g.state === "revoked" ? "" : el("button", {
          class: "gw-route-set" + (g.route ? "" : " primary"),
          disabled: !g.route && !(g.state === "ok" && g.allowed_now),
          onclick: () => send({ type: "route_set", via: routeTo }),
        }, g.route ? SG.routeOff : SG.routeOn),
        el("button", { class: "gw-leave", onclick: () => send({ type: "gw_leave", id: g.id }) }, SG.leave)));
  }

  function drawGuestSide() {
    const code = keep("gw-code", () => el("textarea", { id: "gw-code", class: "code", rows: 3, placeholder: SG.codeField }));
    const picker = keep("gw-qr", () => el("input", { id: "gw-qr", type: "file", accept: "image/*", title: SG.qrPick,
      onchange: (e) => {
        readQr(e.target.files && e.target.files[0]);
        e.target.value = "";
      } }));
    const join = el("div", { class: "card", id: "gw-join-card" },
      el("h3", {}, SG.joinTitle),
      el("p", { class: "muted" }, SG.joinHint),
      code,
      el("div", { class: "row" },
        el("button", { id: "gw-join", class: "primary", onclick: () => {
          const text = code.value.trim();
          if (!text) return notice(SG.codeEmpty, "error");
          send({ type: "gw_join", code: text });
          code.value = "";
        } }, S.connect),
        el("div", { class: "row" }, SG.qrPick, filePick(picker)),
        scanning ? el("span", { class: "muted", id: "gw-qr-reading" }, SG.qrReading) : ""));
    const joined = list(gw && gw.joined);
    const mine = el("div", { class: "card" },
      el("h3", {}, SG.joinedTitle),
      !gw ? el("p", { class: "muted" }, S.waiting)
        : joined.length ? el("ul", { class: "list", id: "gw-joined" }, joined.map(drawJoined)) : el("p", { class: "muted" }, SG.none),
      el("div", { class: "row" }, el("button", { id: "gw-refresh", onclick: () => send({ type: "gw_refresh" }) }, S.refresh)));
    return [join, mine];
  }

  return {
    enter() {
      send({ type: "gw_state" });
      clearInterval(live);
      live = setInterval(() => send({ type: "gw_state" }), kLiveMs);
    },
    leave() {
      clearInterval(live);
      live = 0;
      ticket = null;
    },
    draw() {
      return [...drawGuestSide(), ...(gw ? drawOwner() : [el("div", { class: "card" }, el("p", { class: "muted" }, S.waiting))])];
    },
  };
}
