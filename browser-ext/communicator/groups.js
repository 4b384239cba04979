// The Communicator's groups: the list on the side and creating one.
import { S } from "../lib/strings.js";
import { on, send, el, keep, thumb } from "../lib/client.js";
import { state, hooks, view, lastLine } from "./hooks.js";
import { foldHead, folded } from "./side.js";

on("comm_group_created", (e) => {
  keep("group-name", () => el("input")).value = "";
  send({ type: "comm_contacts" });
  if (typeof e.id === "string") view.openChat(e.id);
});

hooks.side.push(groupsCard);

function groupsCard() {
  const name = keep("group-name", () => el("input", { id: "group-name", placeholder: S.groupName, size: 24 }));
  return el("div", {},
    foldHead("groups", S.groups, state.groups.length),
    folded("groups") ? "" : el("ul", { class: "list", id: "groups" }, state.groups.map((g) => el("li", {
      class: "contact" + (g.id === state.chat ? " on" : ""),
      dataset: { id: g.id, role: g.role || "" },
      onclick: () => view.openChat(g.id),
    },
    thumb(g.photo),
    el("span", { class: "grow" },
      el("div", { class: "nick" }, g.nick || g.id),
      el("div", { class: "muted" }, g.closed ? S.groupClosed : g.joining ? S.groupJoining : g.last ? lastLine(g.last) : "")),
    g.unread > 0 ? el("span", { class: "badge" }, g.unread > 99 ? "99+" : String(g.unread)) : ""))),
    el("div", { class: "row" }, name, el("button", {
      id: "group-create",
      onclick: () => send({ type: "comm_group_create", name: name.value }),
    }, S.groupCreate)));
}
