// The family Cloud on the Devices page of real browsers: two relatives, each on korvel's
// browser with a korvel-server of its own on 127.0.0.1. The owner's desktop grants Cloud
// space on its page, the relative joins with the code on hers, puts a file there, gets it
// back and deletes it, puts there a file of her disk, and the owner's page
// follows the usage; the space is taken back at the end. The two become relatives first in
// their Communicators' Family.

#include <gtest/gtest.h>

#include "tests/launcher/esr_files.h"
#include "tests/launcher/pages_support.h"
#include "tests/support/server_process.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pages::Device;
using pages::lit;

class FamcloudPages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(testing::kEsrDir / "firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed (scripts/setup.sh)";
  }
  std::string tag(const std::string& side) const {
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + side;
  }
};

TEST_F(FamcloudPages, ARelativeGetsSpaceJoinsAndKeepsAFileOnTheOwnersNode) {
  Device a(tag("a")), b(tag("b"));
  testing::TempDir tmp;
  pages::DesktopStandIn desktop(tmp.path() / "desktop");
  ::setenv("KORVEL_CAMERA_INPUT", pages::kCameraPicture, 1);
  ASSERT_OK(a.start());
  ASSERT_OK(b.start());
  ::unsetenv("KORVEL_CAMERA_INPUT");
  desktop.done();
  // The daughter makes the owner her mother in the Communicators' Family, as a person does.
  ASSERT_NO_FATAL_FAILURE(pages::mother_and_daughter(a, b));

  // The owner's desktop offers its relative and grants her 2 GB.
  a.open("my_devices.html#famcloud");
  ASSERT_TRUE(a.until("document.querySelector('#sections a.on').dataset.section === 'famcloud'"
                      " && document.querySelector('#fc-free')"))
      << a.text();
  ASSERT_TRUE(a.until("[...document.querySelectorAll('#fc-relative option')].some((o) => o.textContent === 'Ольга Петрова')"))
      << a.text();
  a.type("#fc-quota", "0");
  a.click("#fc-grant");
  EXPECT_TRUE(a.until(a.has_notice("от 1 до 100000 ГБ"), 30s)) << a.text();
  a.type("#fc-quota", "2");
  a.click("#fc-grant");
  ASSERT_TRUE(a.until("document.querySelector('#fc-grants li.fc-grant .fc-code')"
                      " && document.querySelector('#fc-grants li.fc-grant .fc-code').value.includes('?fc=')"
                      " && document.querySelector('#fc-grants li.fc-grant .fc-ticket-box img.qr')",
                      60s))
      << a.text();
  EXPECT_NE(a.text().find("занято 0 Б из 2,0 ГБ, файлов: 0"), std::string::npos) << a.text();
  const std::string grant = a.js("return document.querySelector('#fc-grants li.fc-grant').dataset.id;");
  const std::string code = a.js("return document.querySelector('#fc-grants li.fc-grant .fc-code').value;");
  ASSERT_TRUE(code.starts_with("endpoint")) << code;
  // One relative, one grant: a second one is refused with the core's words.
  a.click("#fc-grant");
  EXPECT_TRUE(a.until(a.has_notice("уже есть Облако на этом узле"), 30s)) << a.text();

  // The relative: a text that is no code is refused; the code joins the cloud.
  b.open("my_devices.html#famcloud");
  ASSERT_TRUE(b.until("document.querySelector('#fc-no-joined')")) << b.text();
  b.type("#fc-code-input", "не код");
  b.click("#fc-join");
  EXPECT_TRUE(b.until(b.has_notice("Облако для Семьи: это не код Облака для Семьи"), 30s)) << b.text();
  b.type("#fc-code-input", code);
  b.click("#fc-join");
  ASSERT_TRUE(b.until(b.has_notice("подключено"), 90s)) << b.text();
  const std::string cloud = ".fc-cloud[data-id=" + lit(grant) + "]";
  ASSERT_TRUE(b.until("document.querySelector(" + lit(cloud + " .fc-empty") + ")", 60s)) << b.text();
  EXPECT_TRUE(a.until("document.querySelector('#fc-grants li.fc-grant .fc-devices li')", 60s)) << a.text();

  // A file of her disk, put there from the page through the system's dialog, by its path.
  const fs::path file = b.home().home() / "Отчёт семьи.txt";
  std::string content;
  for (int i = 0; content.size() < 300'000; ++i) content += "Строка отчёта №" + std::to_string(i) + "\n";
  testing::write_file(file, content);
  desktop.answer_file(file);
  b.click(cloud + " .fc-pick");
  EXPECT_TRUE(b.until(b.has_notice("Файл выложен в Облако родственника"), 90s)) << b.text();
  const std::string row = cloud + " .fc-file[data-name=\"Отчёт семьи.txt\"]";
  ASSERT_TRUE(b.until("document.querySelector(" + lit(row) + ")", 120s)) << b.text();

  // The owner's node holds it, encrypted, and the owner's page shows what it takes.
  const fs::path held = a.home().home() / "Korvel" / "Облако" / ".famcloud" / grant;
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(held / "index.json"); }, 30s));
  int objects = 0;
  for (const auto& e : fs::directory_iterator(held)) {
    if (e.path().extension() != ".bin") continue;
    ++objects;
    EXPECT_GT(fs::file_size(e.path()), content.size());
    EXPECT_EQ(testing::read_file(e.path()).find("Строка отчёта"), std::string::npos);
  }
  EXPECT_EQ(objects, 1);
  EXPECT_TRUE(a.until("document.querySelector('#fc-grants li.fc-grant .fc-usage').textContent.includes('файлов: 1')"
                      " && !document.querySelector('#fc-grants li.fc-grant .fc-usage').textContent.includes('занято 0 Б')",
                      60s))
      << a.text();
  // The notices of the refused steps stay until closed; the photograph shows the section.
  a.js("document.querySelectorAll('#notices .x').forEach((x) => x.click());");
  a.shot("famcloud");

  // Downloaded again from the relative's page: the same bytes.
  b.click(row + " .fc-get");
  ASSERT_TRUE(b.until("document.querySelector(" + lit(row + " .fc-saved") + ")", 90s)) << b.text();
  const std::string path = b.js("return document.querySelector(" + lit(row + " .fc-saved") + ").dataset.path;");
  EXPECT_TRUE(testing::read_file(path) == content) << path;
  EXPECT_NE(b.text().find("из 2,0 ГБ"), std::string::npos) << b.text();
  b.js("document.querySelectorAll('#notices .x').forEach((x) => x.click());");
  b.shot("famcloud");

  // A new name stays with the file: a page opened afresh lists it from the node under
  // that name. Deleted, the file frees the owner's space.
  b.click(row + " .fc-rename");
  b.type(row + " .fc-name", "Отчёт за год.txt");
  b.click(row + " .fc-name-save");
  const std::string renamed = cloud + " .fc-file[data-name=\"Отчёт за год.txt\"]";
  ASSERT_TRUE(b.until("document.querySelector(" + lit(renamed) + ")", 30s)) << b.text();
  b.js("window.korvelBeforeReload = true; location.reload();");
  ASSERT_TRUE(b.until("!window.korvelBeforeReload && document.querySelector(" + lit(cloud + " .fc-files") + ")", 60s))
      << b.text();
  // The listing may have been asked before the node took the name: asked again until it has.
  ASSERT_TRUE(testing::eventually(
      [&] {
        b.click(cloud + " .fc-refresh");
        return b.until("document.querySelector(" + lit(renamed) + ")", 5s);
      },
      60s))
      << b.text();
  b.click(renamed + " .fc-del");
  ASSERT_TRUE(b.until("document.querySelector(" + lit(cloud + " .fc-empty") + ")", 60s)) << b.text();

  // A second file goes the same way and is deleted again.
  const fs::path recipe_file = b.home().home() / "Рецепт.txt";
  testing::write_file(recipe_file, "Рецепт пирога от бабушки\n");
  desktop.answer_file(recipe_file);
  b.click(cloud + " .fc-pick");
  EXPECT_TRUE(b.until(b.has_notice("Файл выложен в Облако родственника"), 90s)) << b.text();
  const std::string recipe = cloud + " .fc-file[data-name=\"Рецепт.txt\"]";
  ASSERT_TRUE(b.until("document.querySelector(" + lit(recipe) + ")", 60s)) << b.text();
  b.click(recipe + " .fc-del");
  ASSERT_TRUE(b.until("document.querySelector(" + lit(cloud + " .fc-empty") + ")", 60s)) << b.text();
  EXPECT_TRUE(a.until("document.querySelector('#fc-grants li.fc-grant .fc-usage').textContent.includes('занято 0 Б')", 60s))
      << a.text();

  // The owner takes the empty space back at once; the relative's page sees the cloud taken.
  a.click("#fc-grants li.fc-grant .fc-release");
  EXPECT_TRUE(a.until(a.has_notice("место забрано сразу"), 60s)) << a.text();
  EXPECT_TRUE(a.until("!document.querySelector('#fc-grants')", 30s)) << a.text();
  EXPECT_FALSE(fs::exists(held));
  // The node tells the relative's device at once while their connection is open, and
  // answers so to her next request otherwise.
  ASSERT_TRUE(testing::eventually(
      [&] {
        if (b.until("document.querySelector(" + lit(cloud) + ").dataset.state === 'revoked'", 5s)) return true;
        b.js("const r = document.querySelector(" + lit(cloud + " .fc-refresh") + "); if (r) r.click();");
        return false;
      },
      90s))
      << b.text();
  EXPECT_NE(b.text().find("Облако забрано владельцем"), std::string::npos) << b.text();
  b.click(cloud + " .fc-leave");
  EXPECT_TRUE(b.until("document.querySelector('#fc-no-joined')", 60s)) << b.text();
}

}  // namespace
}  // namespace korvel
