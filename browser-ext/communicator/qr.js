// The Communicator's contact code by the camera: the core looks for a QR code in the
// camera's picture, and the code read is used as a pasted one would be.
import { SF } from "../lib/strings.js";
import { on, send, el, notice } from "../lib/client.js";
import { hooks, view } from "./hooks.js";
import { cam, onCamera, openCamera, closeCamera, cameraView } from "./camera.js";

onCamera(() => view.renderSide());

on("qr_found", (e) => {
  if (cam.mode !== "qr" || typeof e.text !== "string" || !e.text.trim()) return;
  closeCamera();
  notice(SF.qrRead);
  send({ type: "comm_add", code: e.text.trim() });
});

hooks.code.push(() => {
  if (cam.mode !== "qr") return el("div", { class: "row" }, el("button", { id: "qr-scan", disabled: !!cam.mode || cam.finishing, onclick: () => openCamera("qr") }, SF.qrScan));
  return el("div", { class: "qr-scan", id: "qr-panel" },
    el("p", { class: "muted" }, SF.qrLooking),
    cameraView(),
    el("button", { id: "qr-cancel", onclick: () => closeCamera() }, SF.cancel));
});

hooks.escape.push(() => {
  if (cam.mode !== "qr") return false;
  closeCamera();
  return true;
});
