#include "core/file_seal_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace korvel {

namespace {

constexpr std::size_t kHead = 4 + kNonceLen;
constexpr std::size_t kRecordMax = kHead + kSealStreamChunk + kTagLen;
constexpr unsigned kMaxHelpers = 3;
// Below this much source the helper threads would cost more than they save.
constexpr std::uint64_t kHelpersFrom = 4 * kSealStreamChunk;

void put_be32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) out[i] = static_cast<std::uint8_t>(v);
}

// One record in flight: the reader fills the plaintext in place behind the head, it is
// sealed there and written from the same buffer.
struct Slot {
  enum class State { kFree, kFilled, kSealed };
  std::unique_ptr<std::uint8_t[]> record;
  std::size_t len = 0;  // plaintext bytes
  std::uint64_t n = 0;
  bool final = false;
  State state = State::kFree;
};

class Pipeline {
 public:
  Pipeline(const SealStreamJob& job, unsigned helpers) : job_(job), helpers_(helpers) {}

  ~Pipeline() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    work_cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  Result<SealStreamDone> run() {
    start_helpers();
    std::uint64_t n = 0;
    Slot* cur = acquire(n);
    if (!cur) return stopped();
    if (Status s = read_into(*cur); !s) return give_up(std::move(s).error());
    for (;;) {
      bool final = cur->len < kSealStreamChunk;
      Slot* next = nullptr;
      if (!final && job_.end == SealStreamEnd::kLastChunk) {
        next = acquire(n + 1);
        if (!next) return stopped();
        if (Status s = read_into(*next); !s) return give_up(std::move(s).error());
        final = next->len == 0;
      }
      done_.plain += cur->len;
      if (Status s = submit(*cur, n, final); !s) return give_up(std::move(s).error());
      if (final) break;
      ++n;
      cur = next ? next : acquire(n);
      if (!cur) return stopped();
      if (!next) {
        if (Status s = read_into(*cur); !s) return give_up(std::move(s).error());
      }
    }
    done_.chunks = n + 1;
    std::unique_lock lock(mu_);
    free_cv_.wait(lock, [&] { return error_ || written_ == done_.chunks; });
    if (error_) return fail(*error_);
    return done_;
  }

 private:
  void start_helpers() {
    try {
      for (unsigned i = 0; i < helpers_; ++i) threads_.emplace_back([this] { help(); });
    } catch (const std::system_error&) {
      // Fewer threads only make it slower; with none the reader does all the work.
    }
    helpers_ = static_cast<unsigned>(threads_.size());
  }

  // Slot `n` once its previous record is out, or null after a failure elsewhere.
  Slot* acquire(std::uint64_t n) {
    Slot& s = slots_[n % slots_.size()];
    if (helpers_ > 0) {
      std::unique_lock lock(mu_);
      free_cv_.wait(lock, [&] { return error_ || s.state == Slot::State::kFree; });
      if (error_) return nullptr;
    }
    if (!s.record) s.record = std::make_unique_for_overwrite<std::uint8_t[]>(kRecordMax);
    return &s;
  }

  Status read_into(Slot& s) {
    s.len = TRY(read_full(job_.source_fd, s.record.get() + kHead, kSealStreamChunk, job_.source_shown));
    return {};
  }

  Status submit(Slot& s, std::uint64_t n, bool final) {
    s.n = n;
    s.final = final;
    if (helpers_ == 0) {
      TRY(seal(s));
      TRY(write(s));
      ++written_;
      return {};
    }
    {
      std::lock_guard lock(mu_);
      s.state = Slot::State::kFilled;
      ++submitted_;
    }
    work_cv_.notify_one();
    return {};
  }

  Status seal(Slot& s) {
    std::uint8_t* rec = s.record.get();
    put_be32(rec, static_cast<std::uint32_t>(kNonceLen + s.len + kTagLen));
    random_bytes(std::span(rec + 4, kNonceLen));
    const Bytes aad = job_.aad(s.n, s.final);
    // In place: the ciphertext takes the plaintext's bytes, the tag follows them.
    if (!aead_seal_aad_into(std::span(rec + kHead, s.len + kTagLen), job_.key, NonceView(rec + 4, kNonceLen),
                            ByteView(rec + kHead, s.len), aad))
      return fail(ErrorKind::kCrypto, "шифрование");
    return {};
  }

  Status write(const Slot& s) {
    const std::size_t size = kHead + s.len + kTagLen;
    TRY(write_full(job_.dest_fd, ByteView(s.record.get(), size), job_.dest_shown));
    done_.written += size;
    return {};
  }

  void help() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_cv_.wait(lock, [&] { return quit_ || error_ || sealed_next_ < submitted_; });
      if (quit_ || error_) return;
      Slot& s = slots_[sealed_next_++ % slots_.size()];
      lock.unlock();
      Status sealed = seal(s);
      lock.lock();
      if (!sealed) {
        stop(std::move(sealed).error());
        return;
      }
      s.state = Slot::State::kSealed;
      drain(lock);
    }
  }

  // Writes the sealed records that are next in order, unless another thread is at it;
  // that thread then picks up what was sealed meanwhile.
  void drain(std::unique_lock<std::mutex>& lock) {
    if (writing_) return;
    writing_ = true;
    for (;;) {
      Slot& s = slots_[written_ % slots_.size()];
      if (error_ || s.state != Slot::State::kSealed) break;
      lock.unlock();
      Status wrote = write(s);
      lock.lock();
      if (!wrote) {
        stop(std::move(wrote).error());
        break;
      }
      s.state = Slot::State::kFree;
      ++written_;
      free_cv_.notify_one();
    }
    writing_ = false;
  }

  // With the lock held.
  void stop(Error e) {
    if (!error_) error_ = std::move(e);
    free_cv_.notify_all();
    work_cv_.notify_all();
  }

  Result<SealStreamDone> give_up(Error e) {
    std::lock_guard lock(mu_);
    stop(std::move(e));
    return fail(*error_);
  }

  Result<SealStreamDone> stopped() {
    std::lock_guard lock(mu_);
    return fail(*error_);
  }

  const SealStreamJob& job_;
  unsigned helpers_;
  std::array<Slot, kSealStreamSlots> slots_;
  std::vector<std::thread> threads_;
  SealStreamDone done_;  // plain and chunks by the reader, written by the one writing

  std::mutex mu_;
  std::condition_variable free_cv_;  // the reader waits here, for a slot or the end
  std::condition_variable work_cv_;  // the helpers wait here
  std::uint64_t submitted_ = 0;    // records handed to the helpers
  std::uint64_t sealed_next_ = 0;  // the next record a helper takes
  std::uint64_t written_ = 0;      // records out
  bool writing_ = false;
  bool quit_ = false;
  std::optional<Error> error_;
};

unsigned helpers_for(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) < kHelpersFrom)
    return 0;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores <= 1 ? 0 : std::min(kMaxHelpers, cores - 1);
}

}  // namespace

Result<std::size_t> read_full(int fd, std::uint8_t* out, std::size_t cap, const std::string& shown) {
  std::size_t got = 0;
  while (got < cap) {
    const ssize_t n = ::read(fd, out + got, cap - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno, "не прочитать " + shown));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Status write_full(int fd, ByteView data, const std::string& shown) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno, "не записать " + shown));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<SealStreamDone> seal_stream(const SealStreamJob& job) {
  Pipeline p(job, helpers_for(job.source_fd));
  return p.run();
}

}  // namespace korvel
