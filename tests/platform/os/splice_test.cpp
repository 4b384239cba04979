#include "platform/os/splice.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace korvel {
namespace {

struct SocketPair {
  OwnedFd a, b;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    a = OwnedFd(fds[0]);
    b = OwnedFd(fds[1]);
  }
};

// Bytes go from one socket to another through the pipe whole and in order, with both
// sides not ready now and then; the source's end reads as 0, and a descriptor the kernel
// cannot splice says EINVAL.
TEST(SplicePipe, MovesEveryByteBetweenSocketsInOrder) {
  auto pipe = SplicePipe::open(1 << 20);
  ASSERT_TRUE(pipe);
  ASSERT_GE(pipe->capacity(), 4096u);
  SocketPair source, sink;
  errno = 0;
  EXPECT_EQ(pipe->fill(source.b.get()), -1);
  EXPECT_EQ(errno, EAGAIN);

  std::string sent, got;
  for (size_t i = 0; i < 3'000'000; ++i) sent += static_cast<char>((i * 131 + i / 7) & 0xFF);
  size_t written = 0;
  bool ended = false;
  char buf[65536];
  for (int rounds = 0; rounds < 100'000 && !ended; ++rounds) {
    if (written < sent.size()) {
      const ssize_t w = ::write(source.a.get(), sent.data() + written, sent.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (written == sent.size()) ::shutdown(source.a.get(), SHUT_WR);
    }
    if (pipe->held() < pipe->capacity()) {
      const ssize_t n = pipe->fill(source.b.get());
      if (n == 0 && pipe->held() == 0) ended = true;
      if (n < 0) {
        EXPECT_EQ(errno, EAGAIN);
      }
    }
    if (pipe->held() > 0) {
      const ssize_t m = pipe->drain(sink.a.get());
      if (m < 0) {
        EXPECT_EQ(errno, EAGAIN);
      }
    }
    for (ssize_t r; (r = ::read(sink.b.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(r));
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);

  OwnedFd counter(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  ASSERT_TRUE(counter);
  EXPECT_EQ(pipe->fill(counter.get()), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace korvel
