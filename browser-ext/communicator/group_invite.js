// The Communicator's group invitations: the card in a contact's chat saying who invites
// to which group, with Join and Decline, and what became of it.
import { SR, fmt } from "../lib/strings.js";
import { on, send, el, thumb } from "../lib/client.js";
import { state, hooks, view, contactOf } from "./hooks.js";

// The group's entry of the list once this device knows it (the card's id may be written
// in capitals by another device; the list holds it in lower case).
function groupOf(m) {
  const id = "grp-" + String(m.gid || "").toLowerCase();
  return state.groups.find((g) => g.id === id);
}

// A card shows the group's state from the list: drawn again when the list changes.
on("comm_contacts", () => {
  const map = state.messages.get(state.chat);
  if (map && [...map.values()].some((m) => m.kind === "group_invite")) view.renderChat();
});

const muted = (text, cls) => el("span", { class: "muted" + (cls ? " " + cls : "") }, text);
const member = (g) => g && !g.closed && !g.joining;

// A later invitation of the same contact to the same group replaces the earlier ones: the
// inviter keeps only the newest, so an earlier card can never let anyone in, whatever
// became of the group since (joined and left, also after a restart).
function replaced(m) {
  if (m.out) return false;
  const gid = String(m.gid || "").toLowerCase();
  let later = false;
  for (const other of (state.messages.get(state.chat) || new Map()).values()) {
    if (other === m) later = true;
    else if (later && other.kind === "group_invite" && !other.out && String(other.gid || "").toLowerCase() === gid) return true;
  }
  return false;
}

// What the invited person sees of a card: the card's own mark ("joined") says what was done
// with this invitation, the list what became of the group.
function outcome(m, g) {
  // Replaced, expired or used up: nothing on it leads anywhere.
  if (m.joined === "gone") return muted(SR.inviteGone, "invite-gone");
  if (m.joined !== "in" && replaced(m)) return muted(SR.inviteReplaced, "invite-replaced");
  if (g && g.closed) return muted(SR.groupGone);
  // The group was joined by this card; left since, it is not offered again.
  if (m.joined === "in") {
    return member(g) ? joined(g) : muted(SR.inviteUsed, "invite-used");
  }
  if (g && g.joining) return m.joined === "wait" ? muted(SR.joinWait) : answers(m);
  if (member(g)) return joined(g);
  // Accepted, until the list shows the group joining.
  if (m.joined === "wait") return muted(SR.joinWait);
  return [m.joined === "declined" ? muted(SR.declined) : "", answers(m)];
}

function joined(g) {
  return [el("span", {}, SR.joined), el("button", { class: "group-open", onclick: () => view.openChat(g.id) }, SR.openGroup)];
}

function answers(m) {
  const chat = state.chat;
  return [
    el("button", { class: "primary group-join", onclick: () => send({ type: "comm_group_join", id: chat, msg: m.id }) }, SR.join),
    m.joined === "declined" ? "" :
      el("button", { class: "group-decline", onclick: () => send({ type: "comm_group_decline", id: chat, msg: m.id }) }, SR.decline),
  ];
}

hooks.kinds.group_invite = (m) => {
  const g = groupOf(m);
  // A group this device is in names itself as it is now, with its members of now.
  const now = member(g) && m.joined !== "gone" && (m.joined === "in" || !replaced(m));
  const name = now && g.nick ? g.nick : typeof m.name === "string" ? m.name : "";
  const members = now && typeof g.count === "number" ? g.count : m.count;
  const who = (contactOf(state.chat) || {}).nick || state.chat;
  const count = typeof members === "number" && members > 0 ? fmt(SR.inviteCount, members) : "";
  return el("div", { class: "text group-invite", dataset: { gid: String(m.gid || ""), joined: m.joined || "" } },
    el("div", { class: "row" }, thumb(now && g.photo ? g.photo : m.photo),
      el("span", { class: "grow" },
        el("div", { class: "invite-what" }, m.out ? fmt(SR.inviteOut, who, name) : fmt(SR.inviteIn, who, name)),
        count ? el("div", { class: "muted invite-count" }, count) : "")),
    m.out ? "" : el("div", { class: "row answer" }, outcome(m, g)));
};
