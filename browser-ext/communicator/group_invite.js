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

function outcome(g, m) {
  if (g.closed) return el("span", { class: "muted" }, SR.groupGone);
  // While another invitation of the group is being used, this one may be taken instead.
  if (g.joining) return m.joined === "wait" ? el("span", { class: "muted" }, SR.joinWait) : answers(m);
  return [el("span", {}, SR.joined), el("button", { class: "group-open", onclick: () => view.openChat(g.id) }, SR.openGroup)];
}

function answers(m) {
  const chat = state.chat;
  return [
    el("button", { class: "primary group-join", onclick: () => send({ type: "comm_group_join", id: chat, msg: m.id }) },
      m.joined === "gone" ? SR.joinAgain : SR.join),
    m.joined === "declined" || m.joined === "gone" ? "" :
      el("button", { class: "group-decline", onclick: () => send({ type: "comm_group_decline", id: chat, msg: m.id }) }, SR.decline),
  ];
}

hooks.kinds.group_invite = (m) => {
  const name = typeof m.name === "string" ? m.name : "";
  const who = (contactOf(state.chat) || {}).nick || state.chat;
  const g = m.out ? null : groupOf(m);
  const count = typeof m.count === "number" && m.count > 0 ? fmt(SR.inviteCount, m.count) : "";
  return el("div", { class: "text group-invite", dataset: { gid: String(m.gid || ""), joined: m.joined || "" } },
    el("div", { class: "row" }, thumb(m.photo),
      el("span", { class: "grow" },
        el("div", {}, m.out ? fmt(SR.inviteOut, who, name) : fmt(SR.inviteIn, who, name)),
        count ? el("div", { class: "muted" }, count) : "")),
    m.out ? "" : el("div", { class: "row answer" },
      m.joined === "declined" && !g ? el("span", { class: "muted" }, SR.declined) : "",
      m.joined === "gone" && !g ? el("span", { class: "muted invite-gone" }, SR.inviteGone) : "",
      g ? outcome(g, m) : answers(m)));
};
