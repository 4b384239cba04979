// The "updates" section of the Devices page in the real browser: korvel's browser started
// by the real korvel from copies of the programs in its data directory's "app" folder (the
// one place an installed copy updates itself from), its korvel-server pointed by the test
// build's settings at a stand-in update server on 127.0.0.1 whose releases are signed by
// the real korvel-sign under a key made for the test. The tests use only the page and read
// back what the core wrote; the section is photographed into <build>/screens.
#include <gtest/gtest.h>

#include "tests/features/update/update_fixture.h"
#include "tests/launcher/pages_support.h"
#include "tests/launcher/update_settings.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using pages::Device;
using pages::lit;

constexpr const char* kArtefact = "veko-linux-x86_64";

class UpdatesPages : public pages::UpdateSettingsTest {
 protected:
  std::string tag(const std::string& side) const {
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + side;
  }
};

// The page's expression: the section shows the update state `state` and its line holds `part`.
std::string shows(const std::string& state, const std::string& part) {
  return "document.querySelector('#upd-state') && document.querySelector('#upd-state').dataset.state === " +
         lit(state) + " && document.querySelector('#upd-state').textContent.includes(" + lit(part) + ")";
}

bool auto_setting(const Device& d) {
  const json doc = json::parse(testing::read_file(d.home().data() / "link_update.json"), nullptr, false);
  return doc.is_object() && doc.value("auto", true);
}

int requests_for(const testing::UpdateTestServer& server, const std::string& path) {
  int n = 0;
  for (const auto& r : server.requests()) n += r.path == path;
  return n;
}

// Checked from the page: nothing newer, then a manifest whose signature fails, then a new
// version, offered only while automatic mode is off; installed from the page, the section
// shows the download, the verified file ready and the installation, and the installer
// starts as a requested installation ("/S /RUN").
TEST_F(UpdatesPages, ANewVersionIsCheckedDownloadedAndInstalledFromThePage) {
  testing::UpdateRelease release;
  release.publish("1.0.9", kArtefact, "/update/veko-1.0.9.bin", "the running version");
  release.point_here();
  const fs::path ran = release.dir / "installer-ran";
  // The installer of the new version only records how it was started.
  const std::string installer = "#!/bin/sh\necho \"$@\" > '" + ran.string() + "'\n";
  const std::string artefact_path = "/update/veko-1.0.10.bin";

  Device a(tag("a"));
  a.run_installed();
  ASSERT_OK(a.start());
  a.open("my_devices.html#updates");
  ASSERT_TRUE(a.until("document.querySelector('#upd-current') && "
                      "document.querySelector('#upd-current').textContent === 'Установлена версия 1.0.9'"))
      << a.text();
  EXPECT_EQ(a.js("return document.querySelector('#upd-auto').checked;"), true);

  a.click("#upd-check");
  ASSERT_TRUE(a.until(shows("latest", "Установлена последняя версия"))) << a.text();
  EXPECT_EQ(a.js("return document.querySelector('#upd-checked').textContent.includes('напрямую');"), true) << a.text();
  EXPECT_EQ(a.js("return !!document.querySelector('#upd-latest');"), true);
  EXPECT_EQ(a.js("return document.querySelector('#upd-install').disabled;"), true);

  // A signature that does not match the manifest: the core's words, shown as an error.
  release.server.put("/update/manifest.json.sig", std::string(128, '0'));
  a.click("#upd-check");
  ASSERT_TRUE(a.until(shows("error", "Обновление не удалось: подпись манифеста не сходится"))) << a.text();
  EXPECT_EQ(a.js("return document.querySelector('#upd-state').classList.contains('bad');"), true);

  // Automatic mode off: the box follows the core's setting, and the setting is kept.
  a.click("#upd-auto");
  ASSERT_TRUE(a.until("!document.querySelector('#upd-auto').checked")) << a.text();
  EXPECT_FALSE(auto_setting(a));

  // A new version is offered; with automatic mode off it is not downloaded.
  release.publish("1.0.10", kArtefact, artefact_path, installer);
  a.click("#upd-check");
  ASSERT_TRUE(a.until(shows("available", "Доступна версия 1.0.10"))) << a.text();
  EXPECT_EQ(a.js("return document.querySelector('#upd-latest').textContent;"), "На сервере обновлений: версия 1.0.10");
  EXPECT_EQ(a.js("return document.querySelector('#upd-notes').textContent;"), "Что нового: исправления");
  EXPECT_EQ(a.js("return document.querySelector('#upd-hint').textContent.includes('по кнопке «Установить»');"), true)
      << a.text();
  EXPECT_EQ(a.js("return document.querySelector('#upd-install').disabled;"), false);
  EXPECT_EQ(requests_for(release.server, artefact_path), 0);
  a.shot("updates");

  // Every state the section draws from now on, in order, one line each.
  ASSERT_EQ(a.js("const root = document.documentElement; root.dataset.seen = '';"
                 " const note = () => { const s = document.querySelector('#upd-state'); if (!s) return;"
                 " const p = document.querySelector('#upd-progress');"
                 " const line = s.dataset.state + '|' + s.textContent + (p ? '|' + p.value + '/' + p.max : '') + '\\n';"
                 " if (!root.dataset.seen.endsWith(line)) root.dataset.seen += line; };"
                 " new window.MutationObserver(note).observe(document.querySelector('#section'),"
                 " {childList: true, subtree: true}); return true;"),
            true);
  // The download waits on the server until the page has shown it.
  release.server.hold(true, artefact_path);
  a.click("#upd-install");
  ASSERT_TRUE(a.until(shows("downloading", "Скачиваю версию 1.0.10: 0%") +
                      " && document.querySelector('#upd-progress') && document.querySelector('#upd-bytes')"
                      ".textContent === " + lit("0 Б из " + std::to_string(installer.size()) + " Б")))
      << a.text();
  EXPECT_EQ(a.js("return document.querySelector('#upd-install').disabled && document.querySelector('#upd-check').disabled;"),
            true);
  a.shot("updates-downloading");
  // Switched on while the download runs: a check still going on reads it as it decides.
  a.click("#upd-auto");
  ASSERT_TRUE(a.until("document.querySelector('#upd-auto').checked")) << a.text();
  EXPECT_TRUE(auto_setting(a));
  release.server.hold(false);

  ASSERT_TRUE(testing::eventually([&] { return testing::read_file(ran) == "/S /RUN\n"; }, 60s)) << a.text();
  ASSERT_TRUE(a.until("document.documentElement.dataset.seen.includes('installing|')")) << a.text();
  const json seen = a.js("return document.documentElement.dataset.seen;");
  ASSERT_TRUE(seen.is_string());
  const std::string lines = seen.get<std::string>();
  const auto downloading = lines.find("downloading|Скачиваю версию 1.0.10: 0%|0/" + std::to_string(installer.size()));
  const auto ready = lines.find("ready|Версия 1.0.10 скачана и проверена — готова к установке\n");
  const auto installing = lines.find("installing|Устанавливаю версию 1.0.10 — программа перезапустится\n");
  EXPECT_NE(downloading, std::string::npos) << lines;
  EXPECT_NE(ready, std::string::npos) << lines;
  EXPECT_NE(installing, std::string::npos) << lines;
  EXPECT_LT(downloading, ready) << lines;
  EXPECT_LT(ready, installing) << lines;
  EXPECT_EQ(requests_for(release.server, artefact_path), 1);
}

// A build without an update key: the section says so in one line and offers nothing to press.
TEST_F(UpdatesPages, WithoutAnUpdateKeyTheSectionSaysOff) {
  ::setenv("KORVEL_TEST_UPDATE_KEY", "/dev/null", 1);
  Device a(tag("a"));
  ASSERT_OK(a.start());
  a.open("my_devices.html#updates");
  ASSERT_TRUE(a.until(shows("off", "Обновление выключено: в эту сборку не встроен ключ, которым подписаны новые версии")))
      << a.text();
  EXPECT_EQ(a.js("return document.querySelector('#upd-current').textContent;"), "Установлена версия 1.0.9");
  EXPECT_EQ(a.js("return document.querySelectorAll('#upd-check, #upd-install, #upd-auto, #upd-latest').length;"), 0);
  a.shot("updates-off");
}

}  // namespace
}  // namespace korvel
