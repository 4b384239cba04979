// The internet-exit button: its picture and badge follow the core's "proxy" events, so
// the window's toolbar shows where the browser goes out (directly, through an own
// device, through a gateway).
/* global send, coreListeners */
import { S, fmt } from "../lib/strings.js";
import { whenCoreLinkUp } from "./link.js";

const ICONS = {
  direct: "icons/route-direct.svg",
  device: "icons/route-device.svg",
  gateway: "icons/route-gateway.svg",
};
const kBadgeChars = 10;

function badgeOf(name) {
  const chars = Array.from(name);
  return chars.length <= kBadgeChars ? name : chars.slice(0, kBadgeChars - 1).join("") + "…";
}

function show(e) {
  const mode = Object.hasOwn(ICONS, e.mode) ? e.mode : "direct";
  const name = typeof e.via_name === "string" && e.via_name ? e.via_name
    : typeof e.via === "string" ? e.via.replace(/^gw:/, "").slice(0, 10) : "";
  const title = mode === "direct" ? S.routeTitleDirect : fmt(mode === "device" ? S.routeTitleDevice : S.routeTitleGateway, name);
  browser.browserAction.setIcon({ path: ICONS[mode] });
  browser.browserAction.setBadgeText({ text: mode === "direct" ? "" : badgeOf(name) });
  browser.browserAction.setTitle({ title });
}

coreListeners.add((m) => {
  if (m && m.type === "proxy") show(m);
});
whenCoreLinkUp(() => send({ type: "proxy_state" }));
