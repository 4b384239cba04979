// korvel-server: the background program that owns the core of one data directory (see
// host/server.h).
#include <malloc.h>
#include <sys/stat.h>

#include <csignal>
#include <string_view>
#include <vector>

#include "host/server.h"

int main(int argc, char** argv) {
  // Whatever this program creates is for this user only.
  ::umask(077);
  // Frames of up to 64 MiB come and go; a fixed threshold keeps every large buffer in
  // its own mapping, returned to the system when freed, instead of letting the dynamic
  // threshold move such buffers onto heaps that do not shrink.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Fixing the threshold also fixes the trim threshold at 128 KiB, so a heap gave back the
  // pages of every conversation-sized buffer (about 1 MB) as it was freed and faulted them
  // in again, zeroed, for the next change of that conversation. Up to 4 MiB free at a
  // heap's top stays for the next one.
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
  // A window that goes away mid-write must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return korvel::server_main(args);
}
