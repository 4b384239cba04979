// The messenger extension's background: one connection to the native host "korvel",
// relaying between the core and the extension's pages.
//
// Pages talk to it through runtime ports named "korvel": what a page posts goes to the
// core unchanged, every core event goes to every connected page, but for the errors and
// toasts, which answer a command: they go only to the page that the person last opened or
// acted on (lib/client.js says so), or to every page after a command that the person gave
// outside the pages (the address bar, a shortcut) or once that page has closed. What pages
// ask by themselves (the link state, refreshes) changes nothing of that, so a refusal
// reaches the page where the person is.
// Lines beginning "korvel-ext: " go to the browser's standard output (browser.log).
"use strict";

const HOST = "korvel";
const pages = new Set();
// The background's other scripts (bg/) hear every core event and every loss of the core.
const coreListeners = new Set();
const coreGoneListeners = new Set();
let core = null;
let firstType = null;
// The page where the person acts; null after a command of the person's outside the pages
// and once that page has closed.
let asker = null;
// What a page posts when the person opens it or acts on it; it never goes to the core.
const kActing = "korvel_acting";

function log(text) {
  if (typeof dump === "function") dump("korvel-ext: " + text + "\n");
}

function send(message) {
  if (!core) connect();
  core.postMessage(message);
}

// A command the user gave outside the pages: every page may show how it went.
function sendForUser(message) {
  asker = null;
  send(message);
}

const answersCommand = (message) => message && (message.type === "error" || message.type === "toast");

function onCoreMessage(message) {
  if (firstType !== null && message && message.type === firstType) {
    log("ответ " + firstType);
    firstType = null;
  }
  if (message && message.type === "stealth") stealthSeen(message.on === true);
  if (message && message.type === "stealth_exit") stealthExitSeen(message);
  // The lock state says whether the mode is on too, and is the first the background hears.
  if (message && message.type === "link" && message.kind === "lock") {
    stealthSeen(message.stealth === true);
    const locked = message.locked === true && message.stealth !== true;
    // One after the other: a lock lifted at once must not leave its login opening.
    lockWork = lockWork.then(() => showLock(locked)).catch((e) => log("вход по PIN: " + e));
  }
  korvelSave.seen(message);
  const answer = answersCommand(message);
  for (const port of pages) {
    if (answer && asker !== null && port !== asker) continue;
    // A page that went away before its disconnect was heard throws here; the other
    // pages and the background's own listeners must still get the event.
    try {
      port.postMessage(message);
    } catch (e) {
      pages.delete(port);
      if (asker === port) asker = null;
      log("страница закрыта раньше, чем пришло событие ядра: " + e);
    }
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
// Stealth mode closed every tab, so the page is opened here (or brought to the front)
// each time the core sends it, and a page that connects later is handed the last one,
// which the core does not send again by itself. The closing ("closed") forgets it.
let stealthExit = null;
function stealthExitSeen(message) {
  stealthExit = message.route === "closed" ? null : message;
  if (stealthExit) exitWork = exitWork.then(showStealthExit).catch((e) => log("страница выхода из режима невидимки: " + e));
}
let exitWork = Promise.resolve();
async function showStealthExit() {
  const url = browser.runtime.getURL("stealth.html");
  const tabs = await browser.tabs.query({});
  const open = tabs.find((t) => typeof t.url === "string" && t.url.split("#")[0] === url);
  if (!open) await browser.tabs.create({ url });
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
  port.onMessage.addListener((message) => {
    if (message && message.type === kActing) {
      asker = port;
      return;
    }
    send(message);
  });
  // A closed page shows nothing: what answers later goes to every page.
  port.onDisconnect.addListener(() => {
    pages.delete(port);
    if (asker === port) asker = null;
  });
});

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
