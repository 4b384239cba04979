// korvel-host: the browser's native-messaging host (see host/native_host.h).
//
// The browser starts it with the manifest's path and the extension's id, which it does
// not need; -h or --help prints the usage, -V or --version the version, and any other
// flag is an error (exit 2), so a person who runs it by hand learns what it is instead of
// starting a core.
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
#include <string_view>

#include <fmt/format.h>

#include "core/config.h"
#include "core/version.h"
#include "host/local_frames.h"
#include "host/native_host.h"

namespace {

constexpr std::string_view kUsage =
    "Использование: korvel-host\n"
    "       korvel-host --version | --help\n"
    "Посредник между расширением Korvel в браузере и службой korvel-server; его запускает\n"
    "браузер (кадры на стандартном вводе и выводе), а не человек.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace korvel;
  // Help and version only as the one argument: beside the browser's own two they are
  // refused like any other key.
  if (argc == 2) {
    const std::string_view a = argv[1];
    if (a == "-h" || a == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    }
    if (a == "-V" || a == "--version") {
      fmt::print("korvel-host {}\n", kCoreVersion);
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with('-')) {
      fmt::print(stderr, "korvel-host: неизвестный ключ «{}»; справка: korvel-host --help\n", a);
      return 2;
    }
  }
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
