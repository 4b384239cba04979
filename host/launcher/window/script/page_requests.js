  // ---- requests of the extension pages ----
  const SITE_PERMS = { "persistent-storage": "storage", "desktop-notification": "notifications" };
  const bareOrigin = (o) => /^https?:\/\/[^/?#@\s]+$/.test(String(o || ""));
  async function sitesList() {
    const groups = new Map();
    for (const type of Object.keys(SITE_PERMS)) {
      for (const p of Services.perms.getAllByTypes([type])) {
        if (p.capability !== Services.perms.ALLOW_ACTION) continue;
        const pr = p.principal;
        if (!pr.isContentPrincipal || pr.privateBrowsingId > 0) continue;
        const origin = pr.originNoSuffix;
        if (!bareOrigin(origin)) continue;
        let g = groups.get(origin);
        if (!g) {
          g = { origin, host: pr.asciiHost, perms: [], usage: 0, _pr: pr };
          groups.set(origin, g);
        }
        if (!g.perms.includes(SITE_PERMS[type])) g.perms.push(SITE_PERMS[type]);
      }
    }
    const items = Array.from(groups.values()).sort((a, b) => a.host.localeCompare(b.host));
    if (!items.length) return [];
    try {
      const { SiteDataManager } = ChromeUtils.importESModule("resource:///modules/SiteDataManager.sys.mjs");
      await SiteDataManager.updateSites();
      const sites = await SiteDataManager.getSites();
      for (const it of items) {
        let base = it.host;
        try { base = Services.eTLD.getBaseDomainFromHost(it.host); } catch (e) {}
        const s = sites.find((x) => x.baseDomain === base);
        it.usage = s ? (s.usage || 0) : 0;
      }
    } catch (e) {
      log("«Сайты» — объём данных: " + e);
      for (const it of items) delete it.usage;
    }
    try {
      const { PlacesUtils } = ChromeUtils.importESModule("resource://gre/modules/PlacesUtils.sys.mjs");
      for (const it of items) {
        try {
          const fav = await PlacesUtils.favicons.getFaviconForPage(Services.io.newURI(it.origin + "/"), 32);
          const d = fav && fav.dataURI ? fav.dataURI.asciiSpec : "";
          if (d.startsWith("data:image/") && d.length < 12000) it.icon = d;
        } catch (e) {}
      }
    } catch (e) {
      log("«Сайты» — значки: " + e);
    }
    for (const it of items) delete it._pr;
    return items;
  }
  function sitesRevoke(origin, kind) {
    const type = Object.keys(SITE_PERMS).find((t) => SITE_PERMS[t] === kind);
    if (!type || !bareOrigin(origin)) throw new Error(T("неверная просьба"));
    const pr = Services.scriptSecurityManager.createContentPrincipalFromOrigin(origin);
    Services.perms.removeFromPrincipal(pr, type);
  }
  async function sitesClear(host) {
    if (typeof host !== "string" || !/^[A-Za-z0-9.-]+$/.test(host)) throw new Error(T("неверная просьба"));
    const { SiteDataManager } = ChromeUtils.importESModule("resource:///modules/SiteDataManager.sys.mjs");
    await SiteDataManager.remove(host);
  }
  function answerTo(view, section, key, obj, load) {
    if (!view.isConnected || !view.currentURI || !isDevicesAddr(view.currentURI.asciiSpec)) return;
    load(noFragment(view.currentURI.asciiSpec) + "#" + section + "/" + key + "=" + encodeURIComponent(JSON.stringify(obj)), true);
  }
  function sitesAsk(win, view, req, load) {
    let action = null;
    let done = "";
    if (req === "sites-list") action = async () => {};
    else if (req.startsWith("sites-revoke=")) {
      done = T("Разрешение отозвано");
      action = async () => {
        const a = JSON.parse(decodeURIComponent(req.slice("sites-revoke=".length)));
        sitesRevoke(a && a.origin, a && a.perm);
      };
    } else if (req.startsWith("sites-clear=")) {
      done = T("Данные сайта удалены");
      action = async () => sitesClear(decodeURIComponent(req.slice("sites-clear=".length)));
    } else return false;
    (async () => {
      const ans = {};
      try { await action(); if (done) ans.done = done; } catch (e) { ans.error = errText(e); }
      try { ans.items = await sitesList(); } catch (e) { ans.items = []; if (!ans.error) ans.error = errText(e); }
      answerTo(view, "storage", "sites-data", ans, load);
    })().catch(report);
    return true;
  }
  const UBO_ID = "__UBO_ID__";
  const UBO_URL = "__UBO_URL__";
  const RELEASE_ARCHIVE = "__ARCHIVE_URL__";
  async function uboAddon() {
    const { AddonManager } = ChromeUtils.importESModule("resource://gre/modules/AddonManager.sys.mjs");
    return AddonManager.getAddonByID(UBO_ID);
  }
  async function uboInstall() {
    const { AddonManager } = ChromeUtils.importESModule("resource://gre/modules/AddonManager.sys.mjs");
    const a = await AddonManager.getAddonByID(UBO_ID);
    if (a && a.userDisabled) { await a.enable(); return; }
    if (a) return;
    const install = await AddonManager.getInstallForURL(UBO_URL, { telemetryInfo: { source: "korvel" } });
    await install.install();
    log("uBlock Origin поставлен");
  }
  function engineLang(code) {
    return { "fa-AF": "fa", en: "en-US", es: "es-ES" }[code] || code;
  }
  async function langpack(code) {
    const available = Services.locale.availableLocales || [];
    if (available.includes(code)) return;
    const product = Services.appinfo.defaultUpdateChannel === "aurora" ? "devedition" : "firefox";
    const { AppConstants } = ChromeUtils.importESModule("resource://gre/modules/AppConstants.sys.mjs");
    const url = RELEASE_ARCHIVE + "/pub/" + product + "/releases/" + AppConstants.MOZ_APP_VERSION_DISPLAY +
      "/linux-x86_64/xpi/" + code + ".xpi";
    const { AddonManager } = ChromeUtils.importESModule("resource://gre/modules/AddonManager.sys.mjs");
    const install = await AddonManager.getInstallForURL(url, { telemetryInfo: { source: "korvel" } });
    await install.install();
    log("языковой пакет " + code + " поставлен");
  }
  function applyLang(code) {
    try {
      KORVEL_LANG = "";
      const P = Services.prefs;
      if (code) P.setStringPref("korvel.lang", code); else P.clearUserPref("korvel.lang");
      const eng = code ? engineLang(code) : "";
      if (eng) P.setStringPref("intl.locale.requested", eng); else P.clearUserPref("intl.locale.requested");
      if (eng) langpack(eng).catch((e) => log("языковой пакет " + eng + ": " + e));
    } catch (e) {
      log("язык: " + e);
    }
  }
  // The search service is a module of its own in this engine, and a service in older ones.
  function searchService() {
    try {
      return ChromeUtils.importESModule("moz-src:///toolkit/components/search/SearchService.sys.mjs").SearchService;
    } catch (e) {
      return Services.search;
    }
  }
  async function appState() {
    const ss = searchService();
    await ss.init();
    const engines = (await ss.getVisibleEngines()).map((e) => e.name);
    const def = await ss.getDefault();
    const P = Services.prefs;
    const home = P.getStringPref("browser.startup.homepage", "");
    const a = await uboAddon().catch(() => null);
    return {
      version: VERSION,
      gecko: Services.appinfo.platformVersion,
      lang: P.getStringPref("korvel.lang", ""),
      engines,
      engine: def ? def.name : "",
      restore: P.getIntPref("browser.startup.page", 3) === 3,
      home: (home === START_URL || home === "about:home" || home === "") ? "" : home,
      ubo: a ? (a.isActive ? "on" : "off") : "",
      ubo_version: a ? String(a.version || "") : "",
    };
  }
  async function appSet(s) {
    const P = Services.prefs;
    if (!s || typeof s !== "object") throw new Error(T("неверная просьба"));
    if (typeof s.engine === "string") {
      const ss = searchService();
      await ss.init();
      const e = ss.getEngineByName(s.engine);
      if (!e) throw new Error(T("нет такой поисковой системы"));
      await ss.setDefault(e, ss.CHANGE_REASON ? ss.CHANGE_REASON.USER : Components.interfaces.nsISearchService.CHANGE_REASON_USER);
    }
    if (typeof s.restore === "boolean") P.setIntPref("browser.startup.page", s.restore ? 3 : 1);
    if (s.ubo === "install") {
      try { await uboInstall(); } catch (e) { throw new Error(T("uBlock Origin не установлен") + ": " + errText(e)); }
    }
    if (typeof s.home === "string") {
      const h = s.home.trim();
      if (!h) P.clearUserPref("browser.startup.homepage");
      else if (/^https?:\/\/\S+$/i.test(h)) P.setStringPref("browser.startup.homepage", h);
      else throw new Error(T("адрес должен начинаться с http:// или https://"));
    }
    if (typeof s.lang === "string" && /^([a-z]{2}(-[A-Z]{2})?)?$/.test(s.lang)) {
      applyLang(s.lang);
      for (const w of browserWindows()) guard(() => { if (w._korvelRelabel) w._korvelRelabel(); });
    }
  }
  function appAsk(win, view, req, load, open) {
    if (req.startsWith("app-open=")) {
      const what = req.slice("app-open=".length);
      if (what === "privacy") { open("settings", "#privacy"); return true; }
      if (what === "ubo") {
        uboAddon().then((a) => {
          if (a && a.optionsURL) win.gBrowser.selectedTab = win.gBrowser.addTab(a.optionsURL, { triggeringPrincipal: systemPrincipal() });
        }).catch((e) => log("настройки приложения — uBlock Origin: " + e));
        return true;
      }
      if (what === "stealth") {
        try {
          win.gBrowser.selectedTab = win.gBrowser.addTab(EXT_BASE + "stealth.html#on", { triggeringPrincipal: systemPrincipal() });
        } catch (e) { log("настройки приложения — режим невидимки: " + e); }
        return true;
      }
      return false;
    }
    let action = null;
    if (req === "app-get") action = async () => {};
    else if (req.startsWith("app-set=")) action = async () => appSet(JSON.parse(decodeURIComponent(req.slice("app-set=".length))));
    else return false;
    (async () => {
      let err = null;
      try { await action(); } catch (e) { err = errText(e); }
      let ans;
      try { ans = await appState(); if (err) ans.error = err; } catch (e) { ans = { error: err || errText(e) }; }
      answerTo(view, "config", "app-data", ans, load);
    })().catch(report);
    return true;
  }
  function pageAsk(win, view, req, load, open) {
    return sitesAsk(win, view, req, load) || appAsk(win, view, req, load, open);
  }
