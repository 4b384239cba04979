// The "home" section of the Devices page in the real browser: korvel's browser becomes the
// owner of a real headless korvel-server by the code the server published, and manages it
// from the page over the home protocol. The server's update is pointed at the stand-in
// update server, so that a check asked from the page has an answer on this machine.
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

// The page's expression: the row of the management part `part` says `text`.
std::string part_says(const std::string& part, const std::string& text) {
  return "document.querySelector('#home-parts li[data-part=" + lit(part) + "]') && document.querySelector("
         "'#home-parts li[data-part=" + lit(part) + "]').textContent.endsWith(" + lit(text) + ")";
}

using HomePages = pages::UpdateSettingsTest;

TEST_F(HomePages, TheOwnerSeesTheHomeItsDevicesAndManagesItsUpdate) {
  testing::UpdateRelease release;
  release.publish("1.0.9", "veko-server-linux-x86_64", "/update/veko-server-1.0.9.bin", "the running version");
  release.point_here();
  testing::TempDir tmp;
  Device a("a");
  ASSERT_OK(a.start());

  // Before the pairing the section names the place where the code goes, which exists.
  a.open("my_devices.html#home");
  ASSERT_TRUE(a.until("document.querySelector('#home-none')")) << a.text();
  EXPECT_EQ(a.js("return document.querySelector('#home-none').textContent.includes("
                 "'вставьте напечатанный им код в «Устройства» → поле «Код с другого устройства» → «Подключить»');"),
            true)
      << a.text();

  testing::ServerDevice home(tmp, "home");
  pages::pair_home(a, home);
  const json me = a.js("return document.querySelector('#devices li[data-me=\"1\"]').dataset.id;");
  ASSERT_TRUE(me.is_string());
  EXPECT_EQ(a.js("return document.querySelector('#pair-input').placeholder;"), "Код с другого устройства");

  a.open("my_devices.html#home");
  ASSERT_TRUE(a.until("document.querySelector('#home-link') && document.querySelector('#home-link').dataset.link === 'open'"))
      << a.text() << home.program().err();
  ASSERT_TRUE(a.until("document.querySelector('#home-info')")) << a.text();
  EXPECT_EQ(a.js("return document.querySelector('#home-info').textContent;"),
            "сервер, без экрана · версия 1.0.9 · veko-server-linux-x86_64")
      << a.text();
  EXPECT_EQ(a.js("return !!document.querySelector('#home-started');"), true);

  // The owner's devices that the home serves: here the browser's own.
  ASSERT_TRUE(a.until("document.querySelectorAll('#home-devices li').length === 1")) << a.text();
  EXPECT_EQ(a.js("return document.querySelector('#home-devices li').dataset.id;"), me);
  EXPECT_EQ(a.js("return document.querySelector('#home-devices li').textContent.endsWith('это устройство');"), true)
      << a.text();

  // Every part of the management answers from the home: none is left waiting.
  ASSERT_TRUE(a.until(part_says("service", "отвечает") + " && " + part_says("update", "отвечает"))) << a.text();
  ASSERT_TRUE(a.until("![...document.querySelectorAll('#home-parts li')].some((li) => li.dataset.ok === '')")) << a.text();

  // The home's update, managed from here: a check the home answers, and its automatic mode.
  ASSERT_TRUE(a.until("document.querySelector('#home-version') && "
                      "document.querySelector('#home-version').textContent === 'На сервере версия 1.0.9'"))
      << a.text();
  a.click("#home-check");
  ASSERT_TRUE(a.until("document.querySelector('#home-update').dataset.state === 'latest'", 150s)) << a.text();
  EXPECT_EQ(a.js("return document.querySelector('#home-update').textContent;"), "Установлена последняя версия");
  ASSERT_TRUE(a.until("document.querySelector('#home-auto') && document.querySelector('#home-auto').checked")) << a.text();
  a.click("#home-auto");
  ASSERT_TRUE(a.until("!document.querySelector('#home-auto').checked")) << a.text();
  // The box shows the answer as soon as the home has taken the change; its state file is
  // written on the home's own time after that.
  json doc;
  EXPECT_TRUE(testing::eventually([&] {
    doc = json::parse(testing::read_file(home.dir() / "link_update.json"), nullptr, false);
    return doc.is_object() && doc.value("auto", true) == false;
  }, 10s)) << doc;
  a.shot("home");
}

}  // namespace
}  // namespace korvel
