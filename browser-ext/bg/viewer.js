// The Cloud's viewer: the core serves a video or document on 127.0.0.1 under an address of
// its own ("link" "media"), which the Devices page opens in a tab. Those addresses are the
// core's feeds, no sites the person visited: their visits leave the history (and with it
// the start page's tiles) as soon as the browser records them.
/* global log, coreListeners */
const kOrigins = 16;
const origins = []; // the feeds' origins, the latest last

coreListeners.add((message) => {
  if (!message || message.type !== "link" || message.kind !== "media" || typeof message.url !== "string") return;
  let origin = "";
  try {
    origin = new URL(message.url).origin;
  } catch (e) {
    return;
  }
  if (!origin.startsWith("http://127.0.0.1:") || origins.includes(origin)) return;
  origins.push(origin);
  if (origins.length > kOrigins) origins.shift();
});

function forget(url) {
  browser.history.deleteUrl({ url }).catch((e) => log("просмотр Облака — история: " + e));
}

browser.history.onVisited.addListener((item) => {
  if (!item || typeof item.url !== "string") return;
  if (origins.some((o) => item.url === o || item.url.startsWith(o + "/"))) forget(item.url);
});
// A title given after the visit was recorded makes the tile again.
browser.history.onTitleChanged?.addListener?.((item) => {
  if (item && typeof item.url === "string" && origins.some((o) => item.url.startsWith(o + "/"))) forget(item.url);
});
