// The Cloud's viewer: the core serves a video or document on 127.0.0.1 under an address of
// its own ("link" "media"), which the Devices page opens in a tab. Those addresses are the
// core's feeds, no sites the person visited: their visits leave the history (and with it
// the start page's tiles) as soon as the browser records them. Only those addresses: the
// port is the system's pick and may later be another local program's, whose pages are
// visits like any other. The window keeps them out of the saved session.
/* global log, coreListeners */
// As many as the core keeps open; an older address no longer serves anything.
const kAddresses = 16;
const addresses = []; // the feed's addresses given by the core, the latest last

// An address as the history holds it: no fragment.
const plain = (url) => url.split("#")[0];

coreListeners.add((message) => {
  if (!message || message.type !== "link" || message.kind !== "media" || typeof message.url !== "string") return;
  if (!message.url.startsWith("http://127.0.0.1:")) return;
  const url = plain(message.url);
  if (addresses.includes(url)) return;
  addresses.push(url);
  if (addresses.length > kAddresses) addresses.shift();
});

const isViewer = (url) => typeof url === "string" && addresses.includes(plain(url));

function forget(url) {
  browser.history.deleteUrl({ url }).catch((e) => log("просмотр Облака — история: " + e));
}

browser.history.onVisited.addListener((item) => {
  if (item && isViewer(item.url)) forget(item.url);
});
// A title given after the visit was recorded makes the tile again.
browser.history.onTitleChanged?.addListener?.((item) => {
  if (item && isViewer(item.url)) forget(item.url);
});
