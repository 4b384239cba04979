// What the Communicator's modules share: the page's state and the places where a concern
// plugs in. A module (calls, files, groups, …) imports this file, registers what it draws
// and the events it handles, and is imported once by communicator.js; the side and the
// conversation call every registered hook on each redraw, so no module edits another.
export const state = {
  profile: undefined, // the "comm" event; undefined until it came
  contacts: null,
  groups: [],
  requests: new Map(), // key -> card
  qr: null,
  qrUntil: 0,
  qrUsed: false, // a request spent the code shown
  adding: null,
  chat: "", // the open conversation
  messages: new Map(), // conversation id -> Map(message id -> message)
  reply: "",
  editing: "",
};

export const hooks = {
  // () => element or "": cards on the side after the contacts, in the order registered.
  side: [],
  // (contact) => element or "": extra parts of a contact's line (a call button, presence).
  contact: [],
  // (id, contact) => element or "": controls in the open conversation's head.
  header: [],
  // kind -> (message) => element: the body of a message of that kind.
  kinds: {},
  // (id) => element or "": tools beside the message box (attach, record).
  composer: [],
  // () => element or "": another way to give a contact's code, under the code field.
  code: [],
  // (id) => element or null: a view that takes the conversation's place (a group's page,
  // a call); the first that answers wins.
  main: [],
  // (id) => void: a conversation was opened.
  opened: [],
  // () => true when Escape closed something of the module's.
  escape: [],
  // (message) => element or "": marks in a message's line beside its time (a report).
  marks: [],
  // (message) => element or "": actions of a message beside reply and delete (report).
  acts: [],
  // (id, text) => void: the person typed in the message box of conversation `id`; text is
  // what the box holds now (empty once it was sent or cleared).
  typed: [],
};

// The page's drawing, set by communicator.js before any module's event can arrive.
export const view = {
  renderSide: () => {},
  renderChat: () => {},
  openChat: (_id) => {},
  // Whether the messages of conversation `id` are on screen now.
  chatOnScreen: (_id) => false,
};

// Calls every hook of a list with the arguments, dropping the empty answers.
export function gather(list, ...args) {
  return list.map((f) => f(...args)).filter((x) => x !== "" && x !== null && x !== undefined);
}

// A conversation id of a group chat (the core names groups "grp-…").
export const isGroup = (id) => typeof id === "string" && id.startsWith("grp-");

export function contactOf(id) {
  return (state.contacts || []).find((c) => c.id === id) || state.groups.find((g) => g.id === id) || earlierOf(id);
}

// The conversation a relative had as an ordinary contact, before the family: its contact
// is not listed (the person is listed once, in the family), so it is found through the
// family contact's "earlier", which it points back to as "relative".
function earlierOf(id) {
  const kin = (state.contacts || []).find((c) => c.earlier && c.earlier.id === id);
  return kin ? Object.assign({ state: "active", relative: kin }, kin.earlier) : undefined;
}

// The last message under a conversation's name; a line the system wrote itself has no "Вы:".
export function lastLine(last) {
  return (last.out && !last.auto ? "Вы: " : "") + (typeof last.text === "string" ? last.text : "");
}
