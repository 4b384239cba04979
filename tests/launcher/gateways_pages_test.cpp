// The "gateways" section of the Devices page in two real browsers: an owner and a guest,
// each korvel's browser started by the real korvel with its own korvel-server on
// 127.0.0.1. The owner switches the gateway on and issues a pass; the guest joins by the
// code that the owner's page shows (and once more by a picture of its QR code), routes the
// browser through the gateway and loads a page of a small web server of the test through it.
// The sections are photographed into <build>/screens.
#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/launcher/esr_files.h"
#include "tests/launcher/pages_support.h"
#include "tests/support/http_server.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using pages::Device;
using pages::lit;

constexpr std::string_view kPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>За шлюзом</title></head>"
    "<body><h1>Страница через шлюз</h1></body></html>";

// The gateway of the test may tunnel to the test's site on this machine (test builds only);
// the children of korvel take the variable from the test's environment.
class GatewayLoopback {
 public:
  GatewayLoopback() { ::setenv("KORVEL_TEST_GW_LOOPBACK", "1", 1); }
  ~GatewayLoopback() { ::unsetenv("KORVEL_TEST_GW_LOOPBACK"); }
};

class GatewaysPages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(testing::kEsrDir / "firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed (scripts/setup.sh)";
  }
};

const std::string kJoined = "document.querySelector('#gw-joined li.gw-joined')";
const std::string kPass = "document.querySelector('#gw-passes li.gw-pass')";

// The owner's pass with a device limit, a traffic limit and confirmation; the guest joins by
// the pasted code, waits for the owner, is let in, goes through the gateway to the test's
// site and sees what it used; a QR picture of the code joins the same pass again; leaving
// takes the browser's route back to direct.
TEST_F(GatewaysPages, AGuestJoinsByTheOwnersCodeAndLoadsAPageThroughTheGateway) {
  GatewayLoopback loopback;
  testing::HttpTestServer site({.pages = [](const std::string&) {
    return testing::HttpTestServer::Page{"text/html; charset=utf-8", std::string(kPage)};
  }});
  Device guest("a");
  Device owner("b");
  ASSERT_OK(owner.start());
  ASSERT_OK(guest.start());

  // The owner: the gateway on, a pass for the guest with confirmation, its code shown at once.
  owner.open("my_devices.html#gateways");
  ASSERT_TRUE(owner.until("document.querySelector('#gw-on') && document.querySelector('#gw-owner-state')")) << owner.text();
  EXPECT_TRUE(owner.until("document.querySelector('#gw-owner').textContent.includes('Пропусков пока нет')")) << owner.text();
  owner.click("#gw-on");
  ASSERT_TRUE(owner.until("document.querySelector('#gw-owner-state').textContent === 'Шлюз включён'")) << owner.text();
  // A ceiling for all guests: 0 is refused in the core's words, a number is kept.
  owner.type("#gw-cap-down", "0");
  owner.click("#gw-caps-save");
  EXPECT_TRUE(owner.until(owner.has_notice("потолок скорости — больше нуля"), 30s)) << owner.text();
  owner.type("#gw-cap-down", "8000");
  owner.click("#gw-caps-save");
  EXPECT_TRUE(owner.until("document.querySelector('#gw-caps-now').textContent === "
                          "'Потолок скорости для всех гостей: к гостям 8000 кбит/с, от гостей без потолка'"))
      << owner.text();
  // A pass without a name is refused on the page.
  owner.click("#gw-pass-save");
  EXPECT_TRUE(owner.until(owner.has_notice("Напишите, для кого пропуск"), 30s)) << owner.text();
  owner.type("#gw-pass-name", "Соседка");
  owner.type("#gw-pass-max", "2");
  owner.type("#gw-pass-limit", "50");
  owner.type("#gw-pass-period", "day");
  owner.js("document.querySelector('#gw-pass-confirm').checked = true;");
  owner.click("#gw-pass-save");
  ASSERT_TRUE(owner.until(kPass + " && " + kPass + ".textContent.includes('Соседка')")) << owner.text();
  EXPECT_TRUE(owner.until(kPass + ".textContent.includes('устройств до 2 · 50,0 МБ в день')")) << owner.text();
  const std::string code_box = kPass + ".querySelector('textarea.gw-pass-code')";
  ASSERT_TRUE(owner.until(code_box + " && " + code_box + ".value.includes('?gw=') && " + kPass + ".querySelector('img.qr')"))
      << owner.text();
  const std::string code = owner.js("return " + code_box + ".value;");
  EXPECT_TRUE(owner.until(kPass + ".textContent.includes('Устройств гостя пока нет')")) << owner.text();
  owner.js("document.querySelectorAll('#notices .notice').forEach((n) => n.remove());"
           " document.querySelector('#gw-owner').scrollIntoView();");
  owner.shot("gateways-owner");

  // The guest: what is no code is refused in the core's words; the owner's code joins.
  guest.open("my_devices.html#gateways");
  ASSERT_TRUE(guest.until("document.querySelector('#gw-join-card')")) << guest.text();
  EXPECT_TRUE(guest.until("document.querySelector('#section').textContent.includes('Шлюзов пока нет')")) << guest.text();
  // The code decides what it is: text that names no device is no code, whatever it holds.
  guest.type("#gw-code", "abc?gw=123");
  guest.click("#gw-join");
  EXPECT_TRUE(guest.until(guest.has_notice("это не QR устройства Korvel («Система» → «Добавить»)"), 30s)) << guest.text();
  guest.type("#gw-code", code);
  guest.click("#gw-join");
  ASSERT_TRUE(guest.until(kJoined + " && " + kJoined + ".dataset.state === 'pending'", 60s)) << guest.text();
  EXPECT_TRUE(guest.until(kJoined + ".querySelector('.gw-state').textContent === 'ждёт подтверждения владельца'")) << guest.text();
  EXPECT_TRUE(guest.until(kJoined + ".querySelector('.name').textContent.length > 0 && " + kJoined +
                          ".querySelector('.gw-terms').textContent.includes('50,0 МБ в день')"))
      << guest.text();
  EXPECT_TRUE(guest.js("return " + kJoined + ".querySelector('button.gw-route-set').disabled;").get<bool>());

  // The owner lets the guest's device in; the guest's page learns it from the gateway.
  const std::string waiting = kPass + ".querySelector('li.gw-guest[data-state=\"pending\"]')";
  ASSERT_TRUE(owner.until(waiting, 60s)) << owner.text();
  EXPECT_TRUE(owner.until(waiting + ".textContent.includes('ждёт вашего подтверждения')")) << owner.text();
  owner.click("#gw-passes li.gw-guest[data-state=\"pending\"] button.gw-approve");
  ASSERT_TRUE(owner.until(kPass + ".querySelector('li.gw-guest[data-state=\"ok\"]')")) << owner.text();
  guest.click("#gw-refresh");
  ASSERT_TRUE(guest.until(kJoined + ".dataset.state === 'ok' && " + kJoined + ".querySelector('.gw-state').textContent === 'работает'",
                          60s))
      << guest.text();

  // The browser's route through the gateway, then the test's site in a tab of its own.
  guest.click("#gw-joined li.gw-joined button.gw-route-set");
  ASSERT_TRUE(guest.until(kJoined + ".dataset.route === '1' && " + kJoined + ".querySelector('.gw-route')")) << guest.text();
  // While routed, the extension sends every address through the core's proxy; the test's
  // site is on this machine, which the browser would otherwise reach without any proxy.
  guest.chrome("Services.prefs.setBoolPref('network.proxy.allow_hijacking_localhost', true);");
  guest.new_tab(site.url("/za-shlyuzom"));
  ASSERT_TRUE(testing::eventually([&] { return guest.switch_to(site.url("/za-shlyuzom")); }, 60s)) << guest.log();
  ASSERT_TRUE(guest.until("document.readyState === 'complete' && document.querySelector('h1')", 60s))
      << "the tab shows " << guest.chrome("const u = gBrowser.selectedBrowser.documentURI; return u.prePath + u.pathQueryRef;")
      << ", the site served " << site.served() << "\n" << guest.text() << guest.server_log() << owner.server_log();
  EXPECT_EQ(guest.js("return document.querySelector('h1').textContent;"), "Страница через шлюз");
  EXPECT_GE(site.served(), 1);

  // What the page cost shows on both sides: the guest's pass and the owner's guest device.
  ASSERT_TRUE(guest.switch_to(std::string(pages::kBase)));
  guest.open("my_devices.html#gateways");
  ASSERT_TRUE(guest.until(kJoined)) << guest.text();
  guest.click("#gw-refresh");
  EXPECT_TRUE(guest.until(kJoined + ".querySelector('.gw-used').textContent.includes(' из 50,0 МБ') && !" + kJoined +
                          ".querySelector('.gw-used').textContent.startsWith('израсходовано 0 Б')",
                          60s))
      << guest.text();
  guest.js("document.querySelectorAll('#notices .notice').forEach((n) => n.remove());");
  guest.shot("gateways-guest");
  owner.open("my_devices.html#gateways");
  EXPECT_TRUE(owner.until(kPass + ".querySelector('li.gw-guest[data-state=\"ok\"]') && !" + kPass +
                          ".querySelector('li.gw-guest').textContent.includes('израсходовал 0 Б')",
                          60s))
      << owner.text();

  // The owner pauses the pass: the guest's page says why it cannot go through now and the
  // browser's route falls back to direct; resumed, the route can go through it again.
  owner.click("#gw-passes li.gw-pass button.gw-pause");
  ASSERT_TRUE(owner.until(kPass + ".dataset.paused === '1'")) << owner.text();
  EXPECT_TRUE(guest.until(kJoined + ".querySelector('.gw-state').textContent === 'сейчас нельзя: пропуск приостановлен' && " +
                          kJoined + ".dataset.route === ''",
                          60s))
      << guest.text();
  EXPECT_TRUE(guest.until(guest.has_notice("пропуск приостановлен — интернет напрямую"), 30s)) << guest.text();
  owner.click("#gw-passes li.gw-pass button.gw-pause");
  ASSERT_TRUE(owner.until(kPass + ".dataset.paused === ''")) << owner.text();
  ASSERT_TRUE(guest.until(kJoined + ".querySelector('.gw-state').textContent === 'работает'", 60s)) << guest.text();
  guest.click("#gw-joined li.gw-joined button.gw-route-set");
  ASSERT_TRUE(guest.until(kJoined + ".dataset.route === '1'")) << guest.text();

  // Leaving: the record goes and the browser's route is direct again.
  guest.click("#gw-joined li.gw-joined button.gw-leave");
  ASSERT_TRUE(guest.until("!document.querySelector('#gw-joined') && "
                          "document.querySelector('#section').textContent.includes('Шлюзов пока нет')",
                          60s))
      << guest.text();
  guest.open("my_devices.html#switch");
  EXPECT_TRUE(guest.until("document.querySelector('#route-now') && "
                          "document.querySelector('#route-now').textContent === 'Сейчас: Напрямую'"))
      << guest.text();

  // A picture of the QR code that the owner's page shows joins the same pass again.
  const std::string svg = owner.js("const img = " + kPass + ".querySelector('img.qr');"
                                   " return decodeURIComponent(img.src.slice(img.src.indexOf(',') + 1));");
  ASSERT_TRUE(svg.starts_with("<")) << svg.substr(0, 80);
  guest.open("my_devices.html#gateways");
  ASSERT_TRUE(guest.until("document.querySelector('#gw-qr')")) << guest.text();
  guest.js("const dt = new window.DataTransfer();"
           " dt.items.add(new window.File([" + lit(svg) + "], 'kod.svg', {type: 'image/svg+xml'}));"
           " const e = document.querySelector('#gw-qr'); e.files = dt.files;"
           " e.dispatchEvent(new window.Event('change', {bubbles: true}));");
  // Leaving took the device off the pass: it waits for the owner again.
  ASSERT_TRUE(guest.until(kJoined + " && " + kJoined + ".dataset.state === 'pending'", 60s)) << guest.text();

  // The owner revokes the pass: the guest's page shows it revoked, with nothing to route through.
  owner.click("#gw-passes li.gw-pass button.gw-revoke");
  ASSERT_TRUE(owner.until("!document.querySelector('#gw-passes') && "
                          "document.querySelector('#gw-owner').textContent.includes('Пропусков пока нет')"))
      << owner.text();
  guest.click("#gw-refresh");
  EXPECT_TRUE(guest.until(kJoined + ".dataset.state === 'revoked' && " + kJoined +
                          ".querySelector('.gw-state').textContent === 'пропуск отозван' && !" + kJoined +
                          ".querySelector('button.gw-route-set')",
                          60s))
      << guest.text();
}

}  // namespace
}  // namespace korvel
