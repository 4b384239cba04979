// Run in the page being saved: the page as one complete HTML file, its pictures and style
// sheets put inside it as data, its scripts, frames and event handlers left out (the copy
// shows what the page showed, and runs nothing), the rest of its links resolved against
// its address. The value of this script is a promise of {title, html}.
(async () => {
  const kTotalMax = 40 * 1024 * 1024;
  const kOneMax = 8 * 1024 * 1024;
  let total = 0;
  const asData = async (url) => {
    try {
      if (!url || url.startsWith("data:")) return url || null;
      const r = await fetch(url, { credentials: "include" });
      if (!r.ok) return null;
      const blob = await r.blob();
      if (blob.size > kOneMax || total + blob.size > kTotalMax) return null;
      total += blob.size;
      return await new Promise((done) => {
        const f = new FileReader();
        f.onload = () => done(f.result);
        f.onerror = () => done(null);
        f.readAsDataURL(blob);
      });
    } catch (e) {
      return null;
    }
  };
  // url(...) inside a style sheet: resolved against the sheet and put inside as data.
  const inlineCss = async (css, base) => {
    const parts = [];
    let last = 0;
    for (const m of css.matchAll(/url\(\s*(['"]?)([^'")]+)\1\s*\)/g)) {
      parts.push(css.slice(last, m.index));
      let url = m[2];
      try { url = new URL(url, base).href; } catch (e) { /* left as written */ }
      const data = await asData(url);
      parts.push("url(\"" + (data || url).replace(/"/g, "%22") + "\")");
      last = m.index + m[0].length;
    }
    parts.push(css.slice(last));
    return parts.join("");
  };

  const copy = document.documentElement.cloneNode(true);
  const pairs = (sel) => {
    const live = [...document.querySelectorAll(sel)];
    const cloned = [...copy.querySelectorAll(sel)];
    return live.length === cloned.length ? live.map((l, i) => [l, cloned[i]]) : [];
  };
  for (const [live, img] of pairs("img")) {
    const data = await asData(live.currentSrc || live.src);
    img.removeAttribute("srcset");
    img.removeAttribute("loading");
    if (data) img.setAttribute("src", data);
    else if (live.src) img.setAttribute("src", live.src);
  }
  for (const [live, link] of pairs("link[rel~='stylesheet']")) {
    let css = null;
    try {
      css = [...live.sheet.cssRules].map((r) => r.cssText).join("\n");
    } catch (e) {
      try { css = await (await fetch(live.href)).text(); } catch (x) { css = null; }
    }
    if (css === null) continue;
    const style = document.createElement("style");
    style.textContent = await inlineCss(css, live.href);
    link.replaceWith(style);
  }
  for (const style of copy.querySelectorAll("style")) style.textContent = await inlineCss(style.textContent, location.href);
  for (const e of copy.querySelectorAll("script, noscript, iframe, frame, object, embed, link[rel~='preload'], link[rel~='modulepreload'], base")) {
    e.remove();
  }
  for (const e of copy.querySelectorAll("*")) {
    for (const a of [...e.attributes]) if (/^on/i.test(a.name)) e.removeAttribute(a.name);
  }
  for (const a of copy.querySelectorAll("a[href^='javascript:' i]")) a.removeAttribute("href");
  let head = copy.querySelector("head");
  if (!head) {
    head = document.createElement("head");
    copy.prepend(head);
  }
  for (const m of copy.querySelectorAll("meta[charset], meta[http-equiv]")) m.remove();
  const base = document.createElement("base");
  base.setAttribute("href", location.href);
  const charset = document.createElement("meta");
  charset.setAttribute("charset", "utf-8");
  head.prepend(charset, base);
  return { title: document.title || "", html: "<!DOCTYPE html>\n" + copy.outerHTML };
})();
