/*
 * Covers how the client's settings are read from client.json in a data folder, and how defaults
 * come from the environment. Tests write a file or set variables, call the loader and compare the
 * whole result or the exact error text. Environment, current folder and the headless flag belong
 * to the whole process, so each test must put back what it changes or make the change in a child
 * process. The fixture pins PATH first, because the default browser path is looked up there.
 */
#include "core/config.h"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Sets or unsets environment variables for one scope and puts the old values back.
class EnvScope {
 public:
  EnvScope(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      // The old value is copied at once, since the pointer from getenv may stop being valid after
      // the setenv below. If a name is listed twice, emplace keeps the first saved value, which is
      // the one from before the scope.
      saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  // A variable that was unset before is removed again, not left as an empty string, because the
  // code under test treats the two differently. Nested scopes must end in reverse order, which
  // local objects do by themselves.
  ~EnvScope() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The mode is set by chmod after writing, so the umask has no effect on it. Passing 0644 gives a
// file that exists but cannot be executed.
void make_program(const fs::path& p, mode_t mode = 0755) {
  testing::write_file(p, "#!/bin/sh\n");
  ::chmod(p.c_str(), mode);
}

// Every test runs with a PATH that holds one known browser, so defaults are predictable.
class ClientConfigTest : public ::testing::Test {
 protected:
  ClientConfigTest() : env_({{"PATH", bin_.path().string()}}) { make_program(bin_ / "firefox"); }

  // Each call writes to the same path, so a test can run many texts in turn, but nothing but a
  // plain file may stand at that path.
  Result<ClientConfig> load_text(std::string_view text) {
    testing::write_file(data_ / "client.json", text);
    return load_client_config(data_.path());
  }
  std::string browser() const { return (bin_ / "firefox").string(); }

  // The order of these members matters: env_ reads bin_'s path while it is being built, so bin_
  // must come first. On destruction PATH is restored before the folders go.
  TempDir bin_;
  TempDir data_;
  EnvScope env_;
};

TEST_F(ClientConfigTest, ValidFilesLoad) {
  struct Case {
    const char* text;
    // Filled by position: browser path, ext_dir, max_media_mb, cloud_dir, recv_dir. Reordering the
    // fields of ClientConfig would silently shift the expected values.
    ClientConfig want;
  };
  const std::string fx = browser();
  // Absent fields give the browser found in PATH, a limit of 50 and no folders. Unknown keys are
  // skipped whatever their value, and null for one of the three folders equals leaving it out. The
  // limit takes the full unsigned 64-bit range, up to 18446744073709551615.
  const Case cases[] = {
      {"{}", {fx, std::nullopt, 50, std::nullopt, std::nullopt}},
      {"  {}\n", {fx, std::nullopt, 50, std::nullopt, std::nullopt}},
      {R"({"max_media_mb":0})", {fx, std::nullopt, 0, std::nullopt, std::nullopt}},
      {R"({"max_media_mb":18446744073709551615})", {fx, std::nullopt, UINT64_MAX, std::nullopt, std::nullopt}},
      {R"({"zzz":[1,{"a":null}],"ext_builtin":true,"max_media_mb":7})", {fx, std::nullopt, 7, std::nullopt, std::nullopt}},
      {R"({"ext_dir":null,"cloud_dir":null,"recv_dir":null})", {fx, std::nullopt, 50, std::nullopt, std::nullopt}},
      {R"({"cloud_dir":""})", {fx, std::nullopt, 50, std::string(), std::nullopt}},
      {R"({"firefox_path":"/opt/ff/firefox","ext_dir":"/e","max_media_mb":100,"cloud_dir":"/c","recv_dir":"/r"})",
       {"/opt/ff/firefox", "/e", 100, "/c", "/r"}},
      {R"({"firefox_path":"","recv_dir":"Загрузки"})", {"", std::nullopt, 50, std::nullopt, "Загрузки"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto cfg = load_text(c.text);
    ASSERT_OK(cfg);
    EXPECT_EQ(*cfg, c.want);
  }
}

TEST_F(ClientConfigTest, InvalidFilesGiveTheReadersMessage) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Columns count from 1 and point at the start of the offending value or key. In
  // {"max_media_mb":-1} the brace is column 1, the quoted key fills 2 to 15 and the colon is 16,
  // so the value is at 17. Repeated keys are refused even inside an unknown field. Numbers with a
  // fraction or exponent are refused even when whole, such as 1.0 and 1e3. Unlike the folders,
  // firefox_path and max_media_mb do not accept null.
  const Case cases[] = {
      {R"({"max_media_mb":1,"max_media_mb":2})", "повторный ключ «max_media_mb» в строке 1, столбец 19"},
      {R"({"zzz":{"a":1,"a":1}})", "повторный ключ «a» в строке 1, столбец 15"},
      {R"({"max_media_mb":-1})", "поле «max_media_mb»: ожидалось целое число без знака в строке 1, столбец 17"},
      {R"({"max_media_mb":1.5})", "поле «max_media_mb»: ожидалось целое число без знака в строке 1, столбец 17"},
      {R"({"max_media_mb":1.0})", "поле «max_media_mb»: ожидалось целое число без знака в строке 1, столбец 17"},
      {R"({"max_media_mb":1e3})", "поле «max_media_mb»: ожидалось целое число без знака в строке 1, столбец 17"},
      {R"({"max_media_mb":18446744073709551616})",
       "поле «max_media_mb»: ожидалось целое число без знака в строке 1, столбец 17"},
      {R"({"max_media_mb":"50"})", "поле «max_media_mb»: ожидалось целое число без знака в строке 1, столбец 17"},
      {R"({"max_media_mb":null})", "поле «max_media_mb»: ожидалось целое число без знака в строке 1, столбец 17"},
      {"{\n  \"ext_dir\": 5\n}", "поле «ext_dir»: ожидался текст в строке 2, столбец 14"},
      {R"({"firefox_path":null})", "поле «firefox_path»: ожидался текст в строке 1, столбец 17"},
      {R"({"cloud_dir":["/c"]})", "поле «cloud_dir»: ожидался текст в строке 1, столбец 14"},
      {R"({"recv_dir":false})", "поле «recv_dir»: ожидался текст в строке 1, столбец 13"},
      {"[]", "ожидался объект JSON в строке 1, столбец 1"},
      {"{} x", "лишний текст после JSON в строке 1, столбец 4"},
      {"", "текст JSON обрывается в строке 1, столбец 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto cfg = load_text(c.text);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), c.message);
  }
  // A syntax error names its place too.
  auto broken = load_text("{\n\"max_media_mb\": }");
  ASSERT_FALSE(broken);
  // Only the line is fixed here, so the parser may report its own column for a syntax error.
  EXPECT_NE(broken.error().message().find("в строке 2, столбец"), std::string::npos) << broken.error().message();
}

TEST_F(ClientConfigTest, MissingFileGivesDefaults) {
  // Here even the folder is absent, and that too counts as having no settings, not as an error.
  auto cfg = load_client_config(data_ / "no-such-folder");
  ASSERT_OK(cfg);
  EXPECT_EQ(*cfg, (ClientConfig{browser(), std::nullopt, 50, std::nullopt, std::nullopt}));

  // A link to nothing has no metadata either.
  fs::create_symlink(data_ / "gone", data_ / "client.json");
  auto dangling = load_client_config(data_.path());
  ASSERT_OK(dangling);
  EXPECT_EQ(dangling->max_media_mb, 50u);
}

// Root reads any file whatever its mode, so "unreadable" is a folder in the file's place:
// its metadata reads, the read itself fails.
TEST_F(ClientConfigTest, UnreadableFileGivesReadError) {
  const fs::path p = data_ / "client.json";
  fs::create_directory(p);
  auto cfg = load_client_config(data_.path());
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), "не прочитать " + p.string() + ": " + errno_text(EISDIR));
  // The folder has to go before load_text can write a file at the same path.
  fs::remove(p);

  auto bad_utf8 = load_text("{\"recv_dir\":\"\xff\"}");
  ASSERT_FALSE(bad_utf8);
  // Text that is not UTF-8 is refused as a failed read, with the file's path and no line or
  // column, unlike the JSON errors.
  EXPECT_EQ(bad_utf8.error().message(), "не прочитать " + p.string() + ": текст не в кодировке UTF-8");
}

// LOCALAPPDATA wins whenever it is set. Next comes XDG_DATA_HOME, but only if it is an absolute
// path, then .local/share under HOME, and at last the current folder.
TEST(BrowserDataDirTest, FollowsTheEnvironment) {
  using V = std::optional<std::string>;
  struct Case {
    // An empty optional means the variable is unset, which is a different case from one set to an
    // empty string.
    V local, xdg, home;
    const char* want;
  };
  const Case cases[] = {
      {"/win/AppData/Local", "/x", "/home/u", "/win/AppData/Local/KorvelBrowser"},
      {"", "/x", "/home/u", "KorvelBrowser"},  // set but empty: used unchanged
      {std::nullopt, "/xdg/data", "/home/u", "/xdg/data/KorvelBrowser"},
      {std::nullopt, "", "/home/u", "/home/u/.local/share/KorvelBrowser"},
      {std::nullopt, "relative/data", "/home/u", "/home/u/.local/share/KorvelBrowser"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.local/share/KorvelBrowser"},
      {std::nullopt, std::nullopt, "", "./KorvelBrowser"},
      {std::nullopt, std::nullopt, std::nullopt, "./KorvelBrowser"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // All three variables are set or removed for every case, so the values of the machine running
    // the tests cannot leak in. The scope ends with each pass of the loop.
    EnvScope env({{"LOCALAPPDATA", c.local}, {"XDG_DATA_HOME", c.xdg}, {"HOME", c.home}});
    EXPECT_EQ(browser_data_dir(), fs::path(c.want));
  }
}

TEST(DefaultFirefoxPathTest, SearchesAbsolutePathEntriesEsrFirst) {
  TempDir a, b, cwd_bin;
  make_program(b / "firefox");
  make_program(b / "firefox-esr");
  make_program(a / "firefox-esr", 0644);  // not executable: skipped
  make_program(a / "firefox");
  {
    EnvScope env({{"PATH", a.path().string() + ":" + b.path().string()}});
    // The name outranks the order of folders: a comes first and holds a usable firefox, yet the
    // firefox-esr in b is chosen.
    EXPECT_EQ(default_firefox_path(), (b / "firefox-esr").string());
  }
  {
    EnvScope env({{"PATH", a.path().string()}});
    // With a alone, its firefox-esr is passed over for lack of the execute bit, and the search
    // falls back to the plain name.
    EXPECT_EQ(default_firefox_path(), (a / "firefox").string());
  }
  {
    // Empty and relative entries would pick a program from the current folder.
    const fs::path old_cwd = fs::current_path();
    fs::current_path(cwd_bin.path());
    make_program(cwd_bin / "firefox-esr");
    EnvScope env({{"PATH", ":.:rel"}});
    // A firefox-esr does lie in the current folder, but the answer is the bare name, the same as
    // when nothing is found.
    EXPECT_EQ(default_firefox_path(), "firefox-esr");
    // This must run before cwd_bin is deleted and before later tests use relative paths. The check
    // above is an EXPECT for that reason: a failing ASSERT would return and skip this line.
    fs::current_path(old_cwd);
  }
  {
    TempDir empty;
    EnvScope env({{"PATH", empty.path().string()}});
    EXPECT_EQ(default_firefox_path(), "firefox-esr");
  }
}

// The flag is process-wide and cannot be cleared: it is set in a child process of its
// own, so that the later tests of this program do not run headless.
TEST(HeadlessTest, SetOnceStaysSet) {
  // In this style the child starts the test program afresh and runs just this test up to the
  // statement below, so it begins with the flag unset. The child reports through its exit code, 0
  // if the flag was set after both calls.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_FALSE(is_headless());
  EXPECT_EXIT(
      {
        set_headless();
        bool ok = is_headless();
        set_headless();
        ok = ok && is_headless();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The parent's own flag must be untouched, which shows that the change stayed in the child.
  EXPECT_FALSE(is_headless());
}

}  // namespace
}  // namespace korvel
