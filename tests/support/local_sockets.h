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

}  // namespace korvel::testing
