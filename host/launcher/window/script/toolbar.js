  // ---- new tab ----
  let newTabWatched = false;
  function aboutNewTab() {
    return ChromeUtils.importESModule("resource:///modules/AboutNewTab.sys.mjs").AboutNewTab;
  }
  function applyNewTab() {
    const ant = aboutNewTab();
    if (stealthNow) { ant.newTabURL = "about:blank"; return; }
    if (!Services.prefs.getBoolPref("browser.newtabpage.enabled", true)) ant.resetNewTabURL();
    else if (ant.newTabURL !== START_URL) ant.newTabURL = START_URL;
  }
  function watchNewTab() {
    try {
      applyNewTab();
      if (!newTabWatched) {
        newTabWatched = true;
        Services.prefs.addObserver("browser.newtabpage.enabled", () => {
          try { applyNewTab(); } catch (e) { log("новая вкладка: " + e); }
        });
      }
    } catch (e) { log("новая вкладка: " + e); }
  }

  // ---- default bookmarks ----
  let bookmarksRunning = false;
  function hostOf(url) {
    const m = /^[a-z][a-z0-9+.-]*:\/\/(.*)$/i.exec(String(url || ""));
    if (!m) return "";
    let rest = m[1];
    const cut = rest.search(/[/?#]/);
    if (cut >= 0) rest = rest.slice(0, cut);
    const at = rest.lastIndexOf("@");
    if (at >= 0) rest = rest.slice(at + 1);
    const colon = rest.indexOf(":");
    if (colon >= 0) rest = rest.slice(0, colon);
    return rest.toLowerCase().replace(/\.$/, "");
  }
  const isMakerHost = (h) => MAKER_DOMAINS.some((d) => h === d || h.endsWith("." + d));
  function whenPlacesReady() {
    let startup = null;
    for (const u of ["moz-src:///browser/components/places/PlacesBrowserStartup.sys.mjs",
      "resource:///modules/PlacesBrowserStartup.sys.mjs"]) {
      try { startup = ChromeUtils.importESModule(u).PlacesBrowserStartup; break; } catch (e) {}
    }
    const complete = startup && (startup._placesBrowserInitComplete || startup.isInitComplete);
    if (complete) return Promise.resolve(N("готов"));
    return new Promise((resolve) => {
      let done = false;
      const obs = () => finish(N("уведомление"));
      const finish = (how) => {
        if (done) return;
        done = true;
        try { Services.obs.removeObserver(obs, "places-browser-init-complete"); } catch (e) {}
        resolve(how);
      };
      Services.obs.addObserver(obs, "places-browser-init-complete");
      const t = Components.classes["@mozilla.org/timer;1"].createInstance(Components.interfaces.nsITimer);
      t.initWithCallback(() => finish(N("уведомление")), 30000, Components.interfaces.nsITimer.TYPE_ONE_SHOT);
    });
  }
  async function defaultBookmarks() {
    if (bookmarksRunning || Services.prefs.getIntPref("korvel.bookmarks.defaults", 0) >= 2) return;
    bookmarksRunning = true;
    try {
      const old = Services.prefs.getIntPref("korvel.bookmarks.defaults", 0);
      const how = await whenPlacesReady();
      const { PlacesUtils } = ChromeUtils.importESModule("resource://gre/modules/PlacesUtils.sys.mjs");
      const B = PlacesUtils.bookmarks;
      const roots = new Set([B.rootGuid, B.toolbarGuid, B.menuGuid, B.unfiledGuid, B.mobileGuid, B.tagsGuid]);
      const tree = await PlacesUtils.promiseBookmarksTree(B.rootGuid);
      const doomed = [];
      // Returns whether the node itself is removed.
      const walk = (node, parentGuid) => {
        if (node.guid === B.tagsGuid) return false;
        if (node.type === PlacesUtils.TYPE_X_MOZ_PLACE_CONTAINER) {
          let removed = 0;
          let kept = 0;
          for (const child of node.children || []) {
            if (child.type === PlacesUtils.TYPE_X_MOZ_PLACE_SEPARATOR) continue;
            if (walk(child, node.guid)) removed++; else kept++;
          }
          if (removed > 0 && kept === 0 && !roots.has(node.guid)) { doomed.push(node); return true; }
          return false;
        }
        if (node.type === PlacesUtils.TYPE_X_MOZ_PLACE) {
          const uri = String(node.uri || "");
          const smart = uri.startsWith("place:") && (parentGuid === B.toolbarGuid || parentGuid === B.menuGuid);
          if (isMakerHost(hostOf(uri)) || smart) { doomed.push(node); return true; }
        }
        return false;
      };
      walk(tree, null);
      // A removed folder takes its children with it.
      const gone = new Set();
      let removedCount = 0;
      const folderOf = new Map();
      const index = (node, parent) => {
        folderOf.set(node.guid, parent);
        for (const c of node.children || []) index(c, node.guid);
      };
      index(tree, null);
      const doomedSet = new Set(doomed.map((n) => n.guid));
      const coveredByParent = (guid) => {
        for (let p = folderOf.get(guid); p; p = folderOf.get(p)) if (doomedSet.has(p)) return true;
        return false;
      };
      for (const node of doomed) {
        if (gone.has(node.guid) || coveredByParent(node.guid)) { removedCount++; continue; }
        try { await B.remove(node.guid); gone.add(node.guid); removedCount++; } catch (e) {
          log("закладка " + node.id + " не удалена: " + e);
        }
      }
      let added = 0;
      if (old === 0) {
        for (const [title, url] of [["Korvel", SITE_URL], ["Korvel Veko", BROWSER_PAGE_URL]]) {
          let exists = false;
          await B.fetch({ url }, () => { exists = true; });
          if (!exists) { await B.insert({ parentGuid: B.menuGuid, title, url }); added++; }
        }
      }
      Services.prefs.setIntPref("korvel.bookmarks.defaults", 2);
      log("закладки по умолчанию (places: " + T(how) + ") — убрано Mozilla: " + removedCount +
        ", добавлено Korvel: " + added);
    } catch (e) {
      log("закладки по умолчанию: " + e);
    } finally {
      bookmarksRunning = false;
    }
  }

  // ---- toolbar ----
  function customizableUI() {
    return ChromeUtils.importESModule("moz-src:///browser/components/customizableui/CustomizableUI.sys.mjs").CustomizableUI;
  }
  const ROUTE_BUTTON = "messenger_korvel-browser-action";
  function placeRouteButton(win) {
    const CUI = customizableUI();
    let waits = 0;
    const noOverflow = () => {
      const el = win.document.getElementById(ROUTE_BUTTON);
      if (!el) { if (++waits < 60) later(win, noOverflow, 1000); return; }
      el.setAttribute("overflows", "false");
      if (el.getAttribute("overflowedItem") === "true" || el.closest("#widget-overflow-list")) {
        guard(() => { const nav = win.document.getElementById("nav-bar"); nav.overflowable && nav.overflowable._moveItemsBackToTheirOrigin(true); });
      }
    };
    noOverflow();
    let tries = 0;
    const place = () => {
      const where = CUI.getPlacementOfWidget(ROUTE_BUTTON);
      if (!where) {
        const w = CUI.getWidget(ROUTE_BUTTON);
        if (!w || w.provider !== CUI.PROVIDER_API) {
          if (++tries < 60) later(win, place, 1000);
          else log("значок «выход в интернет» — кнопка расширения так и не появилась");
          return;
        }
        const url = CUI.getPlacementOfWidget("urlbar-container");
        CUI.addWidgetToArea(ROUTE_BUTTON, CUI.AREA_NAVBAR, url ? url.position : undefined);
        log("значок «выход в интернет» — возвращён в панель");
        return;
      }
      const url = CUI.getPlacementOfWidget("urlbar-container");
      if (!url || (where.area === url.area && where.position === url.position - 1)) return;
      const pos = (where.area === url.area && where.position < url.position) ? url.position - 1 : url.position;
      CUI.moveWidgetWithinArea ? (where.area === url.area ? CUI.moveWidgetWithinArea(ROUTE_BUTTON, pos)
        : CUI.addWidgetToArea(ROUTE_BUTTON, url.area, pos)) : CUI.addWidgetToArea(ROUTE_BUTTON, url.area, pos);
      log("значок «выход в интернет» — перед адресной строкой");
    };
    place();
  }
  let widgetsMade = false;
  const windowOf = (ev) => (ev && ev.view) || (ev && ev.target && ev.target.ownerGlobal) ||
    (ev && ev.target && ev.target.ownerDocument && ev.target.ownerDocument.defaultView);
  function placeNavTools(win) {
    try {
      const CUI = customizableUI();
      if (!widgetsMade) {
        widgetsMade = true;
        for (const [id, label, tip, run] of [
          ["korvel-save-button", T("Сохранить страницу в Облако"), T("Сохранить страницу в Облако (Ctrl+S)"),
            (ev) => { const w = windowOf(ev); savePageToTarni(w, ev.target); }],
          ["korvel-translate-button", T("Перевести страницу"), T("Перевести страницу"),
            (ev) => { const w = windowOf(ev); openTranslations(w, ev); }],
        ]) {
          const w = CUI.getWidget(id);
          if (w && w.provider === CUI.PROVIDER_API) continue;
          CUI.createWidget({ id, type: "button", defaultArea: CUI.AREA_NAVBAR, label, tooltiptext: tip,
            onCommand: (ev) => { try { run(ev); } catch (e) { report(e); } } });
        }
      }
      const ids = ["korvel-save-button", "korvel-translate-button", "find-button", "zoom-controls"];
      for (let i = 0; i < ids.length; i++) {
        const items = CUI.getWidgetIdsInArea(CUI.AREA_NAVBAR);
        const at = items.indexOf("urlbar-container");
        if (at < 0) return;
        if (items[at + 1 + i] === ids[i]) continue;
        const where = CUI.getPlacementOfWidget(ids[i]);
        if (where && where.area === CUI.AREA_NAVBAR) {
          const target = where.position < at ? at + i : at + 1 + i;
          CUI.moveWidgetWithinArea(ids[i], target);
        } else {
          CUI.addWidgetToArea(ids[i], CUI.AREA_NAVBAR, at + 1 + i);
        }
      }
    } catch (e) {
      log("кнопки справа от адресной строки: " + e);
    }
  }
  function hint(win, anchor, text) {
    try {
      const doc = win.document;
      let panel = doc.getElementById("korvel-hint");
      if (!panel) {
        panel = xul(doc, "panel", { id: "korvel-hint", type: "arrow", role: "alert", noautofocus: "true", flip: "slide" });
        const t = doc.createXULElement("description");
        t.className = "ah-text";
        panel.appendChild(t);
        (doc.getElementById("mainPopupSet") || doc.documentElement).appendChild(panel);
      }
      panel.querySelector(".ah-text").textContent = text;
      if (panel.state === "open" || panel.state === "showing") panel.hidePopup();
      panel.openPopup(anchor && anchor.isConnected ? anchor : null, "bottomcenter topright");
      if (win._korvelHintTimer) win.clearTimeout(win._korvelHintTimer);
      win._korvelHintTimer = later(win, () => panel.hidePopup(), 4000);
    } catch (e) {
      log("подсказка «" + text + "»: " + e);
    }
  }
  function savePageToTarni(win, anchor) {
    const policy = WEP().getByID(EXT_ID);
    const ext = policy && policy.extension;
    const commands = ext && ext.shortcuts;
    if (commands && typeof commands.onCommand === "function") {
      log("«Сохранить» — shortcuts.onCommand");
      commands.onCommand("save-page-tarni");
      return;
    }
    const set = win.document.getElementById("ext-keyset-id-messenger_korvel");
    const key = set && set.querySelector("key");
    if (key) {
      log("«Сохранить» — клавиша расширения");
      key.doCommand ? key.doCommand() : key.dispatchEvent(new win.Event("command"));
      return;
    }
    log("«Сохранить страницу в Облако» — команда расширения не найдена");
    hint(win, anchor || win.document.getElementById("korvel-save-button"),
      T("Служебное расширение ещё не загрузилось — попробуйте через несколько секунд"));
  }
  function openTranslations(win, ev) {
    const doc = win.document;
    const anchor = (ev && ev.target && ev.target.isConnected) ? ev.target : doc.getElementById("korvel-translate-button");
    let TP = null;
    try { TP = ChromeUtils.importESModule("resource://gre/actors/TranslationsParent.sys.mjs").TranslationsParent; } catch (e) {
      TP = win.TranslationsParent || null;
    }
    if (TP) {
      if (!Services.prefs.getBoolPref("browser.translations.enable", true)) { hint(win, anchor, T("Перевод страниц выключен")); return; }
      // Only sites are translated: the engine would also take the extension's own pages.
      const restricted = TP.isFullPageTranslationsRestrictedForPage || TP.isRestrictedPage;
      const site = /^https?$/.test(win.gBrowser.currentURI.scheme);
      if (!site || (typeof restricted === "function" && restricted.call(TP, win.gBrowser))) {
        hint(win, anchor, T("Эту страницу перевести нельзя — переводятся сайты")); return;
      }
      if (typeof TP.getIsTranslationsEngineSupported === "function" && !TP.getIsTranslationsEngineSupported()) {
        hint(win, anchor, T("Перевод на этом компьютере не поддерживается (нужен WebAssembly SIMD)")); return;
      }
      if (typeof TP.getTranslationsActor === "function") {
        try { TP.getTranslationsActor(win.gBrowser.selectedBrowser); } catch (e) {
          hint(win, anchor, T("Страница ещё загружается — попробуйте ещё раз")); return;
        }
      }
    }
    const panel = win.FullPageTranslationsPanel;
    if (panel && typeof panel.open === "function") {
      const own = doc.getElementById("translations-button");
      let event = ev;
      let which = "меню";
      if (own) {
        own.setAttribute("korvel-show", "true");
        which = "translations-button";
        const popup = doc.getElementById("full-page-translations-panel");
        if (popup) popup.addEventListener("popuphidden", () => own.removeAttribute("korvel-show"), { once: true });
        event = new win.MouseEvent("click", { button: 0, bubbles: false });
        Object.defineProperty(event, "target", { value: own });
      }
      log("перевод — FullPageTranslationsPanel.open (якорь: " + which + ")");
      guard(() => panel.open(event));
      later(win, () => {
        const popup = doc.getElementById("full-page-translations-panel");
        if (!popup || popup.state !== "open") {
          if (own) own.removeAttribute("korvel-show");
          hint(win, anchor, T("Перевод не открылся — нет связи с сервером языковых моделей. Подробности — в журнале"));
        }
      }, 5000);
      return;
    }
    const cmd = doc.getElementById("cmd_translate");
    if (cmd) cmd.doCommand();
  }
  function devicesAddress(win) {
    const bar = win.gURLBar;
    if (!bar || bar._korvelDevices) return;
    bar._korvelDevices = true;
    const mine = () => /^my_devices\/?$/i.test(String(bar.value || "").trim());
    const take = () => {
      guard(() => bar.view.close());
      guard(() => bar.handleRevert());
      if (win._korvelScreen) win._korvelScreen.open("storage");
    };
    for (const name of ["handleNavigation", "handleCommand"]) {
      const orig = bar[name];
      if (typeof orig !== "function") continue;
      bar[name] = function () {
        if (mine()) { take(); return undefined; }
        return orig.apply(this, arguments);
      };
    }
  }
  function isDhtSite(win) {
    try {
      const uri = win.gBrowser.selectedBrowser.currentURI;
      return uri.scheme === "http" && /\.dht\.?$/i.test(uri.host);
    } catch (e) { return false; }
  }
  function dhtIdentity(win) {
    const doc = win.document;
    const container = doc.getElementById("trust-icon-container");
    const box = doc.getElementById("identity-box");
    if (!container && !box) { log("значок .dht — нет ни trust-icon-container, ни identity-box"); return; }
    const text = T("Достоверно");
    const tip = T("Сайт сети DHT: соединение зашифровано связью между устройствами и проверено ключом сервера Korvel");
    if (container && !doc.getElementById("korvel-dht-label")) {
      const label = doc.createXULElement("label");
      label.id = "korvel-dht-label";
      label.setAttribute("value", text);
      label.setAttribute("crop", "center");
      const trust = doc.getElementById("trust-label");
      if (trust && trust.parentNode === container) trust.after(label); else container.appendChild(label);
    }
    let busy = false;
    const apply = () => {
      if (busy) return;
      busy = true;
      try {
        const dht = isDhtSite(win);
        // Only changes are written: each write is a change the observer below would see.
        const set = (el, name, value) => { if (el.getAttribute(name) !== value) el.setAttribute(name, value); };
        for (const el of [container, box]) {
          if (!el) continue;
          if (dht) { set(el, "korvel-dht", "true"); set(el, "tooltiptext", tip); }
          else if (el.hasAttribute("korvel-dht")) el.removeAttribute("korvel-dht");
        }
        const old = doc.getElementById("identity-icon-label");
        if (dht && !container && old) {
          set(old, "value", text);
          if (old.hidden) old.hidden = false;
          if (old.collapsed) old.collapsed = false;
        }
      } finally {
        busy = false;
      }
    };
    const soon = () => later(win, apply);
    win.gBrowser.addTabsProgressListener({ onLocationChange(b, p) { if (p.isTopLevel) soon(); } });
    win.gBrowser.tabContainer.addEventListener("TabSelect", soon);
    const mo = new win.MutationObserver(() => { if (!busy) soon(); });
    if (container) mo.observe(container, { attributes: true, attributeFilter: ["class", "tooltiptext"] });
    if (box) mo.observe(box, { attributes: true, attributeFilter: ["class"] });
    // The older view's label: the browser writes its own text into it at each identity update.
    const oldLabel = doc.getElementById("identity-icon-label");
    if (oldLabel) {
      new win.MutationObserver(() => { if (!busy && isDhtSite(win)) soon(); })
        .observe(oldLabel, { attributes: true, attributeFilter: ["value"] });
    }
    apply();
    log("значок .dht — " + (container ? "trust panel" : "identity-box"));
  }
  function trustPanelHost(win) {
    const doc = win.document;
    const popup = doc.getElementById("trustpanel-popup");
    if (!popup) return;
    const fix = () => {
      const host = doc.getElementById("trustpanel-popup-host");
      if (!host) return;
      const u = win.gBrowser.selectedBrowser.currentURI ? win.gBrowser.selectedBrowser.currentURI.asciiSpec : "";
      if (!u.startsWith(EXT_BASE)) return;
      for (const a of ["value", "tooltiptext"]) if (host.getAttribute(a) !== "Korvel Veko") host.setAttribute(a, "Korvel Veko");
      if (host.textContent && host.textContent !== "Korvel Veko" && host.localName !== "label") host.textContent = "Korvel Veko";
    };
    let mo = null;
    popup.addEventListener("popupshowing", () => {
      const host = doc.getElementById("trustpanel-popup-host");
      if (host && !mo) {
        mo = new win.MutationObserver(fix);
        mo.observe(host, { attributes: true, attributeFilter: ["value", "tooltiptext"], childList: true, characterData: true, subtree: true });
      }
      fix();
    });
  }
  function tabsCloud(win) {
    const gb = win.gBrowser;
    const type = (win.PrivateBrowsingUtils && win.PrivateBrowsingUtils.isWindowPrivate(win)) ? "private" : "normal";
    const addr = (tab) => tabAddressOf(win, tab, false);
    const recordOf = async (tab) => {
      const set = await tabsCloudSet();
      const u = addr(tab);
      if (!set || !u || u.startsWith(EXT_BASE) || !Array.isArray(set.tabs)) return null;
      const same = set.tabs.filter((r) => r && r.url === u && (r.type || "normal") === type);
      if (!same.length) return null;
      let before = 0;
      for (const t of gb.tabs) { if (t === tab) break; if (addr(t) === u) before++; }
      return same[before] || same[same.length - 1];
    };
    const unloaded = (tab) => tab.hasAttribute("pending") || !tab.linkedPanel || tab.linkedBrowser.isRemoteBrowser === false && !tab.linkedBrowser.currentURI;
    const iconFor = async (tab) => {
      if (!tab.isConnected || !tab.hasAttribute("pending") || gb.getIcon(tab)) return true;
      const rec = await recordOf(tab);
      if (!rec) return true;
      const icons = Array.isArray(rec.favicons) ? rec.favicons.filter((i) => i && typeof i.hash === "string") : [];
      if (!icons.length) return false;
      icons.sort((a, b) => (a.size || 0) - (b.size || 0));
      const want = 16 * (win.devicePixelRatio || 1);
      const pick = icons.find((i) => (i.size || 0) >= want) || icons[icons.length - 1];
      const data = await pictureData(pick.hash, "image/png");
      if (!data) return false;
      if (tab.isConnected && tab.hasAttribute("pending") && !gb.getIcon(tab)) gb.setIcon(tab, data);
      return true;
    };
    const delays = [0, 1500, 4000, 10000, 30000];
    const tryTab = (tab, step = 0) => {
      iconFor(tab).then((done) => {
        if (!done && step + 1 < delays.length) later(win, () => tryTab(tab, step + 1), delays[step + 1]);
      }).catch(report);
    };
    void unloaded;
    for (const tab of gb.tabs) tryTab(tab);
    win.addEventListener("SSWindowRestored", () => { for (const tab of gb.tabs) tryTab(tab); });
    gb.tabContainer.addEventListener("TabOpen", (ev) => tryTab(ev.target));

    // Snapshot buttons in the list of all tabs.
    const doc = win.document;
    const decorate = async (row) => {
      if (!row || row._korvelSnap || !row.tab) return;
      row._korvelSnap = true;
      const rec = await recordOf(row.tab);
      if (!rec || !rec.snapshot || !rec.snapshot.hash) return;
      const btn = doc.createXULElement("toolbarbutton");
      btn.className = "all-tabs-secondary-button subviewbutton korvel-snapshot-button";
      btn.setAttribute("image", SNAPSHOT_ICON);
      btn.setAttribute("tooltiptext", T("Снимок: что было на вкладке, когда вы от неё ушли"));
      btn.addEventListener("command", (ev) => {
        ev.stopPropagation();
        if (lockedNow) return;
        const frag = encodeURIComponent(JSON.stringify({ title: rec.title || "", url: rec.url, snapshot: rec.snapshot }));
        const tab = gb.addTab(SNAPSHOT_URL + "#" + frag, { triggeringPrincipal: systemPrincipal(), relatedToCurrent: true });
        gb.selectedTab = tab;
        guard(() => win.PanelUI.hide());
        guard(() => { const v = doc.getElementById("allTabsMenu-allTabsView"); v && v.closest("panel") && v.closest("panel").hidePopup(); });
      });
      const closeBtn = row.querySelector(".all-tabs-close-button");
      if (closeBtn) row.insertBefore(btn, closeBtn); else row.appendChild(btn);
    };
    doc.addEventListener("ViewShowing", (ev) => {
      const view = ev.target;
      if (!view || !/allTabsMenu/.test(view.id || "")) return;
      const rows = () => view.querySelectorAll(".all-tabs-item");
      for (const r of rows()) decorate(r).catch(report);
      if (!view._korvelSnapObs) {
        view._korvelSnapObs = new win.MutationObserver(() => { for (const r of rows()) decorate(r).catch(report); });
        view._korvelSnapObs.observe(view, { childList: true, subtree: true });
      } else {
        log("список вкладок — " + view.id);
      }
      later(win, () => log("список вкладок — строк: " + rows().length), 500);
    });
  }
