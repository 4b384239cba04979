// The Communicator: the own profile, contacts and requests on the side, one conversation
// at a time beside it. Everything shown comes from the core's events; every action is one
// command. Each concern is a module of communicator/ plugged into its hooks.
import { send, whenLinkUp, whenCoreGone, escapeCloses } from "./lib/client.js";
import { state, hooks, view } from "./communicator/hooks.js";
import { renderSide } from "./communicator/side.js";
import { renderChat, openChat, chatOnScreen } from "./communicator/chat.js";
import "./communicator/groups.js";
import "./communicator/group_invite.js";
import "./communicator/group_page.js";
import "./communicator/group_report.js";
import "./communicator/files.js";
import "./communicator/people.js";
import "./communicator/offers.js";
import "./communicator/notes.js";
import "./communicator/qr.js";
import "./communicator/calls.js";
import "./communicator/family.js";
import "./communicator/contact_actions.js";
import "./communicator/chat_tools.js";
import "./communicator/boxes.js";

view.renderSide = renderSide;
view.renderChat = renderChat;
view.openChat = openChat;
view.chatOnScreen = chatOnScreen;

whenLinkUp(() => {
  send({ type: "comm_get" });
  send({ type: "comm_contacts" });
  send({ type: "comm_outbox" });
  if (state.chat) send({ type: "comm_chat", id: state.chat });
});
// Until the next core answers, the side says that it waits for it and the conversation
// shows nothing of the last one.
whenCoreGone(() => {
  state.profile = undefined;
  state.messages.clear();
  renderSide();
  renderChat();
});

escapeCloses(() => {
  if (hooks.escape.some((f) => f())) return true;
  if (state.reply || state.editing) {
    state.reply = "";
    state.editing = "";
    renderChat();
    return true;
  }
  return false;
}, () => "close-screen");

renderSide();
renderChat();
