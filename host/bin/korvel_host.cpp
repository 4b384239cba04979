// korvel-host: the browser's native-messaging host (see host/native_host.h).
//
// Standard output carries frames and nothing else: the frames go to a private copy of
// the descriptor, and descriptor 1 itself is pointed at standard error, so that anything
// a library prints lands among the diagnostics instead of breaking the browser's stream.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "core/config.h"
#include "host/local_frames.h"
#include "host/native_host.h"

int main() {
  using namespace korvel;
  // Whatever this program creates is for this user only.
  ::umask(077);
  std::signal(SIGPIPE, SIG_IGN);
  const int frames_fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (frames_fd < 0) {
    fmt::print(stderr, "Error: {:#}\n", Error::from_errno(errno, "нет стандартного вывода"));
    return 1;
  }
  ::dup2(2, 1);

  HostEnv env;
  env.data_dir = browser_data_dir();
  auto writer = std::make_shared<FirefoxWriter>(frames_fd);
  env.browser = make_sink([writer](std::string text) { writer->write(std::move(text)); });
  env.desktop = real_host_desktop();
  // Nothing is waited for at the end: not the relay thread, the dialogs or the core.
  host_exit_process(host_run(env));
}
