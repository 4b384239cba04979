// The pairing code by the camera, beside the typed one: the core looks for a QR code in the
// camera's picture, and the text read goes back as "qr_scanned", which pairs as the typed
// code would (or tells what else the code is).
import { SO } from "../lib/strings.js";
import { on, send, el, notice } from "../lib/client.js";
import { cam, onCamera, openCamera, closeCamera, cameraView } from "../communicator/camera.js";

export function pairScan(redraw) {
  onCamera(redraw);
  on("qr_found", (e) => {
    if (cam.mode !== "qr" || typeof e.text !== "string" || !e.text.trim()) return;
    closeCamera();
    notice(SO.qrRead);
    send({ type: "qr_scanned", text: e.text.trim() });
  });

  return {
    leave() {
      if (cam.mode === "qr") closeCamera();
    },
    // Closes a running scan; whether there was one.
    close() {
      if (cam.mode !== "qr") return false;
      closeCamera();
      return true;
    },
    button() {
      return el("button", { id: "pair-scan", disabled: !!cam.mode, onclick: () => openCamera("qr") }, SO.qrScan);
    },
    panel() {
      if (cam.mode !== "qr") return "";
      return el("div", { class: "qr-scan", id: "pair-scan-panel" },
        el("p", { class: "muted" }, SO.qrLooking),
        cameraView(),
        el("button", { id: "pair-scan-cancel", onclick: () => closeCamera() }, SO.cancel));
    },
  };
}
