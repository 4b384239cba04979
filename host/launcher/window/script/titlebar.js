  // ---- title bar ----
  const BUTTONS = [
    ["browser", N("Браузер")], ["communicator", N("Коммуникатор")], ["storage", N("Облако")], ["switch", N("Система")],
    ["registrar", N("Регистратор")],
  ];
  const KIND_WORDS = { phone: N("Смартфон"), tablet: N("Планшет"), laptop: N("Ноутбук"), desktop: N("Компьютер"),
    server: N("Сервер"), nas: "NAS" };
  const isMobile = (d) => d && (d.kind === "phone" || d.kind === "tablet");
  // A device in stealth mode answers its checks but refuses all else: on line nowhere.
  const onLine = (d) => !!d && d.ok === true && d.stealth !== true;
  function phoneOf(summary) {
    const devs = (summary && Array.isArray(summary.devices)) ? summary.devices.filter((d) => d && !d.me && isMobile(d)) : [];
    return devs.find(onLine) || devs[0] || null;
  }
  // ---- component cards ----
  const CAT_WORDS = { photo: N("Фото"), image: N("Картинка"), video: N("Видео"), audio: N("Аудио"), doc: N("Документ"),
    archive: N("Архив") };
  const LINK_WORDS = { wired: N("кабель"), wifi: "Wi-Fi", cellular: N("мобильная сеть") };
  const MODE_WORDS = { auto: N("авто"), default: N("устройство по умолчанию"), mirror: N("зеркало на двух узлах") };
  function componentCards(win, btn, getSummary) {
    const doc = win.document;
    const H = "http://www.w3.org/1999/xhtml";
    const panel = xul(doc, "panel", { id: "korvel-card", type: "arrow", noautofocus: "true", noautohide: "true",
      flip: "slide", role: "dialog" });
    const body = doc.createElementNS(H, "div");
    body.className = "ac-body";
    panel.appendChild(body);
    (doc.getElementById("mainPopupSet") || doc.documentElement).appendChild(panel);

    const st = { key: null, mode: null, overCard: false, overBtn: null, open: null, close: null, notify: null,
      lowNotified: new Set(), arrivingAt: 0 };
    const el = (tag, cls, text) => {
      const e = doc.createElementNS(H, tag);
      if (cls) e.className = cls;
      if (text !== undefined && text !== null) e.textContent = String(text);
      return e;
    };
    const add = (parent, ...kids) => { for (const k of kids) if (k) parent.appendChild(k); return parent; };
    const row = (cls, ...kids) => add(el("div", "ac-row" + (cls ? " " + cls : "")), ...kids);
    const col = (...kids) => add(el("div", "ac-col ac-grow"), ...kids);
    const sep = () => el("div", "ac-sep");
    const title = (t) => el("div", "ac-title", t);
    const dotEl = (on) => { const d = el("span", "ac-dot"); if (on) d.setAttribute("on", "true"); return d; };
    const meter = (pct) => { const m = el("div", "ac-meter"); const f = el("div", "ac-meter-fill"); f.style.width = pct + "%"; m.appendChild(f); return m; };
    const link = (text, fn) => {
      const a = el("button", "ac-link", text);
      a.addEventListener("click", (ev) => { ev.stopPropagation(); hide(); try { fn(); } catch (e) { report(e); } });
      return a;
    };
    const clickable = (r, fn) => {
      r.classList.add("ac-click");
      r.addEventListener("click", () => { hide(); try { fn(); } catch (e) { report(e); } });
      return r;
    };
    const screen = () => win._korvelScreen;
    const gb = win.gBrowser;
    const tabUrl = (t) => (t.linkedBrowser && t.linkedBrowser.currentURI) ? t.linkedBrowser.currentURI.asciiSpec : "";

    function renderBrowser() {
      const s = getSummary() || {};
      const tab = gb.selectedTab;
      const u = tabUrl(tab);
      const out = [title(T("Активная вкладка")),
        add(el("div", "ac-hero"), col(el("div", "ac-cut", (tab && tab.label) || T("Новая вкладка")),
          el("div", "ac-dim ac-cut", u.startsWith(EXT_BASE) ? T("стартовая страница") : u)))];
      out.push(title(T`Вкладки этого компьютера · ${gb.tabs.length}`));
      const others = gb.tabs.filter((t) => t !== tab).sort((a, b) => (b.lastAccessed || 0) - (a.lastAccessed || 0)).slice(0, 4);
      if (!others.length) out.push(el("div", "ac-empty", T("других вкладок нет")));
      for (const t of others) {
        out.push(clickable(row("", el("span", "ac-grow ac-cut", t.label), el("span", "ac-dim", agoText(t.lastAccessed))), () => {
          if (screen()) screen().close();
          gb.selectedTab = t;
        }));
      }
      const other = s.browser && s.browser.other;
      if (other && other.url) {
        out.push(sep());
        const p = el("div", "ac-note");
        p.appendChild(doc.createTextNode(T`На устройстве «${other.name || ""}» активна: `));
        p.appendChild(el("b", "", other.title || other.url));
        p.appendChild(doc.createTextNode(", " + agoText(other.active_at) + " "));
        p.appendChild(link(T("Открыть"), () => {
          if (screen()) screen().close();
          gb.selectedTab = gb.addTab(other.url, { triggeringPrincipal: systemPrincipal() });
        }));
        out.push(p);
      }
      out.push(link(T("Вкладки всех устройств →"), () => screen() && screen().open("tabs")));
      return out;
    }
    function renderComm() {
      const s = getSummary() || {};
      const recent = (s.comm && Array.isArray(s.comm.recent)) ? s.comm.recent : [];
      const out = [title(T("Последние разговоры"))];
      if (!recent.length) out.push(el("div", "ac-empty", T("разговоров пока нет")));
      for (const c of recent) {
        const name = c.name || T("Контакт");
        const head = row("", el("b", "ac-cut", name));
        if (c.family) head.appendChild(el("span", "ac-tag", T("Семья")));
        const right = add(el("div", "ac-col"), el("span", "ac-dim", agoText(c.at)));
        if (c.unread > 0) right.appendChild(el("span", "ac-count", countText(c.unread)));
        out.push(clickable(row("", el("span", "ac-ava", name.slice(0, 1).toUpperCase()),
          col(head, el("div", "ac-dim ac-cut", (c.out ? T("Вы: ") : "") + (c.text || ""))), right),
        () => screen() && screen().open("communicator")));
      }
      out.push(link(T("Все чаты →"), () => screen() && screen().open("communicator")));
      return out;
    }
    function renderCloud() {
      const s = getSummary() || {};
      const cloud = s.cloud || {};
      const out = [];
      const rc = cloud.receiving;
      if (rc && typeof rc === "object") {
        const pct = rc.total > 0 ? Math.floor(rc.done * 100 / rc.total) : 0;
        const from = rc.from_name || T("устройства");
        const hero = add(el("div", "ac-hero"), col(el("b", "", receivingText(rc.count || 0) + " · " + pct + " %"),
          el("div", "ac-dim", rc.finished ? T`с «${from}» · принято` : T`с «${from}» · ${humanSize(rc.done)} из ${humanSize(rc.total)}`)));
        const bar = el("div", "ac-bar"); const f = el("div", "ac-bar-fill"); f.style.width = pct + "%"; bar.appendChild(f);
        out.push(hero, bar, sep());
      }
      const rd = cloud.received;
      if (rd && rd.text && typeof rd.at === "number" && Date.now() - rd.at < 60000) {
        out.push(add(el("div", "ac-hero"), col(el("b", "", rd.text),
          el("div", "ac-dim", T`с «${rd.from_name || T("устройства")}» · ${agoText(rd.at)}`))), sep());
      }
      out.push(title(T("Хранилище")));
      if (!(cloud.total > 0)) {
        out.push(el("div", "ac-empty", T("нет устройства хранения на связи")));
      } else {
        const used = cloud.total - cloud.free;
        out.push(row("ac-big", el("span", "", T`${humanSize(used)} занято из ${humanSize(cloud.total)}`),
          el("span", "ac-dim", T`${humanSize(cloud.free)} свободно`)));
        out.push(meter(Math.min(100, Math.round(100 * used / cloud.total))));
        for (const n of Array.isArray(cloud.nodes) ? cloud.nodes : []) {
          out.push(row("", dotEl(n.online), el("span", "ac-grow ac-cut", n.me ? T`${n.name} (этот компьютер)` : n.name),
            el("span", "ac-dim", n.total > 0 ? T`свободно ${humanSize(n.free)} из ${humanSize(n.total)}` : T("не известно"))));
        }
        if (cloud.mode) out.push(el("div", "ac-dim", T`Режим хранения: ${MODE_WORDS[cloud.mode] ? T(MODE_WORDS[cloud.mode]) : cloud.mode}`));
      }
      const files = Array.isArray(cloud.recent) ? cloud.recent : [];
      if (files.length) {
        out.push(sep(), title(T("Последнее")));
        for (const f of files) {
          out.push(row("", el("span", "ac-file"), col(el("div", "ac-cut", f.name),
            el("div", "ac-dim", [T(CAT_WORDS[f.cat] || N("Файл")), humanSize(f.size), agoText(f.at)].join(" · ")))));
        }
      }
      out.push(link(T("Открыть Облако →"), () => screen() && screen().open("storage")));
      return out;
    }
    function renderSystem() {
      const s = getSummary() || {};
      const out = [];
      const phone = phoneOf(s);
      const devs = (Array.isArray(s.devices) ? s.devices : []).filter((d) => d && !d.me);
      if (phone) {
        out.push(add(el("div", "ac-hero"), el("span", "ac-hero-ic"), col(el("b", "", phone.name || T(KIND_WORDS[phone.kind] || "")),
          el("div", onLine(phone) ? "ac-ok" : "ac-dim", onLine(phone) ? T("в сети") : T("не на связи")))));
        const tile = (name, value) => add(el("div", "ac-tile"), el("div", "ac-dim", name), el("b", "", value));
        const path = String(phone.path || "");
        let linkText = T("нет");
        if (onLine(phone)) {
          linkText = /relay/i.test(path) ? T("через relay") : T("напрямую");
          if (typeof phone.rtt_ms === "number") linkText += T` · ${Math.round(phone.rtt_ms)} мс`;
        }
        out.push(add(el("div", "ac-tiles"),
          tile(T("Заряд"), typeof phone.battery === "number" ? phone.battery + "%" + (phone.charging ? T(" · заряжается") : "") : T("не известно")),
          tile(T("Свободно"), phone.total > 0 ? T`${humanSize(phone.free)} из ${humanSize(phone.total)}` : T("не известно")),
          tile(T("Сеть"), LINK_WORDS[phone.link] ? T(LINK_WORDS[phone.link]) : T("не известно")),
          tile(T("Связь"), linkText)));
        out.push(el("div", "ac-dim", T`обновлено ${agoText(phone.ts)}`));
      }
      const rest = devs.filter((d) => d !== phone);
      if (rest.length || !phone) {
        if (phone) out.push(sep());
        out.push(title(phone ? T("Другие устройства") : T("Мои устройства")));
        if (!devs.length) out.push(el("div", "ac-empty", T("других устройств нет")));
        for (const d of rest) {
          const kind = KIND_WORDS[d.kind] ? T(KIND_WORDS[d.kind]) : "";
          const name = (d.name || kind) + (kind && d.name !== kind ? " · " + kind : "");
          let right = d.total > 0 ? T`свободно ${humanSize(d.free)}` : (onLine(d) ? T("в сети") : T("не на связи"));
          if (typeof d.battery === "number") right += " · " + d.battery + "%";
          out.push(row("", dotEl(onLine(d)), el("span", "ac-grow ac-cut", name), el("span", "ac-dim", right)));
        }
      }
      const sessions = (s.terminal && Array.isArray(s.terminal.sessions)) ? s.terminal.sessions : [];
      if (sessions.length) {
        out.push(sep(), title(T("Сессии Терминала")));
        for (const x of sessions) {
          out.push(row("", el("span", "ac-grow ac-cut", String(x.proto || "").toUpperCase() + " · " + (x.name || "")),
            el("span", "ac-dim", (x.dir === "in" ? T("к этому компьютеру") : T("отсюда")) + " · " + agoText(x.since))));
        }
      }
      out.push(sep(), row("", el("b", "ac-grow", "Korvel Veko"), el("span", "ac-dim", T`версия ${VERSION}`)));
      out.push(link(T("Обзор устройств →"), () => screen() && screen().open("switch")),
        link(T("Терминал →"), () => screen() && screen().open("term")),
        link(T("Настройки →"), () => screen() && screen().open("config")));
      return out;
    }
    const RENDER = { browser: renderBrowser, communicator: renderComm, storage: renderCloud, switch: renderSystem };

    const clearTimers = () => {
      for (const t of ["open", "close", "notify"]) if (st[t]) { win.clearTimeout(st[t]); st[t] = null; }
    };
    function render(key) {
      while (body.firstChild) body.firstChild.remove();
      body.dataset.card = key;
      for (const e of RENDER[key]()) body.appendChild(e);
    }
    function show(key, mode) {
      if (lockedNow || !RENDER[key]) return;
      try {
        clearTimers();
        const anchor = btn[key].el;
        if (st.key && st.key !== key && panel.state !== "closed") panel.hidePopup();
        render(key);
        panel.setAttribute("aria-label", T(btn[key].label));
        st.key = key;
        st.mode = mode;
        if (panel.state === "closed" || panel.anchorNode !== anchor) panel.openPopup(anchor, "after_start");
      } catch (e) {
        log("карточка " + key + ": " + e);
      }
    }
    function hide() {
      clearTimers();
      st.key = null;
      st.mode = null;
      if (panel.state !== "closed") panel.hidePopup();
    }
    const hideSoon = () => {
      if (st.mode === "pin") return;
      if (st.close) win.clearTimeout(st.close);
      st.close = later(win, () => { st.close = null; if (!st.overCard && !st.overBtn && st.mode !== "pin") hide(); }, 300);
    };
    for (const [key] of BUTTONS) {
      if (!RENDER[key]) continue;
      const b = btn[key].el;
      b.addEventListener("mouseenter", () => {
        st.overBtn = key;
        if (st.mode === "pin") return;
        if (st.open) win.clearTimeout(st.open);
        const go = () => { st.open = null; if (st.overBtn === key && st.mode !== "pin") show(key, "hover"); };
        if (panel.state === "open" || panel.state === "showing") go(); else st.open = later(win, go, 350);
      });
      b.addEventListener("mouseleave", () => { if (st.overBtn === key) st.overBtn = null; hideSoon(); });
      b.addEventListener("contextmenu", (ev) => {
        ev.preventDefault();
        ev.stopPropagation();
        if (st.mode === "pin" && st.key === key) hide(); else show(key, "pin");
      });
      b.addEventListener("click", (ev) => { if (ev.button === 0 && st.mode !== "pin") hide(); });
    }
    panel.addEventListener("mouseenter", () => { st.overCard = true; if (st.mode === "notify") { clearTimers(); st.mode = "hover"; } });
    panel.addEventListener("mouseleave", () => { st.overCard = false; hideSoon(); });
    win.addEventListener("mousedown", (ev) => {
      if (st.mode !== "pin") return;
      const t = ev.target;
      if (panel.contains(t) || (st.key && btn[st.key].el.contains(t))) return;
      hide();
    }, true);
    win.addEventListener("keydown", (ev) => { if (ev.key === "Escape" && st.key) hide(); }, true);
    win.addEventListener("deactivate", () => { if (st.mode === "hover") hide(); });

    function notify(key, ms) {
      if (st.mode === "pin" || st.mode === "hover") return;
      const open = screen() ? screen().key() : "";
      if (open && buttonFor(open) === key) return;
      show(key, "notify");
      st.notify = later(win, () => { st.notify = null; if (st.mode === "notify") hide(); }, ms);
    }
    function changed(prev, next) {
      if (st.key && panel.state === "open") guard(() => render(st.key));
      if (!prev || !next) return;
      const unread = (s) => (s.comm && typeof s.comm.unread === "number") ? s.comm.unread : 0;
      if (unread(next) > unread(prev) && Services.focus.activeWindow === win) notify("communicator", 6000);
      const pc = prev.cloud || {};
      const nc = next.cloud || {};
      const arriving = !!(nc.receiving && typeof nc.receiving === "object");
      const started = arriving && !(pc.receiving && typeof pc.receiving === "object");
      const batch = !!(nc.received && typeof nc.received.at === "number" && (!pc.received || pc.received.at !== nc.received.at) &&
        Date.now() - nc.received.at < 10000);
      if ((started || batch) && Date.now() - st.arrivingAt > 60000) notify("storage", 5000);
      if (started || batch || arriving) st.arrivingAt = Date.now();
      for (const d of Array.isArray(next.devices) ? next.devices : []) {
        if (!d || !isMobile(d) || typeof d.battery !== "number") continue;
        const id = d.id || d.name;
        const low = d.battery <= 15 && !d.charging;
        if (low && !st.lowNotified.has(id)) { st.lowNotified.add(id); notify("switch", 6000); }
        else if (!low) st.lowNotified.delete(id);
      }
    }
    return { changed, show, hide, state: st };
  }

  function titleRow(win, tabsToolbar, buttons) {
    const doc = win.document;
    const bar = doc.createXULElement("toolbar");
    bar.id = "korvel-titlebar";
    bar.className = "browser-toolbar";
    bar.setAttribute("aria-label", T("Компоненты Korvel Veko"));
    tabsToolbar.parentNode.insertBefore(bar, tabsToolbar);
    if (buttons) bar.appendChild(buttons);
    const all = doc.getElementById("alltabs-button");
    if (all && all.parentNode) guard(() => all.parentNode.appendChild(all));
    return bar;
  }
  function setText(el, text) { if (el && el.textContent !== text) el.textContent = text; }
  function setTitle(el, text) {
    if (!el || (el.getAttribute("title") || "") === text) return;
    if (text) el.setAttribute("title", text); else el.removeAttribute("title");
  }
  function sectionSwitch(win, bar, before) {
    const doc = win.document;
    const strip = doc.createXULElement("toolbaritem");
    strip.id = "korvel-sections";
    strip.setAttribute("flex", "1");
    const group = doc.createElement("div");
    group.className = "as-group";
    group.setAttribute("role", "tablist");
    group.setAttribute("aria-label", T("Компоненты Korvel Veko"));
    const side = doc.createElement("div");
    side.className = "as-side";
    strip.appendChild(group);
    strip.appendChild(side);
    bar.insertBefore(strip, before && before.parentNode === bar ? before : null);

    const btn = {};
    for (const [key, label] of BUTTONS) {
      const b = doc.createElement("button");
      b.className = "as-btn as-comp";
      b.dataset.section = key;
      b.setAttribute("role", "tab");
      b.setAttribute("aria-controls", "korvel-screen");
      const icw = doc.createElement("span"); icw.className = "as-icw";
      const ic = doc.createElement("span"); ic.className = "as-ic as-ic-" + key;
      icw.appendChild(ic);
      const text = doc.createElement("span"); text.className = "as-text";
      const name = doc.createElement("span"); name.className = "as-label";
      const sub = doc.createElement("span"); sub.className = "as-sub";
      text.appendChild(name); text.appendChild(sub);
      b.appendChild(icw); b.appendChild(text);
      if (key === "storage") {
        const meter = doc.createElement("span"); meter.className = "as-meter"; meter.hidden = true;
        const fillEl = doc.createElement("span"); fillEl.className = "as-meter-fill";
        meter.appendChild(fillEl); b.appendChild(meter);
      }
      if (key === "registrar") b.hidden = true;
      group.appendChild(b);
      btn[key] = { el: b, label, name, sub, icw };
    }
    const relabel = () => {
      for (const [key, label] of BUTTONS) {
        setText(btn[key].name, T(label));
        btn[key].el.setAttribute("aria-label", T(label));
      }
      setTitle(btn.browser.sub, T("Активная вкладка и число вкладок этого окна"));
      updateSubs();
    };

    let badges = null;
    let summary = null;
    const screen = win._korvelScreen;
    const highlight = (key) => {
      const want = buttonFor(key);
      for (const [k] of BUTTONS) {
        const on = k === want;
        if (on) btn[k].el.setAttribute("selected", "true"); else btn[k].el.removeAttribute("selected");
        btn[k].el.setAttribute("aria-selected", on ? "true" : "false");
      }
    };
    if (screen) screen.onKey = highlight;
    highlight(screen ? screen.key() : "");

    group.addEventListener("click", (ev) => {
      if (ev.button !== 0) return;
      const b = ev.target.closest(".as-btn");
      if (!b || !screen) return;
      const key = b.dataset.section;
      const openComp = screen.key() ? buttonFor(screen.key()) : "";
      if (key === "switch" && openComp !== "switch" && badges && badges.update === true && !(badges.gw_pending > 0)) {
        screen.open("updates");
      } else if (key === "browser" || openComp === key) {
        screen.close();
      } else {
        screen.open(key);
      }
    });

    const badge = (key, text, wide) => {
      const b = btn[key];
      let el = b.el.querySelector(".as-badge");
      if (!el && !text) return;
      if (!el) { el = doc.createElement("span"); el.className = "as-badge"; }
      const parent = wide ? b.el : b.icw;
      if (el.parentNode !== parent) parent.appendChild(el);
      if (wide) el.setAttribute("wide", "true"); else el.removeAttribute("wide");
      setText(el, text || "");
      el.hidden = !text;
    };
    let lastComm = null;
    let freshTimer = null;
    const applyBadges = (b) => {
      badges = b;
      btn.registrar.el.hidden = b.registrar !== true;
      const comm = typeof b.comm === "number" ? b.comm : 0;
      const devices = typeof b.devices === "number" ? b.devices : 0;
      badge("communicator", countText(comm), false);
      if (b.update === true) {
        let t = typeof b.update_pct === "number" ? "↓ " + Math.floor(b.update_pct) + "%"
          : T("новая версия") + (b.update_version ? " " + b.update_version : "");
        if (b.gw_pending > 0) t += " · +" + b.gw_pending;
        badge("switch", t, true);
      } else {
        badge("switch", countText(devices), false);
      }
      const c = btn.communicator.el;
      if (comm > 0) c.setAttribute("unread", "true"); else c.removeAttribute("unread");
      if (comm === 0) { c.removeAttribute("fresh"); if (freshTimer) win.clearTimeout(freshTimer); }
      else if (lastComm !== null && comm > lastComm) {
        c.setAttribute("fresh", "true");
        if (freshTimer) win.clearTimeout(freshTimer);
        freshTimer = later(win, () => c.removeAttribute("fresh"), 8000);
      }
      lastComm = comm;
      updateSubs();
    };

    let receivedTimer = null;
    function dot(sub, on) {
      sub.removeAttribute("dot-on"); sub.removeAttribute("dot-off");
      if (on === true) sub.setAttribute("dot-on", "true");
      else if (on === false) sub.setAttribute("dot-off", "true");
    }
    function updateSubs() {
      const gb = win.gBrowser;
      const tab = gb.selectedTab;
      const label = (tab && tab.label) || T("Новая вкладка");
      setText(btn.browser.sub, T`${label} · ${gb.tabs.length} вкл.`);
      if (badges && badges.registrar === true) setText(btn.registrar.sub, T("зона .dht"));
      if (!summary) {
        setText(btn.switch.sub, T`версия ${VERSION}`);
        return;
      }
      const comm = summary.comm || {};
      const recent = Array.isArray(comm.recent) ? comm.recent : [];
      setText(btn.communicator.sub, recent.length
        ? (recent[0].name || T("Контакт")) + " · " + agoText(recent[0].at) : T("нет разговоров"));
      const cloud = summary.cloud || {};
      const sub = btn.storage.sub;
      const meter = btn.storage.el.querySelector(".as-meter");
      const meterFill = meter.querySelector(".as-meter-fill");
      sub.removeAttribute("busy");
      const rc = cloud.receiving;
      const rd = cloud.received;
      if (rc && typeof rc === "object") {
        const pct = rc.total > 0 ? Math.floor(rc.done * 100 / rc.total) : 0;
        setText(sub, receivingText(rc.count || 0) + " · " + pct + " %");
        dot(sub, true);
        sub.setAttribute("busy", "true");
        meter.hidden = false; meterFill.style.width = pct + "%";
      } else if (rd && rd.text && typeof rd.at === "number" && Date.now() - rd.at < 10000) {
        setText(sub, rd.text);
        dot(sub, true);
        if (receivedTimer) win.clearTimeout(receivedTimer);
        receivedTimer = later(win, updateSubs, 10000 - (Date.now() - rd.at) + 50);
      } else if (cloud.total > 0) {
        setText(sub, T`свободно ${humanSize(cloud.free)} из ${humanSize(cloud.total)}`);
        dot(sub, null);
        meter.hidden = false;
        meterFill.style.width = Math.min(100, Math.round(100 * (cloud.total - cloud.free) / cloud.total)) + "%";
      } else {
        setText(sub, T("нет устройства хранения"));
        dot(sub, null);
        meter.hidden = true;
      }
      const phone = phoneOf(summary);
      let counted = false;
      let line = T`версия ${VERSION}` + " · ";
      if (phone) {
        line += phone.name || T(KIND_WORDS[phone.kind] || "Смартфон");
        if (typeof phone.battery === "number") line += " · " + phone.battery + "%";
        dot(btn.switch.sub, onLine(phone));
      } else {
        const others = (Array.isArray(summary.devices) ? summary.devices : []).filter((d) => d && !d.me);
        counted = others.length > 0;
        line += counted ? T`в сети ${others.filter(onLine).length} из ${others.length}` : T("только это устройство");
        dot(btn.switch.sub, null);
      }
      setText(btn.switch.sub, line);
      // The line's figures leave out this device; the tooltip says so, the line keeps its words.
      setTitle(btn.switch.sub, !counted ? "" : T("Другие ваши устройства: сколько на связи из всех, это устройство не в счёт"));
    }

    const gb = win.gBrowser;
    for (const ev of ["TabSelect", "TabAttrModified", "TabOpen", "TabClose"]) {
      gb.tabContainer.addEventListener(ev, () => guard(updateSubs));
    }
    win._korvelRelabel = relabel;
    relabel();

    const readBadges = async () => {
      const b = await readJson(dataFile("link_badges.json"));
      if (b && typeof b === "object") applyBadges(b);
    };
    let cards = null;
    guard(() => { cards = componentCards(win, btn, () => summary); win._korvelCards = cards; });
    let seenSummary = false;
    const readSummary = async () => {
      const s = await readJson(dataFile("link_titlebar.json"));
      if (s && typeof s === "object") {
        const prev = summary;
        summary = s;
        if (cards) guard(() => cards.changed(seenSummary ? prev : null, s));
        seenSummary = true;
      }
      updateSubs();
    };
    let haveDir = true;
    try { dataDir(); } catch (e) { haveDir = false; }
    if (haveDir) {
      const rb = () => { readBadges().catch(report); };
      const rs = () => { readSummary().catch(report); };
      rb(); rs();
      win.setInterval(rb, 2000);
      win.setInterval(rs, 1000);
      trayLink(win);
    }
    win.setInterval(() => guard(updateSubs), 30000);
    return strip;
  }
