// Bytes as standard Base64 (padded), the form the core's commands and events carry them in.
const kChunk = 0x8000;

export function toBase64(bytes) {
  let bin = "";
  for (let i = 0; i < bytes.length; i += kChunk) bin += String.fromCharCode(...bytes.subarray(i, i + kChunk));
  return btoa(bin);
}

// null for text that is not Base64.
export function fromBase64(text) {
  try {
    const bin = atob(typeof text === "string" ? text : "");
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  } catch (e) {
    return null;
  }
}

// A file of `bytes` sent to the core in pieces of `cloud_upload`; `extra` adds its
// destination ("to" a chat, a "target" device). The pieces of one upload share a random id.
const kPiece = 192 * 1024;
export function uploadPieces(send, name, bytes, extra = {}) {
  const id = Array.from(crypto.getRandomValues(new Uint8Array(12)), (b) => b.toString(16).padStart(2, "0")).join("");
  let offset = 0;
  do {
    const piece = bytes.subarray(offset, offset + kPiece);
    const last = offset + piece.length >= bytes.length;
    send({ type: "cloud_upload", id, name, offset, data: toBase64(piece), last, ...extra });
    offset += piece.length;
  } while (offset < bytes.length);
}
