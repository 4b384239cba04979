// The real korvel program on a temporary HOME with a stand-in browser.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/service_conn.h"
#include "tests/launcher/launcher_support.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::LauncherHome;

std::vector<std::vector<std::string>> runs_of(const fs::path& browser_dir) {
  std::vector<std::vector<std::string>> runs;
  const std::string log = fs::exists(browser_dir / "runs.log") ? testing::read_file(browser_dir / "runs.log") : "";
  for (size_t at = 0; at < log.size();) {
    const size_t nl = log.find('\n', at);
    const std::string line = log.substr(at, nl - at);
    if (line == "== run") {
      runs.emplace_back();
    } else if (!runs.empty()) {
      runs.back().push_back(line);
    }
    at = nl + 1;
  }
  return runs;
}

// The log is appended to and never cleared, so n counts all starts since the browser folder was
// made: a test waits for 1 after its first run and for 2 after its second. Call it before indexing
// runs_of, as the launcher may return before the browser has logged its arguments.
bool wait_runs(const fs::path& browser_dir, size_t n) {
  return testing::eventually([&] { return runs_of(browser_dir).size() >= n; }, std::chrono::seconds(30));
}

TEST(KorvelProgram, VersionPrintsAndWritesNothing) {
  LauncherHome h;
  // The second set puts the short form between an address and a plain word: the flag counts at any
  // position and wins over opening the address.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"https://x.test/", "-V", "b"}}) {
    auto r = h.run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Korvel Veko 1.0.9\n");
    EXPECT_EQ(r.err, "");
  }
  // The data directory, the autostart entry and the browser's own settings all lie below this
  // home, so one check covers them.
  EXPECT_TRUE(fs::is_empty(h.home()));
}

TEST(KorvelProgram, MissingBrowserNamesItAndTheConfiguration) {
  LauncherHome h;
  // With no client.json the launcher falls back to firefox/firefox-esr in its data directory, the
  // path the message has to name.
  auto r = h.run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Korvel Veko не запустился:\nне найден Firefox: " + (h.data() / "firefox/firefox-esr").string() +
                                "\nУстановите Firefox ESR (install-firefox.sh"))
      << r.err;
  EXPECT_NE(r.err.find("укажите firefox_path в " + (h.data() / "client.json").string()), std::string::npos);
  // The data directory and the profile folder come before the browser is looked for;
  // nothing else is written.
  EXPECT_EQ(testing::file_mode(h.data()), 0700u);
  // The whole listing is compared with a single entry, so a log, a manifest or a configuration
  // file left by the failed start would fail here.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(h.data()), fs::directory_iterator()),
            std::vector<fs::path>{h.profile()});
  EXPECT_TRUE(fs::is_empty(h.profile()));

  // A configured path replaces the default one, and a wrong one is reported as it stands rather
  // than passed over for the default.
  h.client_json(R"({"firefox_path":")" + (h.tmp() / "nowhere/firefox-esr").string() + "\"}");
  r = h.run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("не найден Firefox: " + (h.tmp() / "nowhere/firefox-esr").string() + "\n"), std::string::npos);
  // Looking for the browser must not create the folder it was expected in.
  EXPECT_FALSE(fs::exists(h.tmp() / "nowhere"));
}

TEST(KorvelProgram, UnwritableBrowserFolderIsNamed) {
  LauncherHome h;
  // The browser exists and can be started, so the run gets past the search for it and fails only
  // when it has to write beside it.
  const fs::path browser = LauncherHome::fake_browser(h.tmp() / "ro");
  h.client_json(R"({"firefox_path":")" + browser.string() + "\"}");
  ::chmod((h.tmp() / "ro").c_str(), 0555);
  std::vector<std::string> prefix;
  if (::geteuid() == 0) {
    // Root writes anywhere: the launcher runs without the capabilities that pass over file
    // modes, so it stays the owner of everything and reads the build wherever it lies.
    prefix = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search"};
  }
  // The mode goes back right after the run, before the checks: while the folder is 0555, a user
  // who is not root cannot delete what lies in it.
  auto r = h.run({}, prefix);
  ::chmod((h.tmp() / "ro").c_str(), 0755);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Korvel Veko не запустился:\nнет прав на запись в " + (h.tmp() / "ro").string() +
                       ".\nУстановите Firefox ESR в свою папку (install-firefox.sh ставит в " +
                       (h.data() / "firefox").string() + "), а не в /usr/lib.\n");
}

TEST(KorvelProgram, MissingHostProgramNamesTheBuild) {
  LauncherHome h;
  const fs::path browser = LauncherHome::fake_browser(h.tmp() / "fox");
  h.client_json(R"({"firefox_path":")" + browser.string() + "\"}");
  fs::create_directories(h.tmp() / "bin");
  // The expected message names korvel-host beside the launcher, so the launcher needs a real path
  // in a folder without that program. A symbolic link could be resolved back to the build
  // directory. A hard link needs both paths on one file system; otherwise this call throws.
  fs::create_hard_link(testing::built_program("korvel"), h.tmp() / "bin/korvel");
  auto r = h.run({}, {}, h.tmp() / "bin/korvel");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Korvel Veko не запустился:\nнет " + (h.tmp() / "bin/korvel-host").string() +
                       " — соберите: cmake --build build/release --target korvel-host\n");
  EXPECT_TRUE(runs_of(h.tmp() / "fox").empty());
  // The host program is looked for once browser and profile are prepared: those files
  // stay, nothing is registered and the browser does not start.
  EXPECT_TRUE(fs::exists(h.tmp() / "fox/korvel.cfg"));
  EXPECT_TRUE(fs::exists(h.profile() / "user.js"));
  EXPECT_TRUE(fs::exists(h.profile() / "chrome/userContent.css"));
  EXPECT_FALSE(fs::exists(h.data() / "korvel-host.json"));
  EXPECT_FALSE(fs::exists(h.home() / ".mozilla"));
  EXPECT_FALSE(fs::exists(h.data() / "browser.log"));
}

TEST(KorvelProgram, RunsWriteEverythingAndASecondRunTheSameBytes) {
  LauncherHome h;
  const fs::path browser_dir = h.tmp() / "fox";
  const fs::path browser = LauncherHome::fake_browser(browser_dir);
  // Nothing listens on the port given for the add-on store, so a request to it fails on this
  // machine instead of going out to the network.
  h.client_json(R"({"firefox_path":")" + browser.string() + R"(","addon_store_url":"http://127.0.0.1:)" +
                std::to_string(testing::closed_tcp_port()) + "\"}");

  // Every argument of the launcher reaches the browser as it was given, flags, "--" and
  // blanks included.
  const std::vector<std::string> args = {"https://example.test/", "-private-window", "--", "-h", "a b", ""};
  auto r = h.run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Служба сервера Korvel установлена: автозапуск при входе (XDG autostart)\n"), std::string::npos) << r.err;
  ASSERT_TRUE(wait_runs(browser_dir, 1));
  // Only the first start carries -purgecaches; the second run below expects its arguments without
  // it. The launcher's own arguments come first and the caller's follow in their order.
  std::vector<std::string> want = {"-purgecaches", "--profile", h.profile().string()};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(runs_of(browser_dir)[0], want);
  EXPECT_EQ(testing::file_mode(h.data()), 0700u);

  const fs::path host_nm = h.home() / ".mozilla/native-messaging-hosts/korvel.json";
  const fs::path autostart = h.home() / ".config/autostart/korvel-server.desktop";
  const fs::path menu = h.home() / ".local/share/applications/korvel.desktop";
  // The order matters: bytes keeps the same positions and the checks below use them as numbers, 0
  // for policies.json, 2 for korvel.cfg, 6 and 7 for the two manifests, 8 for autostart and 9 for
  // the menu entry. Add new files at the end.
  std::vector<fs::path> written = {browser_dir / "distribution/policies.json", browser_dir / "defaults/pref/autoconfig.js",
                                   browser_dir / "korvel.cfg",                 h.profile() / "user.js",
                                   h.profile() / "chrome/userChrome.css",      h.profile() / "chrome/userContent.css",
                                   h.data() / "korvel-host.json",              host_nm,
                                   autostart,                                  menu,
                                   browser_dir / "browser/chrome/icons/default/default.ico"};
  // The package is found by its extension, so the test does not depend on its full name. It is
  // appended last, which leaves the numbered positions above as they are.
  fs::path xpi;
  for (const auto& e : fs::directory_iterator(h.data())) {
    if (e.path().extension() == ".xpi") xpi = e.path();
  }
  ASSERT_FALSE(xpi.empty());
  written.push_back(xpi);
  std::vector<std::string> bytes;
  for (const auto& p : written) {
    ASSERT_TRUE(fs::exists(p)) << p;
    bytes.push_back(testing::read_file(p));
  }
  EXPECT_TRUE(fs::is_directory(h.data() / "cache/downloads"));
  EXPECT_TRUE(fs::exists(h.data() / "browser.log"));
  EXPECT_EQ(bytes[6], bytes[7]);  // the registered manifest is the data directory's one
  EXPECT_NE(bytes[6].find("\"path\": \"" + testing::built_program("korvel-host").string() + "\""), std::string::npos);
  EXPECT_NE(bytes[2].find("moz-extension://3c9e0b5d-2f84-4a61-b7d3-e05c18a9f247/start.html"), std::string::npos);
  EXPECT_EQ(bytes[2].find("__"), std::string::npos);
  EXPECT_EQ(bytes[1],
            "// Korvel Veko: интерфейс окна — korvel.cfg в каталоге браузера\npref(\"general.config.filename\", \"korvel.cfg\");\n"
            "pref(\"general.config.obscure_value\", 0);\npref(\"general.config.sandbox_enabled\", false);\n");
  // The policy has to point at the very package found in the data directory, or the browser would
  // be told to install a file that is not there.
  EXPECT_NE(bytes[0].find("\"install_url\": \"file://" + xpi.string() + "\""), std::string::npos);
  EXPECT_NE(bytes[0].find("/firefox/downloads/latest/ublock-origin/latest.xpi"), std::string::npos);
  EXPECT_NE(bytes[8].find("\nExec=\"" + testing::built_program("korvel-server").string() + "\" \"--data-dir\" \"" +
                          h.data().string() + "\"\n"),
            std::string::npos)
      << bytes[8];
  EXPECT_NE(bytes[9].find("\nExec=\"" + testing::built_program("korvel").string() + "\"\n"), std::string::npos);
  EXPECT_NE(bytes[9].find("\nIcon=" + testing::built_program("korvel.png").string() + "\n"), std::string::npos);
  EXPECT_NE(testing::read_file(h.data() / "journal.jsonl").find("Служба сервера Korvel установлена"), std::string::npos);

  // A server answers now: the launcher started one.
  EXPECT_TRUE(testing::eventually([&] { return connect_service(h.data()).has_value(); }, std::chrono::seconds(30)));

  // Equal bytes alone would not show that the package was written again, so its inode and
  // modification time are kept for comparison after the second run.
  struct stat before {};
  ::stat(xpi.c_str(), &before);
  r = h.run({});
  ASSERT_EQ(r.status, 0) << r.err;
  // The service is announced only when it is installed; a second run finds it in place and says
  // nothing.
  EXPECT_EQ(r.err.find("Служба сервера"), std::string::npos) << r.err;
  ASSERT_TRUE(wait_runs(browser_dir, 2));
  EXPECT_EQ(runs_of(browser_dir)[1], (std::vector<std::string>{"--profile", h.profile().string()}));
  for (size_t i = 0; i < written.size(); ++i) EXPECT_EQ(testing::read_file(written[i]), bytes[i]) << written[i];
  struct stat after {};
  ::stat(xpi.c_str(), &after);
  // A file replaced by renaming would have another inode, and one written in place another
  // modification time.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // The server outlives the launcher that started it, so it is stopped explicitly.
  testing::stop_server_of(h.data());
}

TEST(KorvelProgram, BuiltInExtensionWritesNoPackage) {
  LauncherHome h;
  const fs::path browser_dir = h.tmp() / "fox";
  const fs::path browser = LauncherHome::fake_browser(browser_dir);
  h.client_json(R"({"firefox_path":")" + browser.string() + R"(","mirta_builtin":true})");
  // A package of another version is planted before the run. It must still be there afterwards and
  // be the only one: with the built-in extension the launcher neither writes a package nor clears
  // old ones away.
  testing::write_file(h.data() / "korvel-ext-0.0.1.xpi", "old");
  auto r = h.run({});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(wait_runs(browser_dir, 1));
  EXPECT_TRUE(fs::exists(h.data() / "korvel-ext-0.0.1.xpi"));
  size_t packages = 0;
  // Each comparison adds 0 or 1, so the sum is the number of packages.
  for (const auto& e : fs::directory_iterator(h.data())) packages += e.path().extension() == ".xpi";
  EXPECT_EQ(packages, 1u);
  const std::string policies = testing::read_file(browser_dir / "distribution/policies.json");
  // The expected text runs up to the closing brace of the entry, so an install_url beside
  // private_browsing would fail the match.
  EXPECT_NE(policies.find("\"messenger@korvel\": {\n        \"private_browsing\": true\n      }"), std::string::npos) << policies;
  EXPECT_NE(testing::read_file(h.profile() / "user.js").find("user_pref(\"xpinstall.signatures.required\", true);"),
            std::string::npos);
  testing::stop_server_of(h.data());
}

}  // namespace
}  // namespace korvel
