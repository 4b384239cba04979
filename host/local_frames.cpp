/*
 * Moves length-prefixed texts over a descriptor, whether pipe, file or socket. Reading takes the
 * four length bytes, tests the length against the caller's limit, and then collects the payload
 * and checks its encoding; both steps share one deadline. Writing sends length and payload
 * together and resumes wherever a partial write stopped. Frames carry no marker to find the next
 * one by, so after an error in the middle of a frame the stream can't be used further. The browser
 * writer adds a size rule and a lock on top of this.
 */
#include "host/local_frames.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"

namespace korvel {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` is readable or the deadline passes. True when readable. Bytes already
// there count even once the deadline has passed, so that a reader that was slow to get
// back to the rest of a frame does not give up on it half read.
Result<bool> wait_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    // The remainder is cut to whole milliseconds, so one is added to avoid waking early: 5.7 ms
    // left counts as 5 and polls for 6. Less than 1 ms counts as passed. Longer waits go in slices
    // of at most a minute, which also keeps the value within int.
    const int wait_ms = left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count() + 1, 60000));
    const int rc = ::poll(&p, 1, wait_ms);
    // Only an empty poll with no wait means the deadline is over. After an empty slice or an
    // interrupting signal the loop works out the remaining time anew.
    if (rc == 0 && wait_ms == 0) return false;
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return fail(Error::from_errno(errno, "не прочитать кадр"));
  }
}

Error frame_timeout() { return Error(ErrorKind::kTimeout, "кадр не пришёл вовремя"); }

// Reads up to `n` bytes into `out`, stopping early only at the end of the stream. The
// number of bytes read.
Result<size_t> read_full(int fd, char* out, size_t n, const FrameReadLimits& limits) {
  size_t got = 0;
  while (got < n) {
    if (limits.deadline) {
      // Asked before each read, because a read may return only part of the bytes and the next one
      // could block past the deadline. A hang-up also counts as ready, and the read then reports
      // the end or the error.
      const bool ready = TRY(wait_readable(fd, *limits.deadline));
      if (!ready) return fail(frame_timeout());
    }
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      break;
    } else if (errno != EINTR) {
      return fail(Error::from_errno(errno, "не прочитать кадр"));
    }
  }
  return got;
}

// Writes every byte of the two pieces, as one gathered write where the system allows.
Status write_all(int fd, const char* head, size_t head_len, const char* body, size_t body_len) {
  bool socket = true;
  while (head_len + body_len > 0) {
    iovec iov[2];
    int cnt = 0;
    if (head_len > 0) iov[cnt++] = {const_cast<char*>(head), head_len};
    if (body_len > 0) iov[cnt++] = {const_cast<char*>(body), body_len};
    ssize_t w;
    if (socket) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(cnt);
      w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
      // The descriptor is a pipe or a file. Nothing has been written yet, so the same pieces go
      // out again through writev, which is used for the rest of the call.
      if (w < 0 && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
    } else {
      w = ::writev(fd, iov, cnt);
    }
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno, "не записать кадр"));
    }
    // A zero result sets no errno, so EIO stands in; going on could loop without end.
    if (w == 0) return fail(Error::from_errno(EIO, "не записать кадр"));
    auto done = static_cast<size_t>(w);
    // The written bytes count against the head first and the rest against the body. With a head of
    // 4 and a body of 10, a write of 6 finishes the head and moves the body on by 2, leaving 8.
    const size_t from_head = std::min(done, head_len);
    head += from_head;
    head_len -= from_head;
    done -= from_head;
    body += done;
    body_len -= done;
  }
  return {};
}

std::string trim_ascii(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

}  // namespace

Result<std::optional<std::string>> host_read_frame(int fd, const FrameReadLimits& limits) {
  unsigned char head[4];
  const size_t got = TRY(read_full(fd, reinterpret_cast<char*>(head), 4, limits));
  // An optional without a value marks the end of the stream, unlike an empty frame, which returns
  // an empty text.
  if (got < 4) return std::optional<std::string>();
  // Built byte by byte, so the machine's own byte order doesn't matter: the bytes 10 01 00 00 in
  // hex give 272. The unsigned type of head prevents sign extension.
  const uint32_t len = static_cast<uint32_t>(head[0]) | static_cast<uint32_t>(head[1]) << 8 |
                       static_cast<uint32_t>(head[2]) << 16 | static_cast<uint32_t>(head[3]) << 24;
  // Must stay ahead of the allocation, since the length is whatever the peer sent.
  if (len > limits.max_len) return fail(ErrorKind::kLimit, "слишком большой кадр: {}", len);
  std::string text(len, '\0');
  const size_t body = TRY(read_full(fd, text.data(), len, limits));
  if (body < len) return fail(ErrorKind::kClosed, "кадр оборвался: получено {} из {} байт", body, len);
  if (!utf8_valid(text)) return fail(ErrorKind::kInvalid, "кадр не в кодировке UTF-8");
  return std::optional<std::string>(std::move(text));
}

Status host_write_frame(int fd, std::string_view text) {
  // Only the range of the length field is checked here; the smaller FrameReadLimits bound applies
  // when a frame is read.
  if (text.size() > std::numeric_limits<uint32_t>::max())
    return fail(ErrorKind::kLimit, "кадр не записать: {} байт — больше 4 ГБ", text.size());
  const auto len = static_cast<uint32_t>(text.size());
  const char head[4] = {static_cast<char>(len & 0xff), static_cast<char>(len >> 8 & 0xff),
                        static_cast<char>(len >> 16 & 0xff), static_cast<char>(len >> 24 & 0xff)};
  return write_all(fd, head, 4, text.data(), text.size());
}

std::string firefox_bounded_text(std::string text) {
  if (text.size() <= kFirefoxMessageMax) return text;
  std::string label;
  // Text that isn't JSON leaves the label empty. Trimming drops the joining space when "type" or
  // "kind" is empty.
  if (auto doc = json::parse(text)) label = trim_ascii(json::text_or_empty(*doc, "type") + " " + json::text_or_empty(*doc, "kind"));
  // The label comes from the core's own event, but it is still text of unknown length.
  label = clean_peer_text(label, 80);
  // Rounded down: the shortest text that gets replaced, 1048513 bytes, is reported as 1023.
  const size_t kb = text.size() / 1024;
  fmt::print(stderr, "korvel-host: событие «{}» — {} КБ, больше предела Firefox (1 МБ): не отправлено\n", label, kb);
  std::fflush(stderr);
  json::Json replacement = {{"text", fmt::format("Слишком большой ответ ({} КБ, «{}») — не показан", kb, label)},
                            {"type", "error"}};
  return json::dump_compact(replacement);
}

FirefoxWriter::FirefoxWriter(int fd, FailFn on_fail) : fd_(fd), on_fail_(std::move(on_fail)) {
  if (!on_fail_) {
    on_fail_ = [](int code) {
      // _Exit runs no destructors or exit handlers, so it can end the process while the lock is
      // held and other threads run. The message has to be flushed by hand first.
      std::fflush(stderr);
      std::_Exit(code);
    };
  }
}

void FirefoxWriter::write(std::string text) {
  // Done before the lock is taken, so parsing a huge text doesn't hold up other threads.
  text = firefox_bounded_text(std::move(text));
  std::lock_guard lock(mu_);
  if (auto written = host_write_frame(fd_, text); !written) {
    fmt::print(stderr, "korvel-host: запись в Firefox: {}\n", written.error());
    std::fflush(stderr);
    // The mutex isn't recursive, so a handler must not call write on the same object.
    on_fail_(0);
  }
}

}  // namespace korvel
