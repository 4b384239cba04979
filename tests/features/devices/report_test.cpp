/*
 * Checks the device report from its parts up to the whole: cutting the tail of a log file,
 * blanking secrets in text, then a full report built by a test device. The last test feeds the
 * report with in-memory devices, a temporary browser log and a line written through diag_log, so
 * it also shows that the tail and redaction rules hold in the assembled text. The report is built
 * twice on the same device, first with working sources and then with failing ones.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/diag.h"
#include "core/link/device_names.h"
#include "features/devices/devices.h"
#include "tests/features/devices/devices_test_util.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

TEST(FileTailTest, LastLinesOfTheLastMebibyteWithoutCr) {
  testing::TempDir dir;
  const auto file = dir.path() / "browser.log";
  {
    // The inner scope closes the stream, so all lines are flushed before the tail is read.
    std::ofstream out(file, std::ios::binary);
    // About 3 MiB of lines ending with CR LF.
    for (int i = 0; out.tellp() < 3 * 1048576; ++i) out << "строка журнала номер " << i << " " << std::string(40, 'x') << "\r\n";
  }
  auto tail = file_tail_lines(file, 400);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->find('\r'), std::string::npos);
  EXPECT_EQ(std::count(tail->begin(), tail->end(), '\n'), 400);
  EXPECT_EQ(tail->back(), '\n');
  std::ifstream in(file, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The search starts before the final CR LF and runs backwards, so it finds the start of the last
  // line; the resize then drops those two bytes, since the tail ends its lines with LF alone.
  std::string last = all.substr(all.rfind("строка", all.size() - 3));
  last.resize(last.size() - 2);
  EXPECT_TRUE(tail->ends_with(last + "\n")) << last;

  EXPECT_FALSE(file_tail_lines(dir.path() / "missing.log", 10).has_value());
  std::ofstream(dir.path() / "empty.log").close();
  // An existing empty file gives one line break, while a missing file gives no value.
  EXPECT_EQ(file_tail_lines(dir.path() / "empty.log", 10), "\n");
  std::ofstream(dir.path() / "short.log") << "a\r\nb\nc";
  // The last line counts even without a line break and gains one: of a, b and c, asking for 2
  // gives "b\nc\n".
  EXPECT_EQ(file_tail_lines(dir.path() / "short.log", 2), "b\nc\n");
}

TEST(ReportRedactTest, CodesTokensAndKeysAreHidden) {
  const std::string code(32, 'a');
  const std::string id(64, 'b');
  struct Case {
    std::string in;
    std::string want;
  };
  // A bare run of 32 characters is hidden, but a 64-character device id stays readable; the same
  // length under "key" is hidden. Values end at "&", a space or the closing quote, and "monkey="
  // must not match as "key=".
  const std::vector<Case> cases = {
      {"ticket endpointabc?pair=" + code, "ticket endpointabc?pair=[скрыто]"},
      {"join korvel:x?family=Zx9_-q&gw=abc end", "join korvel:x?family=[скрыто]&gw=[скрыто] end"},
      {"{\"token\":\"fcm:AAA.bbb\",\"key\":\"" + std::string(64, 'c') + "\"}",
       "{\"token\":\"[скрыто]\",\"key\":\"[скрыто]\"}"},
      {"код " + code + " введён", "код [скрыто] введён"},
      {"устройство " + id + " на связи", "устройство " + id + " на связи"},
      {"monkey=banana", "monkey=banana"},
      {"qr korvel:abc?contact=Q1w2e3 shown", "qr korvel:abc?contact=[скрыто] shown"},
      {"{\"t\":\"request\",\"code\":\"xyz\"}", "{\"t\":\"request\",\"code\":\"[скрыто]\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(report_redact(c.in), c.want) << c.in;
}

class DeviceReportTest : public testing::LinkHarness {};

TEST_F(DeviceReportTest, SectionsInOrderAndSecretsRedacted) {
  testing::MemoryDevices mem;
  // The first list holds microphones, the second outputs; the empty one yields the "no outputs"
  // line expected below.
  mem.audio->set(std::vector<AudioDevice>{{"1", "Встроенный", "ALSA", false}, {"2", "Гарнитура", "ALSA", true}},
                 std::vector<AudioDevice>{});
  testing::TempDir browser;
  {
    std::ofstream out(browser.path() / "browser.log", std::ios::binary);
    for (int i = 0; i < 1000; ++i) out << "browser line " << i << "\r\n";
  }
  DevicesOptions o = mem.options();
  o.browser_dir = browser.path();
  testing::TestDevice& d = device("Стол", testing::devices_options(o));
  const std::string code = "0123456789abcdef0123456789abcdef";
  diag_log("link: билет endpointxyz?pair=" + code);

  std::string r = drive(devlog_report(d.node));
  EXPECT_TRUE(r.starts_with("Korvel Veko 1.0.9 · Linux x86_64 · тип: ")) << r.substr(0, 200);
  EXPECT_NE(r.find("«Стол»\nid: " + short_id(own_id(*d.node)) + "\nвремя: "), std::string::npos);
  // Browser lines run from 0 to 999 and the section opens at 600, so it holds the last 400.
  std::vector<std::string> marks = {"питание: аккумулятора нет\n",
                                    "\n──── звук ────\n",
                                    "микрофон: Встроенный [ALSA]\n",
                                    "микрофон: Гарнитура [ALSA] — по умолчанию\n",
                                    "выводов звука нет\n",
                                    "звонка сейчас нет\n",
                                    "\n──── журнал ядра (",
                                    "\n──── журнал Коммуникатора (последние строки comm.log) ────\n",
                                    "\n──── журнал браузера (последние строки browser.log) ────\nbrowser line 600\n"};
  size_t at = 0;
  for (const auto& m : marks) {
    size_t next = r.find(m, at);
    ASSERT_NE(next, std::string::npos) << m;
    // Searching on from the end of each match enforces the order of the sections, not just their
    // presence.
    at = next + m.size();
  }
  EXPECT_TRUE(r.ends_with("browser line 999\n"));
  EXPECT_EQ(r.find('\r'), std::string::npos);
  EXPECT_EQ(r.find(code), std::string::npos);
  // Proves the logged line did reach the report, so the missing code above means redaction and not
  // an absent line.
  EXPECT_NE(r.find("?pair=[скрыто]"), std::string::npos);

  std::filesystem::remove(browser.path() / "browser.log");
  // A failing source must not fail the report: its error text takes the place of the microphone
  // list, and the sections after it still follow.
  mem.audio->set(fail(Error(ErrorKind::kIo, "нет звуковой системы")), std::vector<AudioDevice>{});
  r = drive(devlog_report(d.node));
  EXPECT_NE(r.find("микрофоны: ошибка нет звуковой системы\n"), std::string::npos);
  EXPECT_TRUE(r.ends_with("\n──── журнала браузера нет ────\n"));
}

}  // namespace
}  // namespace korvel
