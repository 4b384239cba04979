// Socket helpers for tests of the local channels.
#pragma once

#include <cstdint>

#include "host/service_conn.h"

namespace korvel::testing {

// A connected pair of AF_UNIX stream sockets, close-on-exec.
struct SocketPair {
  OwnedFd a, b;
};
SocketPair socket_pair();

// A blocking TCP connection to 127.0.0.1:port; empty when it is refused.
OwnedFd connect_loopback_port(uint16_t port);
// The same on a socket made beforehand (`fd`); false when it is refused.
bool connect_loopback_fd(int fd, uint16_t port);

// A listening TCP socket on 127.0.0.1 with a port the system chose; an empty fd when
// it cannot be made.
struct LoopbackListener {
  OwnedFd fd;
  uint16_t port = 0;
};
LoopbackListener listen_loopback(int backlog = 8);

}  // namespace korvel::testing
