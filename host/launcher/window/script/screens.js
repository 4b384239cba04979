  // ---- component screens ----
  const SECTIONS = {
    storage: "storage", downloads: "storage", history: "storage", tabs: "storage", journal: "storage",
    switch: "switch", stats: "switch", gateways: "switch", updates: "switch", web: "switch", term: "switch",
    config: "switch",
    track: "switch", home: "switch", diag: "switch",
  };
  function fragmentOf(u) { const i = String(u || "").indexOf("#"); return i < 0 ? "" : u.slice(i + 1); }
  function sectionOf(u) {
    if (!isDevicesAddr(u)) return null;
    const first = fragmentOf(u).split("/")[0];
    return SECTIONS[first] ? first : "storage";
  }
  function requestOf(u) {
    const f = fragmentOf(u);
    const i = f.indexOf("/");
    return i < 0 ? null : f.slice(i + 1);
  }
  const componentOf = (key) => SECTIONS[key] || key;
  // A tab's address; a tab not loaded yet has it in the session store's last entry, and with
  // `typed` a load that failed still counts as the address that was asked for.
  function tabAddressOf(win, tab, typed) {
    const b = tab.linkedBrowser;
    let u = b && b.currentURI ? b.currentURI.asciiSpec : "";
    if (typed && (!u || u === "about:blank") && b && b.userTypedValue) u = b.userTypedValue;
    if ((!u || u === "about:blank") && win.SessionStore) {
      try {
        const st = JSON.parse(win.SessionStore.getTabState(tab));
        const e = st.entries && st.entries[(st.index || st.entries.length) - 1];
        if (e && e.url) u = e.url;
      } catch (e) {}
    }
    return u;
  }
  function buttonFor(key) {
    if (!key) return "browser";
    if (key === "passwords") return "storage";
    if (key === "settings") return "switch";
    return componentOf(key);
  }
  function kindOf(key) {
    if (key === "communicator") return "chat";
    if (key === "ai") return "ai";
    if (key === "registrar") return "reg";
    if (key === "settings") return "prefs";
    if (key === "passwords") return "logins";
    return "ext";
  }
  function addressFor(key, extra) {
    switch (kindOf(key)) {
      case "chat": return COMM_URL + "?view=screen";
      case "ai": return AI_URL + "?view=screen";
      case "reg": return REGISTRAR_URL;
      case "prefs": return "about:preferences" + (extra || "");
      case "logins": return extra || "about:logins";
      default: return DEVICES_URL + "?view=screen#" + (extra || key);
    }
  }
  const isExtKind = (kind) => kind === "ext" || kind === "chat" || kind === "ai";
  function allowedIn(kind, u) {
    if (!u || u === "about:blank") return true;
    if (isExtKind(kind)) return u.startsWith(EXT_BASE);
    if (kind === "reg") return u.startsWith(REGISTRAR_URL);
    if (kind === "prefs") return isSettingsAddr(u);
    if (kind === "logins") return isLoginsAddr(u);
    return false;
  }
  const ownPage = (kind) => kind === "ext" ? addressFor("storage") : addressFor(
    { chat: "communicator", ai: "ai", reg: "registrar", prefs: "settings", logins: "passwords" }[kind]);

  function screens(win) {
    const doc = win.document;
    const gBrowser = win.gBrowser;
    const views = {};
    const broken = new Set();
    let openKey = "";
    let ownSwitches = 0;
    const root = doc.documentElement;

    const box = doc.createXULElement("box");
    box.id = "korvel-screen";
    const stack = doc.createXULElement("stack");
    stack.className = "asc-stack";
    stack.setAttribute("flex", "1");
    box.appendChild(stack);
    doc.getElementById("browser").appendChild(box);

    const api = {
      onKey: null,
      key: () => openKey,
      open: (key, extra) => open(key, extra),
      close: () => close(),
      // A tab that took a screen's page while locked (the lock lets none be handed over)
      // hands it over at the unlock.
      unlocked: () => passTabs(true, true),
      views,
      broken,
    };

    function measureGap() {
      const btn = doc.querySelector("#korvel-sections .as-btn[selected]");
      const content = doc.getElementById("tabbrowser-tabbox") || doc.getElementById("browser");
      if (!btn || !content) return;
      const b = btn.getBoundingClientRect();
      const border = parseFloat(win.getComputedStyle(btn).borderBottomWidth) || 0;
      const gap = Math.max(0, content.getBoundingClientRect().top - (b.bottom - border));
      root.style.setProperty("--korvel-tab-gap", gap.toFixed(2) + "px");
    }
    // A screen covers the tab, and hides the screens not shown: their pages are out of
    // sight (document.hidden), which is how the notices find the page the person sees.
    function setSight() {
      for (const [kind, v] of Object.entries(views)) {
        const shown = !!openKey && kindOf(openKey) === kind;
        guard(() => { if (v.docShellIsActive !== shown) v.docShellIsActive = shown; });
      }
      const tab = gBrowser.selectedBrowser;
      const shown = !openKey && win.windowState !== win.STATE_MINIMIZED;
      guard(() => { if (tab && tab.docShellIsActive !== shown) tab.docShellIsActive = shown; });
    }
    // The tab under a screen is out of sight: the focus that a page or a load there takes
    // (the start page's search field, a tab handed back) goes back to the screen, whose
    // page gives it to the field the person was typing in.
    // It is told of once per screen shown: a page there that takes the focus again and again,
    // and the person's own moves in between, are the same story.
    let returnedIn = null; // the kind of screen shown when the focus was last given back
    win.addEventListener("focus", (ev) => {
      if (!openKey || lockedNow) return;
      const t = ev.target;
      const tab = gBrowser.selectedBrowser;
      const view = views[kindOf(openKey)];
      const inTab = !!tab && (t === tab || (!!t && !!t.ownerGlobal && t.ownerGlobal === tab.contentWindow));
      if (!inTab) return;
      if (view && view.isConnected) {
        if (returnedIn !== kindOf(openKey)) log("фокус ушёл во вкладку под экраном — возвращаю экрану");
        returnedIn = kindOf(openKey);
        guard(() => view.focus());
      }
    }, true);
    // The tab's own switches and the window's restore make its tab active again.
    for (const type of ["activate", "sizemodechange"]) win.addEventListener(type, () => later(win, setSight));
    let shownKind = null;
    function signal() {
      const kind = openKey ? kindOf(openKey) : null;
      if (kind !== shownKind) { shownKind = kind; returnedIn = null; }
      setSight();
      if (openKey) root.setAttribute("korvel-screen", openKey);
      else root.removeAttribute("korvel-screen");
      if (api.onKey) guard(() => api.onKey(openKey));
      if (openKey) measureGap();
    }
    win.addEventListener("resize", () => { if (openKey) guard(measureGap); });

    function selectOwn(tab) {
      ownSwitches++;
      gBrowser.selectedTab = tab;
      later(win, () => { ownSwitches--; });
    }
    // An address that failed to load (an extension switched off) is still what was asked for.
    function tabAddress(tab) { return tabAddressOf(win, tab, true); }
    function openAsTab(address) {
      const want = noFragment(withoutScreenView(address));
      for (const tab of gBrowser.tabs) {
        if (noFragment(tabAddress(tab)) === want) { selectOwn(tab); return; }
      }
      const tab = gBrowser.addTab(withoutScreenView(address), { triggeringPrincipal: systemPrincipal() });
      selectOwn(tab);
    }
    function markBroken(kind, address) {
      broken.add(kind);
      const v = views[kind];
      delete views[kind];
      if (v) guard(() => v.remove());
      if (openKey && kindOf(openKey) === kind) { openKey = ""; signal(); }
      const tab = gBrowser.addTab(withoutScreenView(address), { triggeringPrincipal: systemPrincipal() });
      selectOwn(tab);
    }
    function load(view, address, replace) {
      const flags = replace ? Components.interfaces.nsIWebNavigation.LOAD_FLAGS_REPLACE_HISTORY : 0;
      view.fixupAndLoadURIString(address, { triggeringPrincipal: systemPrincipal(), loadFlags: flags });
    }
    function lightScheme(view) {
      guard(() => { if (view.browsingContext) view.browsingContext.prefersColorSchemeOverride = "light"; });
    }

    // The browser's own prompt needs a tab; a screen answers its pages' requests itself.
    function cameraAnswer(view, req) {
      req = req || {};
      const origin = String(req.origin || "");
      const types = req.requestTypes || [];
      const actor = () => view.browsingContext.currentWindowGlobal.getActor("WebRTC");
      const send = (name, data) => guard(() => actor().sendAsyncMessage(name, data));
      const base = { callID: req.callID, windowID: req.windowID };
      const ok = origin === EXT_ORIGIN && types.length > 0 && types.every((t) => t === "Camera" || t === "Microphone");
      if (!ok) {
        log("камера экрана — отказ (" + origin + ", " + types.join(", ") + ")");
        send("webrtc:Deny", base);
        return;
      }
      const videos = req.videoInputDevices || req.videoDevices || [];
      const audios = req.audioInputDevices || req.audioDevices || [];
      const devices = [];
      if (types.includes("Camera") && videos.length) {
        guard(() => Services.perms.addFromPrincipal(view.contentPrincipal, "MediaManagerVideo",
          Services.perms.ALLOW_ACTION, Services.perms.EXPIRE_SESSION));
        devices.push(videos[0].deviceIndex);
      }
      if (types.includes("Microphone") && audios.length) devices.push(audios[0].deviceIndex);
      if (!devices.length) {
        log("камера экрана — нет устройств (" + types.join(", ") + ")");
        send("webrtc:Deny", base);
        return;
      }
      send("webrtc:Allow", Object.assign({ devices }, base));
    }

    const kScreenLoadCheckMs = 5000;
    function createView(kind, address) {
      let policy = null;
      if (isExtKind(kind)) {
        policy = WEP().getByID(EXT_ID);
        if (!policy) throw new Error("служебное расширение ещё не загружено");
      }
      const view = xul(doc, "browser", { id: "korvel-screen-" + kind, class: "asc-browser", type: "content", flex: "1",
        disableglobalhistory: "true", context: "contentAreaContextMenu", tooltip: "aHTMLTooltip",
        autocompletepopup: "PopupAutoComplete", maychangeremoteness: "true" });
      if (policy) {
        view.setAttribute("messagemanagergroup", "webext-browsers");
        view.setAttribute("webextension-view-type", "sidebar");
        view.setAttribute("initialBrowsingContextGroupId", policy.browsingContextGroupId);
        for (const perm of ["camera", "microphone", "geo"]) {
          try {
            const pr = Services.scriptSecurityManager.createContentPrincipalFromOrigin(EXT_ORIGIN);
            if (Services.perms.testExactPermissionFromPrincipal(pr, perm) !== Services.perms.ALLOW_ACTION) {
              Services.perms.addFromPrincipal(pr, perm, Services.perms.ALLOW_ACTION);
            }
          } catch (e) { log("разрешения экрана: " + e); }
        }
      }
      let remoteType = null;
      if (kind !== "prefs") {
        try {
          remoteType = ChromeUtils.predictRemoteTypeForURI(Services.io.newURI(address), { window: win });
        } catch (e) {
          if (policy && policy.extension && policy.extension.remote) remoteType = "extension";
          else if (kind === "logins") remoteType = "privilegedabout";
        }
        if (policy && !(policy.extension && policy.extension.remote) && !WEP().useRemoteWebExtensions) {
          remoteType = null;
        }
      }
      if (remoteType) {
        view.setAttribute("remote", "true");
        view.setAttribute("remoteType", remoteType);
      }
      const listener = {
        QueryInterface: ChromeUtils.generateQI(["nsIWebProgressListener", "nsISupportsWeakReference"]),
        onLocationChange(progress, request, location) {
          if (!progress.isTopLevel) return;
          lightScheme(view);
          const addr = location ? location.asciiSpec : "";
          later(win, () => addressChanged(kind, view, addr));
        },
        onStateChange() {}, onProgressChange() {}, onStatusChange() {}, onSecurityChange() {},
        onContentBlockingEvent() {},
      };
      view._korvelListener = listener;
      const listen = () => guard(() => view.webProgress.addProgressListener(listener,
        Components.interfaces.nsIWebProgress.NOTIFY_LOCATION));
      const connect = () => {
        if (!policy) return;
        guard(() => {
          const { ExtensionParent } = ChromeUtils.importESModule("resource://gre/modules/ExtensionParent.sys.mjs");
          ExtensionParent.apiManager.emit("extension-browser-inserted", view);
        });
        guard(() => view.messageManager.loadFrameScript("chrome://extensions/content/ext-browser-content.js", false, true));
        guard(() => view.messageManager.sendAsyncMessage("Extension:InitBrowser", {}));
      };
      view.addEventListener("DidChangeBrowserRemoteness", () => { connect(); listen(); lightScheme(view); setSight(); });
      view.addEventListener("DOMWindowClose", (ev) => { ev.stopPropagation(); close(); });
      if (policy) {
        view.fxrPermissionPrompt = (data) => cameraAnswer(view, data);
      }
      stack.appendChild(view);
      views[kind] = view;
      const start = () => {
        connect(); listen(); lightScheme(view);
        load(view, address, false);
        log("экран " + kind + " — " + (remoteType || "процесс браузера"));
        setSight();
      };
      if (remoteType) {
        let done = false;
        const go = () => { if (!done) { done = true; start(); } };
        view.addEventListener("XULFrameLoaderCreated", go, { once: true });
        let polls = 0;
        const poll = () => {
          if (done) return;
          if (view.frameLoader) { go(); return; }
          if (++polls < 30) later(win, poll, 100);
        };
        later(win, poll, 100);
      } else {
        start();
      }
      // A screen that has not loaded its page is shown as a tab from then on.
      later(win, () => {
        if (!view.isConnected || views[kind] !== view) return;
        const u = view.currentURI ? view.currentURI.asciiSpec : "";
        if (u && u !== "about:blank") return;
        log("экран " + kind + " не загрузился — дальше вкладкой");
        markBroken(kind, address);
      }, kScreenLoadCheckMs);
      return view;
    }

    function open(key, extra) {
      if (lockedNow || !key) return;
      const kind = kindOf(key);
      const address = addressFor(key, extra);
      if (broken.has(kind)) { openAsTab(address); return; }
      let view = views[kind];
      if (!view) {
        try {
          view = createView(kind, address);
        } catch (e) {
          log("экран " + kind + " не встроен (" + errText(e) + ") — вкладкой");
          markBroken(kind, address);
          return;
        }
      } else {
        const cur = view.currentURI ? view.currentURI.asciiSpec : "";
        let reload = false;
        if (kind === "ext") reload = cur !== address;
        else if (kind === "chat" || kind === "ai") reload = noFragment(cur) !== noFragment(address);
        else if (kind === "reg") reload = !cur.startsWith(address);
        else reload = !!extra && cur !== address;
        if (reload) load(view, address, true);
      }
      for (const k of Object.keys(views)) {
        if (k === kind) views[k].setAttribute("korvel-active", "true");
        else views[k].removeAttribute("korvel-active");
      }
      openKey = key;
      signal();
      later(win, () => { if (views[kind] && openKey === key) views[kind].focus(); });
    }
    function close() {
      if (!openKey) return;
      openKey = "";
      signal();
      guard(() => gBrowser.selectedBrowser.focus());
    }

    // Address changes inside a view.
    function addressChanged(kind, view, addr) {
      if (!allowedIn(kind, addr)) {
        log("экран " + kind + " — чужой адрес, открываю вкладкой");
        const tab = gBrowser.addTab(addr, { triggeringPrincipal: systemPrincipal() });
        selectOwn(tab);
        load(view, ownPage(kind), true);
        return;
      }
      if (kind === "prefs" && isSettingsAddr(addr)) {
        if (win._korvelPrefsInject) win._korvelPrefsInject(view, 50);
        return;
      }
      if ((kind === "chat" || kind === "ai") && fragmentOf(addr) === "close-screen") { close(); return; }
      if (kind !== "ext" || !isDevicesAddr(addr)) return;
      const req = requestOf(addr);
      if (req === "close-screen") { close(); return; }
      if (req === "logins-manager") { open("passwords"); return; }
      if (req && (req.startsWith("sites-data=") || req.startsWith("app-data="))) return;
      if (req && pageAsk(win, view, req, (u, r) => load(view, u, r), open)) return;
      const section = sectionOf(addr);
      if (openKey && kindOf(openKey) === "ext" && section && section !== openKey) {
        openKey = section;
        signal();
      }
    }

    // Tabs never show a screen's page: they hand it over and go back.
    function keyOfTab(u) {
      if (isDevicesAddr(u)) {
        if (broken.has("ext")) return requestOf(u) === "logins-manager" ? { key: "passwords", keep: true } : null;
        if (requestOf(u) === "logins-manager") return { key: "passwords" };
        const frag = fragmentOf(u).replace(/\/close-screen$/, "");
        return { key: sectionOf(u), extra: frag || undefined };
      }
      const bare = noFragment(u).split("?")[0];
      const screenView = /[?&]view=screen/.test(u);
      if (bare === COMM_URL && !screenView && !broken.has("chat")) return { key: "communicator" };
      if (u.startsWith(REGISTRAR_URL) && !broken.has("reg")) return { key: "registrar" };
      if (bare === AI_URL && !screenView && !broken.has("ai")) return { key: "ai" };
      if (bare === TERM_URL && !screenView && !broken.has("ext")) return { key: "term", extra: "term" };
      if (isSettingsAddr(u) && !broken.has("prefs")) return { key: "settings", extra: u.replace(/^about:(preferences|settings)/, "") };
      if (isLoginsAddr(u) && !broken.has("logins")) return { key: "passwords", extra: u };
      return null;
    }
    // A tab's page is handed over once. The navigation that brought it and the passes over
    // all tabs (at start, after a restore) both see it; acting twice removed the tab where
    // going back was due, and a pass before the navigation's own turn took its opening away.
    const arriving = new WeakSet();
    const dropping = new WeakSet();
    function dropTab(tab, byNavigation) {
      if (dropping.has(tab)) return;
      dropping.add(tab);
      later(win, () => {
        if (!tab.isConnected) return;
        const b = tab.linkedBrowser;
        if (byNavigation && b && b.canGoBack) { b.goBack(); return; }
        if (gBrowser.tabs.length <= 1) {
          const fresh = gBrowser.addTab(START_URL, { triggeringPrincipal: systemPrincipal() });
          selectOwn(fresh);
        }
        ownSwitches++;
        gBrowser.removeTab(tab, { animate: false });
        later(win, () => { ownSwitches--; });
      });
    }
    function handTab(tab, showing, byNavigation) {
      if (dropping.has(tab)) return;
      const m = keyOfTab(tabAddress(tab));
      if (!m || !m.key || lockedNow) return;
      if (showing) open(m.key, m.extra);
      if (m.keep) return;
      dropTab(tab, byNavigation);
    }
    // A new tab knows only the address it was asked for until it gets there; then its own
    // navigation hands the page over and shows it. A restored tab waiting to be selected has
    // no navigation until then, so the passes hand its page over.
    function onItsWay(tab) {
      const b = tab.linkedBrowser;
      if (!b || !b.userTypedValue || tab.hasAttribute("pending")) return false;
      const u = b.currentURI ? b.currentURI.asciiSpec : "";
      return !u || u === "about:blank";
    }
    function passTabs(showSelected, byNavigation) {
      for (const tab of Array.from(gBrowser.tabs)) {
        if (arriving.has(tab) || onItsWay(tab)) continue;
        guard(() => handTab(tab, showSelected && tab === gBrowser.selectedTab, byNavigation));
      }
    }
    gBrowser.addTabsProgressListener({
      onLocationChange(b, progress, request, location) {
        if (!progress.isTopLevel) return;
        const tab = gBrowser.getTabForBrowser(b);
        if (!tab) return;
        const restoring = tab.hasAttribute("pending");
        dropping.delete(tab);
        arriving.add(tab);
        later(win, () => {
          arriving.delete(tab);
          handTab(tab, !restoring, true);
        });
      },
    });
    const passAll = () => passTabs(false, false);
    win.addEventListener("SSWindowRestored", () => guard(passAll));
    later(win, passAll);
    later(win, passAll, 3000);

    // The engine's own settings command opens the settings screen.
    guard(() => {
      const orig = win.openPreferences;
      if (typeof orig !== "function") return;
      win.openPreferences = function (pane, params) {
        if (lockedNow) return undefined;
        if (broken.has("prefs")) return orig.apply(this, arguments);
        let name = pane ? String(pane).replace(/^pane/, "") : "";
        if (name) name = name[0].toLowerCase() + name.slice(1);
        const query = [];
        for (const [k, v] of Object.entries((params && params.urlParams) || {})) {
          if (v !== undefined && v !== null && v !== "") query.push(encodeURIComponent(k) + "=" + encodeURIComponent(v));
        }
        const extra = (query.length ? "?" + query.join("&") : "") + (name ? "#" + name : "");
        open("settings", extra || undefined);
        return undefined;
      };
    });

    // Closing by the user.
    const strip = doc.getElementById("tabbrowser-tabs");
    if (strip) {
      strip.addEventListener("mousedown", (ev) => {
        if (!openKey || (ev.button !== 0 && ev.button !== 1)) return;
        const t = ev.target;
        if (t.closest && (t.closest("tab") || t.closest("#tabs-newtab-button"))) close();
      }, true);
    }
    const newTabBtn = doc.getElementById("new-tab-button");
    if (newTabBtn) newTabBtn.addEventListener("mousedown", () => { if (openKey) close(); }, true);
    gBrowser.tabContainer.addEventListener("TabSelect", () => {
      later(win, setSight);
      if (!openKey || ownSwitches !== 0) return;
      close();
    });
    win.addEventListener("keydown", (ev) => {
      if (ev.key !== "Escape" || !openKey || ev.defaultPrevented) return;
      const kind = kindOf(openKey);
      const t = ev.target;
      if (t && t.closest && t.closest("#korvel-sections")) { close(); return; }
      if (kind === "prefs") {
        const view = views.prefs;
        const sdoc = view && view.contentDocument;
        if (!sdoc || !t || t.ownerDocument !== sdoc && t !== view) return;
        const dialogOpen = sdoc.querySelector("dialog[open], .dialogOverlay[topmost='true']") ||
          (view.contentWindow && view.contentWindow.gSubDialog && view.contentWindow.gSubDialog._topDialog);
        if (!dialogOpen) close();
      } else if (kind === "logins") {
        // The page runs in a process of its own: its reply says whether it took the key.
        if (ev.isReplyEventFromRemoteContent) close();
        else if (t && t.isRemoteBrowser === true) {
          if (!ev.isWaitingReplyFromRemoteContent) ev.requestReplyFromRemoteContent();
        } else later(win, () => { if (!ev.defaultPrevented) close(); });
      }
    }, true);

    return api;
  }
