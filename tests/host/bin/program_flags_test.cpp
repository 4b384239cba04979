// The command lines of the programs as a person types them: help, version, a mistyped
// flag or subcommand, a flag without its value. Nothing may start and nothing may be
// created. (The server ignores what it does not know: server_program_test.cpp.)
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/server_process.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using korvel::testing::ServerProgram;
using korvel::testing::TempDir;

const fs::path kPrograms = fs::path(KORVEL_BUILD_DIR) / "host";

TEST(ProgramFlagsTest, HelpExitsZeroAndEveryWrongCommandLineIsARussianErrorWithCodeTwo) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int code;
    std::string out_starts;  // standard output begins with this
    std::string err;         // standard error, exactly
  };
  const std::string relay_help = "; справка: korvel-relay --help\n";
  const std::vector<Case> cases = {
      {"korvel-server", {"--help"}, 0, "Использование:\n  korvel-server [--headless]", ""},
      {"korvel-server", {"--data-dir", "@data", "-h"}, 0, "Использование:", ""},
      // The server ignores the arguments it does not know (server_program_test.cpp).
      {"korvel-host", {"--help"}, 0, "Использование: korvel-host\n", ""},
      {"korvel-host", {"--bogus"}, 2, "", "korvel-host: неизвестный ключ «--bogus»; справка: korvel-host --help\n"},
      {"korvel-host", {"@manifest", "korvel@ext", "-V"}, 2, "",
       "korvel-host: неизвестный ключ «-V»; справка: korvel-host --help\n"},
      {"korvel-host", {"--version"}, 0, "korvel-host 1.0.9\n", ""},
      {"korvel-relay", {"--help"}, 0, "Использование:\n  korvel-relay [--listen АДРЕС:ПОРТ]", ""},
      {"korvel-relay", {"-V"}, 0, "korvel-relay 1.0.9\n", ""},
      {"korvel-relay", {"--bogus"}, 2, "", "korvel-relay: неизвестный ключ «--bogus»" + relay_help},
      {"korvel-relay", {"--cert-out", "@cert.pem", "--self-signed", "a", "--bogus"}, 2, "",
       "korvel-relay: неизвестный ключ «--bogus»" + relay_help},
      {"korvel-relay", {"--listen"}, 2, "", "korvel-relay: после --listen нужно значение" + relay_help},
      {"korvel-relay", {"--max-clients", "x"}, 2, "", "korvel-relay: число «x» не разобрано" + relay_help},
      // The launcher has no flags but its version: everything else goes to the browser.
      {"korvel", {"https://x.test/", "--bogus", "-h", "--version"}, 0, "Korvel Veko 1.0.9\n", ""},
  };
  TempDir tmp;
  // Where the default data directory and every home-based folder would be.
  const std::vector<std::string> env = {"LOCALAPPDATA=" + (tmp / "app").string(), "HOME=" + (tmp / "home").string(),
                                        "XDG_DATA_HOME=" + (tmp / "xdg").string(),
                                        "XDG_CONFIG_HOME=" + (tmp / "config").string()};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::vector<std::string> args;
    std::string shown = c.program;
    for (const auto& a : c.args) {
      args.push_back(a.starts_with('@') ? (tmp / a.substr(1)).string() : a);
      shown += " " + a;
    }
    SCOPED_TRACE(shown);
    const std::string tag = "run" + std::to_string(i);
    ServerProgram p(kPrograms / c.program, tmp, args, tag, env);
    EXPECT_EQ(p.wait_exit(), c.code);
    EXPECT_EQ(p.out().rfind(c.out_starts, 0), 0u) << p.out();
    if (c.code == 0) {
      EXPECT_EQ(p.err(), "");
    } else {
      EXPECT_EQ(p.err(), c.err);
      EXPECT_EQ(p.out(), "");
    }
    // Only the two output files of each run are there.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with("run")) left.push_back(name);
    }
    EXPECT_TRUE(left.empty()) << "created: " << left.front();
    for (const auto& name : left) fs::remove_all(tmp / name);
  }
}

}  // namespace
}  // namespace korvel
