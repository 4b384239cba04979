  // ---- lock and stealth ----
  const STEALTH_PREFS = [
    ["browser.urlbar.suggest.history", false], ["browser.urlbar.suggest.bookmark", false],
    ["browser.urlbar.suggest.openpage", false], ["browser.urlbar.suggest.topsites", false],
    ["browser.urlbar.suggest.recentsearches", false], ["browser.urlbar.suggest.searches", false],
    ["browser.search.suggest.enabled", false], ["places.history.enabled", false],
    ["browser.formfill.enable", false], ["browser.toolbars.bookmarks.visibility", "never"],
    ["browser.startup.homepage", "about:blank"],
  ];
  function setPrefValue(name, value) {
    const P = Services.prefs;
    if (typeof value === "boolean") P.setBoolPref(name, value);
    else if (typeof value === "number") P.setIntPref(name, value);
    else P.setStringPref(name, String(value));
  }
  function userValue(name) {
    const P = Services.prefs;
    if (!P.prefHasUserValue(name)) return null;
    switch (P.getPrefType(name)) {
      case P.PREF_BOOL: return P.getBoolPref(name) ? "true" : "false";
      case P.PREF_INT: return String(P.getIntPref(name));
      default: return P.getStringPref(name);
    }
  }
  function stealthPrefs(on) {
    const P = Services.prefs;
    for (const [name, value] of STEALTH_PREFS) {
      const marker = "korvel.stealth.saved." + name;
      try {
        if (on) {
          if (!P.prefHasUserValue(marker)) {
            const v = userValue(name);
            P.setStringPref(marker, v === null ? "default" : "v:" + v);
          }
          setPrefValue(name, value);
        } else if (P.prefHasUserValue(marker)) {
          const saved = P.getStringPref(marker);
          if (saved === "default") P.clearUserPref(name);
          else {
            const v = saved.slice(2);
            if (typeof value === "boolean") P.setBoolPref(name, v === "true");
            else setPrefValue(name, v);
          }
          P.clearUserPref(marker);
        }
      } catch (e) {
        log("режим невидимки — настройка " + name + ": " + e);
      }
    }
  }
  function applyStealth() {
    stealthPrefs(stealthNow);
    try { applyNewTab(); } catch (e) { log("режим невидимки — новая вкладка: " + e); }
    for (const w of browserWindows()) {
      guard(() => {
        if (stealthNow) {
          w.document.documentElement.setAttribute("korvel-stealth", "true");
          if (w._korvelScreen) w._korvelScreen.close();
        } else {
          w.document.documentElement.removeAttribute("korvel-stealth");
        }
      });
    }
  }
  function applyLock() {
    for (const w of browserWindows()) {
      guard(() => {
        const gb = w.gBrowser;
        const root = w.document.documentElement;
        let login = null;
        if (lockedNow) {
          for (const tab of gb.tabs) {
            if (tab.linkedBrowser && tab.linkedBrowser.currentURI && tab.linkedBrowser.currentURI.asciiSpec === LOCK_URL) {
              login = tab; break;
            }
          }
        }
        for (const tab of gb.tabs) {
          if (tab === login) tab.setAttribute("korvel-lock-tab", "true");
          else tab.removeAttribute("korvel-lock-tab");
        }
        if (lockedNow) root.setAttribute("korvel-locked", "true"); else root.removeAttribute("korvel-locked");
        if (login) root.setAttribute("korvel-lock-here", "true"); else root.removeAttribute("korvel-lock-here");
        if (login && gb.selectedTab !== login) gb.selectedTab = login;
        if (lockedNow && w._korvelScreen) w._korvelScreen.close();
      });
    }
    guard(hideWithoutLogin);
    guard(raiseLogin);
  }
  // While locked, a window without the login does not show at all once another window
  // holds it: where no window manager stacks the windows, the focus given to the login
  // leaves a window opened later on top of it. Shown again with the unlock, or as soon as
  // no window holds the login (so that one of them can take it), unless the tray hid it.
  function hideWithoutLogin() {
    const here = (w) => w.document.documentElement.hasAttribute("korvel-lock-here");
    const all = browserWindows();
    const loginShown = lockedNow && all.some(here);
    for (const w of all) {
      guard(() => {
        const hide = loginShown && !here(w);
        const base = baseWindow(w);
        if (hide) {
          if (!w._korvelLockHidden) log("блокировка — окно без входа скрыто до разблокировки");
          w._korvelLockHidden = true;
          if (base.visibility) base.visibility = false;
        } else if (w._korvelLockHidden) {
          w._korvelLockHidden = false;
          if (!(w._korvelTray && w._korvelTray.hidden)) base.visibility = true;
        }
      });
    }
  }
  // A window without the login shows nothing while locked (a new window, one the session
  // brought back): when the browser's window in front is one, the login's comes in front
  // of it. Only while the browser is the application in front, so no other is pushed back.
  function raiseLogin() {
    if (!lockedNow) return;
    const front = Services.focus.activeWindow;
    const here = (w) => w.document.documentElement.hasAttribute("korvel-lock-here");
    if (!front || !browserWindows().includes(front) || here(front)) return;
    const login = browserWindows().find(here);
    if (!login) return;
    if (login.windowState === login.STATE_MINIMIZED) login.restore();
    login.focus();
  }
  async function readLock() {
    if (!lockPath) return;
    const s = await readJson(lockPath);
    if (!s || typeof s !== "object") return;
    const locked = s.locked === true;
    if (locked !== lockedNow) log("браузер " + (locked ? "заблокирован" : "разблокирован"));
    const lifted = lockedNow && !locked;
    lockedNow = locked;
    applyLock();
    if (lifted) {
      for (const w of browserWindows()) guard(() => { if (w._korvelScreen) w._korvelScreen.unlocked(); });
    }
    const stealth = s.stealth === true;
    if (stealth !== stealthNow) {
      log("режим невидимки " + (stealth ? "включён" : "снят"));
      stealthNow = stealth;
      applyStealth();
    }
  }
  function lockGuard(win) {
    if (!lockPath) {
      try { lockPath = dataFile("link_lock.json"); } catch (e) { log("блокировка — нет пути к данным: " + e); }
    }
    const gb = win.gBrowser;
    const soon = () => later(win, applyLock);
    for (const ev of ["TabSelect", "TabOpen", "TabClose"]) gb.tabContainer.addEventListener(ev, soon);
    gb.addTabsProgressListener({ onLocationChange(b, p) { if (p.isTopLevel) soon(); } });
    win.addEventListener("activate", () => { if (lockedNow) later(win, raiseLogin); });
    win.addEventListener("drop", (ev) => { if (lockedNow) { ev.preventDefault(); ev.stopPropagation(); } }, true);
    win.addEventListener("dragover", (ev) => { if (lockedNow) { ev.stopPropagation(); } }, true);
    win.addEventListener("keydown", (ev) => {
      if (lockedNow && ev.altKey && ev.key === "Home") { ev.preventDefault(); ev.stopPropagation(); }
    }, true);
    if (stealthNow) win.document.documentElement.setAttribute("korvel-stealth", "true");
    const tick = () => { readLock().catch(report); };
    tick();
    win.setInterval(tick, 1000);
  }

  // The address bar's keyword "pin" takes the PIN that ends stealth mode. Whatever is typed
  // after it never stays the tab's typed value, which the browser's saved session keeps on
  // disk (and restores) while it is there; the keyword's own line shows nothing typed.
  const PIN_TYPED = /^\s*pin\s/i;
  function pinBarGuard(win) {
    const bar = win.gURLBar;
    if (!bar || !bar.inputField) return;
    const forget = () => {
      if (!PIN_TYPED.test(bar.value || "")) return;
      const b = win.gBrowser.selectedBrowser;
      if (b && b.userTypedValue) b.userTypedValue = null;
    };
    // After the address bar's own handlers, which set the typed value first.
    for (const ev of ["input", "paste", "drop", "compositionend"]) {
      bar.inputField.addEventListener(ev, () => { forget(); win.setTimeout(forget, 0); });
    }
  }

  // ---- tray link ----
  const TRAY_SECTIONS = ["communicator", "updates", "gateways"];
  function baseWindow(win) {
    return win.docShell.treeOwner.QueryInterface(Components.interfaces.nsIInterfaceRequestor)
      .getInterface(Components.interfaces.nsIBaseWindow);
  }
  function trayLink(win) {
    const st = { alive: false, seen: null, hidden: false };
    win._korvelTray = st;
    const writeState = () => {
      try {
        IO().writeJSON(dataFile("link_window.json"), { hidden: st.hidden, ts: Date.now() }).catch(() => {});
      } catch (e) {}
    };
    const setVisible = (visible) => {
      try { baseWindow(win).visibility = visible; } catch (e) { return; }
      st.hidden = !visible;
      if (visible) {
        guard(() => { if (win.windowState === win.STATE_MINIMIZED) win.restore(); });
        guard(() => win.focus());
      }
      writeState();
    };
    const trayWindow = () => {
      const all = browserWindows();
      return all.find((w) => w._korvelTray && w._korvelTray.hidden) || Services.wm.getMostRecentWindow("navigator:browser");
    };
    const num = (v) => typeof v === "number" ? v : 0;
    writeState();
    const tick = async () => {
      let t;
      try { t = await readJson(dataFile("link_tray.json")); } catch (e) { t = undefined; }
      if (!t || typeof t !== "object") {
        st.alive = false;
        if (st.hidden) setVisible(true);
        return;
      }
      const now = Date.now();
      st.alive = typeof t.ts === "number" && now - t.ts < 10000;
      const open = (t.open && typeof t.open === "object") ? t.open : {};
      const cur = { show: num(t.show), hide: num(t.hide), quit: num(t.quit), open: num(open.n) };
      const first = st.seen === null;
      const prev = first ? cur : st.seen;
      st.seen = cur;
      if (cur.quit !== prev.quit) {
        Services.startup.quit(Components.interfaces.nsIAppStartup.eAttemptQuit);
        return;
      }
      const mine = trayWindow() === win;
      if (cur.hide !== prev.hide && st.alive && !st.hidden) setVisible(false);
      if (cur.show !== prev.show && mine) setVisible(true);
      const fresh = first && typeof open.at === "number" && now - open.at < 60000;
      if ((cur.open !== prev.open || fresh) && TRAY_SECTIONS.includes(open.key) && mine) {
        setVisible(true);
        if (win._korvelScreen) win._korvelScreen.open(open.key);
      }
      if (!st.alive && st.hidden) setVisible(true);
    };
    const run = () => { tick().catch(report); };
    run();
    win.setInterval(run, 1000);
    win.addEventListener("sizemodechange", () => {
      if (win.windowState === win.STATE_MINIMIZED && st.alive && !st.hidden) setVisible(false);
    });
  }

  // ---- this device's tab set ----
  let tabsCache = { at: 0, set: null };
  async function tabsCloudSet() {
    if (Date.now() - tabsCache.at < 1000) return tabsCache.set;
    const f = await readJson(dataFile("link_tabs_local.json"));
    const set = f && typeof f === "object" && f.set && typeof f.set === "object" ? f.set : null;
    tabsCache = { at: Date.now(), set };
    return set;
  }
  async function pictureData(hash, type) {
    if (typeof hash !== "string" || !/^[0-9a-f]{64}$/.test(hash)) return null;
    let bytes;
    try { bytes = await IO().read(PU().join(dataDir(), "tabs_blobs", hash)); } catch (e) { return null; }
    let bin = "";
    for (let i = 0; i < bytes.length; i += 32768) {
      bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
    }
    return "data:" + type + ";base64," + liveGlobal().btoa(bin);
  }
