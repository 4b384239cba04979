// The Communicator's camera: one capture at a time for a QR scan, a photo or a video note.
// The core runs the camera and serves its picture on 127.0.0.1 as a stream of JPEG frames;
// the page reads that stream and draws the newest frame into one canvas, kept across
// redrawing. The core ends a capture that is not kept alive, so the page says "cam_keep".
import { SF } from "../lib/strings.js";
import { on, send, el, keep, notice } from "../lib/client.js";

const kKeepMs = 5000;
const kBufferMax = 8 * 1024 * 1024;

// mode: "" (off), "qr", "photo", "vnote"; on: the first frame came; url: the feed.
export const cam = { mode: "", on: false, url: "", label: "", sound: false, since: 0, finishing: false };
const changed = [];
let keepTimer = 0;
let feed = null; // the AbortController of the running read
let finishTimer = 0;
// A video note being kept is still the core's capture until it says it ended; a new
// capture before that would cancel it, so the camera waits (at most this long).
const kFinishMs = 15000;

// `fn()` is called whenever the camera starts, stops or fails.
export function onCamera(fn) {
  changed.push(fn);
}
function tell() {
  for (const f of changed) f();
}

// Starts the camera for `mode`; a video note records at once.
export function openCamera(mode) {
  stopFeed();
  Object.assign(cam, { mode, on: false, url: "", label: "", sound: false, since: 0 });
  if (mode === "vnote") send({ type: "cam_rec", name: "" });
  else send({ type: "cam_open", qr: mode === "qr" });
  clearInterval(keepTimer);
  keepTimer = setInterval(() => send({ type: "cam_keep" }), kKeepMs);
  tell();
}

// Ends the capture: a preview is closed, a video note is stopped with `stop` (the command
// that keeps or drops it).
export function closeCamera(stop = { type: "cam_close" }) {
  if (!cam.mode) return;
  send(stop);
  const kept = stop.type === "cam_rec_stop" && stop.save;
  reset();
  if (kept) {
    cam.finishing = true;
    clearTimeout(finishTimer);
    finishTimer = setTimeout(finished, kFinishMs);
    tell();
  }
}

function finished() {
  clearTimeout(finishTimer);
  cam.finishing = false;
  tell();
}

function reset() {
  clearInterval(keepTimer);
  keepTimer = 0;
  stopFeed();
  Object.assign(cam, { mode: "", on: false, url: "", label: "", sound: false, since: 0 });
  tell();
}

on("cam_state", (e) => {
  if (!cam.mode) return;
  if (e.on) {
    cam.on = true;
    cam.label = typeof e.label === "string" ? e.label : "";
    cam.sound = !!e.sound;
    cam.since = Date.now();
    if (typeof e.url === "string" && e.url.startsWith("http://127.0.0.1:")) startFeed(e.url);
    tell();
  } else if (!cam.mode && cam.finishing) {
    finished();
  } else if (cam.on) {
    // An end that comes before this capture's first picture is an earlier capture's.
    reset();
  }
});
on("cam_error", (e) => {
  notice(typeof e.text === "string" ? e.text : String(e.text), "error");
  if (cam.mode) reset();
});

// The canvas the picture is drawn into; a video note shows the square it records.
export function cameraView() {
  const canvas = keep("cam-canvas", () => el("canvas", { id: "cam-canvas", width: 320, height: 240, dataset: { frames: "0" } }));
  canvas.classList.toggle("round", cam.mode === "vnote");
  return el("div", { class: "cam-view" }, canvas, cam.on ? "" : el("div", { class: "muted" }, SF.camStarting));
}

function stopFeed() {
  if (feed) feed.abort();
  feed = null;
}

async function startFeed(url) {
  stopFeed();
  const ctl = new AbortController();
  feed = ctl;
  let drawing = false;
  let pending = null;
  const draw = async (frame) => {
    if (drawing) {
      pending = frame;
      return;
    }
    drawing = true;
    try {
      for (let f = frame; f; f = pending, pending = null) {
        const bmp = await createImageBitmap(new Blob([f], { type: "image/jpeg" }));
        paint(bmp);
        bmp.close();
      }
    } catch (e) {
      // A frame that is no picture is skipped; the next one follows.
    }
    drawing = false;
  };
  try {
    const r = await fetch(url, { signal: ctl.signal, cache: "no-store" });
    const reader = r.body.getReader();
    let buf = new Uint8Array(0);
    for (;;) {
      const { value, done } = await reader.read();
      if (done || ctl.signal.aborted) break;
      const joined = new Uint8Array(buf.length + value.length);
      joined.set(buf);
      joined.set(value, buf.length);
      const { frame, rest } = takeFrame(joined);
      buf = rest.length > kBufferMax ? new Uint8Array(0) : rest;
      if (frame) draw(frame);
    }
  } catch (e) {
    // The capture ended or the page closed it: the core says which with "cam_state".
  }
}

// The newest complete JPEG in `buf` and what is left after it.
function takeFrame(buf) {
  let frame = null;
  let pos = 0;
  for (;;) {
    const s = find(buf, 0xd8, pos);
    if (s < 0) return { frame, rest: frame ? new Uint8Array(0) : buf.slice(Math.max(0, buf.length - 1)) };
    const e = find(buf, 0xd9, s + 2);
    if (e < 0) return { frame, rest: buf.slice(s) };
    frame = buf.slice(s, e + 2);
    pos = e + 2;
  }
}
function find(buf, second, from) {
  for (let i = from; i + 1 < buf.length; i++) if (buf[i] === 0xff && buf[i + 1] === second) return i;
  return -1;
}

function paint(bmp) {
  const canvas = keep("cam-canvas", () => el("canvas", { id: "cam-canvas" }));
  const ctx = canvas.getContext("2d");
  if (cam.mode === "vnote") {
    // The note is the centre square of the picture.
    const side = Math.min(bmp.width, bmp.height);
    if (canvas.width !== side || canvas.height !== side) Object.assign(canvas, { width: side, height: side });
    ctx.drawImage(bmp, (bmp.width - side) / 2, (bmp.height - side) / 2, side, side, 0, 0, side, side);
  } else {
    if (canvas.width !== bmp.width || canvas.height !== bmp.height) Object.assign(canvas, { width: bmp.width, height: bmp.height });
    ctx.drawImage(bmp, 0, 0);
  }
  canvas.dataset.frames = String(Number(canvas.dataset.frames || 0) + 1);
}
