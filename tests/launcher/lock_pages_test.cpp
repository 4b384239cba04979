// The PIN, the browser lock and stealth mode in the real browser, driven only through the
// pages: the first PIN offered by the start page, the security settings behind the current
// PIN, the lock and its PIN login, and stealth mode entered and left. Other tests leave
// stealth mode through another own device, which is asked from the exit page and answers
// with the stealthed device's PIN, or through a relative, who only answers; the login
// through a pause after wrong PINs; stealth mode through the address bar; and the lock
// that an idle computer sets itself.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string_view>

#include "tests/launcher/esr_files.h"
#include "tests/launcher/pages_support.h"
#include "tests/launcher/session_files.h"
#include "tests/support/mock_logind.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using pages::Device;
using pages::lit;
using testing::mozlz4_text;

class LockPages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(testing::kEsrDir / "firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed (scripts/setup.sh)";
  }
};

// Whether the notice strip shows an error now.
const std::string kError = "document.querySelector('#notices .notice.error')";

// The tab under test becomes the one that shows `page` of the extension, once one does.
bool tab_of(Device& d, const std::string& page) {
  return testing::eventually([&] { return d.switch_to(std::string(pages::kBase) + page); }, 60s);
}

// Stealth mode closes every tab and leaves one new; the remote protocol goes on in that one.
void after_tabs_closed(Device& d) {
  ASSERT_TRUE(testing::eventually(
      [&] {
        return d.chrome("return gBrowser.tabs.length === 1 && !gBrowser.selectedBrowser.currentURI.asciiSpec.includes('stealth.html');") ==
               true;
      },
      60s))
      << d.text() << d.chrome("return gBrowser.tabs.map((t) => t.linkedBrowser.currentURI.asciiSpec).join(' ');");
  ASSERT_TRUE(testing::eventually([&] { return d.switch_to(""); }, 30s));
}

// The window's screen and tabs, for a failure.
std::string window_state(Device& d) {
  return d.chrome("return (document.documentElement.getAttribute('korvel-screen') || '-') + ' | ' +"
                  " [...gBrowser.tabs].map((t) => t.linkedBrowser.currentURI.asciiSpec).join(' ');")
      .dump();
}

// Types `pin` into the login and sends it once the login takes a PIN: its field and
// button stay off until the core's lock state has reached it and during the pause after
// wrong PINs, as a person sees them.
void unlock_with(Device& d, const std::string& pin) {
  ASSERT_TRUE(d.until("document.querySelector('#unlock') && !document.querySelector('#unlock').disabled &&"
                      " !document.querySelector('#pin').disabled",
                      60s))
      << d.text();
  d.type("#pin", pin);
  d.click("#unlock");
}

// After the unlock of a lock taken on the Devices screen: the login goes, and the window
// shows its site tab, the lock having closed the screen; the Devices screen, opened again,
// is where the scripts go on.
void back_from_login(Device& d) {
  ASSERT_TRUE(testing::eventually(
      [&] {
        return !d.window_shows(std::string(pages::kBase), "panel.html") &&
               d.chrome("return document.documentElement.hasAttribute('korvel-locked');") == false;
      },
      60s))
      << window_state(d);
  EXPECT_TRUE(d.chrome("return document.documentElement.getAttribute('korvel-screen');").is_null()) << window_state(d);
  ASSERT_TRUE(testing::eventually([&] { return d.switch_to(std::string(pages::kBase) + "start.html"); }, 30s))
      << window_state(d);
  d.open("my_devices.html#switch");
  ASSERT_TRUE(d.until("document.querySelector('#security')", 30s)) << d.text();
}

// «Заблокировать браузер» on the security card, confirmed once it has said who lifts the lock.
void lock_from_card(Device& d) {
  d.click("#lock-now");
  ASSERT_TRUE(d.until("document.querySelector('#lock-who') && document.querySelector('#lock-yes')", 30s)) << d.text();
  d.click("#lock-yes");
}

// No PIN field is a password field, none is offered to be saved as a login, and the
// browser keeps no login: the PIN is no password of a site.
void no_saved_pin(Device& d) {
  EXPECT_EQ(d.js("return [...document.querySelectorAll('input[type=password]')].length;"), 0) << d.text();
  const json seen = d.chrome(
      "const browsers = [...document.querySelectorAll('browser')];"
      " const prompts = browsers.filter((b) => PopupNotifications.getNotification('password', b)).length;"
      " const logins = (await Services.logins.getAllLogins()).map((l) => l.origin + ' ' + l.password);"
      " return JSON.stringify({ prompts, logins });");
  ASSERT_TRUE(seen.is_string()) << seen;
  const json parsed = json::parse(seen.get<std::string>(), nullptr, false);
  EXPECT_EQ(parsed.value("prompts", -1), 0) << seen;
  EXPECT_EQ(parsed.value("logins", json::array()).size(), 0u) << seen;
  const fs::path logins = d.home().profile() / "logins.json";
  if (fs::exists(logins)) {
    const json file = json::parse(testing::read_file(logins), nullptr, false);
    EXPECT_EQ(file.value("logins", json::array()).size(), 0u) << file;
  }
}

// Types `pin` twice into the first PIN's card of the page and sends it.
void set_first_pin(Device& d, const std::string& pin, const std::string& again) {
  d.type("#pin-new", pin);
  d.type("#pin-again", again);
  d.click("#pin-set");
}

// Starts A and B, pairs them and gives A its first PIN; the pairing leaves A on its
// Devices page, which offers it.
void paired_with_pin(Device& a, Device& b, const std::string& pin) {
  ASSERT_OK(a.start());
  ASSERT_OK(b.start());
  ASSERT_NO_FATAL_FAILURE(pages::pair_devices(a, b));
  set_first_pin(a, pin, pin);
  ASSERT_TRUE(a.until("document.querySelector('#security')", 60s)) << a.text();
}

// Starts `d` and gives it its first PIN on the start page.
void started_with_pin(Device& d, const std::string& pin) {
  ASSERT_OK(d.start());
  ASSERT_TRUE(d.until("document.querySelector('#pin-setup')")) << d.text();
  set_first_pin(d, pin, pin);
  ASSERT_TRUE(d.until("!document.querySelector('#pin-setup')", 60s)) << d.text();
}

TEST_F(LockPages, APinIsSetTheBrowserLockedAndUnlockedAndStealthEnteredAndLeft) {
  Device d("lock");
  ASSERT_OK(d.start());
  // The remote protocol turns the saving of logins off, and the browser captures none from
  // a page's own typing; the person's browser has the first on and takes real keys.
  d.chrome("Services.prefs.setBoolPref('signon.rememberSignons', true);"
           " Services.prefs.setBoolPref('signon.userInputRequiredToCapture.enabled', false); return true;");

  // The first start offers the PIN, saying what it protects; two different entries and a
  // PIN of five digits are refused on the page, with the core's words for the second.
  // The core opens the local Cloud at start with the device's copy of its key: the card
  // says that the PIN does not guard it then, and what closes it.
  ASSERT_TRUE(d.until("document.querySelector('#pin-setup')")) << d.text();
  EXPECT_EQ(d.js("return document.querySelector('#pin-protects').textContent;"),
            "PIN из 6 цифр защищает браузер: им снимается блокировка, и только им выходят из режима невидимки.");
  const std::string with_copy = "Локальное Облако этого устройства зашифровано, но копия его ключа хранится на этом компьютере:"
                                " при запуске Облако открывается без PIN, а закрывают его блокировка, блокировка по бездействию"
                                " и режим невидимки.";
  EXPECT_TRUE(d.until("(document.querySelector('#pin-setup #pin-cloud') || {}).textContent === " + lit(with_copy), 10s))
      << d.text();
  d.shot("start-pin");
  set_first_pin(d, "123456", "123465");
  EXPECT_TRUE(d.until(d.has_notice("PIN не совпадает"), 10s)) << d.text();
  set_first_pin(d, "12345", "12345");
  EXPECT_TRUE(d.until(d.has_notice("PIN — 6 цифр"), 30s)) << d.text();
  set_first_pin(d, " 123456 ", " 123456 ");
  ASSERT_TRUE(d.until("!document.querySelector('#pin-setup')", 60s)) << d.text();
  ASSERT_TRUE(d.until(d.has_notice("PIN задан"), 30s)) << d.text();
  ASSERT_NO_FATAL_FAILURE(no_saved_pin(d));

  // The security card asks the current PIN for every change: a wrong one changes nothing.
  d.open("my_devices.html#switch");
  ASSERT_TRUE(d.until("document.querySelector('#security')")) << d.text();
  EXPECT_EQ(d.js("return document.querySelector('#lock-line').textContent.startsWith('PIN задан · браузер открыт');"), true)
      << d.text();
  // The PIN set keeps the device's copy: the Cloud still opens at start without it.
  EXPECT_TRUE(d.until("(document.querySelector('#security #pin-cloud') || {}).textContent === " + lit(with_copy), 10s))
      << d.text();
  d.type("#sec-old", "000000");
  d.type("#sec-days", "7");
  d.click("#sec-save");
  ASSERT_TRUE(d.until(kError, 30s)) << d.text();
  EXPECT_EQ(d.js("return document.querySelector('#sec-days').dataset.shown;"), "0");
  pages::clear_notices(d);
  d.click("#sec-save");
  EXPECT_TRUE(d.until(d.has_notice("Введите текущий PIN"), 10s)) << d.text();

  // The right PIN: retention bounded by the core, auto-lock and a new PIN stored.
  d.type("#sec-old", "123456");
  d.type("#sec-days", "10000");
  d.type("#sec-minutes", "15");
  d.type("#sec-new", "654321");
  d.click("#sec-save");
  ASSERT_TRUE(d.until(d.has_notice("Безопасность сохранена"), 60s)) << d.text();
  ASSERT_TRUE(d.until("document.querySelector('#sec-days').value === '3650' &&"
                      " document.querySelector('#sec-minutes').value === '15'", 30s))
      << d.text();
  d.js("document.querySelector('#security').scrollIntoView({block: 'center'});");
  d.shot("security");

  // The lock: the Devices page closes and the PIN login shows in a tab of its own; a wrong
  // PIN is refused there, the new one opens the browser again and gives the page back.
  // Before it locks, the card says who lifts the lock: with no other own device, the PIN.
  d.click("#lock-now");
  ASSERT_TRUE(d.until("document.querySelector('#lock-who')", 30s)) << d.text();
  EXPECT_EQ(d.js("return document.querySelector('#lock-who').textContent;"),
            "Снять блокировку можно будет PIN-кодом здесь.");
  d.click("#lock-cancel");
  ASSERT_TRUE(d.until("!document.querySelector('#lock-who')", 30s)) << d.text();
  ASSERT_NO_FATAL_FAILURE(lock_from_card(d));
  ASSERT_TRUE(tab_of(d, "panel.html#lock")) << d.log();
  ASSERT_TRUE(d.until("document.querySelector('#unlock')", 30s)) << d.text();
  const json lock_file = json::parse(testing::read_file(d.home().data() / "link_lock.json"), nullptr, false);
  EXPECT_EQ(lock_file.value("locked", false), true) << lock_file;
  // Who locked it comes with the lock's state, which may reach the login after its button.
  EXPECT_TRUE(d.until("(document.querySelector('#lock-by') || {}).textContent === " + lit("Заблокировано на этом компьютере"),
                      30s))
      << d.text();
  // The PIN is masked as it is typed.
  EXPECT_EQ(d.js("return getComputedStyle(document.querySelector('#pin')).webkitTextSecurity;"), "disc");
  ASSERT_NO_FATAL_FAILURE(unlock_with(d, "123456"));
  ASSERT_TRUE(d.until(kError, 60s)) << d.text();
  d.shot("panel-lock-refused");
  ASSERT_NO_FATAL_FAILURE(unlock_with(d, "654321"));
  ASSERT_NO_FATAL_FAILURE(back_from_login(d));
  d.shot("panel-unlocked");
  ASSERT_NO_FATAL_FAILURE(no_saved_pin(d));

  // Stealth mode: the page says who would help out of it; entering closes every tab.
  d.open("stealth.html#on");
  ASSERT_TRUE(d.until("document.querySelector('#stealth-who')", 30s)) << d.text();
  EXPECT_EQ(d.js("return document.querySelector('#stealth-who').textContent.startsWith('Режим снимается сразу');"), true)
      << d.text();
  d.click("#stealth-enter");
  ASSERT_NO_FATAL_FAILURE(after_tabs_closed(d));
  ASSERT_TRUE(testing::eventually(
      [&] {
        const json f = json::parse(testing::read_file(d.home().data() / "link_lock.json"), nullptr, false);
        return f.is_object() && f.value("stealth", false);
      },
      30s));

  // The stealth page leads out of it: a wrong PIN is said so, the right one ends the mode,
  // as no family and no other own device has to be asked.
  ASSERT_OK(d.load("stealth.html"));
  ASSERT_TRUE(d.until("location.pathname === '/stealth.html' && document.querySelector('#stealth-pin')", 30s)) << d.text();
  d.shot("stealth-on");
  d.type("#stealth-pin", "111111");
  d.click("#stealth-pin-go");
  ASSERT_TRUE(d.until("document.querySelector('#stealth-pin-wrong')", 30s)) << d.text();
  d.type("#stealth-pin", "654321");
  d.click("#stealth-pin-go");
  ASSERT_TRUE(d.until("document.querySelector('#stealth-lifted')", 60s)) << d.text();
  EXPECT_EQ(d.js("return document.querySelector('#stealth-lifted-by').textContent;"), "Его снял верный PIN: просить было некого.");
  EXPECT_TRUE(d.until(d.has_notice("Режим невидимки снят"), 10s)) << d.text();
  // The window reads the lock once a second and hands no page over while it holds the
  // browser for locked: the next page waits until it shows the browser open again.
  ASSERT_TRUE(testing::eventually(
      [&] { return d.chrome("return !document.documentElement.hasAttribute('korvel-locked');") == true; }, 30s));

  // The PIN removed behind the current one: the first PIN is offered again.
  d.open("my_devices.html#switch");
  ASSERT_TRUE(d.until("document.querySelector('#pin-remove')")) << d.text();
  d.type("#sec-old", "654321");
  d.click("#pin-remove");
  ASSERT_TRUE(d.until("document.querySelector('#pin-setup')", 60s)) << d.text();
}

// A lone computer locked from its card is lifted by its PIN. After its core and browser
// start again behind that lock, a contact writes to it: the message waits, and neither its
// log, nor the contact's log, nor the diagnosis report tells anyone to unlock it from
// another own device, which it does not have.
TEST_F(LockPages, ALoneComputersLockAfterARestartSendsNobodyToAnotherDevice) {
  Device d("lock-lone-restart");
  Device friend_device("lock-lone-friend");
  const std::string pin = "604117";
  const pages::Person petr{"petr", "Пётр"}, kolya{"kolya", "Коля"};
  ASSERT_NO_FATAL_FAILURE(started_with_pin(d, pin));
  ASSERT_OK(friend_device.start());
  ASSERT_NO_FATAL_FAILURE(pages::write_profile(d, petr));
  ASSERT_NO_FATAL_FAILURE(pages::write_profile(friend_device, kolya));
  ASSERT_NO_FATAL_FAILURE(pages::make_contacts(d, petr, friend_device, kolya));
  d.open("my_devices.html#switch");
  ASSERT_TRUE(d.until("document.querySelector('#security')", 60s)) << d.text();
  ASSERT_NO_FATAL_FAILURE(lock_from_card(d));
  ASSERT_TRUE(tab_of(d, "panel.html#lock")) << d.log();

  ASSERT_NO_FATAL_FAILURE(d.close_browser());
  testing::stop_server_of(d.home().data());
  ASSERT_OK(d.reopen_browser());
  ASSERT_TRUE(tab_of(d, "panel.html#lock")) << d.log();

  // The contact writes while the lock lasts; the first try to deliver it fails.
  const std::string text = "Ты где?";
  friend_device.click("#contacts li[data-id=" + lit(petr.id) + "]");
  friend_device.type("#msg-text", text);
  friend_device.click("#msg-send");
  const fs::path friend_comm = friend_device.home().data() / "comm.log";
  ASSERT_TRUE(testing::eventually(
      [&] { return fs::exists(friend_comm) && testing::read_file(friend_comm).find(": не доставлено (") != std::string::npos; },
      120s))
      << friend_device.text();

  ASSERT_NO_FATAL_FAILURE(unlock_with(d, pin));
  ASSERT_TRUE(testing::eventually([&] { return !d.window_shows(std::string(pages::kBase), "panel.html"); }, 60s))
      << d.log();
  ASSERT_TRUE(testing::eventually([&] { return d.switch_to(std::string(pages::kBase) + "start.html"); }, 30s)) << d.log();
  d.open("communicator.html");
  EXPECT_TRUE(d.until("(document.querySelector('#contacts li[data-id=" + lit(kolya.id) + "] .muted') || {}).textContent === " +
                          lit(text),
                      120s))
      << d.text();

  d.open("my_devices.html#diag");
  d.click("#report-make");
  ASSERT_TRUE(d.until("document.querySelector('#report-text') && document.querySelector('#report-text').value.length > 100", 60s))
      << d.text();
  const std::string report = d.js("return document.querySelector('#report-text').value;");
  const std::string elsewhere = "разблокируйте его с другого своего устройства";
  EXPECT_EQ(report.find(elsewhere), std::string::npos) << report;
  for (Device* who : {&d, &friend_device}) {
    for (const char* file : {"comm.log", "browser.log", "korvel-server.log"}) {
      const fs::path path = who->home().data() / file;
      if (!fs::exists(path)) continue;
      const std::string log = testing::read_file(path);
      EXPECT_EQ(log.find(elsewhere), std::string::npos) << path << ":\n" << log;
    }
  }
}

// A computer with another own device: its own lock is one only that device lifts, also
// where the PIN was set before the pairing (which changes no lock state). Before locking,
// the card says so and names the device with whether it is on line; the login says it too,
// offers no PIN, reads as locked here and names this computer as the other device lists
// it; the other device lifts it.
TEST_F(LockPages, AComputersLockSaysWhoLiftsItAndIsLiftedFromTheOtherDevice) {
  Device a("lock-hard-a");
  Device b("lock-hard-b");
  ASSERT_NO_FATAL_FAILURE(started_with_pin(a, "370915"));
  ASSERT_OK(b.start());
  ASSERT_NO_FATAL_FAILURE(pages::pair_devices(a, b));
  ASSERT_TRUE(a.until("document.querySelector('#security')", 60s)) << a.text();
  const std::string other_row = "#devices li[data-me=\"\"]";
  const std::string b_state = "(document.querySelector(" + lit(other_row) + ") || {textContent: ''}).textContent";
  ASSERT_TRUE(a.until(b_state + ".includes('в сети') && !" + b_state + ".includes('не в сети')", 90s)) << a.text();
  const json b_name = a.js("return document.querySelector(" + lit(other_row + " .name") + ").textContent;");
  // A names itself; B lists it so.
  ASSERT_NO_FATAL_FAILURE(pages::open_device_card(a, true));
  a.type("#device-card .dev-name", "Первый компьютер");
  a.click("#dev-rename");
  ASSERT_TRUE(b.until("(document.querySelector(" + lit(other_row + " .name") + ") || {}).textContent === 'Первый компьютер'",
                      60s))
      << b.text();

  a.click("#lock-now");
  ASSERT_TRUE(a.until("document.querySelector('#lock-who')", 30s)) << a.text();
  const json asked = a.js("return document.querySelector('#lock-who').textContent;");
  ASSERT_TRUE(asked.is_string()) << asked;
  EXPECT_TRUE(asked.get<std::string>().starts_with("PIN эту блокировку не снимет: разблокировать браузер можно будет только "
                                                   "с другого своего устройства — «"))
      << asked;
  ASSERT_TRUE(b_name.is_string()) << b_name;
  EXPECT_NE(asked.get<std::string>().find("«" + b_name.get<std::string>() + "» (в сети)"), std::string::npos) << asked;
  a.js("document.querySelector('#security').scrollIntoView({block: 'center'});");
  a.shot("hard-ask");
  a.click("#lock-yes");
  ASSERT_TRUE(tab_of(a, "panel.html#lock")) << a.log();
  ASSERT_TRUE(a.until("document.querySelector('#lock-hard') && document.querySelector('#lock-lifters')", 30s)) << a.text();
  EXPECT_EQ(a.js("return document.querySelector('#lock-lifters').textContent.endsWith('(в сети)');"), true) << a.text();
  EXPECT_EQ(a.js("return !!document.querySelector('#pin') || !!document.querySelector('#unlock');"), false) << a.text();
  EXPECT_EQ(a.js("return document.querySelector('#lock-by').textContent;"), "Заблокировано на этом компьютере") << a.text();
  const std::string how =
      "Разблокируйте его с другого своего устройства: «Устройства» → «Первый компьютер» → «Разблокировать его браузер».";
  EXPECT_TRUE(a.until("(document.querySelector('#lock-how') || {}).textContent === " + lit(how), 30s)) << a.text();
  a.shot("hard-login");

  // B lifts it from A's settings.
  ASSERT_NO_FATAL_FAILURE(pages::open_device_card(b, false));
  ASSERT_TRUE(b.until("(document.querySelector('#dev-lock') || {}).textContent === 'Разблокировать его браузер'", 60s))
      << b.text();
  b.click("#dev-lock");
  ASSERT_TRUE(b.until(b.has_notice("браузер разблокирован"), 60s)) << b.text();
  ASSERT_NO_FATAL_FAILURE(back_from_login(a));
}

// The login closes after the unlock it was asked for: what the core announces next, a
// contact's message, shows on the page in front, where the person gave no command since.
TEST_F(LockPages, AfterAnUnlockAContactsMessageIsAnnouncedOnThePageInFront) {
  Device a("lock-toast-a");
  Device b("lock-toast-b");
  ASSERT_OK(a.start());
  ASSERT_OK(b.start());
  ASSERT_NO_FATAL_FAILURE(pages::become_contacts(a, b));
  b.click("#contacts li[data-id=\"alik\"]");

  a.open("my_devices.html#switch");
  ASSERT_TRUE(a.until("document.querySelector('#pin-setup')", 60s)) << a.text();
  set_first_pin(a, "864202", "864202");
  ASSERT_TRUE(a.until("document.querySelector('#security')", 60s)) << a.text();
  ASSERT_NO_FATAL_FAILURE(lock_from_card(a));
  ASSERT_TRUE(tab_of(a, "panel.html#lock")) << a.log();
  ASSERT_NO_FATAL_FAILURE(unlock_with(a, "864202"));
  ASSERT_NO_FATAL_FAILURE(back_from_login(a));
  pages::clear_notices(a);

  b.type("#msg-text", "Открой, это я");
  b.click("#msg-send");
  ASSERT_TRUE(b.until(pages::msg_with("Открой, это я"), 60s)) << b.text();
  EXPECT_TRUE(a.until(a.has_notice("Новое сообщение от «Борис»"), 60s)) << a.text();
}

// Without a PIN stealth mode could not be left: its page keeps «Включить режим невидимки»
// off, says why and leads to the card that sets the PIN, named as that card is called then.
// With the PIN set, the page says how the mode is left before it is entered.
TEST_F(LockPages, StealthWithoutAPinLeadsToThePinCard) {
  Device d("lock-nopin");
  ASSERT_OK(d.start());
  d.open("stealth.html#on");
  ASSERT_TRUE(d.until("document.querySelector('#stealth-no-pin')", 30s)) << d.text();
  EXPECT_EQ(d.js("return document.querySelector('#stealth-enter').disabled;"), true) << d.text();
  EXPECT_EQ(d.js("return document.querySelector('#stealth-no-pin').textContent;"),
            "Сначала задайте PIN — им снимается режим невидимки.");
  EXPECT_EQ(d.js("return document.querySelector('#stealth-set-pin').textContent;"),
            "Задать PIN: «Устройства» → «Задайте PIN»");
  d.shot("stealth-no-pin");
  d.click("#stealth-set-pin");
  d.within("my_devices.html");
  ASSERT_TRUE(d.until("document.querySelector('#pin-setup') &&"
                      " document.querySelector('#pin-setup').textContent.includes('Задайте PIN')", 60s))
      << d.text();
  set_first_pin(d, "528417", "528417");
  ASSERT_TRUE(d.until("document.querySelector('#security')", 60s)) << d.text();

  d.open("stealth.html#on");
  ASSERT_TRUE(d.until("document.querySelector('#stealth-how-off') && !document.querySelector('#stealth-enter').disabled",
                      30s))
      << d.text();
  EXPECT_EQ(d.js("return document.querySelector('#stealth-how-off').textContent;"),
            "Как выйти: наберите в адресной строке «pin», пробел и PIN и нажмите Enter.");
  EXPECT_EQ(d.js("return !!document.querySelector('#stealth-no-pin');"), false);
  d.shot("stealth-confirm");
}

// Starts A and B, pairs them and sets A's first PIN, then opens A's stealth page, which
// shows who would help it out of the mode.
void paired_on_stealth_page(Device& a, Device& b, const std::string& pin) {
  ASSERT_NO_FATAL_FAILURE(paired_with_pin(a, b, pin));
  a.open("stealth.html#on");
  ASSERT_TRUE(a.until("document.querySelector('#stealth-who')", 30s)) << a.text();
}

// Two own devices: A in stealth mode types its PIN, asks B from the exit page, and B lets
// it out with A's PIN, typed into the ask shown on B's Devices page; stealthed again, A is
// let out by B without being asked.
TEST_F(LockPages, StealthIsLeftThroughAnOwnDeviceAskedOrLiftedFromIt) {
  Device a("lock-a");
  Device b("lock-b");
  ASSERT_NO_FATAL_FAILURE(paired_on_stealth_page(a, b, "246810"));
  EXPECT_EQ(a.js("return document.querySelector('#stealth-who').textContent;"),
            "Снять режим помогут: членов Семьи — 0, своих устройств — 1.");
  a.click("#stealth-enter");
  ASSERT_NO_FATAL_FAILURE(after_tabs_closed(a));
  ASSERT_OK(a.load("stealth.html"));
  ASSERT_TRUE(a.until("document.querySelector('#stealth-pin')", 30s)) << a.text();
  a.type("#stealth-pin", "246810");
  a.click("#stealth-pin-go");
  // The exit page lists B once the probe found it on line.
  const std::string ask = "document.querySelector('#stealth-exit li[data-to^=\"device:\"] button.ask')";
  ASSERT_TRUE(a.until(ask, 90s)) << a.text();
  a.shot("stealth-exit");
  // Nothing of the browser asks the core for what stealth mode refuses.
  EXPECT_EQ(a.text().find("доступен только Браузер"), std::string::npos) << a.text();

  b.open("my_devices.html#switch");
  a.js(ask + ".click();");
  ASSERT_TRUE(a.until("document.querySelector('#stealth-exit li').textContent.includes('просьба отправлена')", 60s))
      << a.text();
  const std::string item = "#stealth-asks li[data-kind=\"device\"]";
  ASSERT_TRUE(b.until("document.querySelector(" + lit(item) + ")", 60s)) << b.text();
  b.js("document.querySelector('#stealth-asks').scrollIntoView({block: 'center'});");
  b.shot("stealth-ask");
  // A wrong PIN leaves the ask open and says why.
  b.type(item + " input", "111111");
  b.click(item + " button.allow");
  ASSERT_TRUE(b.until("document.querySelector(" + lit(item + " .bad") + ")", 60s)) << b.text();
  b.type(item + " input", "246810");
  b.click(item + " button.allow");
  ASSERT_TRUE(b.until("!document.querySelector('#stealth-asks')", 60s)) << b.text();
  ASSERT_TRUE(a.until("document.querySelector('#stealth-lifted')", 60s)) << a.text();

  // Stealthed again, A is let out by B directly: B's settings of A take A's PIN. The button
  // takes a click once the page has the core's state, as a person sees it lit.
  a.open("stealth.html#on");
  ASSERT_TRUE(a.until("document.querySelector('#stealth-who') && !document.querySelector('#stealth-enter').disabled", 30s))
      << a.text();
  a.click("#stealth-enter");
  ASSERT_NO_FATAL_FAILURE(after_tabs_closed(a));
  ASSERT_NO_FATAL_FAILURE(pages::open_device_card(b, false));
  // The lift is open at once where B's record of A says it is stealthed, and offered once
  // B no longer reaches A.
  ASSERT_TRUE(b.until("(document.querySelector('#dev-lift-open') || {click() {}}).click() || document.querySelector('#dev-lift')",
                      30s))
      << b.text();
  b.type("#device-card input.pin", "135790");
  b.click("#dev-lift");
  ASSERT_TRUE(b.until("document.querySelector('#dev-lift-result.bad')", 60s)) << b.text();
  b.js("document.querySelector('#device-card').scrollIntoView({block: 'center'});");
  b.shot("stealth-lift-refused");
  b.type("#device-card input.pin", "246810");
  b.click("#dev-lift");
  ASSERT_TRUE(b.until(b.has_notice("режим невидимки снят"), 60s)) << b.text();
  ASSERT_TRUE(testing::eventually(
      [&] {
        const json f = json::parse(testing::read_file(a.home().data() / "link_lock.json"), nullptr, false);
        return f.is_object() && f.contains("stealth") && !f.value("stealth", true);
      },
      60s));
  // B's card of A follows A at once, not at the next round of checks a minute later: on
  // line, lifted, and no lift offered any more.
  const std::string card_state =
      "(() => { const p = document.querySelector('#device-card p.muted'); return p ? p.textContent.split(' · ').pop() : ''; })()";
  EXPECT_TRUE(b.until(card_state + " === 'в сети' && !document.querySelector('#dev-lift, #dev-lift-open') && "
                      "(document.querySelector('#dev-lift-result') || {}).textContent === 'Режим невидимки снят'",
                      30s))
      << b.text();
  b.js("document.querySelector('#device-card').scrollIntoView({block: 'center'});");
  b.shot("stealth-lifted");
}

// Whether `d`'s stealth mode is off in its lock file.
bool stealth_off(Device& d) {
  const json f = json::parse(testing::read_file(d.home().data() / "link_lock.json"), nullptr, false);
  return f.is_object() && f.contains("stealth") && !f.value("stealth", true);
}

// A daughter in stealth mode asks her mother from the exit page: the mother's Devices page
// shows the ask; her refusal reaches the daughter, who asks again and is let out.
TEST_F(LockPages, ADaughterInStealthModeAsksHerMotherWhoRefusesThenLetsHerOut) {
  Device a("lock-mother");
  Device b("lock-daughter");
  ::setenv("KORVEL_CAMERA_INPUT", pages::kCameraPicture, 1);
  ASSERT_OK(a.start());
  ASSERT_OK(b.start());
  ::unsetenv("KORVEL_CAMERA_INPUT");
  ASSERT_NO_FATAL_FAILURE(pages::mother_and_daughter(a, b));

  b.open("my_devices.html#switch");
  ASSERT_TRUE(b.until("document.querySelector('#pin-setup')", 60s)) << b.text();
  set_first_pin(b, "975310", "975310");
  ASSERT_TRUE(b.until("document.querySelector('#security')", 60s)) << b.text();
  b.open("stealth.html#on");
  ASSERT_TRUE(b.until("document.querySelector('#stealth-who')", 30s)) << b.text();
  EXPECT_EQ(b.js("return document.querySelector('#stealth-who').textContent;"),
            "Снять режим помогут: членов Семьи — 1, своих устройств — 0.");
  b.click("#stealth-enter");
  ASSERT_NO_FATAL_FAILURE(after_tabs_closed(b));
  ASSERT_OK(b.load("stealth.html"));
  ASSERT_TRUE(b.until("document.querySelector('#stealth-pin')", 30s)) << b.text();
  b.type("#stealth-pin", "975310");
  b.click("#stealth-pin-go");
  const std::string ask = "document.querySelector('#stealth-exit li[data-to^=\"family:\"] button.ask')";
  ASSERT_TRUE(b.until(ask, 90s)) << b.text();
  EXPECT_NE(b.js("return document.querySelector('#stealth-exit li').textContent;").get<std::string>().find("Анна Петрова"),
            std::string::npos)
      << b.text();

  a.open("my_devices.html#switch");
  const std::string item = "#stealth-asks li:not([data-kind=\"device\"])";
  for (const char* answer : {"button.deny", "button.allow"}) {
    b.js(ask + ".click();");
    ASSERT_TRUE(b.until("document.querySelector('#stealth-exit li').textContent.includes('просьба отправлена')", 60s))
        << b.text();
    ASSERT_TRUE(a.until("document.querySelector(" + lit(item) + ")", 60s)) << a.text();
    // A relative's ask takes no PIN: only the stealthed device knows it.
    EXPECT_FALSE(a.until("document.querySelector(" + lit(item + " input") + ")", 1s)) << a.text();
    if (std::string(answer) == "button.deny") {
      a.js("document.querySelector('#stealth-asks').scrollIntoView({block: 'center'});");
      a.shot("family-ask");
    }
    a.click(item + " " + answer);
    ASSERT_TRUE(a.until("!document.querySelector('#stealth-asks')", 60s)) << a.text();
    if (std::string(answer) == "button.deny") {
      EXPECT_TRUE(b.until("document.querySelector('#stealth-exit li .bad').textContent === 'снять режим не разрешили'", 60s))
          << b.text();
      b.shot("family-refused");
      EXPECT_FALSE(stealth_off(b));
    }
  }
  ASSERT_TRUE(testing::eventually([&] { return stealth_off(b); }, 60s));
  EXPECT_TRUE(b.until("(document.querySelector('#stealth-lifted-by') || {}).textContent === 'Снять разрешил член Семьи: Анна Петрова.'",
                      60s))
      << b.text();
}

// How many entries of `d`'s journal have the text `text`.
int journal_count(Device& d, const std::string& text) {
  std::ifstream in(d.home().data() / "journal.jsonl");
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    const json e = json::parse(line, nullptr, false);
    n += e.is_object() && e.value("text", "") == text;
  }
  return n;
}

// How many notices of the page under test have `part` in their text.
std::string notices_with(const std::string& part) {
  return "[...document.querySelectorAll('#notices .text')].filter(n => n.textContent.includes(" + lit(part) + ")).length";
}

// The first PIN after a mismatch; the lock with the Devices screen open; wrong PINs at the
// login until a pause, which the login counts down and during which it takes no PIN; the
// unlock, after which the login is gone, the screen the lock closed stays closed, and a
// page opened at once goes to its screen. The notices stay where they were caused, once
// for one text, and go after a while.
TEST_F(LockPages, TheLoginWaitsOutAPauseAndAPageOpenedAfterTheUnlockGoesToItsScreen) {
  Device d("lock-pause");
  ASSERT_OK(d.start());
  ASSERT_TRUE(d.until("document.querySelector('#pin-setup')")) << d.text();
  set_first_pin(d, "135246", "135264");
  ASSERT_TRUE(d.until(d.has_notice("PIN не совпадает"), 10s)) << d.text();
  set_first_pin(d, "135246", "135246");
  // The mismatch is answered: its notice goes and the success is said.
  ASSERT_TRUE(d.until(d.has_notice("PIN задан") + " && !" + d.has_notice("PIN не совпадает"), 60s)) << d.text();

  d.open("my_devices.html#switch");
  ASSERT_TRUE(d.until("document.querySelector('#security')", 60s)) << d.text();
  ASSERT_NO_FATAL_FAILURE(lock_from_card(d));
  ASSERT_TRUE(tab_of(d, "panel.html#lock")) << d.log();
  ASSERT_TRUE(d.until("document.querySelector('#unlock')", 30s)) << d.text();

  // Four wrong PINs say so in one notice; the fifth starts the pause.
  for (int i = 1; i <= 4; ++i) {
    ASSERT_NO_FATAL_FAILURE(unlock_with(d, "000000"));
    ASSERT_TRUE(testing::eventually([&] { return journal_count(d, "Неверный PIN при входе в браузер") == i; }, 60s))
        << i << " " << d.text();
  }
  ASSERT_TRUE(d.until(d.has_notice("неверный PIN"), 30s)) << d.text();
  EXPECT_EQ(d.js("return " + notices_with("неверный PIN") + ";"), 1) << d.text();
  ASSERT_NO_FATAL_FAILURE(unlock_with(d, "000000"));
  ASSERT_TRUE(d.until("document.querySelector('#pin-wait') && document.querySelector('#pin').disabled &&"
                      " document.querySelector('#unlock').disabled", 60s))
      << d.text();
  d.shot("panel-lock-pause");
  const auto seconds = [&] {
    const json t = d.js("const w = document.querySelector('#pin-wait'); return w ? w.textContent : '';");
    const std::string text = t.is_string() ? t.get<std::string>() : "";
    const auto at = text.find("через ");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + std::string("через ").size());
  };
  const int first = seconds();
  EXPECT_GT(first, 0);
  EXPECT_LE(first, 60);
  ASSERT_TRUE(testing::eventually([&] { const int now = seconds(); return now > 0 && now < first; }, 10s)) << d.text();
  // The refusal's notice counts the pause down with the page, not the seconds it was sent with.
  const auto notice_seconds = [&] {
    const json t = d.js("const n = [...document.querySelectorAll('#notices .notice.error .text')]"
                        ".find((x) => x.textContent.includes('следующая попытка через ')); return n ? n.textContent : '';");
    const std::string text = t.is_string() ? t.get<std::string>() : "";
    const auto at = text.find("через ");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + std::string("через ").size());
  };
  const int said = notice_seconds();
  EXPECT_GT(said, 0) << d.text();
  EXPECT_TRUE(testing::eventually([&] { const int now = notice_seconds(); return now > 0 && now < said; }, 10s)) << d.text();
  // A login opened anew during the pause (the page loaded again, as after a restart of the
  // browser) shows the pause and takes no PIN until it ends.
  d.js("window.korvelBeforeReload = true;");
  d.chrome("gBrowser.reload(); return true;");
  ASSERT_TRUE(d.until("!window.korvelBeforeReload && document.readyState === 'complete' &&"
                      " document.querySelector('#pin-wait') && document.querySelector('#pin').disabled &&"
                      " document.querySelector('#unlock').disabled", 30s))
      << d.text();
  EXPECT_GT(seconds(), 0) << d.text();
  // The pause ends by itself; by then the error notice has gone unread.
  ASSERT_TRUE(d.until("!document.querySelector('#pin-wait') && !document.querySelector('#pin').disabled", 90s))
      << d.text();
  EXPECT_FALSE(d.until(kError, 1s)) << d.text();

  ASSERT_NO_FATAL_FAILURE(unlock_with(d, "135246"));
  ASSERT_NO_FATAL_FAILURE(back_from_login(d));
  // The login's errors were not the Devices page's.
  EXPECT_EQ(d.js("return " + notices_with("неверный PIN") + ";"), 0) << d.text();
  // A page opened right after the unlock goes to its screen.
  d.open("my_devices.html#storage");
}

// Whether the browser's window in front shows the login: it holds the login tab, selected.
bool login_in_front(Device& d) {
  return d.chrome("const f = Services.focus.activeWindow;"
                  " return !!f && !!f.gBrowser && f.document.documentElement.hasAttribute('korvel-lock-here') &&"
                  " f.gBrowser.selectedTab.hasAttribute('korvel-lock-tab');") == true;
}
// The browser's windows with their tabs, the one in front marked, for a failure.
std::string windows_state(Device& d) {
  return d.chrome("return [...Services.wm.getEnumerator('navigator:browser')].map((w) =>"
                  " (w === Services.focus.activeWindow ? '* ' : '') +"
                  " [...w.gBrowser.tabs].map((t) => t.linkedBrowser.currentURI.asciiSpec).join(' ')).join(' | ');")
      .dump();
}
// Wrong PINs at the login until the pause after them runs.
void wrong_pins_until_pause(Device& d) {
  for (int i = 1; i <= 5; ++i) {
    ASSERT_NO_FATAL_FAILURE(unlock_with(d, "000000"));
    ASSERT_TRUE(testing::eventually([&] { return journal_count(d, "Неверный PIN при входе в браузер") >= i; }, 60s))
        << i << " " << d.text();
  }
  ASSERT_TRUE(d.until("document.querySelector('#pin-wait') && document.querySelector('#pin').disabled", 60s)) << d.text();
}

// The title of the window that stands on top of the X display `display`, as the display
// shows it: the first of the root's children, top first, that is shown and as large as a
// browser window; "" when none is. Without a window manager the browser's windows are the
// root's children themselves.
std::string top_window_title(const std::string& display) {
  const std::vector<std::string> env{"DISPLAY=" + display, "LC_ALL=C.UTF-8"};
  const auto tree = testing::run_with_env({"/usr/bin/xwininfo", "-root", "-children"}, env, 10s);
  const std::regex child(R"(^\s+(0x[0-9a-f]+) .*\s(\d+)x(\d+)[+-]\d+[+-]\d+\s)");
  std::istringstream lines(tree.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, child) || std::stoi(m[2]) < 200 || std::stoi(m[3]) < 200) continue;
    const auto state = testing::run_with_env({"/usr/bin/xwininfo", "-id", m[1]}, env, 10s);
    if (state.out.find("Map State: IsViewable") == std::string::npos) continue;
    // _NET_WM_NAME(UTF8_STRING) = "…"
    const auto name = testing::run_with_env({"/usr/bin/xprop", "-id", m[1], "_NET_WM_NAME"}, env, 10s).out;
    const auto from = name.find('"'), to = name.rfind('"');
    return from == std::string::npos || to <= from ? std::string() : name.substr(from + 1, to - from - 1);
  }
  return "";
}
// Whether the window with the login stands on top of the display, above every other
// window of the browser; `why` says what stands there otherwise.
bool login_on_top(Device& d, const std::string& display, std::string& why) {
  const json titles = d.chrome("return [...Services.wm.getEnumerator('navigator:browser')].map((w) =>"
                               " [w.document.title, w.document.documentElement.hasAttribute('korvel-lock-here')]);");
  std::string login;
  std::vector<std::string> others;
  for (const auto& t : titles.is_array() ? titles : json::array()) {
    if (t[1] == true) login = t[0].get<std::string>();
    else others.push_back(t[0].get<std::string>());
  }
  const std::string top = top_window_title(display);
  why = "on top: «" + top + "», the login's window: «" + login + "», the others: " + json(others).dump();
  // The login's window must be told apart from the others by its title.
  if (login.empty() || std::find(others.begin(), others.end(), login) != others.end()) return false;
  return top == login;
}

// The addresses of the window's tabs, in order.
std::string tab_addresses(Device& d) {
  return d.chrome("return gBrowser.tabs.map((t) => t.linkedBrowser.currentURI.asciiSpec).join(' ');").dump();
}

// While locked, a new tab (Ctrl+T) or a closed one brought back (Ctrl+Shift+T) does not take
// the login's place: the login stays the one tab shown, with nothing of the browser around
// it, and after the unlock the tabs left before the lock are all there.
TEST_F(LockPages, WhileLockedANewTabDoesNotTakeTheLoginsPlace) {
  Device d("lock-alone");
  ASSERT_NO_FATAL_FAILURE(started_with_pin(d, "731864"));
  // A tab closed before the lock, which Ctrl+Shift+T would bring back.
  d.new_tab("about:robots");
  ASSERT_TRUE(testing::eventually([&] { return d.chrome("return gBrowser.tabs.length;") == 2; }, 30s)) << tab_addresses(d);
  d.chrome("gBrowser.removeTab(gBrowser.tabs[1]); return true;");
  ASSERT_TRUE(testing::eventually([&] { return d.chrome("return gBrowser.tabs.length;") == 1; }, 30s)) << tab_addresses(d);
  d.open("my_devices.html#switch");
  ASSERT_TRUE(d.until("document.querySelector('#security')", 60s)) << d.text();
  const json before = d.chrome("return gBrowser.tabs.map((t) => t.linkedBrowser.currentURI.asciiSpec);");
  // Only the login shows: it is the tab shown, no other tab and no toolbar is visible.
  const std::string login_alone =
      "const shows = (e) => !!e && e.checkVisibility({visibilityProperty: true});"
      " const u = gBrowser.selectedBrowser.currentURI ? gBrowser.selectedBrowser.currentURI.asciiSpec : '';"
      " return u.endsWith('/panel.html#lock') && gBrowser.tabs.filter(shows).length === 1 &&"
      " !shows(document.getElementById('nav-bar')) && !shows(document.getElementById('korvel-sections'));";

  ASSERT_NO_FATAL_FAILURE(lock_from_card(d));
  ASSERT_TRUE(tab_of(d, "panel.html#lock")) << d.log();
  ASSERT_TRUE(d.until("document.querySelector('#unlock')", 30s)) << d.text();
  ASSERT_TRUE(testing::eventually([&] { return d.chrome(login_alone) == true; }, 30s)) << window_state(d);

  const int tabs = d.chrome("return gBrowser.tabs.length;").get<int>();
  d.press_ctrl("t", "KeyT", 84);
  d.chrome("gBrowser.selectedBrowser.focus(); const tip = Cc['@mozilla.org/text-input-processor;1'].createInstance(Ci.nsITextInputProcessor);"
           " tip.beginInputTransaction(window, () => true);"
           " const mods = [new KeyboardEvent('', {key: 'Control', code: 'ControlLeft', keyCode: 17}),"
           "   new KeyboardEvent('', {key: 'Shift', code: 'ShiftLeft', keyCode: 16})];"
           " const k = new KeyboardEvent('', {key: 'T', code: 'KeyT', keyCode: 84});"
           " for (const m of mods) tip.keydown(m); tip.keydown(k); tip.keyup(k); for (const m of mods.reverse()) tip.keyup(m);"
           " return true;");
  // The keys did open a tab, behind the login.
  ASSERT_TRUE(testing::eventually([&] { return d.chrome("return gBrowser.tabs.length;").get<int>() > tabs; }, 30s))
      << window_state(d);
  ASSERT_TRUE(testing::eventually([&] { return d.chrome(login_alone) == true; }, 30s)) << window_state(d);
  ASSERT_TRUE(tab_of(d, "panel.html#lock")) << d.log();
  ASSERT_NO_FATAL_FAILURE(unlock_with(d, "731864"));
  ASSERT_NO_FATAL_FAILURE(back_from_login(d));
  const json after = d.chrome("return gBrowser.tabs.map((t) => t.linkedBrowser.currentURI.asciiSpec);");
  for (const auto& u : before) {
    EXPECT_NE(std::find(after.begin(), after.end(), u), after.end()) << u << " " << after.dump();
  }
}

// While locked, a window without the login may come in front: a new one (Ctrl+N), or the
// windows the session brings back when the browser starts again during the pause after
// wrong PINs. The window with the login comes in front of them, and the PIN typed there
// once the pause is over opens the browser. The windows show on a display without a window
// manager, where only the browser itself decides which of its windows stands on top: the
// login's does, and the keys go there.
TEST_F(LockPages, AWindowWithoutTheLoginLeavesTheLoginInFront) {
  testing::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  Device d("lock-windows");
  d.windowed_on(x.display());
  ASSERT_NO_FATAL_FAILURE(started_with_pin(d, "582046"));
  d.open("my_devices.html#switch");
  ASSERT_TRUE(d.until("document.querySelector('#security')", 60s)) << d.text();
  ASSERT_NO_FATAL_FAILURE(lock_from_card(d));
  ASSERT_TRUE(tab_of(d, "panel.html#lock")) << d.log();
  ASSERT_TRUE(d.until("document.querySelector('#unlock')", 30s)) << d.text();

  d.press_ctrl("n", "KeyN", 78);
  ASSERT_TRUE(testing::eventually(
      [&] { return d.chrome("return [...Services.wm.getEnumerator('navigator:browser')].length;") == 2; }, 30s))
      << windows_state(d);
  EXPECT_TRUE(testing::eventually([&] { return login_in_front(d); }, 30s)) << windows_state(d);
  std::string why;
  EXPECT_TRUE(testing::eventually([&] { return login_on_top(d, x.display(), why); }, 30s)) << why;

  // The PINs go to the login where it is, and the browser starts again with both windows.
  ASSERT_TRUE(testing::eventually([&] { return d.switch_to(std::string(pages::kBase) + "panel.html#lock", false); }, 60s))
      << windows_state(d);
  ASSERT_NO_FATAL_FAILURE(wrong_pins_until_pause(d));
  ASSERT_NO_FATAL_FAILURE(d.close_browser());
  ASSERT_OK(d.reopen_browser());
  ASSERT_TRUE(testing::eventually(
      [&] { return d.chrome("return [...Services.wm.getEnumerator('navigator:browser')].length;") == 2; }, 60s))
      << windows_state(d);
  EXPECT_TRUE(testing::eventually([&] { return login_in_front(d); }, 60s)) << windows_state(d) << d.log();
  EXPECT_TRUE(testing::eventually([&] { return login_on_top(d, x.display(), why); }, 60s)) << why;

  ASSERT_TRUE(tab_of(d, "panel.html#lock")) << windows_state(d) << d.log();
  // After the restart the login takes no PIN until the core's lock state has reached it
  // (it then knows whether the pause still runs): a PIN typed as soon as the field takes
  // one opens the browser at the first try.
  ASSERT_TRUE(d.until("document.querySelector('#unlock') && !document.querySelector('#pin').disabled && "
                      "!document.querySelector('#pin-wait')",
                      120s))
      << d.text();
  EXPECT_EQ(d.js("return !!document.querySelector('#lock-by') && !document.querySelector('#lock-waiting');"), true)
      << d.text();
  ASSERT_NO_FATAL_FAILURE(unlock_with(d, "582046"));
  EXPECT_TRUE(testing::eventually([&] { return !d.window_shows(std::string(pages::kBase), "panel.html"); }, 60s))
      << windows_state(d) << d.text();
  // Open again, every window shows.
  const std::string all_shown = "return [...Services.wm.getEnumerator('navigator:browser')].every((w) =>"
                                " w.docShell.treeOwner.QueryInterface(Ci.nsIInterfaceRequestor).getInterface(Ci.nsIBaseWindow).visibility);";
  EXPECT_TRUE(testing::eventually([&] { return d.chrome(all_shown) == true; }, 30s)) << windows_state(d);
}

// Types `text` into the address bar key by key, as the keyboard gives it.
void type_bar(Device& d, const std::string& text) {
  d.chrome("gURLBar.focus(); gURLBar.select();"
           " const tip = Cc['@mozilla.org/text-input-processor;1'].createInstance(Ci.nsITextInputProcessor);"
           " tip.beginInputTransaction(window, () => true);"
           " for (const ch of " + lit(text) + ") { const k = new KeyboardEvent('', {key: ch}); tip.keydown(k); tip.keyup(k); }"
           " return true;");
}

// Presses the key `key` (its `code` and `key_code`) in the window, with Ctrl held when `ctrl`.
void press_key(Device& d, const std::string& key, const std::string& code, int key_code, bool ctrl = false) {
  d.chrome("const tip = Cc['@mozilla.org/text-input-processor;1'].createInstance(Ci.nsITextInputProcessor);"
           " tip.beginInputTransaction(window, () => true);"
           " const ctrl = new KeyboardEvent('', {key: 'Control', code: 'ControlLeft', keyCode: 17});"
           " if (" + std::string(ctrl ? "true" : "false") + ") tip.keydown(ctrl);"
           " const k = new KeyboardEvent('', {key: " + lit(key) + ", code: " + lit(code) + ", keyCode: " +
           std::to_string(key_code) + "}); tip.keydown(k); tip.keyup(k);"
           " if (" + std::string(ctrl ? "true" : "false") + ") tip.keyup(ctrl); return true;");
}

// Presses Enter in the address bar.
void enter_bar(Device& d) { press_key(d, "Enter", "Enter", 13); }

// The files of `d`'s browser profile that hold `needle`, as stored or, for the session
// files, once decompressed; those that could not be read are named too.
std::string profile_files_with(Device& d, const std::string& needle) {
  std::string found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(d.home().profile(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      found += "unreadable " + it->path().string() + "\n";
      continue;
    }
    const auto text = mozlz4_text(bytes);
    if (bytes.starts_with("mozLz40") && !text) found += "undecodable " + it->path().string() + "\n";
    if (bytes.find(needle) != std::string::npos || (text && text->find(needle) != std::string::npos)) {
      found += it->path().string() + "\n";
    }
  }
  if (ec) found += "listing: " + ec.message() + "\n";
  return found;
}

// The decompressed session the browser last saved for `d` ("" while there is none).
std::string saved_session(Device& d) {
  const fs::path file = d.home().profile() / "sessionstore-backups" / "recovery.jsonlz4";
  if (!fs::exists(file)) return "";
  return mozlz4_text(testing::read_file(file)).value_or("");
}

// How many open tabs the session that the browser last saved for `d` has.
size_t saved_tabs(Device& d) {
  const json s = json::parse(saved_session(d), nullptr, false);
  size_t n = 0;
  if (s.is_object() && s.contains("windows") && s["windows"].is_array()) {
    for (const json& w : s["windows"]) n += w.is_object() && w.contains("tabs") && w["tabs"].is_array() ? w["tabs"].size() : 0;
  }
  return n;
}

// Stealth mode left through the address bar: its row shows a fixed line, never the PIN
// typed, and afterwards the PIN is in no history, saved session or suggestion, nor in any
// file of the browser's profile once the browser has saved its session since.
TEST_F(LockPages, ThePinTypedIntoTheAddressBarStaysNowhere) {
  Device d("lock-bar");
  ASSERT_OK(d.start());
  ASSERT_TRUE(d.until("document.querySelector('#pin-setup')")) << d.text();
  set_first_pin(d, "246813", "246813");
  ASSERT_TRUE(d.until("!document.querySelector('#pin-setup')", 60s)) << d.text();
  // The browser saves its session a second after a change rather than fifteen.
  d.chrome("Services.prefs.setIntPref('browser.sessionstore.interval', 1000); return true;");
  d.open("stealth.html#on");
  ASSERT_TRUE(d.until("document.querySelector('#stealth-who')", 30s)) << d.text();
  d.click("#stealth-enter");
  ASSERT_NO_FATAL_FAILURE(after_tabs_closed(d));
  // The window shows the plain browser: its sections are gone, the address bar stays.
  const std::string plain =
      "const shown = (id) => { const e = document.getElementById(id); return !!e && e.checkVisibility({visibilityProperty: true}); };"
      " return JSON.stringify({ stealth: document.documentElement.hasAttribute('korvel-stealth'),"
      " sections: shown('korvel-sections'), menu: shown('PanelUI-button'), bar: shown('urlbar-input'),"
      " back: shown('back-button'), forward: shown('forward-button') });";
  ASSERT_TRUE(testing::eventually(
      [&] {
        return d.chrome(plain) ==
               R"({"stealth":true,"sections":false,"menu":false,"bar":true,"back":true,"forward":true})";
      },
      30s))
      << d.chrome(plain);

  const std::string rows =
      "return [...document.querySelectorAll('.urlbarView-row')].filter((r) => r.checkVisibility()).map((r) => r.innerText).join(' | ');";
  const auto shown_rows = [&] {
    const json r = d.chrome(rows);
    return r.is_string() ? r.get<std::string>() : std::string();
  };
  type_bar(d, "pin 246813");
  ASSERT_TRUE(testing::eventually([&] { return shown_rows().find("PIN режима невидимки") != std::string::npos; }, 30s))
      << shown_rows();
  EXPECT_EQ(shown_rows().find("246813"), std::string::npos) << shown_rows();
  d.shot_window("stealth-bar");

  // Before pressing Enter the person opens another tab (Ctrl+T): the browser saves its
  // session with both tabs, and back in the first tab the address bar shows no PIN again.
  press_key(d, "t", "KeyT", 84, true);
  ASSERT_TRUE(testing::eventually([&] { return saved_tabs(d) == 2; }, 60s)) << saved_tabs(d);
  EXPECT_EQ(saved_session(d).find("246813"), std::string::npos) << saved_session(d);
  press_key(d, "PageUp", "PageUp", 33, true);
  ASSERT_TRUE(testing::eventually([&] { return d.chrome("return gBrowser.tabContainer.selectedIndex;") == 0; }, 30s));
  EXPECT_EQ(d.chrome("return gURLBar.value;").dump().find("246813"), std::string::npos);

  type_bar(d, "pin 246813");
  ASSERT_TRUE(testing::eventually([&] { return shown_rows().find("PIN режима невидимки") != std::string::npos; }, 30s))
      << shown_rows();
  enter_bar(d);
  ASSERT_TRUE(testing::eventually(
      [&] {
        const json f = json::parse(testing::read_file(d.home().data() / "link_lock.json"), nullptr, false);
        return f.is_object() && f.contains("stealth") && !f.value("stealth", true);
      },
      60s))
      << d.log();
  ASSERT_TRUE(testing::eventually(
      [&] { return d.chrome("return !document.documentElement.hasAttribute('korvel-stealth');") == true; }, 30s));

  // Nowhere afterwards: the address bar, the history and its typed inputs, the form
  // history, the session the browser saves, and what the address bar suggests now that
  // stealth mode no longer holds its suggestions back.
  EXPECT_EQ(d.chrome("return gURLBar.value;").dump().find("246813"), std::string::npos);
  const json stored = d.chrome(
      "try {"
      "  const { PlacesUtils } = ChromeUtils.importESModule('resource://gre/modules/PlacesUtils.sys.mjs');"
      "  const { FormHistory } = ChromeUtils.importESModule('resource://gre/modules/FormHistory.sys.mjs');"
      "  const { SessionStore } = ChromeUtils.importESModule('resource:///modules/sessionstore/SessionStore.sys.mjs');"
      "  const db = await PlacesUtils.promiseDBConnection();"
      "  const places = (await db.execute('SELECT url, title FROM moz_places')).map((r) => r.getResultByName('url') + ' ' + (r.getResultByName('title') || ''));"
      "  const inputs = (await db.execute('SELECT input FROM moz_inputhistory')).map((r) => r.getResultByName('input'));"
      "  const forms = (await FormHistory.search(['value'], {})).map((f) => f.value);"
      "  return JSON.stringify({ places, inputs, forms, session: SessionStore.getBrowserState() });"
      "} catch (e) { return 'failed: ' + e; }");
  ASSERT_TRUE(stored.is_string()) << stored;
  EXPECT_EQ(stored.get<std::string>().find("246813"), std::string::npos) << stored;
  EXPECT_EQ(stored.get<std::string>().find("failed: "), std::string::npos) << stored;
  for (const std::string typed : {"pin", "2468"}) {
    type_bar(d, typed);
    ASSERT_TRUE(testing::eventually([&] { return d.chrome("return gURLBar.view.isOpen;") == true; }, 30s)) << typed;
    EXPECT_EQ(shown_rows().find("246813"), std::string::npos) << typed << ": " << shown_rows();
    d.chrome("gURLBar.view.close(); gURLBar.handleRevert(); return true;");
  }

  // Nor in any file of the profile once the browser has saved its session again: one more
  // tab, and the session on disk has all three.
  press_key(d, "t", "KeyT", 84, true);
  ASSERT_TRUE(testing::eventually([&] { return saved_tabs(d) == 3; }, 60s)) << saved_tabs(d);
  EXPECT_EQ(profile_files_with(d, "246813"), "");
}

// This computer in stealth mode, another own device on line, no page of the extension open:
// the right PIN typed into the address bar opens the exit page by itself, which offers the
// other device; asked from there, that device lets this one out with its PIN.
TEST_F(LockPages, TheRightPinInTheAddressBarOpensTheExitPageByItself) {
  Device a("lock-bar-exit-a");
  Device b("lock-bar-exit-b");
  ASSERT_NO_FATAL_FAILURE(paired_on_stealth_page(a, b, "357913"));
  a.click("#stealth-enter");
  ASSERT_NO_FATAL_FAILURE(after_tabs_closed(a));
  // The person leaves the tab that stays for an empty page: no page of the extension is open.
  type_bar(a, "about:blank");
  enter_bar(a);
  ASSERT_TRUE(testing::eventually([&] { return !a.window_shows(std::string(pages::kBase), ""); }, 30s)) << window_state(a);

  type_bar(a, "pin 357913");
  enter_bar(a);
  ASSERT_TRUE(testing::eventually([&] { return journal_count(a, "Режим невидимки: верный PIN") == 1; }, 60s))
      << a.server_log();
  ASSERT_TRUE(tab_of(a, "stealth.html")) << window_state(a) << a.log();
  const std::string ask = "#stealth-exit li[data-to^=\"device:\"] button.ask";
  ASSERT_TRUE(a.until("document.querySelector(" + lit(ask) + ")", 90s)) << a.text();
  EXPECT_FALSE(stealth_off(a));

  ASSERT_NO_FATAL_FAILURE(pages::ask_own_device_to_lift(a, b, "357913"));
  ASSERT_TRUE(testing::eventually([&] { return stealth_off(a); }, 60s)) << a.server_log();
  EXPECT_TRUE(a.until("document.querySelector('#stealth-lifted')", 60s)) << a.text();
}

// The page's expression: the login says that the browser locked after `minutes` without input.
std::string idle_line(int minutes) {
  return "(document.querySelector('#lock-idle') || {}).textContent === " +
         lit("Браузер заблокировался сам: " + std::to_string(minutes) + " мин без ввода");
}

// An idle computer locks its browser after the auto-lock minutes: logind says nobody has
// touched it for ten minutes, and once five are set the PIN login shows. It is the lock
// the PIN lifts, also on a computer with a home server, whose own lock only the server
// could lift.
TEST_F(LockPages, AnIdleComputerLocksItsBrowserAfterTheAutoLockMinutes) {
  const uint64_t now_us = testing::monotonic_now_us();
  const uint64_t ten_min_us = 10ull * 60 * 1'000'000;
  if (now_us <= ten_min_us) GTEST_SKIP() << "the machine has run for less than ten minutes";
  testing::MockLogind logind(json{{"IdleHint", true}, {"IdleSinceHintMonotonic", now_us - ten_min_us}}.dump());
  ASSERT_TRUE(logind.ready()) << "python3-dbusmock did not come up";
  Device d("lock-idle");
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address().c_str(), 1);
  const Status started = d.start();
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_OK(started);
  ASSERT_TRUE(d.until("document.querySelector('#pin-setup')")) << d.text();
  set_first_pin(d, "975312", "975312");
  ASSERT_TRUE(d.until("!document.querySelector('#pin-setup')", 60s)) << d.text();
  testing::TempDir tmp;
  testing::ServerDevice home(tmp, "idle-home");
  ASSERT_NO_FATAL_FAILURE(pages::pair_home(d, home));

  d.open("my_devices.html#switch");
  ASSERT_TRUE(d.until("document.querySelector('#security')", 60s)) << d.text();
  d.type("#sec-old", "975312");
  d.type("#sec-minutes", "5");
  d.click("#sec-save");
  ASSERT_TRUE(d.until(d.has_notice("Безопасность сохранена"), 60s)) << d.text();
  ASSERT_TRUE(tab_of(d, "panel.html#lock")) << d.log() << d.server_log();
  ASSERT_TRUE(d.until("document.querySelector('#unlock')", 30s)) << d.text();
  // The login says why the browser locked.
  EXPECT_TRUE(d.until(idle_line(5), 30s)) << d.text();
  const json lock_file = json::parse(testing::read_file(d.home().data() / "link_lock.json"), nullptr, false);
  EXPECT_EQ(lock_file.value("locked", false), true) << lock_file;
  EXPECT_EQ(d.js("return !!document.querySelector('#lock-hard');"), false) << d.text();
  ASSERT_NO_FATAL_FAILURE(unlock_with(d, "975312"));
  ASSERT_TRUE(testing::eventually([&] { return !d.window_shows(std::string(pages::kBase), "panel.html"); }, 60s))
      << window_state(d) << d.server_log();
  ASSERT_TRUE(testing::eventually(
      [&] {
        const json f = json::parse(testing::read_file(d.home().data() / "link_lock.json"), nullptr, false);
        return f.is_object() && f.contains("locked") && !f.value("locked", true);
      },
      30s));
}

// B's idle lock closes B's browser until its PIN, with no lock flag: A's card of B says B is
// locked and offers no «Заблокировать его браузер» until B's PIN has opened it again.
TEST_F(LockPages, AnOwnDevicesIdleLockShowsOnItsCardElsewhere) {
  const uint64_t now_us = testing::monotonic_now_us();
  const uint64_t ten_min_us = 10ull * 60 * 1'000'000;
  if (now_us <= ten_min_us) GTEST_SKIP() << "the machine has run for less than ten minutes";
  testing::MockLogind logind(json{{"IdleHint", true}, {"IdleSinceHintMonotonic", now_us - ten_min_us}}.dump());
  ASSERT_TRUE(logind.ready()) << "python3-dbusmock did not come up";
  Device a("lock-idle-seen-a");
  Device b("lock-idle-seen-b");
  ASSERT_OK(a.start());
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address().c_str(), 1);
  const Status started = b.start();
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_OK(started);
  ASSERT_NO_FATAL_FAILURE(pages::pair_devices(a, b));
  const std::string pin = "731946";
  set_first_pin(b, pin, pin);
  ASSERT_TRUE(b.until("document.querySelector('#security')", 60s)) << b.text();
  ASSERT_NO_FATAL_FAILURE(pages::open_device_card(a, false));
  ASSERT_TRUE(a.until("(document.querySelector('#dev-lock') || {}).textContent === 'Заблокировать его браузер'", 60s))
      << a.text();

  b.type("#sec-old", pin);
  b.type("#sec-minutes", "5");
  b.click("#sec-save");
  ASSERT_TRUE(tab_of(b, "panel.html#lock")) << b.log() << b.server_log();
  const std::string waits = "(document.querySelector('#device-card #dev-pin-wait') || {}).textContent === " +
                            lit("Браузер устройства заблокирован и ждёт его PIN — блокировка по бездействию или закрытое "
                                "локальное Облако. Снять её можно только там, введя PIN.");
  EXPECT_TRUE(a.until(waits + " && !document.querySelector('#dev-lock')", 60s)) << a.text();
  a.shot("idle-locked-elsewhere");

  ASSERT_NO_FATAL_FAILURE(unlock_with(b, pin));
  EXPECT_TRUE(a.until("!document.querySelector('#dev-pin-wait') && document.querySelector('#dev-lock')", 60s)) << a.text();
}

// Xlib, declared here: its header defines Status, a name of ours.
extern "C" {
void* XOpenDisplay(const char* name);
int XForceScreenSaver(void* display, int mode);
int XCloseDisplay(void* display);
}

// Sets the X display's time without input back to nothing, as a key pressed there would.
bool reset_display_idle(const std::string& display) {
  void* x = XOpenDisplay(display.c_str());
  if (!x) return false;
  constexpr int kScreenSaverReset = 0;
  XForceScreenSaver(x, kScreenSaverReset);
  XCloseDisplay(x);  // flushes the request
  return true;
}

// In an X session the display counts the time since the last input, and the watch counts
// the person idle only from two minutes of it: a lock of one minute still comes after that
// minute, not after the two, and no sooner. The field and the login say what the minutes
// do: the browser locks.
TEST_F(LockPages, AOneMinuteAutoLockComesAfterAMinuteWithoutInput) {
  testing::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  Device d("lock-idle-x");
  d.on_display(x.display());
  ASSERT_NO_FATAL_FAILURE(started_with_pin(d, "864213"));
  d.open("my_devices.html#switch");
  ASSERT_TRUE(d.until("document.querySelector('#security')", 60s)) << d.text();
  // The field says what the minutes do: the browser locks, and the Cloud closes.
  EXPECT_EQ(d.js("return document.querySelector('#sec-minutes').closest('label').textContent;"),
            "Автоблокировка, минут (0 — выключена; иначе после стольких минут без ввода браузер заблокируется, а Облако "
            "закроется до ввода PIN)");
  d.type("#sec-old", "864213");
  d.type("#sec-minutes", "1");
  ASSERT_TRUE(reset_display_idle(x.display()));
  const auto input = std::chrono::steady_clock::now();
  d.click("#sec-save");
  ASSERT_TRUE(d.until(d.has_notice("Безопасность сохранена"), 60s)) << d.text();
  ASSERT_TRUE(testing::eventually([&] { return d.window_shows(std::string(pages::kBase), "panel.html"); }, 180s))
      << window_state(d) << d.server_log();
  const auto after = std::chrono::steady_clock::now() - input;
  EXPECT_GE(after, 60s);
  // The minute, the watch's step of 15 s and the way of the lock to the page: well before
  // the two minutes from which the display's count makes the person idle.
  EXPECT_LT(after, 75s + testing::scaled(20s)) << std::chrono::duration_cast<std::chrono::seconds>(after).count() << " s";
  EXPECT_NE(d.server_log().find("нет ввода 1 мин"), std::string::npos) << d.server_log();
  ASSERT_TRUE(tab_of(d, "panel.html#lock")) << d.log();
  EXPECT_TRUE(d.until(idle_line(1), 30s)) << d.text();
  ASSERT_NO_FATAL_FAILURE(unlock_with(d, "864213"));
  ASSERT_TRUE(testing::eventually([&] { return !d.window_shows(std::string(pages::kBase), "panel.html"); }, 60s))
      << window_state(d) << d.server_log();
}

}  // namespace
}  // namespace korvel
