// The core's link as the background sees it. Before the link runs the core drops
// commands that need it, so the background asks for the link's state now and then until
// the first "link" "state" event, and again after every loss of the core; each first
// event after a (re)connection runs the callbacks given to whenCoreLinkUp.
/* global send, log, coreListeners, coreGoneListeners */
const kLinkAskMs = 1500;
const callbacks = [];
let up = false;
let timer = 0;

export function whenCoreLinkUp(fn) {
  callbacks.push(fn);
  if (up) fn();
}

function ask() {
  if (up || timer) return;
  send({ type: "link_state" });
  timer = setInterval(() => send({ type: "link_state" }), kLinkAskMs);
}

coreListeners.add((m) => {
  if (!m || m.type !== "link" || m.kind !== "state") return;
  clearInterval(timer);
  timer = 0;
  if (up) return;
  up = true;
  for (const fn of callbacks) {
    try {
      fn();
    } catch (e) {
      log("связь поднялась: " + e);
    }
  }
});

coreGoneListeners.add(() => {
  up = false;
  clearInterval(timer);
  timer = 0;
  setTimeout(ask, kLinkAskMs);
});

ask();
