// The Communicator's reports in a group: a member reports another's message to the group's
// administrator and moderators, whose copy of the message then carries the mark.
import { SR } from "../lib/strings.js";
import { send, el, notice } from "../lib/client.js";
import { state, hooks } from "./hooks.js";

const inGroup = () => state.chat.startsWith("grp-");

hooks.marks.push((m) => (inGroup() && m.reported ? el("span", { class: "reported" }, SR.reported) : ""));

hooks.acts.push((m) => {
  if (!inGroup() || m.out || m.deleted || m.kind === "deleted") return "";
  const chat = state.chat;
  return el("button", {
    class: "report",
    onclick: () => {
      send({ type: "comm_group_report", id: chat, msg: m.id });
      notice(SR.reportSent);
    },
  }, SR.report);
});
