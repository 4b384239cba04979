/*
 * Pins down the framing that the host speaks with both the browser and the server: a four-byte
 * little-endian length, then that many bytes of UTF-8 text. Most tests put bytes into one end of a
 * socket pair, close it to mark the end of the stream, and read frames from the other. The last
 * ones cover what is particular to Firefox: the size bound that swaps an oversized message for a
 * short error, and the writer that lets several threads share one descriptor.
 */
#include "host/local_frames.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "host/service_conn.h"
#include "tests/support/local_sockets.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using korvel::testing::TempDir;
using korvel::testing::socket_pair;

// Builds the length apart from the code under test, so a wrong byte order in both the writer and
// the reader would still show. le32(15) gives 0f 00 00 00.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i) & 0xff);
  return s;
}

// A failing ASSERT here leaves this helper only; the calling test goes on.
void write_raw(int fd, std::string_view bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Blocks until the other end is closed or shut down, so a caller does that first or reads on a
// thread of its own.
std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

TEST(LocalFramesTest, RoundTripsTextsAndWritesTheExactLayout) {
  auto p = socket_pair();
  ASSERT_OK(host_write_frame(p.a.get(), ""));
  ASSERT_OK(host_write_frame(p.a.get(), R"({"type":"ping"})"));
  ASSERT_OK(host_write_frame(p.a.get(), "привет"));
  p.a = OwnedFd();
  const std::string bytes = read_all(p.b.get());
  EXPECT_EQ(bytes.substr(0, 4), std::string(4, '\0'));
  // The empty frame is nothing but its length, so the second frame starts at offset 4. Its text,
  // {"type":"ping"}, is 15 bytes long.
  EXPECT_EQ(bytes.substr(4, 4), le32(15));

  auto q = socket_pair();
  write_raw(q.a.get(), bytes);
  q.a = OwnedFd();
  std::vector<std::string> got;
  for (;;) {
    auto f = host_read_frame(q.b.get());
    ASSERT_OK(f);
    // Three outcomes are kept apart: an error in the Result, an empty optional at the end of the
    // stream, and a text. The empty frame is a text, so the loop does not stop at it.
    if (!*f) break;
    got.push_back(**f);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"", R"({"type":"ping"})", "привет"}));
}

// The line runs between the length and the payload. A stream that stops with fewer than four
// length bytes counts as ended; once the length is complete, a missing byte is an error.
TEST(LocalFramesTest, ReaderEndsOrFailsByWhereTheStreamStops) {
  struct Case {
    const char* name;
    std::string bytes;
    bool end_of_input;
    const char* error;  // message when an error is expected
  };
  // The short lengths contain zero bytes, so they are built with an explicit size. In the UTF-8
  // row, c3 opens a two-byte character and 28 cannot continue it.
  const std::vector<Case> cases = {
      {"nothing", "", true, nullptr},
      {"two length bytes", std::string("\x05\x00", 2), true, nullptr},
      {"three length bytes", std::string("\x05\x00\x00", 3), true, nullptr},
      {"inside the payload", le32(10) + "abc", false, "кадр оборвался: получено 3 из 10 байт"},
      {"not UTF-8", le32(2) + "\xc3\x28", false, "кадр не в кодировке UTF-8"},
      {"over 64 MiB", le32(kLocalFrameMax + 1), false, "слишком большой кадр: 67108865"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = socket_pair();
    write_raw(p.a.get(), c.bytes);
    p.a = OwnedFd();
    auto f = host_read_frame(p.b.get());
    if (c.end_of_input) {
      ASSERT_OK(f);
      EXPECT_FALSE(f->has_value());
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().message(), c.error);
    }
  }
}

// The frame comes from a file, since a socket would need a second thread to feed it. ftruncate
// stretches the file to its full size without writing 64 MiB.
TEST(LocalFramesTest, AcceptsAFrameOfExactly64MiB) {
  TempDir dir;
  const auto path = dir / "big";
  {
    OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    write_raw(fd.get(), le32(kLocalFrameMax));
    ASSERT_EQ(::ftruncate(fd.get(), 4 + static_cast<off_t>(kLocalFrameMax)), 0);  // zero bytes are valid UTF-8
  }
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto f = host_read_frame(fd.get());
  ASSERT_OK(f);
  ASSERT_TRUE(f->has_value());
  EXPECT_EQ((*f)->size(), kLocalFrameMax);
}

TEST(LocalFramesTest, LimitsAndDeadlineOfAReader) {
  auto p = socket_pair();
  write_raw(p.a.get(), le32(101));
  FrameReadLimits small;
  // A caller may set a limit of its own below the general one. Only the length 101 is sent, so the
  // refusal cannot depend on the payload.
  small.max_len = 100;
  auto f = host_read_frame(p.b.get(), small);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "слишком большой кадр: 101");

  // A peer that keeps the stream open but sends half a frame meets the deadline.
  auto q = socket_pair();
  write_raw(q.a.get(), le32(5) + "ab");
  FrameReadLimits soon;
  // The deadline is a point on the steady clock and not a duration, so one value can cover several
  // reads.
  soon.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  auto g = host_read_frame(q.b.get(), soon);
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().is(ErrorKind::kTimeout));

  // A frame that is already there is read whole even when the deadline has passed, so a
  // slow reader never stops between the length and the text and loses its place.
  auto r = socket_pair();
  write_raw(r.a.get(), le32(2) + "ok" + le32(3) + "two");
  FrameReadLimits past;
  past.deadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
  auto first = host_read_frame(r.b.get(), past);
  ASSERT_OK(first);
  EXPECT_EQ(**first, "ok");
  auto second = host_read_frame(r.b.get(), past);
  ASSERT_OK(second);
  EXPECT_EQ(**second, "two");
  // Now nothing is left to read but the peer is still open, so the past deadline takes effect: a
  // timeout, not an end of input.
  auto none = host_read_frame(r.b.get(), past);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrorKind::kTimeout));
}

// A plain write to a closed peer raises SIGPIPE, which by default ends the process. The frame
// writer has to return EPIPE instead.
TEST(LocalFramesTest, WritingToAClosedSocketIsAnErrorNotASignal) {
  auto p = socket_pair();
  p.b = OwnedFd();
  auto w = host_write_frame(p.a.get(), "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().sys_errno(), EPIPE);
}

TEST(FirefoxBoundTest, KeepsTextsUpToTheLimitAndReplacesLongerOnes) {
  const std::string exact(kFirefoxMessageMax, 'a');
  EXPECT_EQ(firefox_bounded_text(exact), exact);

  struct Case {
    const char* name;
    std::string text;
    const char* label;
  };
  const auto padded = [](std::string head, size_t size) {
    // A JSON object of exactly `size` bytes: {head,"pad":"aaaa"}.
    std::string tail = R"(,"pad":")";
    // The 2 is for the closing quote and brace. With the 15-byte head {"type":"tarni" and the
    // 8-byte tail, the fill is size - 25. The head comes without its closing brace.
    const size_t fill = size - head.size() - tail.size() - 2;
    return head + tail + std::string(fill, 'a') + "\"}";
  };
  // The label is the type followed by the kind, whatever their order in the text, and is empty
  // when the text cannot be parsed.
  const std::vector<Case> cases = {
      {"type and kind", padded(R"({"kind":"list","type":"tarni")", kFirefoxMessageMax + 1), "tarni list"},
      {"type alone", padded(R"({"type":"tarni")", kFirefoxMessageMax + 1), "tarni"},
      {"not JSON", std::string(kFirefoxMessageMax + 1, 'x'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.text.size(), kFirefoxMessageMax + 1);
    ::testing::internal::CaptureStderr();
    const std::string out = firefox_bounded_text(c.text);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, fmt::format("korvel-host: событие «{}» — 1023 КБ, больше предела Firefox (1 МБ): не отправлено\n",
                               c.label));
    auto doc = json::parse(out);
    ASSERT_OK(doc);
    EXPECT_EQ(out, json::dump_compact(json::Json{
                       {"text", fmt::format("Слишком большой ответ (1023 КБ, «{}») — не показан", c.label)},
                       {"type", "error"}}));
  }
}

TEST(FirefoxWriterTest, FramesFromManyThreadsStayWhole) {
  auto p = socket_pair();
  FirefoxWriter writer(p.a.get());
  std::string received;
  // Drains the socket while the writers run; otherwise its buffer would fill and block them.
  std::thread reader([&] { received = read_all(p.b.get()); });
  std::vector<std::thread> threads;
  constexpr int kThreads = 4, kEach = 200;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A thread repeats its own letter, so bytes of two threads mixed in one frame would show.
      // Lengths run from 1000 to 1310.
      for (int i = 0; i < kEach; ++i) writer.write(std::string(1000 + t * 37 + i, static_cast<char>('a' + t)));
    });
  }
  for (auto& t : threads) t.join();
  ::shutdown(p.a.get(), SHUT_WR);
  reader.join();

  auto q = socket_pair();
  // The 800 frames come to 927200 bytes with their lengths, too much to count on the socket's
  // buffer, so they are fed while the loop below reads.
  std::thread feed([&] {
    write_raw(q.a.get(), received);
    q.a = OwnedFd();
  });
  int frames = 0;
  for (;;) {
    auto f = host_read_frame(q.b.get());
    ASSERT_OK(f);
    if (!*f) break;
    const std::string& s = **f;
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.find_first_not_of(s[0]), std::string::npos);
    ++frames;
  }
  feed.join();
  EXPECT_EQ(frames, kThreads * kEach);
}

TEST(FirefoxWriterTest, AFailedWriteReportsAndEndsWithCodeZero) {
  auto p = socket_pair();
  p.b = OwnedFd();
  // Starts at -1, so that a 0 afterwards proves the exit handler was called.
  std::atomic<int> code{-1};
  FirefoxWriter writer(p.a.get(), [&](int c) { code = c; });
  ::testing::internal::CaptureStderr();
  writer.write("{}");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code.load(), 0);
  EXPECT_EQ(err, "korvel-host: запись в Firefox: не записать кадр\n");
}

}  // namespace
}  // namespace korvel
