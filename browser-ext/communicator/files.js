// The Communicator's files: a file message with its state, its download progress, playing a
// recording and opening the file; attaching files by the picker, by dropping them onto the
// conversation, or from the Cloud.
import { S, SF, fmt } from "../lib/strings.js";
import { on, send, el, bytes, keep, notice, picture } from "../lib/client.js";
import { toBase64, fromBase64 } from "../lib/base64.js";
import { state, hooks, view, isGroup } from "./hooks.js";

const kPiece = 192 * 1024;

const progress = new Map(); // message id -> {got, size} of a running download
const playing = new Map(); // message id -> "waiting" | "starting" | "playing" | "played"
const sending = new Map(); // upload id -> {name, sent, size}
const data = new Map(); // message id -> {mime, pieces[]} of content coming in pieces
let cloud = null; // the Cloud's files offered for sending: Map(device\nname -> item), or null

const redraw = () => view.renderChat();

// ---- a file message ----------------------------------------------------------------

// A download from the sender says "comm_file"; one from a box holder says "comm_filegot",
// with the same keys.
const onProgress = (e) => {
  if (typeof e.msg !== "string") return;
  progress.set(e.msg, { got: Number(e.got) || 0, size: Number(e.size) || 0 });
  if (e.id === state.chat) redraw();
};
on("comm_file", onProgress);
on("comm_filegot", onProgress);
on("comm_chat_upd", (e) => {
  for (const m of Array.isArray(e.msgs) ? e.msgs : []) {
    if (!m || !m.file || m.file.state === "loading") continue;
    progress.delete(m.id);
    // A recording asked for while it was still coming plays once it is here.
    if (playing.get(m.id) !== "waiting") continue;
    if (m.file.state === "done") {
      playing.set(m.id, "starting");
      send({ type: "comm_file_play", id: e.id, msg: m.id });
    } else if (m.file.state === "error") {
      playing.delete(m.id);
      notice(fmt(SF.notPlayed, m.file.error || SF.fileStates.error), "error");
    }
  }
});

hooks.kinds.file = (m) => {
  const isMedia = m.media === "voice" || m.media === "video_note";
  const done = m.out || (m.file && m.file.state === "done");
  const head = m.media === "voice" ? SF.voice : m.media === "video_note" ? SF.videoNote : fmt(S.file, m.name || "");
  const loading = !m.out && m.file && m.file.state === "loading";
  return el("div", { class: "text file", dataset: { name: m.name || "", media: m.media || "" } },
    m.thumb ? el("div", {}, picture(m.thumb, m.name || "")) : "",
    el("span", {}, head), " ",
    el("span", { class: "muted" }, isMedia ? duration(m.duration) : bytes(m.size)),
    m.media === "voice" && m.wave ? wave(m.wave) : "",
    m.text ? el("div", {}, m.text) : "",
    el("div", { class: "file-acts" },
      !done && !loading ? el("button", { class: "get", onclick: () => send({ type: "comm_file_get", id: state.chat, msg: m.id }) }, SF.get) : "",
      isMedia ? el("button", { class: "play", onclick: () => play(m) }, m.media === "voice" ? SF.listen : SF.watch) : "",
      done ? el("button", {
        class: "open",
        onclick: () => {
          notice(fmt(SF.fileOpening, m.name || ""));
          send({ type: "comm_file_open", id: state.chat, msg: m.id });
        },
      }, SF.open) : "",
      el("span", { class: "muted file-state" }, fileState(m))),
    player(m));
};

function duration(d) {
  const s = Math.round(typeof d === "number" && isFinite(d) ? d : 0);
  return Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0");
}

// The loudness outline the recorder sent, as bars.
function wave(text) {
  const levels = fromBase64(text) || new Uint8Array(0);
  return el("span", { class: "wave" }, [...levels].map((v) => el("i", { style: "height:" + (2 + Math.round((v / 255) * 16)) + "px" })));
}

// The transfer's state in words; never the core's own word.
function fileState(m) {
  const p = progress.get(m.id);
  const now = playing.get(m.id);
  const parts = [];
  if (now === "playing") parts.push(SF.playing);
  else if (now === "played" && !m.out) parts.push(SF.played);
  if (m.out && m.rcpt && m.rcpt.played) parts.push(SF.listened);
  const f = m.file && typeof m.file === "object" ? m.file : null;
  if (p && p.size > 0 && (!f || f.state === "loading")) parts.push(fmt(SF.progress, Math.floor((p.got * 100) / p.size)));
  else if (f && typeof f.state === "string" && !(m.out && f.state !== "delivered")) {
    parts.push(f.state === "error" && f.error ? SF.fileStates.error + ": " + f.error : SF.fileStates[f.state] || "");
  }
  return parts.filter((x) => x).join(" · ");
}

// ---- playing ---------------------------------------------------------------------------

// The core first makes sure the recording is on this device (it downloads it when not),
// then hands its bytes over; the page plays them itself.
function play(shown) {
  const m = (state.messages.get(state.chat) || new Map()).get(shown.id) || shown;
  if (!m.out && !(m.file && m.file.state === "done")) {
    // The download runs (or starts now); the recording plays when it is done.
    playing.set(m.id, "waiting");
    send({ type: "comm_file_get", id: state.chat, msg: m.id });
    return redraw();
  }
  playing.set(m.id, "starting");
  send({ type: "comm_file_play", id: state.chat, msg: m.id });
}
// Whether an answer of the core for a recording being played goes on; a failure ends it.
function goesOn(e) {
  if (!playing.has(e.msg)) return false;
  if (!e.error) return true;
  playing.delete(e.msg);
  notice(fmt(SF.notPlayed, e.error), "error");
  redraw();
  return false;
}
on("comm_file_play", (e) => {
  if (goesOn(e)) send({ type: "comm_file_data", id: e.id, msg: e.msg });
});
on("comm_file_data", (e) => {
  if (!goesOn(e)) return;
  let text = e.data;
  if (typeof e.seq === "number" && typeof e.total === "number") {
    const got = data.get(e.msg) || { pieces: [] };
    got.pieces[e.seq] = e.data;
    data.set(e.msg, got);
    if (got.pieces.filter((x) => typeof x === "string").length < e.total) return;
    text = got.pieces.join("");
    data.delete(e.msg);
  }
  const b = fromBase64(text);
  if (!b) return;
  const url = URL.createObjectURL(new Blob([b], { type: typeof e.mime === "string" ? e.mime : "" }));
  const media = keep("player-" + e.msg, () => el(String(e.mime).startsWith("video/") ? "video" : "audio", { controls: true }));
  const old = media.src;
  media.src = url;
  if (old) URL.revokeObjectURL(old);
  media.onplaying = () => {
    playing.set(e.msg, "playing");
    // The sender learns that the recording was played, once.
    const m = (state.messages.get(e.id) || new Map()).get(e.msg);
    if (m && !m.out && !(m.rcpt_sent && m.rcpt_sent.played)) {
      m.rcpt_sent = Object.assign({}, m.rcpt_sent, { played: true });
      send({ type: "comm_rcpt", id: e.id, msgs: [e.msg], what: "played" });
    }
    redraw();
  };
  media.onended = () => {
    playing.set(e.msg, "played");
    redraw();
  };
  media.onerror = () => {
    // The window's engine could not play it: the core makes it Ogg/Opus once.
    // The engine's own reason is not the user's language.
    if (media.dataset.fixed) return notice(SF.notPlayedHere, "error");
    media.dataset.fixed = "1";
    send({ type: "comm_file_data", id: e.id, msg: e.msg, fix: true });
  };
  redraw();
  media.play().catch(() => {});
});

function player(m) {
  if (!playing.has(m.id)) return "";
  const media = keep("player-" + m.id, () => el(m.media === "video_note" ? "video" : "audio", { controls: true }));
  media.classList.toggle("round", m.media === "video_note");
  return el("div", { class: "player" }, media);
}

// ---- attaching -------------------------------------------------------------------------

// Files go to the core in pieces of cloud_upload addressed to the chat; each piece is read
// from the file as it goes, so a large file is never held whole.
async function attach(files, chat) {
  if (isGroup(chat)) return notice(SF.groupNoFiles, "error");
  for (const f of files || []) {
    const id = Array.from(crypto.getRandomValues(new Uint8Array(12)), (b) => b.toString(16).padStart(2, "0")).join("");
    const job = { name: f.name, sent: 0, size: f.size };
    sending.set(id, job);
    redraw();
    try {
      let offset = 0;
      do {
        const piece = new Uint8Array(await f.slice(offset, offset + kPiece).arrayBuffer());
        const last = offset + piece.length >= f.size;
        send({ type: "cloud_upload", id, name: f.name, offset, data: toBase64(piece), last, to: "chat:" + chat });
        offset += piece.length;
        job.sent = offset;
        updateSending();
        if (piece.length === 0) break;
      } while (offset < f.size);
    } catch (e) {
      notice(fmt(SF.uploadFailed, f.name, e.message || String(e)), "error");
    }
    sending.delete(id);
    redraw();
  }
}

function sendingLine(id, job) {
  return el("div", { class: "muted sending", dataset: { id } },
    fmt(SF.uploading, job.name, job.size ? Math.floor((job.sent * 100) / job.size) : 100));
}
function updateSending() {
  for (const [id, job] of sending) {
    const line = document.querySelector('.sending[data-id="' + id + '"]');
    if (line) line.replaceWith(sendingLine(id, job));
  }
}

function picker() {
  return keep("file-pick", () => {
    const input = el("input", { type: "file", id: "file-pick", multiple: true, hidden: true });
    input.addEventListener("change", () => {
      const files = [...input.files];
      input.value = "";
      attach(files, state.chat);
    });
    return input;
  });
}

// ---- a file from the Cloud ---------------------------------------------------------------

const kCats = ["photo", "image", "video", "audio", "doc", "other"];
function askCloud() {
  cloud = new Map();
  for (const cat of kCats) send({ type: "cloud_list", cat });
  redraw();
}
on("link:cloud_list", (e) => {
  if (!cloud) return;
  for (const it of Array.isArray(e.items) ? e.items : []) {
    if (it && typeof it.device === "string" && typeof it.name === "string") cloud.set(it.device + "\n" + it.name, it);
  }
  redraw();
});

function cloudCard() {
  if (!cloud) return "";
  const items = [...cloud.values()].sort((a, b) => a.name.localeCompare(b.name));
  return el("div", { class: "card cloud-pick", id: "cloud-pick" },
    el("div", { class: "row" }, el("b", { class: "grow" }, SF.cloudTitle),
      el("button", { onclick: () => { cloud = null; redraw(); } }, SF.close)),
    items.length === 0 ? el("p", { class: "muted" }, SF.cloudEmpty) : el("ul", { class: "list" }, items.map((it) => el("li", {
      dataset: { device: it.device, name: it.name },
    },
    el("span", { class: "grow" }, it.name),
    el("span", { class: "muted" }, it.device_name || ""),
    el("span", { class: "muted" }, bytes(it.size)),
    el("button", {
      class: "send-cloud",
      onclick: () => {
        send({ type: "comm_send_cloud", id: state.chat, device: it.device, name: it.name });
        notice(fmt(SF.cloudSending, it.name));
        cloud = null;
        redraw();
      },
    }, SF.cloudSend)))));
}

hooks.composer.push((id) => {
  if (isGroup(id)) return "";
  return el("span", { class: "file-tools" },
    picker(),
    el("button", { id: "attach", title: SF.attachTitle, onclick: () => picker().click() }, SF.attach),
    el("button", { id: "cloud-file", title: SF.fromCloudTitle, onclick: askCloud }, SF.fromCloud),
    cloudCard(),
    [...sending].map(([sid, job]) => sendingLine(sid, job)));
});
hooks.opened.push(() => {
  cloud = null;
});
hooks.escape.push(() => {
  if (!cloud) return false;
  cloud = null;
  redraw();
  return true;
});

// Files dropped anywhere on the open conversation go into it.
const main = document.getElementById("chat");
main.addEventListener("dragover", (e) => {
  if (!state.chat || !e.dataTransfer || ![...e.dataTransfer.types].includes("Files")) return;
  e.preventDefault();
  e.dataTransfer.dropEffect = "copy";
  main.classList.add("dropping");
});
main.addEventListener("dragleave", (e) => {
  if (e.target === main) main.classList.remove("dropping");
});
main.addEventListener("drop", (e) => {
  main.classList.remove("dropping");
  if (!state.chat || !e.dataTransfer || e.dataTransfer.files.length === 0) return;
  e.preventDefault();
  attach([...e.dataTransfer.files], state.chat);
});
