// korvel-server: the background program that owns the core of one data directory (see
// host/server.h).
#include <csignal>
#include <string_view>
#include <vector>

#include "host/server.h"

int main(int argc, char** argv) {
  // A window that goes away mid-write must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return korvel::server_main(args);
}
