// API settled
// Local frames: the framing of every local channel (the browser and korvel-host over
// standard input and output, and every client of the local API socket).
//
// Frame layout, frames back to back with nothing between them:
//   offset 0  4 bytes   payload length, unsigned 32-bit little-endian
//   offset 4  length    payload: one text, strict UTF-8 (never repaired)
// A length of 0 is a valid frame carrying the empty text. Readers accept at most
// kLocalFrameMax bytes (64 MiB), checked before any payload memory is reserved.
//
// Thread safety: the reader and the writer keep no state and take no lock; callers
// serialise whole frames on one descriptor. FirefoxWriter is safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel {

inline constexpr uint32_t kLocalFrameMax = 64u * 1024 * 1024;
// What the browser takes in one native message, less room for the envelope.
inline constexpr size_t kFirefoxMessageMax = 1048512;

struct FrameReadLimits {
  uint32_t max_len = kLocalFrameMax;
  // When set, the whole frame must have arrived by then; later gives an error of kind
  // kTimeout. Unset: waits as long as the peer keeps the stream open.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Reads one frame from `fd` (a pipe, a file or a socket). The text; nothing at the end
// of input (also when the stream ends inside the 4 length bytes, which drops them); or
// an error: «слишком большой кадр: {length}» before any payload is read, a stream that
// ends or fails inside the payload (the stream is then out of step: read no more), a
// payload that is not UTF-8. Interrupted reads are repeated.
Result<std::optional<std::string>> host_read_frame(int fd, const FrameReadLimits& limits = {});

// Writes one frame carrying `text`, continuing after partial writes. On a socket no
// SIGPIPE is raised; a closed peer is an error. A text of 4 GiB or more cannot be framed
// and is refused before anything is written. The first failure is returned.
Status host_write_frame(int fd, std::string_view text);

// The browser's size rule: a text of at most kFirefoxMessageMax bytes is returned as it
// is; a longer one is replaced by {"text":"Слишком большой ответ ({} КБ, «{}») — не
// показан","type":"error"} (size in KiB, label = its "type" and "kind" joined by a
// space) after one line «korvel-host: событие «{}» — {} КБ, больше предела Firefox
// (1 МБ): не отправлено» on standard error.
std::string firefox_bounded_text(std::string text);

// The browser writer of korvel-host: owns the frame descriptor (standard output) behind
// one lock, so every frame reaches the browser whole. A failed write prints
// «korvel-host: запись в Firefox: {}» on standard error and calls `on_fail(0)` while the
// lock is still held; the default ends the process with exit code 0 at once.
class FirefoxWriter {
 public:
  using FailFn = std::function<void(int exit_code)>;
  explicit FirefoxWriter(int fd, FailFn on_fail = {});
  FirefoxWriter(const FirefoxWriter&) = delete;
  FirefoxWriter& operator=(const FirefoxWriter&) = delete;

  void write(std::string text);

 private:
  int fd_;
  FailFn on_fail_;
  std::mutex mu_;
};

}  // namespace korvel
