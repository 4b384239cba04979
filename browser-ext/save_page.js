// Saving the current page to the Cloud (the command save-page-tarni: Ctrl+S and the
// window's save button). The page is captured as one complete HTML file by save_capture.js
// and uploaded with cloud_upload; with several storage devices the user first picks one
// on save.html. The core's answer (its toast or error about the file) comes back as a
// system notification; so does every failure on the way.
//
// Loaded before background.js, which hands it every core event (korvelSave.seen) and the
// command (korvelSave.run with its send function). The background is no module: the
// pages' texts and upload come in by a dynamic import.
"use strict";

const korvelSave = (() => {
  const lib = Promise.all([import(browser.runtime.getURL("lib/strings.js")), import(browser.runtime.getURL("lib/base64.js"))])
    .then(([strings, base64]) => ({ ST: strings.ST, fmt: strings.fmt, uploadPieces: base64.uploadPieces }));
  let L = null;
  lib.then((l) => { L = l; });
  const kAnswerMs = 120000;
  const kNameMax = 100;
  const kChoiceMs = 10 * 60 * 1000;
  let storage = null; // the "storage" member of the last link state
  const waiting = new Map(); // file name -> timer, until the core has answered for it
  const choices = new Map(); // token -> {tab, title, send}, while save.html asks for the device

  const log = (text) => {
    if (typeof dump === "function") dump("korvel-ext: сохранение страницы: " + text + "\n");
  };
  const notify = (text) => {
    log(text);
    browser.notifications.create({ type: "basic", title: L.ST.saveTitle, message: text })
      .catch((e) => log("уведомление не показано: " + e.message));
  };

  // What the core says of a save: a Cloud toast naming the file (stored here, or after the PIN),
  // the outgoing transfer of its queued copy to the chosen device, or an error of a save.
  function seen(m) {
    if (!m || typeof m !== "object") return;
    if (m.type === "link" && m.kind === "state" && m.storage && typeof m.storage === "object") storage = m.storage;
    if (waiting.size === 0) return;
    if (m.type === "link" && m.kind === "file" && m.dir === "out" && waiting.has(m.name)) {
      if (m.state === "delivered") answered(m.name, L.fmt(L.ST.saveDelivered, m.name, m.peer_name || ""));
      else if (m.state === "error") answered(m.name, L.fmt(L.ST.saveFailed, m.text || ""));
      else if (m.state === "sending") expect(m.name);
      return;
    }
    if (typeof m.text !== "string") return;
    if (m.type === "toast" && m.about === "cloud") {
      if (typeof m.name === "string" && waiting.has(m.name)) answered(m.name, m.text);
    } else if (m.type === "error" && m.about === "cloud_save") {
      // The core's errors of a save do not name the file: they answer the oldest save.
      answered(waiting.keys().next().value, m.text);
    }
  }

  function answered(name, text) {
    clearTimeout(waiting.get(name));
    waiting.delete(name);
    notify(text);
  }

  // Waits for the core's word on `name` (again, while its copy is moving).
  function expect(name) {
    clearTimeout(waiting.get(name));
    waiting.set(name, setTimeout(() => {
      waiting.delete(name);
      notify(L.fmt(L.ST.saveNoAnswer, name));
    }, kAnswerMs));
  }

  // The core keeps the name as the file's name: no separators, no control characters.
  function fileName(title, url) {
    let base = String(title || "").replace(/[\/\\:\u0000-\u001f\u007f-\u009f]/g, "_").trim();
    if (!base) {
      try { base = new URL(url).hostname; } catch (e) { base = ""; }
    }
    base = [...(base || L.ST.savePage)].slice(0, kNameMax).join("").trim();
    return base + ".html";
  }

  async function save(send, tab, device) {
    let page;
    try {
      const results = await browser.tabs.executeScript(tab.id, { file: "/save_capture.js" });
      page = results && results[0];
    } catch (e) {
      return notify(L.fmt(L.ST.saveFailed, e.message || e));
    }
    if (!page || typeof page.html !== "string") return notify(L.fmt(L.ST.saveFailed, L.ST.saveNoReply));
    const name = fileName(page.title || tab.title, tab.url);
    L.uploadPieces(send, name, new TextEncoder().encode(page.html), device ? { target: device } : {});
    expect(name);
    log("«" + name + "» отправлена в Облако" + (device ? " (" + device.slice(0, 10) + "…)" : ""));
  }

  const savable = (url) => /^(https?|file):/.test(url || "");

  async function run(send) {
    await lib;
    const [tab] = await browser.tabs.query({ active: true, lastFocusedWindow: true });
    if (!tab) return;
    if (!savable(tab.url)) return notify(L.ST.saveNoPage);
    const nodes = storage && Array.isArray(storage.nodes) ? storage.nodes : [];
    if (nodes.length <= 1) return save(send, tab, "");
    const token = Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, "0")).join("");
    choices.set(token, { tab, send });
    setTimeout(() => choices.delete(token), kChoiceMs);
    await browser.tabs.create({ url: browser.runtime.getURL("save.html#" + token), index: tab.index + 1, windowId: tab.windowId });
  }

  // save.html asks what to offer, then answers with the device (or none: cancelled).
  browser.runtime.onMessage.addListener((m) => {
    if (!m || typeof m.token !== "string" || !choices.has(m.token)) return undefined;
    const c = choices.get(m.token);
    if (m.type === "korvel-save-ask") {
      const nodes = storage && Array.isArray(storage.nodes) ? storage.nodes : [];
      return Promise.resolve({ title: c.tab.title || c.tab.url, nodes, preselect: (storage && storage.preselect) || "" });
    }
    if (m.type === "korvel-save-to") {
      choices.delete(m.token);
      if (typeof m.device !== "string" || !m.device) return Promise.resolve(true);
      return browser.tabs.get(c.tab.id).then((tab) => save(c.send, tab, m.device), () => notify(L.ST.saveGone))
        .then(() => true);
    }
    return undefined;
  });

  return { seen, run };
})();
