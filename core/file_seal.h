// The chunked encrypted file: a plain file sealed chunk by chunk, each chunk bound to
// the file's id, its place in the file and whether it is the last one. The family
// Cloud stores its objects in this form, and a file left with a box holder travels in
// it. The form is shared by every device.
//
// File (all numbers big-endian):
//   offset 0   4 bytes  magic, the ASCII bytes "FMC1"
//   offset 4   chunk 0, chunk 1, … the final chunk, with nothing after it
// Chunk:
//   offset 0   4 bytes  L = 24 + C, unsigned 32-bit
//   offset 4   24 bytes nonce, fresh random bytes for this chunk
//   offset 28  C bytes  XChaCha20-Poly1305 ciphertext of the chunk's plaintext and its
//                       16-byte tag (C = plaintext length + 16)
// Every chunk but the final one carries exactly 256 KiB of plaintext; the final one
// carries the rest, 1 to 256 KiB, or nothing when the file is empty (it is then the only
// chunk). So 40 ≤ L ≤ 262,184, and an empty file seals to 48 bytes.
// Associated data of chunk n (from 0): the chunk label (core/crypto_labels.h), the file
// id, "/", n as 8 bytes, then 1 for the final chunk and 0 for every other. Chunks that
// are swapped, dropped, cut at a chunk boundary or moved to another file do not open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/error.h"
#include "base/runtime.h"
#include "core/crypto.h"

namespace korvel {

inline constexpr std::string_view kFileSealMagic = "FMC1";
inline constexpr std::size_t kFileChunkPlain = 256 * 1024;
inline constexpr std::size_t kFileChunkMinLen = kNonceLen + kTagLen;                   // 40
inline constexpr std::size_t kFileChunkMaxLen = kNonceLen + kFileChunkPlain + kTagLen;  // 262,184

// The associated data of chunk `n` of the file `file_id`.
Bytes famcloud_chunk_aad(std::string_view file_id, std::uint64_t n, bool final);

// One file to seal: the sealed copy is written to `destination` (created or emptied,
// its missing folders created), `source` is only read.
struct FileSealJob {
  std::filesystem::path destination;
  std::string file_id;
  std::filesystem::path source;
  SecretKey key;
};

// Seals `job.source` into `job.destination` in the form above, streaming on the calling
// thread: two chunk records (the current one and the one read ahead to learn whether it
// is final) and an 8 KiB write buffer are held, whatever the file's size. Returns
// the number of bytes written, the size of the destination. Fails with the system's
// error of the step that failed (creating the folder or the destination, opening or
// reading the source, writing) or with «шифрование» (kCrypto). A failed job leaves the
// destination as far as it got; when the source cannot be opened it stays empty. Every
// copy of the key is overwritten with zeros when it ends. Blocking.
Result<std::uint64_t> famcloud_seal_file(FileSealJob job);

// famcloud_seal_file on the blocking pool of the runtime the caller runs on.
asio::awaitable<Result<std::uint64_t>> famcloud_seal_file_job(FileSealJob job);

// One sealed file to open: the plain file is written to `destination` (created or
// emptied, 0600), `sealed` is only read; `file_id` and `key` as when it was sealed.
struct FileOpenJob {
  std::filesystem::path destination;
  std::string file_id;
  std::filesystem::path sealed;
  SecretKey key;
};

// Opens a file of the form above into `job.destination`, streaming (one chunk record and
// an 8 KiB write buffer, whatever the file's size), and returns the plain length. Fails
// with the system's error of a step, «не зашифрованный файл» (kParse) without the magic,
// «файл обрезан» (kParse) for a chunk record cut short, a length out of range or a file
// without its final chunk, «не расшифровать» (kCrypto) for a chunk that does not open
// where it stands (another key, file id, place or end), «лишние данные после конца
// файла» (kParse) for bytes after the final chunk. A failed job leaves the destination
// as far as it got; the caller deletes it. Every copy of the key is wiped. Blocking.
Result<std::uint64_t> famcloud_open_file(FileOpenJob job);

// The family Cloud's reader of the same form, over open files: reads the sealed file from
// `sealed_fd` (from where it stands) and writes each chunk's plaintext to `plain_fd` as
// soon as it opened, through an 8 KiB buffer flushed at the end. The plain length, or:
// «файл пустой» (fewer than 4 bytes), «это не файл Облака для Семьи» (no magic), «файл
// обрезан» (a length field or chunk cut short), «файл повреждён» (a length outside
// 40..262,184), «файл не расшифровать — повреждён или чужой ключ» (a chunk that does not
// open where it stands: key, object id, order, end, or bytes after the final chunk), the
// system's text of a read or write. `*_shown` name the files in those texts. What was
// written before a failure stays written. The key copy is wiped. Blocking.
Result<std::uint64_t> famcloud_file_open(SecretKey key, std::string_view object_id, int sealed_fd,
                                         std::string_view sealed_shown, int plain_fd,
                                         std::string_view plain_shown);

// Opens the object file `sealed` into `destination` through a part file beside it (the
// destination's name with its extension replaced by "part"), creating missing folders;
// the part file is renamed over the destination on success and removed on any failure
// but the rename's. Nothing is created when `sealed` cannot be opened. Blocking.
Result<std::uint64_t> famcloud_open_to_file(const std::filesystem::path& sealed,
                                            const std::filesystem::path& destination, std::string_view object_id,
                                            SecretKey key);

// Opens the object file `sealed` straight into `output` (created or emptied); after a
// failure `output` keeps what was written and the caller decides. Blocking.
Result<std::uint64_t> famcloud_open_direct(const std::filesystem::path& output, const std::filesystem::path& sealed,
                                           std::string_view object_id, SecretKey key);

// Sealed descriptions: Base64 (standard, padded) of a fresh 24-byte nonce and the
// XChaCha20-Poly1305 ciphertext and tag of the description's compact JSON, under
// hkdf32(content key, kFamcloudMeta) with the object id as associated data; a seal that
// fails is an error, never a description that no key opens.
Result<std::string> famcloud_seal_meta(KeyView content_key, std::string_view object_id,
                                       const nlohmann::json& description);
// The description, or the decoder's text, «описание повреждено» (under 40 bytes),
// «описание не расшифровать», or the JSON reader's text.
Result<nlohmann::json> famcloud_open_meta(KeyView content_key, std::string_view object_id, std::string_view text);

}  // namespace korvel
