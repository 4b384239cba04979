// A file written and hashed behind its caller: a network reader hands each piece over and
// goes on reading while earlier pieces are hashed (BLAKE3) and written, instead of doing
// the three one after another on its own thread.
//
// Pieces are gathered into buffers of kHashedWriterBuffer bytes; at most
// kHashedWriterBuffers of them are held, so memory stays bounded whatever the file's
// size, and write() waits for a free buffer when the disk is slower than the network.
// The bytes reach the file in the order given, and the hash covers them in that order.
// Whole buffers on 4 KiB boundaries of the file are written past the page cache where the
// file system allows it (a piece is cut short to reach the next boundary); the rest, as
// every write on other file systems, through it.
//
// Threads: one owner calls the members, one call at a time. Each writer has two threads
// of its own, one hashing and one writing, which end with it; a third when the pieces
// also go elsewhere (`also`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/blake3.h"
#include "base/error.h"

namespace korvel {

// Reads the whole regular file at `path` into `hasher` (which may hold bytes already), in
// pieces of 256 KiB: the bytes read. «не открыть <path>» or «не прочитать <path>» with the
// system's error; a FIFO or device is refused, not waited on.
Result<uint64_t> blake3_file_into(Blake3Hasher& hasher, const std::filesystem::path& path);

inline constexpr std::size_t kHashedWriterBuffer = std::size_t(1) << 20;

inline constexpr std::size_t kHashedWriterBuffers = 6;

// Where else each piece goes, in order, on a thread of its own (a second copy being
// written while the bytes arrive).
using HashedPieceSink = std::function<Status(std::span<const uint8_t>)>;

class HashedFileWriter {
 public:
  // Takes `fd` (closed by the writer), positioned where the bytes go. `hash` already holds
  // the `held` bytes the file has before them (a fresh hasher and 0 for a new file).
  // `shown` names the file in errors. `also`, when set, gets every piece handed over
  // until it first fails; its failure is kept apart (also_status) and leaves the file
  // and the hash going. Fails only when a thread cannot start.
  static Result<std::unique_ptr<HashedFileWriter>> start(int fd, std::string shown, Blake3Hasher hash,
                                                         uint64_t held, HashedPieceSink also = {});
  // Waits for the pieces handed over, ends the threads and closes the file.
  ~HashedFileWriter();
  HashedFileWriter(const HashedFileWriter&) = delete;
  HashedFileWriter& operator=(const HashedFileWriter&) = delete;

  // Hands the bytes over. Returns the first failed write of an earlier piece instead
  // («не записать <shown>» with the system's error); once one failed, every call returns it.
  Status write(std::span<const uint8_t> bytes);
  // The free end of the buffer being filled (waiting for a free buffer), for a caller that
  // reads its bytes straight in rather than copying them through write(); the first failed
  // write of an earlier piece instead, as write(). Bytes put there count once committed.
  Result<std::span<uint8_t>> space();
  // Hands over the first `n` bytes of the last space(), as write() of them would.
  // REQUIRES: n is at most its size, and no other member ran since.
  Status commit(std::size_t n);
  // Waits until every piece handed over is hashed and written; the first failed write.
  Status drain();
  // The bytes the file holds: `held` and those written so far (after drain, all that
  // were handed over unless a write failed).
  uint64_t written() const;
  // The hash of `held` and every byte handed over. REQUIRES: drain() returned.
  const Blake3Hasher& hash() const;
  // The first failure of `also` (none without one). REQUIRES: drain() returned.
  Status also_status() const;

  struct State;

 private:
  explicit HashedFileWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace korvel
