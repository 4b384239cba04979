/*
 * Checks the server program's start-up helpers against small inputs with known answers: argument
 * parsing, the process id in the lock file, the size-and-time text for an executable, the platform
 * name and the pairing command. The file-based tests fill a temporary directory, call the function
 * under test and compare its result. Pairing also needs its console output, so pair_in captures
 * both streams around run_pair and hands them back with the exit code. The last test draws a
 * terminal QR code directly and checks its shape, which the pairing test takes as given.
 */
#include "host/server.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "core/config.h"
#include "core/link/devices.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using korvel::testing::TempDir;
using korvel::testing::write_file;

// Version and help win wherever they stand, even after an unknown argument or a subcommand. A
// subcommand counts only as the first argument, and the headless flag is reported only when
// serving: "pair --data-dir /p --headless" gives kPair, "/p" and false.
TEST(ServerArgsTest, ParsesTheCommandLine) {
  const auto def = browser_data_dir();
  struct Case {
    std::vector<std::string_view> args;
    ServerCommand command;
    // Left empty for version and help, where the directory is not compared.
    std::filesystem::path dir;
    bool headless;
  };
  const std::vector<Case> cases = {
      {{}, ServerCommand::kServe, def, false},
      {{"--headless", "--version"}, ServerCommand::kVersion, {}, false},
      {{"console", "-V"}, ServerCommand::kVersion, {}, false},
      {{"--bogus", "--help"}, ServerCommand::kHelp, {}, false},
      {{"--data-dir", "/a", "--data-dir", "/b"}, ServerCommand::kServe, "/a", false},
      {{"--headless", "--data-dir", "/h"}, ServerCommand::kServe, "/h", true},
      {{"console", "--headless", "--data-dir", "/c"}, ServerCommand::kConsole, "/c", false},
      {{"pair", "--data-dir", "/p", "--headless"}, ServerCommand::kPair, "/p", false},
      // Whatever follows the first "--data-dir" is the directory; the flag still counts.
      {{"--data-dir", "--headless"}, ServerCommand::kServe, "--headless", true},
      {{"pair", "--data-dir", "-d"}, ServerCommand::kPair, "-d", false},
      // Nothing after it: the default directory.
      {{"--headless", "--data-dir"}, ServerCommand::kServe, def, true},
      {{"pair", "--data-dir"}, ServerCommand::kPair, def, false},
      {{"--data-dir", ""}, ServerCommand::kServe, def, false},
      // A subcommand after the first argument is one more ignored argument.
      {{"--data-dir", "/a", "console"}, ServerCommand::kServe, "/a", false},
      {{"x", "pair", "--headless"}, ServerCommand::kServe, def, true},
      {{"--headles", "-x", "consol"}, ServerCommand::kServe, def, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto got = parse_server_args(cases[i].args);
    EXPECT_EQ(got.command, cases[i].command);
    // The parser's directory for version and help is not part of what callers may rely on, so it
    // stays unchecked.
    if (got.command != ServerCommand::kVersion && got.command != ServerCommand::kHelp) {
      EXPECT_EQ(got.data_dir, cases[i].dir);
    }
    EXPECT_EQ(got.headless, cases[i].headless);
  }
}

// Surrounding blanks and one plus sign are accepted; a minus sign, a second plus or trailing
// letters make the whole text invalid. The value must fit 32 bits: 4294967295 is the largest
// accepted, and one more gives nothing instead of wrapping to 0.
TEST(ServerLockPidTest, ReadsTheHoldersIdOrNothing) {
  TempDir dir;
  // The directory exists here but holds no lock file yet, which must read the same as an unusable
  // one.
  EXPECT_EQ(read_lock_pid(dir.path()), std::nullopt);
  const std::vector<std::pair<std::string, std::optional<uint32_t>>> cases = {
      {"123", 123u},         {" +45 \n", 45u}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"", std::nullopt},    {"-1", std::nullopt}, {"12a", std::nullopt}, {"++1", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    write_file(dir / "core.lock", text);
    EXPECT_EQ(read_lock_pid(dir.path()), want) << "«" << text << "»";
  }
  EXPECT_EQ(lock_pid_text(77u), "Some(77)");
  EXPECT_EQ(lock_pid_text(std::nullopt), "None");
}

// The text is the size, a dash, the seconds, a dot and the nanoseconds padded to nine digits: 5
// bytes and 5 ns end in ".000000005".
TEST(ServerStampTest, SizeAndNanosecondTime) {
  TempDir dir;
  const auto exe = dir / "prog";
  write_file(exe, "12345");
  // The first entry is the access time, which UTIME_OMIT leaves alone; the second sets the
  // modification time that the stamp reads.
  const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, exe.c_str(), times, 0), 0);
  EXPECT_EQ(server_stamp_text(exe), "5-1700000000.000000005");
  // A time before 1970 becomes zero as a whole: the 7 nanoseconds are dropped along with the
  // negative seconds.
  const timespec before_epoch[2] = {{0, UTIME_OMIT}, {-100, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, exe.c_str(), before_epoch, 0), 0);
  EXPECT_EQ(server_stamp_text(exe), "5-0.000000000");
  EXPECT_EQ(server_stamp_text(dir / "missing"), "");
}

TEST(ServerPlatformNameTest, HostNameOrServer) {
  TempDir dir;
  const auto f = dir / "hostname";
  write_file(f, "  box-1\n");
  EXPECT_EQ(headless_platform_name(f), "box-1");
  // A file with nothing but blanks is empty after trimming and falls back to the same name as a
  // missing file.
  write_file(f, " \n");
  EXPECT_EQ(headless_platform_name(f), "Сервер");
  EXPECT_EQ(headless_platform_name(dir / "missing"), "Сервер");
}

struct PairRun {
  int code;
  std::string out, err;
};
// Both captures are ended before returning, because googletest allows one capture per stream at a
// time and the next call would abort otherwise.
PairRun pair_in(const std::filesystem::path& dir) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int code = run_pair(dir);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return {code, out, err};
}

// Exit code 0 means a code was shown, 2 that the server already has an owner, and 3 that there is
// no code yet. A peers file that is broken, not an array or empty counts as no owner, so "["
// without a code file gives 3.
TEST(PairTest, ShowsTheCodeOrTellsWhyThereIsNone) {
  const std::string kNoCode = "Кода привязки ещё нет: служба запускается (или не запущена). Повторите через минуту.\n";
  const std::string kOwned =
      "Сервер уже привязан к владельцу. Управление — в Korvel Veko: «Устройства» → этот сервер → «Управлять домом».\n"
      "Новое устройство привязывается кодом с устройства владельца: Korvel Veko → «Устройства» → «Добавить».\n";
  struct Case {
    const char* name;
    // No value means the file is not created. That differs from an empty file: an empty pair.txt
    // gives 0, a missing one 3.
    std::optional<std::string> pair_txt, peers;
    int code;
  };
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, 3},
      {"empty peers", std::nullopt, "[]", 3},
      {"peers not an array", std::nullopt, R"({"a":1})", 3},
      {"peers not JSON", std::nullopt, "[", 3},
      {"owned", std::nullopt, R"([{"id":"a"},{"id":"b"}])", 2},
      // Paired outward: the file is still there, but its code is no longer accepted.
      {"used code", "endpointabc?pair=0123\n", R"([{"id":"a"},{"id":"b"}])", 2},
      {"code with empty peers", "endpointabc\n", "[]", 0},
      {"empty code", "", std::nullopt, 0},
      {"code not UTF-8 counts as none", std::string("\xff\xfe"), R"([{"id":"a"}])", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.pair_txt) write_file(dir / "pair.txt", *c.pair_txt);
    if (c.peers) write_file(dir / "link_peers.json", *c.peers);
    const auto run = pair_in(dir.path());
    EXPECT_EQ(run.code, c.code);
    if (c.code == 3) {
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, kNoCode);
    } else if (c.code == 2) {
      EXPECT_EQ(run.out, kOwned);
      EXPECT_EQ(run.err, "");
    } else {
      // Without a newline find returns npos and substr keeps the whole text, so the empty code
      // stays empty.
      std::string code = c.pair_txt->substr(0, c.pair_txt->find('\n'));
      // rfind with position 0 can match only at the very start, which makes this a prefix check.
      EXPECT_EQ(run.out.rfind("Отсканируйте QR в Korvel Mirel", 0), 0u);
      const std::string tail = "Код:\n" + code + "\n";
      // Stops the test here if the output is too short, since the unsigned subtraction below would
      // wrap around.
      ASSERT_GE(run.out.size(), tail.size());
      EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail);
      // The QR code of the trimmed code sits between the instructions and the code.
      auto qr = render_terminal_qr(code);
      // Failing to draw the QR code is not fatal: the exit code is still 0 and the plain code is
      // still printed, with the reason on stderr.
      if (qr) {
        EXPECT_NE(run.out.find(*qr + "\nКод:"), std::string::npos);
      } else {
        EXPECT_EQ(run.err, fmt::format("QR не построен: {}\n", qr.error()));
      }
    }
    // Nothing is written.
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
    // Each flag converts to 0 or 1, so the sum is the number of files this case put there itself.
    EXPECT_EQ(files, size_t(c.pair_txt.has_value()) + size_t(c.peers.has_value()));
  }
}

TEST(PairTest, TerminalQrIsASquareWithAQuietZone) {
  auto qr = render_terminal_qr("endpointabcdefghijklmnopqrstuvwxyz234567");
  ASSERT_OK(qr);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = qr->find('\n', start)) != std::string::npos; start = nl + 1) lines.push_back(qr->substr(start, nl - start));
  // The text has no newline at its end, so the last line is left over after the loop and added
  // here.
  lines.push_back(qr->substr(start));
  // One character per module column; the first line is all quiet zone (light).
  const size_t width = utf8_count(lines[0]);
  // The smallest QR code is 21 modules wide; the other four columns belong to the quiet zone.
  EXPECT_GE(width, 21u + 4u);
  // One text line covers two rows of modules, and an odd count rounds up: 25 rows need 13 lines.
  EXPECT_EQ(lines.size(), (width + 1) / 2);
  for (const auto& l : lines) EXPECT_EQ(utf8_count(l), width);
  std::string light;
  for (size_t i = 0; i < width; ++i) light += "█";
  EXPECT_EQ(lines[0], light);
}

}  // namespace
}  // namespace korvel
