  // ---- the Cloud viewer's addresses stay out of the saved session ----
  // The core's feed serves a Cloud file at http://127.0.0.1:<port>/m/<token>/<id>: the token
  // is the feed's secret, and the address serves nothing once that core has ended. So the
  // session the browser writes to disk keeps none: each write gets a copy of the state
  // without their entries, where a tab (open or closed) left with no entry goes, and so does
  // a window left with no tab. The session store's own state stays as it is.
  const VIEWER_ADDR = /^http:\/\/127\.0\.0\.1:\d{1,5}\/m\/[0-9a-f]{32}\/[0-9a-f]{16}(?:[?#]|$)/;
  const isViewerAddr = (u) => typeof u === "string" && VIEWER_ADDR.test(u);
  const keptEntry = (e) => !isViewerAddr(e && e.url);
  function entryWithoutViewer(e) {
    if (!e || !Array.isArray(e.children)) return e;
    return { ...e, children: e.children.filter(keptEntry).map(entryWithoutViewer) };
  }
  // The tab's state without the viewer's entries; null when it had only those.
  function tabWithoutViewer(tab) {
    if (!tab || !Array.isArray(tab.entries)) return tab;
    const current = (tab.index || tab.entries.length) - 1;
    const entries = [];
    let index = 0;
    tab.entries.forEach((e, i) => {
      if (!keptEntry(e)) return;
      entries.push(entryWithoutViewer(e));
      if (i <= current) index = entries.length;
    });
    if (!entries.length && tab.entries.length) return null;
    const out = { ...tab, entries, index: Math.max(1, index) };
    if (isViewerAddr(out.userTypedValue)) delete out.userTypedValue;
    return out;
  }
  function windowWithoutViewer(w) {
    if (!w || !Array.isArray(w.tabs)) return w;
    const selected = (w.selected || 1) - 1;
    const tabs = [];
    let pick = 0;
    w.tabs.forEach((t, i) => {
      const kept = tabWithoutViewer(t);
      if (!kept) return;
      tabs.push(kept);
      if (i <= selected) pick = tabs.length;
    });
    const out = { ...w, tabs, selected: Math.max(1, pick) };
    if (Array.isArray(w._closedTabs)) {
      out._closedTabs = w._closedTabs.map((c) => {
        if (!c || !c.state) return c;
        const state = tabWithoutViewer(c.state);
        return state ? { ...c, state } : null;
      }).filter((c) => c !== null);
    }
    return out;
  }
  const withTabs = (w) => !w || !Array.isArray(w.tabs) || w.tabs.length > 0;
  function stateWithoutViewer(state) {
    if (!state || !Array.isArray(state.windows)) return state;
    const out = { ...state, windows: state.windows.map(windowWithoutViewer).filter(withTabs) };
    if (Array.isArray(state._closedWindows)) out._closedWindows = state._closedWindows.map(windowWithoutViewer).filter(withTabs);
    if (typeof out.selectedWindow === "number") out.selectedWindow = Math.max(1, Math.min(out.selectedWindow, out.windows.length));
    return out;
  }
  let sessionGuarded = false;
  function viewerSessionGuard() {
    if (sessionGuarded) return;
    sessionGuarded = true;
    // Every session file goes through the writer (the one for the session file itself is frozen).
    const { SessionWriter } = ChromeUtils.importESModule("resource:///modules/sessionstore/SessionWriter.sys.mjs");
    const write = SessionWriter.write;
    const guarded = function (state, options) {
      let kept = state;
      try { kept = stateWithoutViewer(state); } catch (e) { report(e); }
      return write.call(this, kept, options);
    };
    SessionWriter.write = guarded;
    if (SessionWriter.write !== guarded) log("сессия без адресов просмотра: запись сессии не перехвачена");
  }

