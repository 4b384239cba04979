/*
 * Opens the sockets tests talk over: an AF_UNIX pair, or TCP on loopback as client or listener.
 * All are made close-on-exec, so a program the test starts does not inherit them.
 */
#include "tests/support/local_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

namespace korvel::testing {

SocketPair socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {OwnedFd(fds[0]), OwnedFd(fds[1])};
}

OwnedFd connect_loopback_port(uint16_t port) {
  OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!connect_loopback_fd(fd.get(), port)) return OwnedFd();
  return fd;
}

bool connect_loopback_fd(int fd, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

LoopbackListener listen_loopback(int backlog) {
  LoopbackListener out;
  OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is still 0 at bind, which lets the kernel choose one. getsockname comes
  // last because it overwrites `addr` with the address really bound; a failed step returns `out`
  // with port 0.
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), backlog) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return out;
  }
  out.fd = std::move(fd);
  out.port = ntohs(addr.sin_port);
  return out;
}

}  // namespace korvel::testing
