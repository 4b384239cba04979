// Sealing a file chunk by chunk into records of the form both chunked encrypted files
// share (the family Cloud's and the vault's, core/file_seal.h and core/vault_content.h):
//   4 bytes  L = 24 + C, big-endian
//   24 bytes nonce, fresh random bytes for this record
//   C bytes  XChaCha20-Poly1305 ciphertext of the chunk's plaintext and its 16-byte tag
// The forms differ only in the chunk's associated data and in how the end is marked,
// which the caller passes in. The records are the same bytes in the same order as when
// sealed one after another; only the work is spread.
//
// Threads: the calling thread reads the source; for a source of several chunks up to
// three helper threads seal and write, so reading, sealing and writing overlap. At most
// kSealStreamSlots records (256 KiB each) are held, whatever the file's size: enough
// that a thread woken late on a busy machine does not stall the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/codec.h"
#include "base/error.h"
#include "core/crypto.h"

namespace korvel {

inline constexpr std::size_t kSealStreamChunk = 256 * 1024;
inline constexpr std::size_t kSealStreamSlots = 32;

// How the last chunk is told.
enum class SealStreamEnd {
  // The chunk after which the source ends is final; an empty source gives one empty final
  // chunk. Told by reading one chunk ahead.
  kLastChunk,
  // Every full chunk is not final; the final chunk is the first one shorter than a full
  // chunk, so a source of whole chunks ends with an empty final chunk.
  kShortChunk,
};

struct SealStreamJob {
  int source_fd = -1;  // read from where it stands to its end
  std::string source_shown;
  int dest_fd = -1;  // the records are written from where it stands
  std::string dest_shown;
  KeyView key;
  // The associated data of chunk n; called on the helper threads, so it must not touch
  // state it shares without a lock.
  std::function<Bytes(std::uint64_t n, bool final)> aad;
  SealStreamEnd end = SealStreamEnd::kLastChunk;
};

struct SealStreamDone {
  std::uint64_t plain = 0;    // bytes read from the source
  std::uint64_t written = 0;  // bytes of records written
  std::uint64_t chunks = 0;   // records written, the final one included
};

// Seals the whole source into records. Fails with the system's error of a read («не
// прочитать <source>») or a write («не записать <dest>»), or kCrypto «шифрование»; what
// was written before a failure stays written, the rest of the records in flight are
// dropped. Blocking.
Result<SealStreamDone> seal_stream(const SealStreamJob& job);

// Reads from `fd` until `cap` bytes are in or the file ends (retrying interrupted reads):
// the number read, or «не прочитать <shown>» with the system's error.
Result<std::size_t> read_full(int fd, std::uint8_t* out, std::size_t cap, const std::string& shown);
// Writes all of `data` to `fd`, or «не записать <shown>» with the system's error.
Status write_full(int fd, ByteView data, const std::string& shown);

}  // namespace korvel
