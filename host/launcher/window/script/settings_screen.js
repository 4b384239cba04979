  // ---- engine settings screen ----
  const HIDDEN_PANES = ["paneGeneral", "paneSync", "paneProfiles", "paneHome", "paneAppearance", "paneDownloads", "paneAi"];
  const PANE_LABELS = { paneSearch: N("Поисковые сервисы"), paneAbout: N("О приложении") };
  function keepLabel(el, text, attr) {
    if (!el || el._korvelKept) return;
    el._korvelKept = true;
    const put = () => {
      if (el.hasAttribute("data-l10n-id")) el.removeAttribute("data-l10n-id");
      if (attr) { if (el.getAttribute(attr) !== text) el.setAttribute(attr, text); }
      else if (el.textContent !== text) el.textContent = text;
    };
    put();
    const mo = new el.ownerDocument.defaultView.MutationObserver(put);
    if (attr) mo.observe(el, { attributes: true, attributeFilter: [attr, "data-l10n-id"] });
    else mo.observe(el, { attributes: true, attributeFilter: ["data-l10n-id"], childList: true, characterData: true, subtree: true });
  }
  function prefsSetup(win, doc) {
    const pwin = doc.defaultView;
    const cats = doc.getElementById("categories");
    if (!cats || !cats.shadowRoot) return false;
    if (!cats.shadowRoot.getElementById("korvel-nav-style")) {
      const st = doc.createElementNS("http://www.w3.org/1999/xhtml", "style");
      st.id = "korvel-nav-style";
      st.textContent = "img, .page-nav-heading img, [part~='heading'] img, .logo { width: 0 !important; height: 0 !important; display: none !important; }";
      cats.shadowRoot.appendChild(st);
    }
    const main = doc.querySelector("#preferences-stack > hbox > .main-content");
    if (main) { main.removeAttribute("flex"); main.style.setProperty("flex", "0 1 601px", "important"); }
    cats.style.setProperty("margin-inline-start", "auto", "important");
    for (const id of ["addonsButton", "helpButton"]) {
      const b = doc.getElementById(id);
      if (b) b.setAttribute("slot", "korvel-hidden");
    }
    const fs = doc.getElementById("focusSearch1");
    if (fs) fs.setAttribute("disabled", "true");
    const H = "http://www.w3.org/1999/xhtml";
    const mk = (tag, cls, text) => { const e = doc.createElementNS(H, tag); if (cls) e.className = cls; if (text) e.textContent = text; return e; };
    const card = (id, category, title, text, button, run) => {
      let c = doc.getElementById(id);
      if (c) return c;
      c = mk("div", "korvel-card");
      c.id = id;
      c.setAttribute("data-category", category);
      c.appendChild(mk("div", "as-name", title));
      c.appendChild(mk("div", "as-text", text));
      const b = mk("button", "as-btn", button);
      b.addEventListener("click", () => { try { run(); } catch (e) { report(e); } });
      c.appendChild(b);
      return c;
    };
    const newTab = (url, area) => {
      try { win.gBrowser.selectedTab = win.gBrowser.addTab(url, { triggeringPrincipal: systemPrincipal() }); }
      catch (e) { log("настройки — " + area + ": " + e); }
    };
    const stealthCard = card("korvel-stealth", "paneSearch", T("Режим невидимки"),
      T("Только обычный Браузер без истории и компонентов — на случай, когда рядом небезопасно. Выход — «pin» и PIN в строке адреса."),
      T("Режим невидимки…"), () => newTab(EXT_BASE + "stealth.html#on", "режим невидимки"));
    const devCard = card("korvel-dev", "paneAbout", T("Для разработчика"),
      T("Если что-то работает не так (эхо или шум в звонке, микрофон, связь), отправьте журнал разработчику через Коммуникатор."),
      T("Журнал для разработчика…"), () => newTab(EXT_BASE + "devlog.html", "журнал для разработчика"));
    let version = doc.getElementById("korvel-version");
    if (!version) {
      version = mk("div");
      version.id = "korvel-version";
      version.setAttribute("data-category", "paneAbout");
      const logo = mk("img", "av-logo");
      logo.setAttribute("src", "chrome://branding/content/about-logo.svg");
      logo.setAttribute("alt", "");
      const col = mk("div", "av-text");
      col.appendChild(mk("div", "av-name", "Korvel Veko " + VERSION));
      col.appendChild(mk("div", "av-engine", T`Сделан на базе движка Gecko ${Services.appinfo.platformVersion}`));
      const a = mk("a", "av-site", BROWSER_PAGE_URL.replace(/^https:\/\//, ""));
      a.setAttribute("href", BROWSER_PAGE_URL);
      a.addEventListener("click", (ev) => { ev.preventDefault(); newTab(BROWSER_PAGE_URL, "ссылка на сайт"); });
      col.appendChild(a);
      version.appendChild(logo);
      version.appendChild(col);
    }
    const labelPanes = () => {
      for (const [pane, text] of Object.entries(PANE_LABELS)) {
        const navBtn = doc.querySelector(`#categories [view="${pane}"]`);
        if (navBtn) keepLabel(navBtn, T(text), "label");
        for (const h of doc.querySelectorAll(`[data-category="${pane}"] h1, setting-pane[data-category="${pane}"]`)) {
          if (h.localName === "h1") keepLabel(h, T(text));
          else keepLabel(h, T(text), "heading");
        }
      }
    };
    // Support links inside the engine's shadow trees take their look from the sheet the
    // support-link element shares with every tree that holds one; document rules do not
    // reach there.
    const helpSheets = new WeakSet();
    const sharedSheets = (cls) => {
      const out = [];
      const take = (v) => {
        if (v instanceof pwin.CSSStyleSheet) out.push(v);
        else if (Array.isArray(v)) for (const x of v) if (x instanceof pwin.CSSStyleSheet) out.push(x);
      };
      for (const [name, d] of Object.entries(Object.getOwnPropertyDescriptors(cls))) {
        if ("value" in d) take(d.value);
        else if (d.get && /sheet|styles/i.test(name)) take(d.get.call(cls));
      }
      return out;
    };
    const hideHelp = () => {
      try {
        const cls = pwin.customElements.get("moz-support-link");
        if (cls) {
          for (const sheet of sharedSheets(cls)) {
            if (helpSheets.has(sheet)) continue;
            sheet.insertRule('a[is="moz-support-link"] { display: none !important; }', sheet.cssRules.length);
            helpSheets.add(sheet);
          }
        }
        // Help links only: a setting that carries a support page keeps its control; the style
        // sheet hides the document's other help links.
        for (const l of doc.querySelectorAll("moz-box-link[support-page]")) l.style.setProperty("display", "none", "important");
      } catch (e) { log("настройки — ссылки справки: " + e); }
    };
    pwin.customElements.whenDefined("moz-support-link").then(hideHelp, () => {});
    const place = (pane) => {
      const els = Array.from(doc.querySelectorAll(`[data-category="${pane}"]`)).filter((e) => !e.id || !e.id.startsWith("korvel-"));
      const container = doc.querySelector(".pane-container") || doc.getElementById("mainPrefPane");
      return { first: els[0], last: els[els.length - 1], container };
    };
    const shown = () => {
      const cur = (pwin.gLastCategory && pwin.gLastCategory.category) || "";
      const view = cats.currentView || cats.getAttribute("current-view") || "";
      if (HIDDEN_PANES.includes(cur) || HIDDEN_PANES.includes(view) || !cur) {
        later(pwin, () => {
          try {
            pwin.history.replaceState(null, "", "#search");
            if (typeof pwin.gotoPref === "function") pwin.gotoPref(PREFS_FIRST);
          } catch (e) { log("настройки — переход на «Поисковые сервисы»: " + e); }
        });
      }
      labelPanes();
      hideHelp();
      later(pwin, labelPanes, 300);
      if (cur === "paneAbout") {
        const p = place("paneAbout");
        if (p.last) p.last.after(version); else if (p.container) p.container.appendChild(version);
        version.after(devCard);
        version.hidden = false; devCard.hidden = false;
      } else { version.hidden = true; devCard.hidden = true; }
      if (cur === "paneSearch") {
        const p = place("paneSearch");
        if (p.first) p.first.before(stealthCard); else if (p.container) p.container.appendChild(stealthCard);
        stealthCard.hidden = false;
      } else stealthCard.hidden = true;
    };
    doc.addEventListener("paneshown", () => guard(shown));
    let helpTimer = null;
    const paneRoot = doc.querySelector(".pane-container") || doc.documentElement;
    new pwin.MutationObserver(() => {
      if (helpTimer) return;
      helpTimer = pwin.setTimeout(() => { helpTimer = null; hideHelp(); }, 50);
    }).observe(paneRoot, { childList: true, subtree: true });
    shown();
    return true;
  }
  function settingsPage(win) {
    const inject = (browser, tries) => {
      const doc = browser.contentDocument;
      if (!doc || !isSettingsAddr(doc.documentURI || "")) {
        if (tries > 0) later(win, () => inject(browser, tries - 1), 100);
        return;
      }
      if (doc.documentElement.hasAttribute("korvel-prefs")) return;
      let ok = false;
      try { ok = prefsSetup(win, doc); } catch (e) { log("настройки: " + e); ok = true; }
      if (ok) doc.documentElement.setAttribute("korvel-prefs", "true");
      else if (tries > 0) later(win, () => inject(browser, tries - 1), 100);
    };
    win._korvelPrefsInject = inject;
    win.gBrowser.addTabsProgressListener({
      onLocationChange(b, p, r, location) {
        if (p.isTopLevel && location && isSettingsAddr(location.asciiSpec) && !b.isRemoteBrowser) later(win, () => inject(b, 50));
      },
    });
  }
