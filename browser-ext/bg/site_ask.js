// A .dht site that asks to keep its data in the Cloud: its question opens in a tab of its
// own beside the site, where the person answers it.
/* global coreListeners, log */
const kPage = "site_ask.html";

coreListeners.add((m) => {
  if (!m || m.type !== "site_ask" || typeof m.id !== "number") return;
  const fragment = new URLSearchParams({ id: String(m.id), site: String(m.site || "") }).toString();
  browser.tabs.create({ url: browser.runtime.getURL(kPage) + "#" + fragment }).catch((e) => log("вопрос сайта: " + e));
});
