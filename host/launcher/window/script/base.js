  // ---- addresses ----
  const EXT_BASE = START_URL.slice(0, START_URL.lastIndexOf("/") + 1);
  const EXT_ORIGIN = EXT_BASE.replace(/\/$/, "");
  const LOCK_URL = PANEL_URL + "#lock";
  const DEVICES_DIR = DEVICES_URL.slice(0, DEVICES_URL.lastIndexOf("/") + 1);
  const COMM_URL = DEVICES_DIR + "communicator.html";
  const AI_URL = DEVICES_DIR + "ai.html";
  const TERM_URL = DEVICES_DIR + "terminal.html";
  const SNAPSHOT_URL = EXT_BASE + "snapshot.html";
  const SNAPSHOT_ICON = EXT_BASE + "icons/snapshot.svg";
  const REGISTRAR_URL = "http://registrar.dht/";
  const DEVICES_ADDR = "my_devices";
  const EXT_ID = "messenger@korvel";
  const BROWSER_PAGE_URL = SITE_URL + "browser";
  const MAKER_DOMAINS = ["mozilla.org", "mozilla.com", "firefox.com"];
  const PREFS_FIRST = "paneSearch";

  const noFragment = (u) => String(u || "").split("#")[0];
  const withoutScreenView = (u) => String(u || "").replace(/[?&]view=screen(?=$|[&#])/, "");
  const isSettingsAddr = (u) => /^about:(preferences|settings)/.test(u || "");
  const isLoginsAddr = (u) => /^about:logins/.test(u || "");
  const isDevicesAddr = (u) => noFragment(u).split("?")[0] === DEVICES_URL;
  const browserWindows = () => Array.from(Services.wm.getEnumerator("navigator:browser"));
  const systemPrincipal = () => Services.scriptSecurityManager.getSystemPrincipal();
  // A window element with its attributes.
  function xul(doc, tag, attrs) {
    const e = doc.createXULElement(tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
    return e;
  }

  // ---- formatting ----
  function humanSize(n) {
    const units = [N("Б"), N("КБ"), N("МБ"), N("ГБ"), N("ТБ"), N("ПБ")];
    let v = Number(n) || 0;
    let u = 0;
    while (v >= 1000 && u < units.length - 1) { v /= 1024; u++; }
    const num = (v >= 10 || u === 0) ? String(Math.round(v)) : v.toFixed(1).replace(".", ",");
    return num + " " + T(units[u]);
  }
  function agoText(ms, now) {
    if (typeof ms !== "number" || !ms || isNaN(ms)) return "";
    now = now === undefined ? Date.now() : now;
    const d = now - ms;
    if (d < 60000) return T("сейчас");
    if (d < 3600000) return T`${Math.floor(d / 60000)} мин`;
    const then = new Date(ms);
    const today = new Date(now);
    const sameDay = (a, b) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() &&
      a.getDate() === b.getDate();
    if (sameDay(then, today)) return T`${Math.floor(d / 3600000)} ч`;
    const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
    if (sameDay(then, yesterday)) return T("вчера");
    const two = (x) => String(x).padStart(2, "0");
    return two(then.getDate()) + "." + two(then.getMonth() + 1);
  }
  function receivingText(n) {
    return (n % 10 === 1 && n % 100 !== 11) ? T`Получение ${n} файла` : T`Получение ${n} файлов`;
  }
  const countText = (n) => n > 99 ? "99+" : (n > 0 ? String(n) : "");

  // The file interfaces are globals of a window, not of this script's scope.
  let chromeGlobal = null;
  const liveGlobal = () => {
    if (!chromeGlobal || chromeGlobal.closed) chromeGlobal = Services.wm.getMostRecentWindow("navigator:browser");
    return chromeGlobal;
  };
  const IO = () => (typeof IOUtils !== "undefined" ? IOUtils : liveGlobal().IOUtils);
  const PU = () => (typeof PathUtils !== "undefined" ? PathUtils : liveGlobal().PathUtils);
  const WEP = () => (typeof WebExtensionPolicy !== "undefined" ? WebExtensionPolicy : liveGlobal().WebExtensionPolicy);

  // ---- process-wide state ----
  let lockedNow = false;
  let stealthNow = false;
  let lockPath = null;
  function dataDir() {
    return Services.dirsvc.get("ProfD", Components.interfaces.nsIFile).parent.path;
  }
  function dataFile(name) { return PU().join(dataDir(), name); }
  async function readJson(path) {
    try { return await IO().readJSON(path); } catch (e) { return undefined; }
  }
