// The "famcloud" section of the Devices page: the family Cloud. On a storage node its owner
// grants Cloud space to relatives (quota, usage, the member devices, the code with its QR,
// asking the space back); on any device the clouds it joined with a relative's code, and
// their files (upload, list, download, rename, delete), refresh and leave. Everything comes
// from the core's "fc" events; the relatives come from the Family's own event.
import { S, SC, fmt } from "../lib/strings.js";
import { on, send, el, keep, qr, bytes, when, notice } from "../lib/client.js";

const kGiB = 1024 * 1024 * 1024;
const kMaxQuotaGb = 100000;

export function famcloudSection(redraw) {
  let state = null; // the last "fc" "state" event
  let family = null; // the last "family" event
  const tickets = new Map(); // grant id → its "ticket" event
  const lists = new Map(); // cloud id → rows of its last listing, null while asked
  const saved = new Map(); // cloud id + "\n" + object id → where the download lies
  let renaming = ""; // cloud id + "\n" + object id whose name is being edited

  const grants = () => (state && Array.isArray(state.grants) ? state.grants : []);
  const joined = () => (state && Array.isArray(state.joined) ? state.joined : []);
  const usable = (j) => j.state !== "revoked";

  function askList(id) {
    lists.set(id, lists.has(id) ? lists.get(id) : null);
    send({ type: "fc_list", id });
  }

  on("fc", (e) => {
    switch (e.kind) {
      case "state":
        state = e;
        // A cloud seen for the first time shows its files at once.
        for (const j of joined()) if (usable(j) && !lists.has(j.id)) askList(j.id);
        for (const id of [...lists.keys()]) if (!joined().some((j) => j.id === id)) lists.delete(id);
        break;
      case "granted":
        // The code of a new grant is what the owner hands on next.
        send({ type: "fc_ticket", id: e.id });
        break;
      case "ticket":
        tickets.set(e.id, e);
        break;
      case "release":
        notice(e.done ? SC.fcReleasedGone : SC.fcReleaseAsked);
        if (e.done) tickets.delete(e.id);
        break;
      case "list":
        lists.set(e.id, Array.isArray(e.items) ? e.items : []);
        break;
      case "put":
        notice(SC.fcUploaded);
        askList(e.id);
        break;
      case "got":
        saved.set(e.id + "\n" + e.blob, e.path);
        notice(fmt(SC.fcSaved, e.name || "", e.path || ""));
        break;
      case "deleted":
        askList(e.id);
        break;
      default:
        return;
    }
    redraw();
  });
  on("family", (e) => {
    family = e;
    redraw();
  });

  // ---- the owner's side ---------------------------------------------------------------

  function relatives() {
    const members = family && Array.isArray(family.members) ? family.members : [];
    return members.filter((m) => m && m.state === "active" && m.profile && typeof m.profile.fid === "string" && m.profile.fid)
      .map((m) => ({ fid: m.profile.fid, name: [m.profile.name, m.profile.surname].filter(Boolean).join(" ") || m.profile.fid }));
  }

  function quotaOf(field) {
    const n = Number(field.value);
    if (!Number.isInteger(n) || n < 1 || n > kMaxQuotaGb) {
      notice(SC.fcQuotaBad, "error");
      return 0;
    }
    return n;
  }

  function drawGrantForm() {
    if (!state) return el("p", { class: "muted" }, S.waiting);
    if (!state.node) return el("p", { class: "muted", id: "fc-not-node" }, SC.fcNotNode);
    const parts = [el("p", { class: "muted", id: "fc-free" }, fmt(SC.fcFree, bytes(state.free)))];
    if (family && family.locked) {
      parts.push(el("p", { class: "muted" }, SC.fcFamilyLocked));
      return parts;
    }
    const people = relatives();
    if (!family) parts.push(el("p", { class: "muted" }, S.waiting));
    else if (people.length === 0) parts.push(el("p", { class: "muted", id: "fc-no-relatives" }, SC.fcNoRelatives));
    if (!people.length) return parts;
    const who = keep("fc-relative", () => el("select", { id: "fc-relative" }));
    const chosen = who.value;
    who.replaceChildren(...people.map((p) => el("option", { value: p.fid }, p.name)));
    if (people.some((p) => p.fid === chosen)) who.value = chosen;
    const quota = keep("fc-quota", () => el("input", { id: "fc-quota", type: "number", min: 1, max: kMaxQuotaGb, value: 1, size: 6 }));
    parts.push(el("div", { class: "row" }, SC.fcWho, who, quota, SC.fcGb, el("button", {
      id: "fc-grant",
      class: "primary",
      onclick: () => {
        const p = people.find((x) => x.fid === who.value);
        const gb = quotaOf(quota);
        if (p && gb) send({ type: "fc_grant", contact: "fam" + p.fid, fid: p.fid, name: p.name, quota_gb: gb });
      },
    }, SC.fcGrant)));
    return parts;
  }

  function drawDevices(g) {
    const devices = Array.isArray(g.devices) ? g.devices : [];
    if (!devices.length) return el("p", { class: "muted fc-no-devices" }, SC.fcNoDevices);
    return el("ul", { class: "list fc-devices" }, devices.map((d) => el("li", { dataset: { id: d.id } },
      el("span", { class: "grow name" }, d.name || d.id.slice(0, 10) + "…"),
      el("span", { class: "muted" }, S.kinds[d.kind] || d.kind || ""),
      el("span", { class: "muted" }, d.last_seen ? fmt(SC.fcLastSeen, when(d.last_seen)) : ""),
      el("button", { class: "fc-drop", onclick: () => send({ type: "fc_device", id: g.id, dev: d.id }) }, SC.fcDrop))));
  }

  function drawGrant(g) {
    const quota = keep("fc-new-quota-" + g.id, () => el("input", { class: "fc-new-quota", type: "number", min: 1,
      max: kMaxQuotaGb, size: 6, value: Math.max(1, Math.round((g.quota || 0) / kGiB)) }));
    const ticket = tickets.get(g.id);
    return el("li", { class: "fc-grant", dataset: { id: g.id } },
      el("div", { class: "row" },
        el("span", { class: "grow name" }, g.name || ""),
        el("span", { class: "fc-usage" }, fmt(SC.fcUsage, bytes(g.used || 0), bytes(g.quota || 0), g.count || 0)),
        g.release ? el("span", { class: "muted fc-release-state" }, SC.fcReleaseAsked) : ""),
      drawDevices(g),
      el("div", { class: "row" },
        el("button", { class: "fc-ticket", onclick: () => send({ type: "fc_ticket", id: g.id }) }, SC.fcTicket),
        el("button", { class: "fc-offer", onclick: () => send({ type: "fc_offer", id: g.id, contact: g.contact }) }, SC.fcOffer),
        quota, SC.fcGb,
        el("button", { class: "fc-set-quota", onclick: () => {
          const gb = quotaOf(quota);
          if (gb) send({ type: "fc_quota", id: g.id, quota_gb: gb });
        } }, SC.fcSetQuota),
        g.release
          ? el("button", { class: "fc-release-cancel", onclick: () => send({ type: "fc_release_cancel", id: g.id }) }, SC.fcReleaseCancel)
          : el("button", { class: "fc-release", onclick: () => send({ type: "fc_release", id: g.id }) }, SC.fcRelease)),
      ticket ? el("div", { class: "fc-ticket-box" },
        el("p", {}, fmt(SC.fcTicketHint, g.name || "")),
        qr(ticket.svg),
        el("textarea", { class: "code fc-code", readOnly: true, rows: 3 }, ticket.code || ""),
        el("div", { class: "row" }, el("button", { class: "fc-ticket-hide", onclick: () => {
          tickets.delete(g.id);
          redraw();
        } }, S.close))) : "");
  }

  function drawOwner() {
    const list = grants();
    return el("div", { class: "card", id: "fc-owner" },
      el("h3", {}, SC.fcOwnerTitle),
      drawGrantForm(),
      state && state.node
        ? list.length ? el("ul", { class: "list", id: "fc-grants" }, list.map(drawGrant)) : el("p", { class: "muted" }, SC.fcNoGrants)
        : "");
  }

  // ---- the member's side --------------------------------------------------------------

  function drawRow(j, r) {
    const key = j.id + "\n" + r.id;
    const name = typeof r.name === "string" ? r.name : r.id;
    const path = saved.get(key);
    const acts = [];
    if (renaming === key) {
      const field = keep("fc-name-" + key, () => el("input", { class: "fc-name", value: name, size: 30 }));
      acts.push(field, el("button", { class: "fc-name-save", onclick: () => {
        const text = field.value.trim();
        if (!text) return;
        const meta = Object.assign({}, r, { name: text });
        delete meta.id;
        delete meta.stored;
        renaming = "";
        send({ type: "fc_meta", id: j.id, blob: r.id, meta });
        // The core answers a new description only when it fails: the row takes the name now.
        r.name = text;
        redraw();
      } }, SC.fcRenameSave));
    } else if (!r.broken) {
      acts.push(
        el("button", { class: "fc-get", onclick: () => send({ type: "fc_get", id: j.id, blob: r.id, name }) }, SC.fcGet),
        el("button", { class: "fc-rename", onclick: () => {
          renaming = key;
          redraw();
        } }, SC.fcRename));
    }
    acts.push(el("button", { class: "fc-del", onclick: () => send({ type: "fc_del", id: j.id, blobs: [r.id] }) }, S.del));
    return el("li", { class: "fc-file", dataset: { blob: r.id, name } },
      el("span", { class: "grow" },
        el("span", { class: "name" }, r.broken ? fmt(SC.fcBroken, name) : name),
        path ? [el("br"), el("span", { class: "muted fc-saved", dataset: { path } }, fmt(SC.fcSavedHere, path)),
          el("button", { class: "fc-open", onclick: () => send({ type: "link_open", path }) }, S.open)] : ""),
      el("span", { class: "muted" }, typeof r.size === "number" ? bytes(r.size) : ""),
      el("span", { class: "muted" }, when(r.ts)),
      acts);
  }

  function drawFiles(j) {
    const rows = lists.get(j.id);
    if (rows === undefined || rows === null) return el("p", { class: "muted" }, S.waiting);
    if (!rows.length) return el("p", { class: "muted fc-empty" }, SC.fcNoFiles);
    return el("ul", { class: "list fc-files" }, rows.map((r) => drawRow(j, r)));
  }

  function cloudState(j) {
    if (j.state === "revoked") return SC.fcRevoked;
    if (j.release) return fmt(SC.fcFreeAsked, bytes(j.used || 0), bytes(j.quota || 0));
    return fmt(SC.fcCloudUsage, bytes(j.used || 0), bytes(j.quota || 0));
  }

  function drawCloud(j) {
    const takes = usable(j) && !j.release;
    return el("div", { class: "card fc-cloud", dataset: { id: j.id, state: j.state || "" } },
      el("h3", {}, fmt(SC.fcCloudOn, j.node_name || "")),
      el("p", { class: "fc-cloud-state" + (j.state === "revoked" ? " muted" : "") }, cloudState(j),
        j.updated ? el("span", { class: "muted" }, " · " + fmt(SC.fcUpdated, when(j.updated))) : ""),
      // A file of this computer by its path, through the system's dialog: the core reads
      // and seals it itself.
      takes ? el("div", { class: "row" },
        el("button", { class: "primary fc-pick", onclick: () => send({ type: "pick_file", purpose: "fc:" + j.id }) }, SC.fcUpload)) : "",
      usable(j) ? drawFiles(j) : "",
      el("div", { class: "row" },
        usable(j) ? el("button", { class: "fc-refresh", onclick: () => {
          send({ type: "fc_refresh", id: j.id });
          askList(j.id);
        } }, S.refresh) : "",
        el("button", { class: "fc-leave", onclick: () => send({ type: "fc_leave", id: j.id }) },
          j.state === "revoked" ? SC.fcForget : SC.fcLeave)));
  }

  function drawMember() {
    const code = keep("fc-code-input", () => el("textarea", { id: "fc-code-input", class: "code", rows: 3,
      placeholder: SC.fcCodeHint }));
    const parts = [el("div", { class: "card", id: "fc-join-card" },
      el("h3", {}, SC.fcJoinTitle),
      code,
      el("div", { class: "row" }, el("button", { id: "fc-join", class: "primary", onclick: () => {
        const text = code.value.trim();
        if (!text) return;
        send({ type: "fc_join", code: text });
        code.value = "";
      } }, S.connect)))];
    if (!state) return parts;
    if (!joined().length) parts.push(el("p", { class: "muted", id: "fc-no-joined" }, SC.fcNoJoined));
    parts.push(el("div", { id: "fc-joined" }, joined().map(drawCloud)));
    return parts;
  }

  return {
    enter() {
      send({ type: "fc_state" });
      send({ type: "family_get" });
      for (const j of joined()) if (usable(j)) askList(j.id);
    },
    leave() {
      renaming = "";
    },
    draw() {
      return [drawOwner(), el("h3", {}, SC.fcMemberTitle), drawMember()];
    },
  };
}
