// A launcher run on a temporary HOME: the built programs, a data directory of its own and
// a stand-in browser that records its arguments.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/marionette.h"
#include "tests/support/test_util.h"

namespace korvel::testing {

inline std::filesystem::path built_program(const std::string& name) {
  return std::filesystem::path(KORVEL_BUILD_DIR) / "host" / name;
}

// prefs.js of a browser under test: the remote protocol on a free port, and a proxy on a
// closed port of this machine, so that the browser itself goes nowhere.
inline std::string test_browser_prefs(const std::string& closed_port) {
  return "user_pref(\"marionette.port\", 0);\n"
         "user_pref(\"network.proxy.type\", 1);\n"
         "user_pref(\"network.proxy.http\", \"127.0.0.1\");\n"
         "user_pref(\"network.proxy.http_port\", " + closed_port + ");\n"
         "user_pref(\"network.proxy.ssl\", \"127.0.0.1\");\n"
         "user_pref(\"network.proxy.ssl_port\", " + closed_port + ");\n";
}

class LauncherHome {
 public:
  LauncherHome() { std::filesystem::create_directories(home()); }
  ~LauncherHome() { stop_programs_started_for(home(), data()); }
  LauncherHome(const LauncherHome&) = delete;
  LauncherHome& operator=(const LauncherHome&) = delete;
  std::filesystem::path home() const { return tmp_ / "home"; }
  std::filesystem::path data() const { return home() / ".local/share/KorvelBrowser"; }
  std::filesystem::path profile() const { return data() / "ff-profile"; }
  const TempDir& tmp() const { return tmp_; }

  // Writes client.json (creating the data directory the way the launcher would).
  void client_json(const std::string& text) const {
    std::filesystem::create_directories(data());
    ::chmod(data().c_str(), 0700);
    write_file(data() / "client.json", text);
  }

  // A stand-in browser in `dir`: each start appends the line "== run" and one argument
  // per line to runs.log beside it.
  static std::filesystem::path fake_browser(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const auto program = dir / "firefox-esr";
    write_file(program, "#!/bin/sh\nd=$(dirname \"$0\")\n{ echo \"== run\"; printf '%s\\n' \"$@\"; } >> \"$d/runs.log.tmp\"\n"
                        "cat \"$d/runs.log.tmp\" > \"$d/runs.log.new\" && mv \"$d/runs.log.new\" \"$d/runs.log\"\n");
    ::chmod(program.c_str(), 0755);
    return program;
  }

  // Runs the built korvel (or `program`, a copy of it elsewhere) after `prefix`.
  ProgramResult run(std::vector<std::string> args, std::vector<std::string> prefix = {},
                    const std::filesystem::path& program = built_program("korvel")) const {
    std::vector<std::string> argv = std::move(prefix);
    argv.push_back(program.string());
    argv.insert(argv.end(), args.begin(), args.end());
    return run_with_env(argv, isolated_env(home()));
  }

 private:
  TempDir tmp_;
};

}  // namespace korvel::testing
