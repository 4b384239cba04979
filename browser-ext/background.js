// The messenger extension's background: one connection to the native host "korvel",
// relaying between the core and the extension's pages.
//
// Pages talk to it through runtime ports named "korvel": what a page posts goes to the
// core unchanged, every core event goes to every connected page, but for the errors and
// toasts, which answer a command: one page shows them, the one that the person last
// opened or acted on (lib/client.js says so) while it is in sight, else the page in sight
// that came to the front last (pages say when they come into sight and go out of it).
// After a command of the background's own or one that the person gave outside the pages
// (the address bar, a shortcut), or once the acting page has closed, it is the page in
// sight. While no page is in sight they wait, a few, for the next page that comes into
// sight. The other pages get them marked as shown elsewhere: what waits for an answer
// hears it there too. What pages ask by themselves (the link state, refreshes) changes
// nothing of that, so a refusal reaches the page where the person is.
// Lines beginning "korvel-ext: " go to the browser's standard output (browser.log).
"use strict";

const HOST = "korvel";
const pages = new Set();
// The background's other scripts (bg/) hear every core event and every loss of the core.
const coreListeners = new Set();
const coreGoneListeners = new Set();
// They also hear every page that connects (`fn(port)`), and take the page messages of
// the types they own (type → `fn(port, message)`), which do not go to the core.
const pageOpeners = new Set();
const pageCommands = new Map();
let core = null;
let firstType = null;
// The page where the person acts; null after a command of the person's outside the pages
// or of the background's own, and once that page has closed.
let asker = null;
// What a page posts when the person opens it or acts on it, and when it comes into sight
// or goes out of it ({shown}); neither goes to the core.
const kActing = "korvel_acting";
const kSight = "korvel_sight";
const kWithdraw = "korvel_withdraw";
// port → {shown, at}: whether the page is in sight, and since when it is in front.
const sight = new Map();
// Errors and toasts that came while no page was in sight, for the next one that comes.
const kWaitingNotices = 6;
const waitingNotices = [];
// What goes to the pages that do not show an error or toast: they hear it, and show nothing.
const kElsewhere = "korvel_elsewhere";
let frontSeq = 0;

function log(text) {
  if (typeof dump === "function") dump("korvel-ext: " + text + "\n");
}

function toCore(message) {
  if (!core) connect();
  core.postMessage(message);
}

// A command of the background's own: what it answers goes to the page in sight.
function send(message) {
  asker = null;
  toCore(message);
}

// A command the user gave outside the pages: the page in sight shows how it went.
function sendForUser(message) {
  send(message);
}

const inSight = (port) => !!port && (sight.get(port) || {}).shown === true;
// The page that shows an error or toast now, or null while no page is in sight.
function noticePage() {
  if (inSight(asker)) return asker;
  let front = null;
  for (const [port, s] of sight) if (s.shown && (!front || s.at > sight.get(front).at)) front = port;
  return front;
}
function postTo(port, message) {
  // A page that went away before its disconnect was heard throws here; the other
  // pages and the background's own listeners must still get the event.
  try {
    port.postMessage(message);
  } catch (e) {
    dropPage(port);
    log("страница закрыта раньше, чем пришло событие ядра: " + e);
  }
}
function dropPage(port) {
  pages.delete(port);
  sight.delete(port);
  if (asker === port) asker = null;
}

const answersCommand = (message) => message && (message.type === "error" || message.type === "toast");

function onCoreMessage(message) {
  if (firstType !== null && message && message.type === firstType) {
    log("ответ " + firstType);
    firstType = null;
  }
  if (message && message.type === "stealth") stealthSeen(message.on === true);
  if (message && message.type === "stealth_exit") stealthExitSeen(message);
  if (message && message.type === "stealth_pin" && message.ok === true) exitToShow = true;
  // The lock state says whether the mode is on too, and is the first the background hears.
  if (message && message.type === "link" && message.kind === "lock") {
    stealthSeen(message.stealth === true);
    const locked = message.locked === true && message.stealth !== true;
    // One after the other: a lock lifted at once must not leave its login opening.
    lockWork = lockWork.then(() => showLock(locked)).catch((e) => log("вход по PIN: " + e));
  }
  korvelSave.seen(message);
  const answer = answersCommand(message);
  const shower = answer ? noticePage() : null;
  if (answer && !shower) {
    waitingNotices.push(message);
    if (waitingNotices.length > kWaitingNotices) waitingNotices.shift();
  }
  for (const port of [...pages]) {
    postTo(port, answer && port !== shower ? { ...message, [kElsewhere]: true } : message);
  }
  for (const fn of coreListeners) {
    try {
      fn(message);
    } catch (e) {
      log("обработка события ядра: " + e);
    }
  }
}

function connect() {
  core = browser.runtime.connectNative(HOST);
  core.onMessage.addListener(onCoreMessage);
  core.onDisconnect.addListener((port) => {
    log("связь с ядром прервана" + (port.error ? ": " + port.error.message : ""));
    core = null;
    // A core that starts again has no exit window open.
    stealthExit = null;
    for (const fn of coreGoneListeners) fn();
    // The pages' own link state (lib/client.js) follows the core's.
    for (const page of pages) page.postMessage({ type: "korvel_core_gone" });
  });
}

// Stealth mode hides what was open: every tab goes, one empty tab stays. That happens when
// the mode comes on, not again for each later report of it (a page that asks for the
// state while the mode is on would otherwise lose its own tab at once).
let stealthOn = false;
function stealthSeen(on) {
  if (on && !stealthOn) closeTabs().catch((e) => log("режим невидимки — вкладки: " + e));
  stealthOn = on;
  if (!on) stealthExit = null;
}

// After the right PIN the core sends the exit page: whom to ask to let the device out.
// Stealth mode closed every tab, so the page is opened here (or brought to the front) once
// per right PIN, with its first exit page; the later ones (each probe pass that changed the
// own devices on line) reach the page where it is, and a page the person closed stays
// closed. A page that connects later is handed the last one, which the core does not send
// again by itself. The closing ("closed") forgets it.
let stealthExit = null;
let exitToShow = false;
function stealthExitSeen(message) {
  const first = stealthExit === null;
  stealthExit = message.route === "closed" ? null : message;
  if (!stealthExit || !(first || exitToShow)) return;
  exitToShow = false;
  exitWork = exitWork.then(showStealthExit).catch((e) => log("страница выхода из режима невидимки: " + e));
}
let exitWork = Promise.resolve();
let exitTab = null; // the tab opened for the page: until it has loaded, its address is another
async function showStealthExit() {
  const url = browser.runtime.getURL("stealth.html");
  const tabs = await browser.tabs.query({});
  const open = tabs.find((t) => typeof t.url === "string" &&
    (t.url.split("#")[0] === url || (t.id === exitTab && t.url === "about:blank")));
  if (!open) exitTab = (await browser.tabs.create({ url })).id;
  else if (!open.active) await browser.tabs.update(open.id, { active: true });
}
async function closeTabs() {
  const tabs = await browser.tabs.query({});
  if (tabs.length === 0) return;
  await browser.tabs.create({});
  await browser.tabs.remove(tabs.map((t) => t.id));
}

// A locked browser shows its PIN login in a tab, which the window keeps selected; it is
// opened once per lock, and found again when it is open already. The unlock closes it:
// the window then shows again what was open before the lock.
let lockShown = false;
let lockWork = Promise.resolve();
async function showLock(locked) {
  const url = browser.runtime.getURL("panel.html#lock");
  if (!locked) {
    const was = lockShown;
    lockShown = false;
    if (was) await closeTabsOf(url);
    return;
  }
  if (lockShown) return;
  lockShown = true;
  const tabs = await browser.tabs.query({});
  const open = tabs.find((t) => t.url === url);
  if (open) await browser.tabs.update(open.id, { active: true });
  else await browser.tabs.create({ url });
}
async function closeTabsOf(url) {
  const tabs = await browser.tabs.query({});
  const those = tabs.filter((t) => t.url === url);
  if (!those.length) return;
  // The window keeps a tab of its own when these are all it has.
  if (those.length === tabs.length) await browser.tabs.create({});
  await browser.tabs.remove(those.map((t) => t.id));
}

browser.runtime.onConnect.addListener((port) => {
  if (port.name !== HOST) return;
  pages.add(port);
  if (stealthExit) port.postMessage(stealthExit);
  for (const fn of pageOpeners) fn(port);
  port.onMessage.addListener((message) => {
    if (message && pageCommands.has(message.type)) return pageCommands.get(message.type)(port, message);
    if (message && message.type === kActing) {
      asker = port;
      sight.set(port, { shown: true, at: ++frontSeq });
      showWaiting(port);
      return;
    }
    // A notice one page withdrew goes from the others too, and from those still waiting.
    if (message && message.type === kWithdraw) {
      for (const other of [...pages]) if (other !== port) postTo(other, message);
      for (let i = waitingNotices.length - 1; i >= 0; i--) if (withdrawn(waitingNotices[i], message)) waitingNotices.splice(i, 1);
      return;
    }
    if (message && message.type === kSight) {
      const was = sight.get(port);
      sight.set(port, { shown: message.shown === true, at: message.shown === true ? ++frontSeq : was ? was.at : 0 });
      if (message.shown === true) showWaiting(port);
      return;
    }
    toCore(message);
  });
  // A closed page shows nothing: what answers later goes to the page in sight.
  port.onDisconnect.addListener(() => dropPage(port));
});

// Whether the withdrawal `w` ({kind, text, about}, lib/client.js) takes the core's event `m`.
function withdrawn(m, w) {
  if (!m || m.type !== w.kind) return false;
  return w.about ? m.about === w.about : m.text === w.text;
}

// The notices that waited for a page in sight go to the one that came.
function showWaiting(port) {
  while (waitingNotices.length) postTo(port, waitingNotices.shift());
}

browser.commands.onCommand.addListener((name) => {
  if (name === "save-page-tarni") korvelSave.run(sendForUser).catch((e) => log("сохранение страницы: " + e));
});

browser.browserAction.onClicked.addListener(() => {
  browser.tabs.create({ url: browser.runtime.getURL("panel.html") });
});

connect();
firstType = "core_status";
log("запрос core_status");
send({ type: "core_status" });
