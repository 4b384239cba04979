// The Communicator's group page: opened from a group's head in the conversation's place,
// it shows the members with their roles, invites contacts, and offers each role the
// actions the group's rules allow it (moderators, removal, name, picture, deletion,
// leaving) and the moderators the reported messages. Everything shown is the core's
// "comm_group" view; every change is one command whose outcome comes back as that view.
import { S, SR, fmt } from "../lib/strings.js";
import { on, send, el, keep, thumb, notice } from "../lib/client.js";
import { state, hooks, view, isGroup } from "./hooks.js";

const kMaxPhoto = 24000; // the longest picture a group takes, as a data address
const kPhotoSide = 128;

const views = new Map(); // group chat id -> the last "comm_group" event
let page = ""; // the group whose page is open
let ask = null; // the question waiting for a yes: {text, yes}

const entryOf = (id) => state.groups.find((g) => g.id === id) || {};

on("comm_group", (e) => {
  if (typeof e.id !== "string") return;
  views.set(e.id, e);
  if (e.id === state.chat) view.renderChat();
});

// The open group's head and page show its state from the list; a group that left the
// list (this user left it) closes its conversation and page.
on("comm_contacts", (e) => {
  if (!isGroup(state.chat)) return;
  if (!Array.isArray(e.groups) || state.groups.some((g) => g.id === state.chat)) return view.renderChat();
  state.chat = "";
  page = "";
  ask = null;
  view.renderSide();
  view.renderChat();
});

hooks.opened.push((id) => {
  if (id !== page) close();
  if (isGroup(id)) send({ type: "comm_group", id });
});

hooks.escape.push(() => {
  if (!page) return false;
  close();
  view.renderChat();
  return true;
});

function close() {
  page = "";
  ask = null;
}

function stateOf(id) {
  const v = views.get(id) || {};
  const g = entryOf(id);
  return { closed: !!(v.closed || g.closed), joining: !!(v.joining || g.joining) };
}

hooks.header.push((id) => {
  if (!isGroup(id)) return "";
  const s = stateOf(id);
  const v = views.get(id);
  const line = s.closed ? SR.closed : s.joining ? S.groupJoining : v && Array.isArray(v.members) ? fmt(SR.headMembers, v.members.length) : "";
  return [
    line ? el("span", { class: "muted group-state" }, line) : "",
    el("button", { id: "group-page-open", onclick: () => { page = id; ask = null; send({ type: "comm_group", id }); view.renderChat(); } },
      SR.aboutGroup),
  ];
});

hooks.main.push((id) => (page && page === id ? pageView(id) : null));

// ---- the page ------------------------------------------------------------------------

function pageView(id) {
  const v = views.get(id) || { members: [] };
  const g = entryOf(id);
  const name = v.name || g.nick || "";
  const role = v.role || g.role || "member";
  const s = stateOf(id);
  const active = !s.closed && !s.joining;
  const members = Array.isArray(v.members) ? v.members : [];
  const moderates = active && (role === "admin" || role === "mod");
  const head = el("div", { class: "card head group-head", style: "margin:0;border-radius:0" },
    el("button", { id: "group-back", onclick: () => { close(); view.renderChat(); } }, SR.back),
    thumb(v.photo || g.photo),
    el("h3", { style: "margin:0" }, name),
    el("span", { class: "muted", id: "group-role" }, fmt(SR.myRole, SR.roleOf[role] || role)));
  const parts = [];
  if (ask) parts.push(question());
  if (s.closed) parts.push(el("p", { class: "muted", id: "group-status" }, SR.closed));
  else if (s.joining) parts.push(el("p", { class: "muted", id: "group-status" }, SR.joining));
  parts.push(membersCard(id, v, members, role, active));
  if (moderates) parts.push(inviteCard(id, v, members), reportsCard(id));
  if (active && role === "admin") parts.push(manageCard(id, name, v));
  parts.push(leaveCard(id, name, role, active));
  return el("div", { class: "group-page", id: "group-page", dataset: { id, role } }, head,
    el("div", { class: "group-body" }, parts));
}

// A change that cannot be undone waits for a yes.
function confirmThen(text, yes) {
  ask = { text, yes };
  view.renderChat();
}

function question() {
  const done = () => { ask = null; view.renderChat(); };
  const { text, yes } = ask;
  return el("div", { class: "card group-confirm", id: "group-confirm" },
    el("p", {}, text),
    el("div", { class: "row" },
      el("button", { class: "primary", id: "group-yes", onclick: () => { done(); yes(); } }, SR.yes),
      el("button", { id: "group-no", onclick: done }, SR.no)));
}

function membersCard(id, v, members, role, active) {
  const max = typeof v.max === "number" ? v.max : 50;
  return el("div", { class: "card" },
    el("h3", {}, SR.members),
    el("p", { class: "muted", id: "group-count" }, fmt(SR.count, members.length, max)),
    el("ul", { class: "list", id: "group-members" }, members.map((m) => memberLine(id, m, role, active))));
}

function memberLine(id, m, role, active) {
  const nick = typeof m.nick === "string" && m.nick ? m.nick : m.id;
  const acts = [];
  if (active && !m.me && m.role !== "admin") {
    if (role === "admin") {
      const on = m.role !== "mod";
      acts.push(el("button", { class: "mod", onclick: () => send({ type: "comm_group_mod", id, member: m.id, on }) },
        on ? SR.makeMod : SR.unmakeMod));
    }
    // Moderators remove members; only the administrator removes a moderator.
    if ((role === "admin" || role === "mod") && (m.role !== "mod" || role === "admin")) {
      acts.push(el("button", {
        class: "remove",
        onclick: () => confirmThen(fmt(SR.removeSure, nick), () => send({ type: "comm_group_remove", id, member: m.id })),
      }, SR.remove));
    }
  }
  return el("li", { dataset: { id: m.id, role: m.role || "" } },
    thumb(m.photo),
    el("span", { class: "grow" },
      el("div", { class: "nick" }, nick, m.me ? " " + SR.you : ""),
      el("div", { class: "muted role" }, SR.roleOf[m.role] || m.role || "")),
    acts);
}

function inviteCard(id, v, members) {
  const inside = new Set(members.map((m) => m.id));
  const active = (state.contacts || []).filter((c) => c.state === "active");
  const others = active.filter((c) => typeof c.family !== "string");
  const who = others.filter((c) => !inside.has(c.id));
  const kin = active.filter((c) => typeof c.family === "string");
  const pick = keep("group-invite-contact", () => el("select", { id: "group-invite-contact", title: SR.inviteWho }));
  const chosen = pick.value;
  pick.replaceChildren(...who.map((c) => el("option", { value: c.id }, c.nick || c.id)));
  if (who.some((c) => c.id === chosen)) pick.value = chosen;
  const invited = typeof v.invited === "number" ? v.invited : 0;
  return el("div", { class: "card", id: "group-invite-card" },
    el("h3", {}, SR.invite),
    who.length ? el("div", { class: "row" }, pick, el("button", {
      id: "group-invite",
      class: "primary",
      onclick: () => {
        const c = who.find((x) => x.id === pick.value);
        if (!c) return;
        send({ type: "comm_group_invite", id, contact: c.id });
        notice(fmt(SR.inviting, c.nick || c.id));
      },
    }, SR.invite)) : el("p", { class: "muted", id: "group-invite-none" }, others.length ? SR.inviteNone : SR.inviteNobody),
    kin.length ? el("p", { class: "muted", id: "group-invite-kin" }, fmt(SR.inviteKin, kin.map((c) => "«" + (c.nick || c.id) + "»").join(", "))) : "",
    invited > 0 ? el("p", { id: "group-invited" }, fmt(SR.invited, invited)) : "",
    el("p", { class: "muted" }, SR.admission));
}

function reportsCard(id) {
  const map = state.messages.get(id) || new Map();
  const list = [...map.values()].filter((m) => m.reported && !m.deleted && m.kind !== "deleted");
  return el("div", { class: "card", id: "group-reports-card" },
    el("h3", {}, SR.reports),
    list.length === 0 ? el("p", { class: "muted" }, SR.noReports) :
      el("ul", { class: "list", id: "group-reports" }, list.map((m) => el("li", { dataset: { msg: m.id } },
        el("span", { class: "grow" }, fmt(SR.reportFrom, m.nick || m.from || "", m.text || m.title || m.name || "")),
        el("button", { class: "del-all", onclick: () => send({ type: "comm_delete", id, msg: m.id, all: true }) }, SR.delAll)))));
}

// A new name stays in its field until the group shows it; a refusal leaves it there (an
// error names no command, so it ends no wait).
const renaming = new Map(); // group id -> the name sent

function manageCard(id, name, v) {
  const rename = keep("group-rename-name-" + id, () => el("input", { id: "group-rename-name", placeholder: SR.newName, size: 24 }));
  if (renaming.has(id) && renaming.get(id) === name) {
    if (rename.value.trim() === name) rename.value = "";
    renaming.delete(id);
  }
  const file = keep("group-photo-file", () => el("input", {
    id: "group-photo-file",
    type: "file",
    accept: "image/*",
    style: "display:none",
    onchange: () => {
      const f = file.files && file.files[0];
      file.value = "";
      if (f && page) setPhoto(page, f);
    },
  }));
  return el("div", { class: "card", id: "group-manage" },
    el("h3", {}, SR.manage),
    el("div", { class: "row" }, rename, el("button", {
      id: "group-rename",
      onclick: () => {
        renaming.set(id, rename.value.trim());
        send({ type: "comm_group_rename", id, name: rename.value });
      },
    }, SR.rename)),
    el("div", { class: "row" }, el("span", {}, SR.photo), thumb(v.photo), file,
      el("button", { id: "group-photo-pick", onclick: () => file.click() }, SR.photoPick),
      v.photo ? el("button", { id: "group-photo-drop", onclick: () => send({ type: "comm_group_photo", id, photo: "" }) }, SR.photoDrop) : ""),
    el("div", { class: "row" }, el("button", {
      id: "group-delete",
      class: "danger",
      onclick: () => confirmThen(fmt(SR.delSure, name), () => send({ type: "comm_group_delete", id })),
    }, SR.del)));
}

function leaveCard(id, name, role, active) {
  // The administrator of an open group can only delete it; a closed or unfinished group
  // is only taken off this device.
  if (active && role === "admin") return "";
  return el("div", { class: "card" }, el("button", {
    id: "group-leave",
    onclick: () => confirmThen(fmt(SR.leaveSure, name), () => send({ type: "comm_group_leave", id })),
  }, active ? SR.leave : SR.forget));
}

// The picture shrinks to a square of 128 pixels as JPEG, small enough for the group.
async function setPhoto(id, f) {
  let bmp;
  try {
    bmp = await createImageBitmap(f);
  } catch (e) {
    return notice(SR.photoBad, "error");
  }
  const side = Math.min(bmp.width, bmp.height);
  const canvas = el("canvas", { width: kPhotoSide, height: kPhotoSide });
  canvas.getContext("2d").drawImage(bmp, (bmp.width - side) / 2, (bmp.height - side) / 2, side, side, 0, 0, kPhotoSide, kPhotoSide);
  bmp.close();
  for (const q of [0.85, 0.7, 0.5, 0.3]) {
    const url = canvas.toDataURL("image/jpeg", q);
    if (url.length <= kMaxPhoto) return send({ type: "comm_group_photo", id, photo: url });
  }
  notice(SR.photoBig, "error");
}
