  // ---- per-window set-up ----
  function setup(win) {
    const doc = win.document;
    if (doc.documentElement.getAttribute("windowtype") !== "navigator:browser") return;
    if (doc.getElementById("korvel-sections")) return;
    if (!chromeGlobal) chromeGlobal = win;
    guard(() => Services.prefs.clearUserPref("korvel.screen.width"));
    const tabsToolbar = doc.getElementById("TabsToolbar");
    const buttons = tabsToolbar && tabsToolbar.querySelector(".titlebar-buttonbox-container");
    let bar = null;
    guard(() => { bar = titleRow(win, tabsToolbar, buttons); });
    guardArea("настройки", () => settingsPage(win));
    guardArea("экраны", () => { win._korvelScreen = screens(win); });
    guardArea("значки в заголовке", () => { if (bar) sectionSwitch(win, bar, buttons); });
    guard(() => placeRouteButton(win));
    placeNavTools(win);
    guard(() => { const k = doc.getElementById("key_savePage"); if (k) k.setAttribute("disabled", "true"); });
    guardArea("адрес my_devices", () => devicesAddress(win));
    guardArea("значок .dht", () => dhtIdentity(win));
    guardArea("шапка панели защиты", () => trustPanelHost(win));
    guard(() => lockGuard(win));
    guard(() => pinBarGuard(win));
    guardArea("вкладки из Облака", () => tabsCloud(win));
    win._korvelText = { T, korvelLang, langOf, humanSize, agoText, receivingText, I18N: KORVEL_I18N,
      forgetLang: () => { KORVEL_LANG = ""; }, hostOf };
  }

  guard(() => {
    Services.obs.addObserver((subject) => {
      try {
        userPrefSteps();
        defaultBookmarks().catch((e) => log("закладки по умолчанию: " + e));
        watchNewTab();
        guardArea("сессия без адресов просмотра", viewerSessionGuard);
        setup(subject);
      } catch (e) {
        report(e);
      }
    }, "browser-delayed-startup-finished");
  });
})();
