// scripts/run.sh brings up the branded browser when a display exists and it is given
// nothing, and the server otherwise: a subcommand goes first (the server reads
// subcommands only there) and --headless is added only for the server itself without a
// display. Set-up, CMake, the Firefox copy, the launcher and the server are stand-ins
// that say what they were given.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

void write_script(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  write_file(path, "#!/bin/sh\n" + text);
  ::chmod(path.c_str(), 0755);
}

TEST(RunScript, PassesSubcommandsFirstAndHeadlessOnlyToTheServer) {
  TempDir tmp;
  const fs::path root = tmp / "tree";
  fs::create_directories(root / "scripts");
  fs::copy_file(fs::path(KORVEL_SOURCE_DIR) / "scripts/run.sh", root / "scripts/run.sh");
  const fs::path log = tmp / "calls.log";
  write_script(root / "scripts/setup.sh", "echo \"setup $*\" >> " + log.string() + "\n");
  write_script(root / "build/run/host/korvel-server", "echo \"$*\"\n");
  write_script(root / "build/run/host/korvel", "echo \"korvel $*\"\n");
  write_script(root / "build/run/host/install-firefox.sh", "echo \"install-firefox $*\" >> " + log.string() + "\n");
  write_script(tmp / "bin/cmake", "case \"$*\" in *--build*) echo \"build $*\" >> " + log.string() + ";; esac\n");
  write_script(tmp / "bin/nproc", "echo 3\n");
  const std::string path = "PATH=" + (tmp / "bin").string() + ":/usr/bin:/bin";
  const std::string readme = testing::read_file(fs::path(KORVEL_SOURCE_DIR) / "README.md");
  const std::string server_build = "build --build build/run -j 3 --target korvel-server korvel-host korvel-relay";
  struct Case {
    std::vector<std::string> args;
    std::string env;      // a variable of the run (a display, the job count), or nothing
    int status;
    std::string out;      // the first line of the output
    std::string calls;    // set-up, build and Firefox copy, in order
  };
  const std::vector<Case> cases = {
      {{}, "", 0, "--headless", "setup \n" + server_build + "\n"},
      {{}, "DISPLAY=:9", 0, "korvel ", "setup \n" + server_build + " korvel\ninstall-firefox --if-missing\n"},
      {{}, "WAYLAND_DISPLAY=wayland-0", 0, "korvel ", "setup \n" + server_build + " korvel\ninstall-firefox --if-missing\n"},
      {{"--data-dir", "/d"}, "", 0, "--headless --data-dir /d", "setup \n" + server_build + "\n"},
      {{"--data-dir", "/d"}, "DISPLAY=:9", 0, "--data-dir /d", "setup \n" + server_build + "\n"},
      {{"server"}, "DISPLAY=:9", 0, "", "setup \n" + server_build + "\n"},
      {{"server", "--data-dir", "/d"}, "", 0, "--headless --data-dir /d", "setup \n" + server_build + "\n"},
      {{"console"}, "", 0, "console", "setup \n" + server_build + "\n"},
      {{"pair", "--data-dir", "/d"}, "", 0, "pair --data-dir /d", "setup \n" + server_build + "\n"},
      {{"console", "--data-dir", "/d"}, "DISPLAY=:9", 0, "console --data-dir /d", "setup \n" + server_build + "\n"},
      // KORVEL_JOBS overrides nproc, e.g. on a shared machine.
      {{}, "KORVEL_JOBS=2", 0, "--headless",
       "setup \nbuild --build build/run -j 2 --target korvel-server korvel-host korvel-relay\n"},
      // Nothing is set up or built for a word it does not know.
      {{"serve"}, "DISPLAY=:9", 2, "", ""},
  };
  for (const auto& c : cases) {
    fs::remove(log);
    std::vector<std::string> argv = {"env", "-i", path, "HOME=" + tmp.path().string()};
    if (!c.env.empty()) argv.push_back(c.env);
    argv.push_back("bash");
    argv.push_back((root / "scripts/run.sh").string());
    for (const auto& a : c.args) argv.push_back(a);
    auto r = testing::run_program_status(argv);
    ASSERT_TRUE(r);
    const std::string where = c.env + " " + (c.args.empty() ? std::string("(none)") : c.args[0]);
    EXPECT_EQ(r->status, c.status) << where;
    EXPECT_EQ(r->out.substr(0, r->out.find('\n')), c.out) << where;
    EXPECT_EQ(fs::exists(log) ? testing::read_file(log) : std::string(), c.calls) << where;
    // The server outlives the browser: the browser start says so and how to stop it, as
    // the README does: the tray's «Закрыть Korvel Veko полностью» only closes the browser,
    // and the README's signal through core.lock, in this home's data directory, stops it.
    if (c.out == "korvel ") {
      EXPECT_NE(r->out.find("работает в фоне и после его закрытия"), std::string::npos);
      EXPECT_NE(r->out.find("«Закрыть Korvel Veko полностью» в меню значка в трее закрывает только браузер"),
                std::string::npos)
          << r->out;
      EXPECT_NE(r->out.find("pkill -L -F " + (tmp.path() / ".local/share/KorvelBrowser/core.lock").string()),
                std::string::npos)
          << r->out;
      EXPECT_NE(readme.find("SIGTERM: `pkill -L -F ~/.local/share/KorvelBrowser/core.lock`"), std::string::npos);
    }
  }
}

// The browser copy that run.sh asks for is made once: --if-missing keeps a copy that is
// there, and makes one that is not.
TEST(InstallFirefox, IfMissingMakesTheCopyOnce) {
  TempDir tmp;
  write_script(tmp / "esr/firefox-esr", "exit 0\n");
  const fs::path data = tmp / "data";
  const std::string script = (fs::path(KORVEL_SOURCE_DIR) / "host/launcher/install-firefox.sh").string();
  const std::vector<std::string> env = {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + tmp.path().string(),
                                        "KORVEL_FIREFOX_SOURCE=" + (tmp / "esr").string()};
  auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = env;
    argv.push_back("bash");
    argv.push_back(script);
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testing::run_program_status(argv);
    EXPECT_TRUE(r);
    return r ? *r : testing::ProgramRun{};
  };
  auto made = run({"--if-missing", data.string()});
  EXPECT_EQ(made.status, 0);
  EXPECT_EQ(made.out, (data / "firefox/firefox-esr").string() + "\n");
  ASSERT_TRUE(fs::exists(data / "firefox/firefox-esr"));
  // The launcher brands the copy: a second run keeps what it wrote.
  write_file(data / "firefox/korvel.cfg", "branded");
  auto kept = run({"--if-missing", data.string()});
  EXPECT_EQ(kept.status, 0);
  EXPECT_EQ(kept.out, made.out);
  EXPECT_EQ(testing::read_file(data / "firefox/korvel.cfg"), "branded");
  // Without the flag the copy is made anew.
  EXPECT_EQ(run({data.string()}).status, 0);
  EXPECT_FALSE(fs::exists(data / "firefox/korvel.cfg"));
}

}  // namespace
}  // namespace korvel
