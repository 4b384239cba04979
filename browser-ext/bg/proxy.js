// The browser's way out: the core's local SOCKS5 proxy (port, user name and password come
// in its "proxy" event and are new at every core start) carries the ".dht" sites and the
// core's own hosts, and every request while the route goes through a gateway or an own
// exit device. On the direct route the proxy would only open the same connection itself,
// so other requests keep the browser's own settings.
/* global coreListeners, coreGoneListeners */

let proxy = null; // { port, user, pass, routed } of the last "proxy" event that listens

function fromEvent(m) {
  if (!m.active || !Number.isInteger(m.port) || m.port <= 0 || typeof m.user !== "string" || typeof m.pass !== "string") {
    return null;
  }
  return { port: m.port, user: m.user, pass: m.pass, routed: m.enabled === true };
}

coreListeners.add((m) => {
  if (m && m.type === "proxy") proxy = fromEvent(m);
});
// Without the core a routed browser stays on the gone proxy and fails: its traffic must not
// leave directly behind the user's choice. The next "proxy" event brings the new one.
coreGoneListeners.add(() => {
  if (proxy && !proxy.routed) proxy = null;
});

function hostOf(url) {
  try {
    return new URL(url).hostname.replace(/\.+$/, "").toLowerCase();
  } catch (e) {
    return "";
  }
}

browser.proxy.onRequest.addListener((request) => {
  if (!proxy) return undefined;
  const host = hostOf(request.url);
  if (!proxy.routed && host !== "dht" && !host.endsWith(".dht")) return undefined;
  return { type: "socks", host: "127.0.0.1", port: proxy.port, username: proxy.user, password: proxy.pass, proxyDNS: true };
}, { urls: ["<all_urls>"] });

browser.proxy.onError.addListener((e) => {
  if (typeof dump === "function") dump("korvel-ext: прокси: " + (e && e.message ? e.message : e) + "\n");
});
