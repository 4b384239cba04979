// The Communicator's reports in a group: a member reports another's message to the group's
// administrator and moderators, whose copy of the message then carries the mark.
import { SR } from "../lib/strings.js";
import { send, el, notice } from "../lib/client.js";
import { state, hooks, isGroup } from "./hooks.js";

hooks.marks.push((m) => (isGroup(state.chat) && m.reported ? el("span", { class: "reported" }, SR.reported) : ""));

hooks.acts.push((m) => {
  if (!isGroup(state.chat) || m.out || m.deleted || m.kind === "deleted") return "";
  const chat = state.chat;
  return el("button", {
    class: "report",
    onclick: () => {
      send({ type: "comm_group_report", id: chat, msg: m.id });
      notice(SR.reportSent);
    },
  }, SR.report);
});
