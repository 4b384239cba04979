/*
 * Checks the file dialogs and the path opener mostly against shell scripts placed on PATH under
 * the names of the real programs. A script writes its arguments to a file, prints a chosen text
 * and exits with a chosen code, so a test sees both the command line that was built and how the
 * outcome is read. PATH belongs to the whole process, so the fixture saves it before a test and
 * puts it back afterwards. Opener tests wait for the script's file or a callback, since the
 * program may still be running when host_open_path returns.
 */
#include "platform/os/desktop.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "platform/os/spawn.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using testing::TempDir;

// A fake program on PATH that records its arguments, one per line, into `log`.
void fake_program(const std::filesystem::path& bin, const std::string& name, const std::filesystem::path& log,
                  const std::string& out, int code) {
  // The log is truncated on each run and so holds the last call only. Both log and out are placed
  // inside single quotes in the script, so neither may contain one. Calling this again with the
  // same name replaces the script, which lets one test go through several exit codes.
  std::filesystem::create_directories(bin);
  testing::write_file(bin / name, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + log.string() +
                                      "'\nprintf '%s' '" + out + "'\nexit " + std::to_string(code) + "\n");
  std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
}

class WithPath : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = getenv("PATH");
    // Copied, because a later setenv may invalidate the pointer from getenv; null cannot be turned
    // into a std::string.
    old_path_ = p ? p : "";
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }
  // bin comes first so that its scripts win over installed programs of the same name.
  void use_path(const std::filesystem::path& bin) { setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1); }
  std::string old_path_;
  TempDir dir_;
};

using Dialogs = WithPath;

TEST_F(Dialogs, ZenityChoiceCancelAndFilter) {
  fake_program(dir_ / "bin", "zenity", dir_ / "args", "/home/u/Фото/a b.png\n", 0);
  use_path(dir_ / "bin");
  auto r = pick_image_file(true);
  ASSERT_OK(r);
  EXPECT_EQ(*r, std::optional<std::string>("/home/u/Фото/a b.png"));
  EXPECT_EQ(testing::read_file(dir_ / "args"),
            "--file-selection\n--file-filter=Картинки | *.png *.jpg *.jpeg *.webp *.gif\n");

  ASSERT_OK(pick_folder());
  EXPECT_EQ(testing::read_file(dir_ / "args"), "--file-selection\n--directory\n");

  // Exit code 1 with no output is a cancel: the call succeeds and holds nullopt. Code 255 further
  // down is an error, so the result itself is false.
  fake_program(dir_ / "bin", "zenity", dir_ / "args", "", 1);
  auto c = pick_image_file(false);
  ASSERT_OK(c);
  EXPECT_EQ(*c, std::nullopt);
  EXPECT_EQ(testing::read_file(dir_ / "args"), "--file-selection\n");

  fake_program(dir_ / "bin", "zenity", dir_ / "args", "", 255);
  EXPECT_FALSE(pick_folder());
}

TEST_F(Dialogs, PathIsConvertedLeniently) {
  fake_program(dir_ / "bin", "zenity", dir_ / "args", "/tmp/\xff.png\n", 0);
  use_path(dir_ / "bin");
  auto r = pick_image_file(false);
  ASSERT_OK(r);
  // The byte FF is never valid in UTF-8, so it comes back as U+FFFD (EF BF BD), and the final
  // newline is dropped.
  EXPECT_EQ(*r, std::optional<std::string>("/tmp/\xEF\xBF\xBD.png"));
}

TEST_F(Dialogs, NoDialogProgram) {
  std::filesystem::create_directories(dir_ / "empty");
  // PATH is set directly, as use_path would add /usr/bin, where a real dialog program may be
  // installed.
  setenv("PATH", (dir_ / "empty").c_str(), 1);
  auto r = pick_folder();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "нет программы для диалога выбора: нужен zenity или kdialog");
}

using OpenPath = WithPath;

bool wait_for_file(const std::filesystem::path& p) {
  for (int i = 0; i < 500; ++i) {
    // The shell creates the log before anything is written to it, so existence alone is too early
    // a sign. The limit is 500 waits of 10 ms, about 5 seconds.
    if (std::filesystem::exists(p) && !testing::read_file(p).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(OpenPath, PassesThePathAsOneArgument) {
  fake_program(dir_ / "bin", "xdg-open", dir_ / "args", "", 0);
  use_path(dir_ / "bin");
  // If a shell split or expanded this name, the log would hold several lines or other text instead
  // of the one exact line.
  const std::string path = (dir_ / "a & b; echo $HOME %TEMP% ^ `id` 'q'.txt").string();
  host_open_path(path);
  ASSERT_TRUE(wait_for_file(dir_ / "args"));
  EXPECT_EQ(testing::read_file(dir_ / "args"), path + "\n");
}

TEST_F(OpenPath, RelativePathsBecomeAbsoluteSoNoneReadsAsAnOption) {
  fake_program(dir_ / "bin", "xdg-open", dir_ / "args", "", 0);
  use_path(dir_ / "bin");
  host_open_path("--help");
  ASSERT_TRUE(wait_for_file(dir_ / "args"));
  EXPECT_EQ(testing::read_file(dir_ / "args"), (std::filesystem::current_path() / "--help").string() + "\n");
}

TEST_F(OpenPath, FailureToStartIsReported) {
  std::filesystem::create_directories(dir_ / "empty");
  setenv("PATH", (dir_ / "empty").c_str(), 1);
  ::testing::internal::CaptureStderr();
  // Nothing is waited for here, so both messages must be written before host_open_path returns.
  host_open_path("/tmp/x");
  host_open_path("");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("не открыть /tmp/x: No such file or directory\n"), std::string::npos) << err;
  EXPECT_NE(err.find("не открыть : путь пуст\n"), std::string::npos) << err;
}

// An opener that ends saying it could not start the action (2: the file is missing, 3: no
// program for it) is reported on standard error and to the caller, with its code.
TEST_F(OpenPath, AnOpenerThatCouldNotStartTheActionIsReported) {
  use_path(dir_ / "bin");
  for (const auto& [code, why] : {std::pair{2, "файла нет на месте"}, std::pair{3, "нет программы, которая его открывает"}}) {
    fake_program(dir_ / "bin", "xdg-open", dir_ / "args", "", code);
    // Shared with the callback, so the promise is still there if the callback comes after a
    // timeout has ended the test.
    auto told = std::make_shared<std::promise<int>>();
    std::future<int> failed = told->get_future();
    ::testing::internal::CaptureStderr();
    host_open_path("/tmp/x", [told](int c) { told->set_value(c); });
    // The message has to be on standard error before the callback runs, as capturing stops right
    // after this wait. The ASSERT comes only after that, so a timeout does not leave the capture
    // open, and it keeps failed.get() from blocking forever.
    const bool ready = failed.wait_for(testing::scaled(std::chrono::seconds(10))) == std::future_status::ready;
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ready) << code;
    EXPECT_EQ(failed.get(), code);
    EXPECT_NE(err.find(std::string("не открыть /tmp/x: ") + why + "\n"), std::string::npos) << err;
  }
}

// The real xdg-open, with a handler of our own registered for plain text in a private
// XDG configuration: the name with shell characters reaches the handler intact.
TEST_F(OpenPath, RealXdgOpenHandsTheExactFileToTheHandler) {
  if (!find_program("xdg-open") || !find_program("xdg-mime")) GTEST_SKIP() << "xdg-utils missing";
  auto data = dir_ / "data", config = dir_ / "config";
  std::filesystem::create_directories(data / "applications");
  std::filesystem::create_directories(config);
  auto handler = dir_ / "handler.sh";
  testing::write_file(handler, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir_ / "got").string() + "'\n");
  std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
  testing::write_file(data / "applications" / "korvel-test.desktop",
                      "[Desktop Entry]\nType=Application\nName=t\nMimeType=text/plain;\nExec=" + handler.string() +
                          " %f\n");
  testing::write_file(config / "mimeapps.list", "[Default Applications]\ntext/plain=korvel-test.desktop\n");
  // Run by a shell, this name would create pwned or pwned2 in the current directory; the last two
  // checks look for them.
  auto file = dir_ / "a & b; touch pwned $(touch pwned2).txt";
  testing::write_file(file, "hello\n");
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("XDG_DATA_DIRS", data.c_str(), 1);
  unsetenv("XDG_CURRENT_DESKTOP");
  unsetenv("DE");
  // With a display named, xdg-open looks up the type's default program; none is contacted.
  const char* display = getenv("DISPLAY");
  std::optional<std::string> old_display = display ? std::optional<std::string>(display) : std::nullopt;
  setenv("DISPLAY", ":77", 1);
  host_open_path(file.string());
  bool got = wait_for_file(dir_ / "got");
  // The environment is put back before the skip below, because GTEST_SKIP returns from the test at
  // once.
  old_display ? setenv("DISPLAY", old_display->c_str(), 1) : unsetenv("DISPLAY");
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DATA_DIRS");
  if (!got) GTEST_SKIP() << "xdg-open found no handler in this environment";
  EXPECT_EQ(testing::read_file(dir_ / "got"), file.string() + "\n");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "pwned2"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "pwned"));
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

TEST(DesktopStandIn, AnswersAsToldAndRecordsOpenedPaths) {
  MemoryDesktop m;
  Desktop& d = m;
  auto cancelled = d.pick_folder();
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(cancelled->has_value());
  m.set_picked("/home/u/Картинки/a.png");
  EXPECT_EQ(d.pick_image_file(true).value(), std::optional<std::string>("/home/u/Картинки/a.png"));
  d.open_path("/tmp/-x");
  EXPECT_EQ(m.opened(), std::vector<std::string>{"/tmp/-x"});
}

}  // namespace
}  // namespace korvel
