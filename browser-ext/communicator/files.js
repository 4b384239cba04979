// The Communicator's files: a received file's line with its fetch and state.
import { S, SP, fmt } from "../lib/strings.js";
import { send, el, bytes } from "../lib/client.js";
import { state, hooks } from "./hooks.js";

hooks.kinds.file = (m) => el("div", { class: "text" }, fmt(S.file, m.name || ""), " ", el("span", { class: "muted" }, bytes(m.size)),
  m.out ? "" : el("button", { onclick: () => send({ type: "comm_file_get", id: state.chat, msg: m.id }) }, S.getFile),
  m.file && SP.fileStates[m.file.state] ? el("span", { class: "muted" }, " " + SP.fileStates[m.file.state]) : "");
