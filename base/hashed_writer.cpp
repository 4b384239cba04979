#include "base/hashed_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/utf8.h"

namespace korvel {

namespace {

// The piece size of file reads: large enough for the SIMD kernels to work on many
// chunks at once, small enough to stay in cache.
constexpr std::size_t kFileReadSize = 256 * 1024;

}  // namespace

Result<std::uint64_t> blake3_file_into(Blake3Hasher& hasher, const std::filesystem::path& path) {
  // O_NONBLOCK so that a FIFO or device at the path is refused below instead of
  // blocking the caller; it has no effect on reads of a regular file.
  // Messages carry the path as text: a name that is not valid UTF-8 gets U+FFFD.
  const std::string shown = path_to_text(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(Error::from_errno(errno, "не открыть " + shown));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::from_errno(errno, "не прочитать " + shown));
  if (S_ISDIR(st.st_mode)) return fail(Error::from_errno(EISDIR, "не прочитать " + shown));
  if (!S_ISREG(st.st_mode)) return fail(Error::from_errno(EINVAL, "не прочитать " + shown + ": это не обычный файл"));

  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kFileReadSize);
  std::uint64_t count = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.get(), kFileReadSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno, "не прочитать " + shown));
    }
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buf.get(), static_cast<std::size_t>(n)));
    count += static_cast<std::uint64_t>(n);
  }
  return count;
}


namespace {

// Pieces that start and end on this boundary, from a buffer aligned to it, are written
// past the page cache (O_DIRECT): a large file then costs no fresh page-cache pages, which
// on some machines take longer to prepare than the network takes to fill them. Other
// pieces, and file systems that refuse direct writes, go through the page cache.
constexpr std::size_t kDirectAlign = 4096;

struct AlignedFree {
  void operator()(uint8_t* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<uint8_t[], AlignedFree>;

}  // namespace

// Buffers are used round the ring: buffer n % kHashedWriterBuffers holds piece n. Piece n
// may be filled once every helper is done with piece n - kHashedWriterBuffers. A piece
// is cut short where that makes the next one start on kDirectAlign in the file.
struct HashedFileWriter::State {
  int fd = -1;
  std::string shown;
  std::array<AlignedBuffer, kHashedWriterBuffers> buffers;
  std::array<std::size_t, kHashedWriterBuffers> sizes{};
  std::size_t used = 0;      // bytes in the piece being filled (the owner's alone)
  std::size_t room = 0;      // its size when full (the owner's alone)
  uint64_t handed = 0;       // bytes in the file once every piece handed over is written (the owner's alone)
  bool direct = true;        // direct writes may be tried (the writer thread's alone)
  bool direct_on = false;    // O_DIRECT is set on fd (the writer thread's alone)

  std::mutex mu;
  std::condition_variable changed;
  uint64_t filled = 0;  // pieces handed over
  uint64_t hashed = 0;  // pieces the hasher is done with
  uint64_t wrote = 0;   // pieces the writer is done with
  uint64_t sent = 0;    // pieces `also` is done with (kept equal to `wrote` without one)
  uint64_t bytes = 0;   // bytes in the file
  bool stop = false;
  std::optional<Error> failure;  // the first failed write
  Blake3Hasher hash;
  HashedPieceSink also;
  std::optional<Error> also_failure;  // set on the `also` thread, read after drain

  std::thread hasher, writer, extra;

  bool buffer_free_locked() const {
    return filled - std::min({hashed, wrote, also ? sent : wrote}) < kHashedWriterBuffers;
  }
  bool drained_locked() const { return hashed == filled && wrote == filled && (!also || sent == filled); }

  void send_piece(std::span<const uint8_t> piece) {
    if (also_failure) return;
    if (Status s = also(piece); !s) also_failure = std::move(s).error();
  }

  // Runs `work` on each handed-over piece in order, counting into `done`.
  template <typename Work>
  void follow(uint64_t& done, Work work) {
    std::unique_lock lock(mu);
    for (;;) {
      changed.wait(lock, [&] { return done < filled || stop; });
      if (done == filled) return;  // stopping, and nothing left
      const std::size_t slot = done % kHashedWriterBuffers;
      const std::size_t size = sizes[slot];
      lock.unlock();
      work(std::span<const uint8_t>(buffers[slot].get(), size));
      lock.lock();
      ++done;
      changed.notify_all();
    }
  }

  // Sets or clears O_DIRECT; false when the file system refuses it.
  bool set_direct(bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, on ? (flags | O_DIRECT) : (flags & ~O_DIRECT)) != 0) return false;
    direct_on = on;
    return true;
  }

  void write_piece(std::span<const uint8_t> piece) {
    uint64_t at;
    {
      std::lock_guard lock(mu);
      if (failure) return;  // after a failed write nothing more goes to the file
      at = bytes;
    }
    while (!piece.empty()) {
      const bool aligned = at % kDirectAlign == 0 && piece.size() % kDirectAlign == 0 &&
                           reinterpret_cast<uintptr_t>(piece.data()) % kDirectAlign == 0;
      if (direct && aligned != direct_on && !set_direct(aligned)) {
        direct = false;
        if (direct_on) set_direct(false);
      }
      const ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINVAL && direct_on) {
        // A file system that takes the flag but not the write: the page cache from now on.
        direct = false;
        set_direct(false);
        continue;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        Error e = Error::from_errno(errno, "не записать " + shown);
        std::lock_guard lock(mu);
        failure = std::move(e);
        return;
      }
      piece = piece.subspan(static_cast<std::size_t>(n));
      at += static_cast<uint64_t>(n);
      std::lock_guard lock(mu);
      bytes += static_cast<uint64_t>(n);
    }
  }

  // The size of a piece starting at `handed`: a whole buffer, less what brings the next
  // piece onto the boundary.
  std::size_t next_room() const { return kHashedWriterBuffer - static_cast<std::size_t>(handed % kDirectAlign); }

  // Hands the piece being filled to the helpers.
  void publish() {
    std::lock_guard lock(mu);
    sizes[filled % kHashedWriterBuffers] = used;
    ++filled;
    handed += used;
    used = 0;
    room = next_room();
    changed.notify_all();
  }
};

HashedFileWriter::HashedFileWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<HashedFileWriter>> HashedFileWriter::start(int fd, std::string shown, Blake3Hasher hash,
                                                                  uint64_t held, HashedPieceSink also) {
  auto st = std::make_unique<State>();
  st->fd = fd;
  st->shown = std::move(shown);
  st->hash = std::move(hash);
  st->bytes = held;
  st->also = std::move(also);
  st->handed = held;
  st->room = st->next_room();
  for (auto& b : st->buffers) {
    b.reset(static_cast<uint8_t*>(std::aligned_alloc(kDirectAlign, kHashedWriterBuffer)));
    if (!b) return fail(Error::from_errno(ENOMEM, "не выделить память для записи " + st->shown));
  }
  State* s = st.get();
  std::unique_ptr<HashedFileWriter> writer(new HashedFileWriter(std::move(st)));
  try {
    s->hasher = std::thread([s] { s->follow(s->hashed, [s](std::span<const uint8_t> p) { s->hash.update(p); }); });
    s->writer = std::thread([s] { s->follow(s->wrote, [s](std::span<const uint8_t> p) { s->write_piece(p); }); });
    if (s->also) {
      s->extra = std::thread([s] { s->follow(s->sent, [s](std::span<const uint8_t> p) { s->send_piece(p); }); });
    }
  } catch (const std::system_error& e) {
    return fail(Error::from_errno(e.code().value(), "не запустить поток записи"));
  }
  return writer;
}

HashedFileWriter::~HashedFileWriter() {
  State& s = *state_;
  if (s.used > 0) s.publish();
  {
    std::lock_guard lock(s.mu);
    s.stop = true;
    s.changed.notify_all();
  }
  if (s.hasher.joinable()) s.hasher.join();
  if (s.writer.joinable()) s.writer.join();
  if (s.extra.joinable()) s.extra.join();
  if (s.fd >= 0) ::close(s.fd);
}

Result<std::span<uint8_t>> HashedFileWriter::space() {
  State& s = *state_;
  if (s.used == 0) {
    std::unique_lock lock(s.mu);
    s.changed.wait(lock, [&] { return s.buffer_free_locked() || s.failure; });
    if (s.failure) return fail(*s.failure);
  }
  uint8_t* buffer = s.buffers[s.filled % kHashedWriterBuffers].get();
  return std::span<uint8_t>(buffer + s.used, s.room - s.used);
}

Status HashedFileWriter::commit(std::size_t n) {
  State& s = *state_;
  s.used += n;
  if (s.used == s.room) s.publish();
  std::lock_guard lock(s.mu);
  if (s.failure) return fail(*s.failure);
  return {};
}

Status HashedFileWriter::write(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    std::span<uint8_t> room = TRY(space());
    const std::size_t take = std::min(bytes.size(), room.size());
    std::copy_n(bytes.data(), take, room.data());
    bytes = bytes.subspan(take);
    TRY(commit(take));
  }
  std::lock_guard lock(state_->mu);
  if (state_->failure) return fail(*state_->failure);
  return {};
}

Status HashedFileWriter::drain() {
  State& s = *state_;
  if (s.used > 0) s.publish();
  std::unique_lock lock(s.mu);
  s.changed.wait(lock, [&] { return s.drained_locked(); });
  if (s.failure) return fail(*s.failure);
  return {};
}

uint64_t HashedFileWriter::written() const {
  std::lock_guard lock(state_->mu);
  return state_->bytes;
}

const Blake3Hasher& HashedFileWriter::hash() const { return state_->hash; }

Status HashedFileWriter::also_status() const {
  if (state_->also_failure) return fail(*state_->also_failure);
  return {};
}

}  // namespace korvel
