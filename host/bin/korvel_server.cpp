// korvel-server: the background program that owns the core of one data directory.
//
// This first form parses the command line, loads client.json, starts the core and keeps
// it running until the process is ended from outside. The single-instance lock, the local
// API, the sessions that receive the core's events, the tray and the subcommands join it
// with their own modules; until then the core's events are dropped.
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "core/base/fs.h"
#include "core/base/utf8.h"
#include "core/config.h"
#include "core/service.h"
#include "core/service_helpers.h"

namespace {

using namespace korvel;

// The host name from /etc/hostname, else «Сервер».
std::string headless_platform_name() {
  auto text = read_file("/etc/hostname", 4096);
  if (text) {
    std::string_view name = trim_unicode_space(*text);
    if (!name.empty()) return utf8_sanitize(name);
  }
  return "Сервер";
}

int server_main(const std::vector<std::string_view>& args) {
  for (auto a : args) {
    if (a == "-V" || a == "--version") {
      fmt::print("korvel-server {}\n", kCoreVersion);
      return 0;
    }
  }
  std::filesystem::path data_dir = browser_data_dir();
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--data-dir") {
      if (i + 1 < args.size()) data_dir = std::string(args[i + 1]);
      break;
    }
  }
  for (auto a : args) {
    if (a == "--headless") set_headless();
  }

  auto config = load_client_config(data_dir);
  if (!config) {
    fmt::print(stderr, "korvel-server: {:#}\n", config.error());
    return 1;
  }
  std::string platform = is_headless() ? headless_platform_name() : std::string(kStatePlatform);
  auto output = make_sink([](std::string) {});
  auto handle = core_start(CoreArgs{data_dir, std::move(*config), std::move(platform)}, output);
  if (!handle) {
    fmt::print(stderr, "korvel-server: {:#}\n", handle.error());
    return 1;
  }
  fmt::print(stderr, "korvel-server {}: ядро запущено, каталог {}\n", kCoreVersion,
             path_to_text(data_dir));
  // A running server never exits by itself; the handle stays alive with this frame.
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return server_main(args);
}
