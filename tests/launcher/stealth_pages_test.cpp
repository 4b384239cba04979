// Stealth mode's exit page in the real browser, driven only through the pages: the right
// PIN typed into the address bar opens one exit page, which says the PIN was taken and
// follows the own devices on line where it is (behind another tab, or closed by the
// person); asked from it, the other device lifts the mode, and the same tab says so and who,
// also after a reload, and the title bar names it so.
#include <gtest/gtest.h>

#include "tests/launcher/pages_support.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pages::Device;
using pages::lit;

class StealthPages : public pages::PagesTest {};

const std::string kPin = "482916";
const std::string kStart = std::string(pages::kBase) + "start.html";
const std::string kExit = std::string(pages::kBase) + "stealth.html";

// How many of the window's tabs show the exit page, and what they all show, for a failure.
int exit_tabs(Device& d) {
  const json n = d.chrome(
      "return [...gBrowser.tabs].filter((t) => t.linkedBrowser.currentURI.asciiSpec.startsWith(" + lit(kExit) + ")).length;");
  return n.is_number() ? n.get<int>() : -1;
}
std::string tabs_of(Device& d) {
  return d.chrome("return [...gBrowser.tabs].map((t) => t.linkedBrowser.currentURI.asciiSpec + (t.selected ? ' *' : ''))"
                  ".join(' | ');")
      .dump();
}

// "pin", a space and the PIN typed into the address bar, and Enter once the bar offers its
// line for the PIN.
void pin_in_bar(Device& d) {
  d.chrome("gURLBar.focus(); gURLBar.select(); return true;");
  d.keys("pin " + kPin);
  const std::string offered = "return [...document.querySelectorAll('.urlbarView-row')]"
                              ".some((r) => r.checkVisibility() && r.innerText.includes('PIN режима невидимки'));";
  ASSERT_TRUE(testing::eventually([&] { return d.chrome(offered) == true; }, 30s)) << d.chrome("return gURLBar.value;");
  d.keys("\n");
}

// The expression `expr` over the document of the exit page, read from the page under test
// (another page of the extension) without bringing the exit page to the front.
std::string on_exit_page(const std::string& expr) {
  return "(() => { const w = [...(window.wrappedJSObject || window).browser.extension.getViews()]"
         ".find((v) => v.location.pathname === '/stealth.html'); if (!w) return false;"
         " const document = w.document; return " + expr + "; })()";
}

// A paired to B and A's PIN set, from the pages.
void paired_with_pin(Device& a, Device& b) {
  ASSERT_NO_FATAL_FAILURE(pages::pair_devices(a, b));
  a.type("#pin-new", kPin);
  a.type("#pin-again", kPin);
  a.click("#pin-set");
  ASSERT_TRUE(a.until("document.querySelector('#security')", 60s)) << a.text();
}
// «Включить режим невидимки» on A's stealth page.
void enter_stealth(Device& a) {
  a.open("stealth.html#on");
  ASSERT_TRUE(a.until("document.querySelector('#stealth-who') && !document.querySelector('#stealth-enter').disabled", 30s))
      << a.text();
  a.click("#stealth-enter");
}

// A paired to B, A's PIN set and stealth mode entered: the exit page is offered by B on
// line. A is left on the start page in the one tab that stays, which hears what the core
// tells the pages of the exit page: how many devices each one offers.
TEST_F(StealthPages, OneExitPageTakesThePinFollowsTheDevicesAndSaysWhoLiftedTheMode) {
  ASSERT_NO_FATAL_FAILURE(start({"stealth-a", "stealth-b"}));
  Device& a = device(0);
  Device& b = device(1);
  ASSERT_NO_FATAL_FAILURE(paired_with_pin(a, b));
  ASSERT_NO_FATAL_FAILURE(enter_stealth(a));
  ASSERT_TRUE(testing::eventually([&] { return a.chrome("return gBrowser.tabs.length === 1;") == true && exit_tabs(a) == 0; },
                                  60s))
      << tabs_of(a);
  ASSERT_OK(a.load("start.html"));
  ASSERT_TRUE(testing::eventually([&] { return a.switch_to(kStart); }, 30s)) << tabs_of(a);
  ASSERT_TRUE(a.until("document.readyState === 'complete'", 30s));
  a.js("window.exits = []; const p = window.browser.runtime.connect({name: 'korvel'});"
       " p.onMessage.addListener((e) => { if (e.type === 'stealth_exit' && e.route !== 'closed')"
       " window.exits.push((e.devices || []).length); });");

  // The right PIN in the address bar: one exit page, in front, once the probe found B.
  ASSERT_NO_FATAL_FAILURE(pin_in_bar(a));
  ASSERT_TRUE(a.until("window.exits.includes(1)", 90s)) << a.server_log();
  ASSERT_TRUE(testing::eventually([&] { return a.switch_to(kExit); }, 30s)) << tabs_of(a);
  const std::string ask = "#stealth-exit li[data-to^=\"device:\"] button.ask";
  ASSERT_TRUE(a.until("document.querySelector(" + lit(ask) + ")", 30s)) << a.text();
  EXPECT_EQ(exit_tabs(a), 1) << tabs_of(a);
  // It says the PIN was taken and asks for it no more: what is left is «Попросить».
  EXPECT_TRUE(a.until("(document.querySelector('#stealth-pin-ok') || {}).textContent === "
                      "'PIN принят. Осталось, чтобы режим сняли: попросите ниже.'",
                      10s))
      << a.text();
  EXPECT_EQ(a.js("return !!document.querySelector('#stealth-pin, #stealth-pin-go');"), false) << a.text();
  a.shot("exit-page");
  const std::string b_name =
      a.js("return document.querySelector('#stealth-exit li[data-to^=\"device:\"] .grow').textContent;").get<std::string>();

  // The person goes to the other tab; B goes off line. The exit page behind says nobody is
  // on line now, and stays behind.
  ASSERT_TRUE(a.switch_to(kStart));
  ASSERT_TRUE(testing::eventually([&] { return a.tab_shows(kStart); }, 10s)) << tabs_of(a);
  ASSERT_NO_FATAL_FAILURE(b.close_browser());
  testing::stop_server_of(b.home().data());
  ASSERT_TRUE(a.until("window.exits.at(-1) === 0", 120s)) << a.server_log();
  EXPECT_TRUE(a.until(on_exit_page("!!document.querySelector('#stealth-nobody')"), 10s)) << tabs_of(a);
  EXPECT_FALSE(testing::eventually([&] { return !a.tab_shows(kStart); }, 3s)) << "the exit page came to the front: " << tabs_of(a);
  EXPECT_EQ(exit_tabs(a), 1) << tabs_of(a);

  // The person closes it; B comes back on line: the closed page stays closed.
  a.chrome("for (const t of [...gBrowser.tabs]) if (t.linkedBrowser.currentURI.asciiSpec.startsWith(" + lit(kExit) +
           ")) gBrowser.removeTab(t); return true;");
  ASSERT_TRUE(testing::eventually([&] { return exit_tabs(a) == 0; }, 10s)) << tabs_of(a);
  ASSERT_OK(b.start());
  ASSERT_TRUE(a.until("window.exits.at(-1) === 1", 150s)) << a.server_log();
  EXPECT_FALSE(testing::eventually([&] { return exit_tabs(a) != 0; }, 3s)) << "the closed exit page opened again: " << tabs_of(a);

  // The PIN again opens it again, once; asked from there, B lets A out with A's PIN.
  ASSERT_NO_FATAL_FAILURE(pin_in_bar(a));
  ASSERT_TRUE(testing::eventually([&] { return a.switch_to(kExit); }, 60s)) << tabs_of(a);
  ASSERT_TRUE(a.until("document.querySelector(" + lit(ask) + ")", 90s)) << a.text();
  EXPECT_EQ(exit_tabs(a), 1) << tabs_of(a);
  ASSERT_NO_FATAL_FAILURE(pages::ask_own_device_to_lift(a, b, kPin));

  // The same tab says the mode was lifted and who let it out, and leads to entering it again.
  EXPECT_TRUE(a.until("(document.querySelector('#stealth-lifted h2') || {}).textContent === 'Режим невидимки снят' &&"
                      " document.querySelector('#stealth-lifted-by').textContent === " +
                          lit("Снять разрешило ваше устройство «" + b_name + "».") + "",
                      60s))
      << a.text();
  a.shot("lifted");
  // The title bar's Browser line names the tab by what it says now, not by the mode's page.
  const std::string browser_line = "return document.querySelector('.as-btn[data-section=\"browser\"] .as-sub').textContent;";
  EXPECT_TRUE(testing::eventually([&] { return a.chrome(browser_line).dump().starts_with("\"Режим невидимки снят · "); }, 30s))
      << a.chrome(browser_line);
  // A reload of the page still says who let it out: the new document does.
  const json before = a.js("return performance.timeOrigin;");
  a.chrome("gBrowser.selectedBrowser.reload(); return true;");
  EXPECT_TRUE(a.until("performance.timeOrigin !== " + before.dump() + " && document.readyState === 'complete' &&"
                      " (document.querySelector('#stealth-lifted-by') || {}).textContent === " +
                          lit("Снять разрешило ваше устройство «" + b_name + "».") + "",
                      60s))
      << a.text();
  EXPECT_TRUE(testing::eventually([&] { return a.chrome(browser_line).dump().starts_with("\"Режим невидимки снят · "); }, 30s))
      << a.chrome(browser_line);
  a.click("#stealth-again");
  EXPECT_TRUE(a.until("document.querySelector('#stealth-enter') && !document.querySelector('#stealth-enter').disabled", 30s))
      << a.text();
}

// A in stealth mode, seen from B: its row, its card, the title bar and the routes all say
// what the card's own text says, that A is in stealth mode, and none offers a way through it.
TEST_F(StealthPages, ADeviceInStealthModeIsOnLineNowhereElse) {
  ASSERT_NO_FATAL_FAILURE(start({"stealth-seen-a", "stealth-seen-b"}));
  Device& a = device(0);
  Device& b = device(1);
  ASSERT_NO_FATAL_FAILURE(paired_with_pin(a, b));
  const std::string row = "document.querySelector('#devices li[data-me=\"\"]')";
  const std::string a_id = b.js("return " + row + ".dataset.id;");
  const std::string offered = "[...document.querySelectorAll('#route option')].some((o) => o.value === " + lit(a_id) + ")";
  // The title bar's System line ends with how many of the other devices are on line, in the
  // window's language.
  const std::string title_line = "return document.querySelector('.as-btn[data-section=\"switch\"] .as-sub').textContent;";
  const auto counts = [&](int n) {
    const std::string line = b.chrome(title_line).dump();
    const std::string k = std::to_string(n);
    return line.ends_with(" · в сети " + k + " из 1\"") || line.ends_with(" · " + k + " of 1 online\"");
  };
  ASSERT_TRUE(b.until(row + ".querySelector('.dot.on') && " + offered, 60s)) << b.text();
  ASSERT_TRUE(testing::eventually([&] { return counts(1); }, 90s)) << b.chrome(title_line);

  ASSERT_NO_FATAL_FAILURE(enter_stealth(a));
  ASSERT_TRUE(b.until(row + ".querySelector('.presence').textContent === 'в режиме невидимки'", 90s)) << b.text();
  EXPECT_FALSE(b.js("return !!" + row + ".querySelector('.dot.on');").get<bool>()) << b.text();
  EXPECT_FALSE(b.js("return " + offered + ";").get<bool>()) << b.text();
  EXPECT_TRUE(testing::eventually([&] { return counts(0); }, 60s)) << b.chrome(title_line);
  ASSERT_NO_FATAL_FAILURE(pages::open_device_card(b, false));
  EXPECT_TRUE(b.until("[...document.querySelectorAll('#device-card p.bad')].some((p) => p.textContent === " +
                          lit("Устройство в режиме невидимки. Его можно вернуть, зная его PIN.") + ")",
                      30s))
      << b.text();
  EXPECT_TRUE(b.until("document.querySelector('#dev-what').textContent.endsWith(' · в режиме невидимки')", 30s)) << b.text();
  b.shot("stealth-seen");
}

}  // namespace
}  // namespace korvel
