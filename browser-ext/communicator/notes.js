// The Communicator's recordings: a voice note from the microphone with its level, a video
// note and a photo from the camera with its picture. The core records; the page starts,
// keeps alive and ends the recording, and the core posts the result into the chat.
import { SF, fmt } from "../lib/strings.js";
import { on, send, el, keep, notice } from "../lib/client.js";
import { toBase64, fromBase64, uploadPieces } from "../lib/base64.js";
import { state, hooks, view, isGroup } from "./hooks.js";
import { cam, onCamera, openCamera, closeCamera, cameraView } from "./camera.js";

const kMicKeepMs = 15000;
const kWaveBars = 64;
const kNoteMaxS = 60; // the core's own limit on a video note is 62 s

// The voice note being recorded: {chat, on, since, levels[]}, or null.
let voice = null;
let micTimer = 0;
let tick = 0;
// The photo taken and not yet sent: {data, chat}, or null; the chat a camera works for.
let shot = null;
let camChat = "";

const redraw = () => view.renderChat();
onCamera(() => {
  if (!cam.mode) shot = null;
  if (cam.mode !== "qr") redraw();
});

// ---- the voice note ------------------------------------------------------------------

function startVoice() {
  if (cam.mode) closeCamera(cam.mode === "vnote" ? { type: "cam_rec_stop", save: false } : undefined);
  voice = { chat: state.chat, on: false, since: 0, levels: [] };
  send({ type: "mic_open", name: "" });
  clearInterval(micTimer);
  micTimer = setInterval(() => send({ type: "mic_keep" }), kMicKeepMs);
  redraw();
}

function stopVoice(save) {
  if (!voice) return;
  const seconds = voice.on ? (Date.now() - voice.since) / 1000 : 0;
  send({ type: "mic_stop", save, to: "chat:" + voice.chat, duration: Math.round(seconds * 10) / 10, wave: outline(voice.levels) });
  endVoice();
}
function endVoice() {
  voice = null;
  clearInterval(micTimer);
  clearInterval(tick);
  micTimer = 0;
  tick = 0;
  redraw();
}

// The levels of the whole recording squeezed into a few bars, one byte each.
function outline(levels) {
  if (levels.length === 0) return "";
  const bars = Math.min(kWaveBars, levels.length);
  const out = new Uint8Array(bars);
  for (let i = 0; i < bars; i++) {
    const part = levels.slice(Math.floor((i * levels.length) / bars), Math.floor(((i + 1) * levels.length) / bars));
    out[i] = Math.round(Math.max(0, Math.min(1, Math.max(...part))) * 255);
  }
  return toBase64(out);
}

on("mic_state", (e) => {
  if (!voice) return;
  if (e.on) {
    voice.on = true;
    voice.since = Date.now();
    clearInterval(tick);
    tick = setInterval(showLevel, 500);
    redraw();
  } else {
    endVoice();
  }
});
on("mic_error", (e) => {
  notice(typeof e.text === "string" ? e.text : String(e.text), "error");
  if (voice) endVoice();
});
on("mic_level", (e) => {
  if (!voice || typeof e.v !== "number") return;
  voice.levels.push(e.v);
  showLevel();
});

function levelBar() {
  return keep("mic-level", () => el("span", { class: "level", id: "mic-level" }, el("i", {})));
}
function showLevel() {
  if (!voice) return;
  const v = voice.levels.length ? voice.levels[voice.levels.length - 1] : 0;
  const bar = levelBar();
  bar.dataset.v = String(v);
  bar.firstChild.style.width = Math.round(v * 100) + "%";
  const time = document.getElementById("voice-time");
  if (time) time.textContent = fmt(SF.voiceRecording, clock(voice.since));
}

function clock(since) {
  const s = since ? Math.floor((Date.now() - since) / 1000) : 0;
  return Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0");
}

function voicePanel() {
  return el("div", { class: "card rec-panel", id: "voice-panel" },
    el("span", { id: "voice-time" }, voice.on ? fmt(SF.voiceRecording, clock(voice.since)) : SF.voiceStarting),
    levelBar(),
    el("button", { id: "voice-send", class: "primary", disabled: !voice.on, onclick: () => stopVoice(true) }, SF.voiceSend),
    el("button", { id: "voice-cancel", onclick: () => stopVoice(false) }, SF.cancel));
}

// ---- the video note and the photo ------------------------------------------------------------

function startCamera(mode) {
  if (voice) stopVoice(false);
  camChat = state.chat;
  shot = null;
  openCamera(mode);
}

function stopNote(save) {
  const seconds = cam.on ? (Date.now() - cam.since) / 1000 : 0;
  closeCamera({ type: "cam_rec_stop", save, to: "chat:" + camChat, duration: Math.round(seconds * 10) / 10 });
}

// A note sends itself when it reaches its longest length.
setInterval(() => {
  if (cam.mode !== "vnote" || !cam.on) return;
  if (Date.now() - cam.since >= kNoteMaxS * 1000) stopNote(true);
  const time = document.getElementById("vnote-time");
  if (time) time.textContent = fmt(SF.vnoteRecording, clock(cam.since));
}, 500);

on("cam_shot", (e) => {
  if (cam.mode !== "photo" || typeof e.data !== "string" || !e.data.startsWith("data:image/jpeg;base64,")) return;
  shot = { data: e.data, chat: camChat };
  redraw();
});

function sendPhoto() {
  if (!shot) return;
  const b = fromBase64(shot.data.slice("data:image/jpeg;base64,".length));
  const d = new Date();
  const two = (n) => String(n).padStart(2, "0");
  const stamp = d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + " " +
    two(d.getHours()) + "-" + two(d.getMinutes()) + "-" + two(d.getSeconds());
  if (b) uploadPieces(send, fmt(SF.photoName, stamp), b, { to: "chat:" + shot.chat });
  closeCamera();
}

function cameraPanel() {
  if (cam.mode === "vnote") {
    return el("div", { class: "card rec-panel", id: "vnote-panel" },
      cameraView(),
      el("span", { id: "vnote-time" }, cam.on ? fmt(SF.vnoteRecording, clock(cam.since)) : SF.camStarting),
      el("button", { id: "vnote-send", class: "primary", disabled: !cam.on, onclick: () => stopNote(true) }, SF.vnoteSend),
      el("button", { id: "vnote-cancel", onclick: () => stopNote(false) }, SF.cancel));
  }
  return el("div", { class: "card rec-panel", id: "photo-panel" },
    shot ? el("img", { src: shot.data, class: "shot", id: "photo-shot", alt: "" }) : cameraView(),
    shot
      ? [el("button", { id: "photo-send", class: "primary", onclick: sendPhoto }, SF.photoSend),
        el("button", { id: "photo-again", onclick: () => { shot = null; redraw(); } }, SF.photoAgain)]
      : el("button", { id: "photo-snap", class: "primary", disabled: !cam.on, onclick: () => send({ type: "cam_snap", exif: true }) },
        SF.photoSnap),
    el("button", { id: "photo-close", onclick: () => closeCamera() }, SF.cancel));
}

hooks.composer.push((id) => {
  if (isGroup(id)) return "";
  const busy = voice || cam.mode === "vnote" || cam.mode === "photo" || cam.finishing;
  return el("span", { class: "note-tools" },
    voice && voice.chat === id ? voicePanel() : "",
    (cam.mode === "vnote" || cam.mode === "photo") && camChat === id ? cameraPanel() : "",
    el("button", { id: "voice-rec", title: SF.voiceRecTitle, disabled: !!busy, onclick: startVoice }, SF.voiceRec),
    el("button", { id: "vnote-rec", title: SF.vnoteRecTitle, disabled: !!busy, onclick: () => startCamera("vnote") }, SF.vnoteRec),
    el("button", { id: "photo-open", title: SF.photoOpenTitle, disabled: !!busy, onclick: () => startCamera("photo") }, SF.photoOpen));
});

hooks.escape.push(() => {
  if (voice) {
    stopVoice(false);
    return true;
  }
  if (cam.mode === "vnote") {
    stopNote(false);
    return true;
  }
  if (cam.mode === "photo") {
    closeCamera();
    return true;
  }
  return false;
});
