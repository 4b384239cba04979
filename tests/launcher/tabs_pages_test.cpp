// The tabs of own devices, in the pages and in the window's title bar, the start page, the
// browser's history and the route button in the real browser: each device is korvel's
// browser started by the real korvel with its own korvel-server, and the sites it opens
// come from a web server of the test on 127.0.0.1 that the browser takes for its proxy.
// The tests use only the window and the pages; each page and section is also
// photographed into <build>/screens.
#include <regex>

#include <gtest/gtest.h>

#include "base/codec.h"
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
using testing::HttpTestServer;

// A 1×1 PNG: the favicon of every test site.
constexpr std::string_view kIconPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// Titles with markup: a page that shows them must show the characters, not the markup.
const std::map<std::string, std::string> kTitles = {
    {"/first.html", "Первая <b>страница</b>"},
    {"/second.html", "Вторая страница"},
    {"/third.html", "Третья <i>страница</i>"},
};

std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '<' ? std::string("&lt;") : c == '>' ? std::string("&gt;") : std::string(1, c);
  return out;
}

// The test's web: every host has the three pages and the icon.
HttpTestServer::Page site(const std::string& target) {
  const auto slash = target.find('/', target.find("://") == std::string::npos ? 0 : target.find("://") + 3);
  const std::string path = slash == std::string::npos ? "/" : target.substr(slash);
  if (path.ends_with(".png") || path.ends_with(".ico")) {
    return {"image/png", base64_decode_text(kIconPng).value_or("")};
  }
  const auto it = kTitles.find(path);
  const std::string title = it == kTitles.end() ? "Страница" : it->second;
  return {"text/html; charset=utf-8",
          "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + escaped(title) +
              "</title><link rel=\"icon\" href=\"/icon.png\"></head><body style=\"background:#dfe9f7\"><h1>" +
              escaped(title) + "</h1><p>" + std::string(200, 'x') + "</p></body></html>"};
}

class TabsPages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(testing::kEsrDir / "firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed (scripts/setup.sh)";
  }
  std::unique_ptr<Device> device(const std::string& side) {
    auto d = std::make_unique<Device>(
        std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + side);
    d->serve_web(web_.port());
    return d;
  }
  // Two devices of one person, started and paired.
  void start_paired() {
    a_ = device("a");
    b_ = device("b");
    ASSERT_OK(a_->start());
    ASSERT_OK(b_->start());
    ASSERT_NO_FATAL_FAILURE(pages::pair_devices(*a_, *b_));
  }
  HttpTestServer web_{HttpTestServer::Options{.pages = site}};
  std::unique_ptr<Device> a_, b_;
};

// The script's expression for the row of `url` in the tabs of the other device.
std::string other_tab(const std::string& url) {
  return "document.querySelector('#tabs-sets .device-tabs[data-me=\"\"] li.tab[data-url=" + lit(url) + "]')";
}

// Two own devices: what A has open shows on B with its icon and its snapshot, and opens on
// B; the route button of A follows its route through B and back.
TEST_F(TabsPages, OwnDevicesShareTabsAndTheRouteButtonFollowsTheRoute) {
  ASSERT_NO_FATAL_FAILURE(start_paired());
  Device& a = *a_;
  Device& b = *b_;

  // A opens two sites, each in a tab of its own.
  const std::string first = "http://tabs.test/first.html";
  const std::string second = "http://tabs.test/second.html";
  a.new_tab(first);
  ASSERT_TRUE(testing::eventually([&] { return a.tab_shows(first); }, 60s)) << a.log();
  // The snapshot is taken once the page has shown for a moment: A's core holds it then.
  const fs::path local = a.home().data() / "link_tabs_local.json";
  ASSERT_TRUE(testing::eventually(
      [&] {
        const auto doc = json::parse(testing::read_file(local), nullptr, false);
        if (!doc.is_object() || !doc.contains("set") || !doc["set"].contains("tabs")) return false;
        for (const auto& t : doc["set"]["tabs"]) {
          if (t.value("url", "") == first && t.contains("snapshot") && t.contains("favicons")) return true;
        }
        return false;
      },
      90s))
      << testing::read_file(local) << a.log();
  a.new_tab(second);
  ASSERT_TRUE(testing::eventually([&] { return a.tab_shows(second); }, 60s)) << a.log();
  // Back on the start page, where the scripts of the test run.
  a.select_tab(0);

  // B lists A's tabs with the icon and the snapshot, the title as text.
  b.open("my_devices.html#tabs");
  const std::string row = other_tab(first);
  ASSERT_TRUE(b.until(row + " && " + row + ".querySelector('img.tab-icon') && " + row +
                          ".querySelector('button.snapshot') && " + other_tab(second),
                      180s))
      << b.text() << a.log();
  EXPECT_EQ(b.js("return " + row + ".querySelector('.title').textContent;"), kTitles.at("/first.html"));
  EXPECT_EQ(b.js("return document.querySelectorAll('#tabs-sets b, #tabs-sets i').length;"), 0);
  EXPECT_EQ(b.js("return " + row + ".querySelector('img.tab-icon').naturalWidth > 0;"), true);
  b.shot("tabs");

  // A tab of A opens here.
  b.click("#tabs-sets .device-tabs[data-me=\"\"] li.tab[data-url=" + lit(second) + "] button.open");
  if (b.until("document.querySelector('#tabs-ask-yes')", 5s)) b.click("#tabs-ask-yes");
  EXPECT_TRUE(testing::eventually([&] { return b.window_shows("http://tabs.test/", "second.html"); }, 60s)) << b.text();

  // Its snapshot comes from the storage device by hash.
  b.open("my_devices.html#tabs");
  b.click("#tabs-sets .device-tabs[data-me=\"\"] li.tab[data-url=" + lit(first) + "] button.snapshot");
  ASSERT_TRUE(testing::eventually([&] { return b.switch_to(std::string(pages::kBase) + "snapshot.html#"); }, 60s));
  ASSERT_TRUE(b.until("document.querySelector('#snapshot-picture') && "
                      "document.querySelector('#snapshot-picture').naturalWidth > 0",
                      60s))
      << b.text();
  EXPECT_EQ(b.js("return document.querySelector('#snapshot-name').textContent;"), kTitles.at("/first.html"));
  EXPECT_EQ(b.js("return document.querySelectorAll('main b').length;"), 0);
  b.shot("snapshot");

  // A snapshot address that is no JSON says so.
  a.open("snapshot.html#not-json");
  EXPECT_TRUE(a.until("document.querySelector('#snapshot-error')", 30s)) << a.text();

  // The route button: direct, then through B with B's name, then direct again.
  const auto badge = [&] {
    json s = a.chrome(
        "const node = document.getElementById('messenger_korvel-browser-action');"
        " const b = node && (node.querySelector('.unified-extensions-item-action-button') || node);"
        " return b ? { badge: b.getAttribute('badge') || '', image: b.getAttribute('style') || '',"
        "   title: b.getAttribute('data-l10n-args') || '' } : null;");
    return s.is_object() ? s : json{{"badge", ""}, {"image", ""}, {"title", ""}};
  };
  b.open("my_devices.html#switch");
  if (b.js("return document.querySelector('#exit-allow').checked;") != true) b.click("#exit-allow");
  a.open("my_devices.html#switch");
  const std::string other = "document.querySelector('#devices li[data-me=\"\"]')";
  ASSERT_TRUE(a.until(other + " && " + other + ".querySelector('.exit')", 60s)) << a.text();
  const std::string b_id = a.js("return " + other + ".dataset.id;");
  const std::string b_name = a.js("return " + other + ".querySelector('.name').textContent;");
  EXPECT_TRUE(testing::eventually(
      [&] { return badge()["image"].get<std::string>().find("route-direct") != std::string::npos; }, 30s))
      << badge().dump();
  a.js("document.querySelector('#route').value = " + lit(b_id) + ";");
  a.click("#route-set");
  ASSERT_TRUE(a.until("document.querySelector('#route-now').textContent.includes('Через «')")) << a.text();
  EXPECT_TRUE(testing::eventually(
      [&] {
        const json s = badge();
        return s["image"].get<std::string>().find("route-device") != std::string::npos &&
               !s["badge"].get<std::string>().empty() &&
               b_name.starts_with(s["badge"].get<std::string>().substr(0, 3)) &&
               s["title"].get<std::string>().find(b_name) != std::string::npos;
      },
      30s))
      << badge().dump() << " " << b_name;
  // The toolbar shows while a site is shown: the button with its badge before the address.
  a.select_tab(1);
  a.shot_window("route-device");
  a.select_tab(0);
  a.open("my_devices.html#switch");
  a.js("document.querySelector('#route').value = '';");
  a.click("#route-set");
  EXPECT_TRUE(testing::eventually(
      [&] {
        const json s = badge();
        return s["image"].get<std::string>().find("route-direct") != std::string::npos && s["badge"] == "";
      },
      30s))
      << badge().dump();
}

// The window's expressions for a component button's status line and the card.
constexpr std::string_view kTitleBar = R"(
  const sub = (k) => document.querySelector('.as-btn[data-section="' + k + '"] .as-sub');
  const card = document.getElementById("korvel-card");
  const body = card.querySelector(".ac-body");
  const pin = (k) => document.querySelector('.as-btn[data-section="' + k + '"]')
    .dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, button: 2 }));
  const shown = (k) => card.state === "open" && body.dataset.card === k;
)";

// `body` run in `d`'s window after the helpers of kTitleBar; its value.
json title_bar(Device& d, const std::string& body) { return d.chrome(std::string(kTitleBar) + body); }
bool title_bar_until(Device& d, const std::string& cond, std::chrono::seconds limit = 120s) {
  return testing::eventually([&] { return title_bar(d, "return !!(" + cond + ");") == true; }, limit);
}

// A tab opened on A shows in B's title bar: its Browser card names A and the tab and opens
// it on B; B's System line counts A on line and its card lists A by name with its state.
TEST_F(TabsPages, TabOfAnotherDeviceAndTheOwnDevicesShowInTheTitleBar) {
  ASSERT_NO_FATAL_FAILURE(start_paired());
  Device& a = *a_;
  Device& b = *b_;

  // A's name as B's Devices page shows it.
  const std::string other = "document.querySelector('#devices li[data-me=\"\"]')";
  ASSERT_TRUE(b.until(other + " && " + other + ".querySelector('.name').textContent", 30s)) << b.text();
  const std::string a_name = b.js("return " + other + ".querySelector('.name').textContent;");
  // B's window speaks Russian whatever the machine's locale: the person chooses it in
  // System → «Настройки», reached from the sections of the screen B shows. A tab would
  // hand the page over and go back while the test acts in it, dropping what it does then.
  b.click("#sections a[data-section=\"config\"]");
  const std::string lang = "[...document.querySelectorAll('label.row')].find((l) => l.textContent.startsWith("
                           "'Язык интерфейса'))";
  ASSERT_TRUE(b.until(lang, 60s)) << b.text();
  ASSERT_EQ(b.js("const i = " + lang + ".querySelector('input'); i.value = 'ru'; i.dispatchEvent(new window.Event('input'));"
                 " [...document.querySelectorAll('button.primary')].find((x) => x.textContent === 'Сохранить').click();"
                 " return true;"),
            true);
  ASSERT_TRUE(title_bar_until(b, "document.querySelector('.as-btn[data-section=\"browser\"] .as-label').textContent"
                                 " === 'Браузер'", 30s))
      << b.text() << b.log();
  // The Browser button closes the screen, as a person goes back to the sites.
  title_bar(b, "document.querySelector('.as-btn[data-section=\"browser\"]').click(); return true;");

  const std::string url = "http://news.test/first.html";
  a.new_tab(url);
  ASSERT_TRUE(testing::eventually([&] { return a.tab_shows(url); }, 60s)) << a.log();

  // B's System line: the other own device (A), on line, of the other own devices.
  EXPECT_TRUE(title_bar_until(b, "sub('switch').textContent.endsWith(' · в сети 1 из 1')"))
      << title_bar(b, "return sub('switch').textContent;").dump();

  // A right click pins the Browser card; it follows each new summary while it is open.
  title_bar(b, "pin('browser'); return true;");
  ASSERT_TRUE(title_bar_until(b, "shown('browser') && body.textContent.includes(" +
                                     lit("На устройстве «" + a_name + "» активна: ") + ")"))
      << a_name << ": " << title_bar(b, "return body.textContent;").dump();
  const json note = title_bar(b, R"(
    const n = body.querySelector(".ac-note");
    return { bold: n.querySelector("b").textContent, marks: body.querySelectorAll("b b, i").length,
      link: n.querySelector(".ac-link").textContent };
  )");
  EXPECT_EQ(note, (json{{"bold", kTitles.at("/first.html")}, {"marks", 0}, {"link", "Открыть"}}));

  // "Открыть" opens A's site on B and closes the card.
  title_bar(b, "body.querySelector('.ac-note .ac-link').click(); return true;");
  EXPECT_TRUE(testing::eventually([&] { return b.window_shows("http://news.test/", "first.html"); }, 60s)) << b.log();
  EXPECT_EQ(title_bar(b, "return card.state;"), "closed");

  // B's System card lists A by its name, on line.
  const std::string row =
      "[...body.querySelectorAll('.ac-row')].find((r) => r.textContent.startsWith(" + lit(a_name) + "))";
  title_bar(b, "pin('switch'); return true;");
  ASSERT_TRUE(title_bar_until(b, "shown('switch') && " + row, 60s)) << title_bar(b, "return body.textContent;");
  const json listed = title_bar(b, "const r = " + row + "; return { title: body.querySelector('.ac-title').textContent,"
                                                        " on: r.querySelector('.ac-dot').getAttribute('on') };");
  EXPECT_EQ(listed, (json{{"title", "Мои устройства"}, {"on", "true"}}));
  // The window with A's site open here: its title bar's lines (the cards are popups, which
  // a photograph of the window leaves out).
  b.shot_window("titlebar");
}

// B's core refuses every tab report while B's browser is locked: a tab of B that goes on to
// another page behind the login reaches A's «Вкладки» once A has lifted B's lock (a
// computer's lock with another own device is lifted only there), within A's refresh, and
// the page it left no longer shows.
TEST_F(TabsPages, ATabChangedBehindTheLoginReachesTheOtherDeviceAfterTheUnlock) {
  ASSERT_NO_FATAL_FAILURE(start_paired());
  Device& a = *a_;
  Device& b = *b_;
  const std::string first = "http://tabs.test/first.html";
  const std::string third = "http://tabs.test/third.html";
  b.new_tab(first);
  ASSERT_TRUE(testing::eventually([&] { return b.tab_shows(first); }, 60s)) << b.log();
  b.select_tab(0);
  a.open("my_devices.html#tabs");
  ASSERT_TRUE(a.until(other_tab(first), 120s)) << a.text();

  // B's first PIN, and its browser locked from its security card.
  const std::string pin = "482913";
  b.open("my_devices.html#switch");
  b.type("#pin-new", pin);
  b.type("#pin-again", pin);
  b.click("#pin-set");
  ASSERT_TRUE(b.until("document.querySelector('#security') && document.querySelector('#lock-now')", 60s)) << b.text();
  b.click("#lock-now");
  ASSERT_TRUE(b.until("document.querySelector('#lock-yes') && !document.querySelector('#lock-yes').disabled", 30s)) << b.text();
  b.click("#lock-yes");
  ASSERT_TRUE(testing::eventually([&] { return b.switch_to(std::string(pages::kBase) + "panel.html#lock"); }, 60s)) << b.log();
  ASSERT_TRUE(b.until("document.querySelector('#lock-by')", 60s)) << b.text();

  // Behind the login the tab goes on to another page.
  // The address as prefix and path, joined (the URI's whole-address property).
  const std::string find =
      "const t = gBrowser.tabs.find((t) => ((u) => u.prePath + u.pathQueryRef)(t.linkedBrowser.currentURI).startsWith(";
  ASSERT_EQ(b.chrome(find + lit(first) + ")); if (!t) return false; t.linkedBrowser.fixupAndLoadURIString(" + lit(third) +
                     ", {triggeringPrincipal: Services.scriptSecurityManager.getSystemPrincipal()}); return true;"),
            true);
  ASSERT_TRUE(testing::eventually(
      [&] { return b.chrome(find + lit(third) + ")); return !!t && !t.linkedBrowser.webProgress.isLoadingDocument;") == true; },
      60s));

  // Meanwhile A's «Вкладки» still shows the page B left: B's core heard of no change while
  // it was locked.
  a.open("my_devices.html#tabs");
  ASSERT_TRUE(a.until(other_tab(first), 60s)) << a.text();
  EXPECT_FALSE(a.js("return !!" + other_tab(third) + ";").get<bool>()) << a.text();

  a.open("my_devices.html#switch");
  ASSERT_NO_FATAL_FAILURE(pages::open_device_card(a, false));
  ASSERT_TRUE(a.until("(document.querySelector('#dev-lock') || {}).textContent === 'Разблокировать его браузер'", 60s))
      << a.text();
  a.click("#dev-lock");
  ASSERT_TRUE(testing::eventually([&] { return !b.window_shows(std::string(pages::kBase), "panel.html"); }, 60s)) << b.log();
  a.open("my_devices.html#tabs");
  EXPECT_TRUE(a.until(other_tab(third) + " && !" + other_tab(first), 90s)) << a.text();
}

// One device: the start page searches with the default engine and shows the sites opened
// most; the history section finds, opens and deletes visits of the browser.
TEST_F(TabsPages, StartPageSearchesAndShowsTilesAndHistoryFindsOpensDeletes) {
  auto d_ = device("a");
  ASSERT_OK(d_->start());
  Device& d = *d_;
  const std::string one = "http://hist.test/first.html";
  const std::string two = "http://hist.test/second.html";
  const std::string three = "http://hist.test/third.html";
  // The browser counts a site among the most opened after several visits.
  std::vector<std::string> visits = {two, three, three};
  visits.insert(visits.end(), 9, one);
  for (const std::string& url : visits) {
    d.visit(url);
    ASSERT_TRUE(testing::eventually([&] { return d.tab_shows(url); }, 60s)) << d.log();
  }

  // The start page: tiles of the sites opened most, then a search.
  const std::string tile = "document.querySelector('#tiles a.tile[data-url=" + lit(one) + "]')";
  EXPECT_TRUE(testing::eventually(
      [&] {
        // The browser weighs visits when it is idle; the test does not wait for that.
        d.chrome("try { await Cc['@mozilla.org/places/frecency-recalculator;1'].getService().wrappedJSObject"
                 ".recalculateAnyOutdatedFrecencies(); } catch (e) {} return true;");
        d.open("start.html");
        return d.until(tile, 5s);
      },
      90s))
      << d.text();
  EXPECT_EQ(d.js("return " + tile + ".querySelector('.name').textContent;"), kTitles.at("/first.html"));
  EXPECT_EQ(d.js("return document.querySelectorAll('#tiles b, #tiles i').length;"), 0);
  d.shot("start");
  d.type("#search-text", "котики и собаки");
  d.click("#search-go");
  EXPECT_TRUE(testing::eventually(
      [&] {
        const std::string address = d.tab_address();
        return address.find("duckduckgo") != std::string::npos &&
               address.find("%D0%BA%D0%BE%D1%82%D0%B8%D0%BA%D0%B8") != std::string::npos;
      },
      60s))
      << d.tab_address();

  // History: every site, the titles as text.
  d.open("start.html");
  d.open("my_devices.html#history");
  const auto row = [](const std::string& url) {
    return "document.querySelector('#history-list li[data-url=" + lit(url) + "]')";
  };
  ASSERT_TRUE(d.until(row(one) + " && " + row(two) + " && " + row(three), 60s)) << d.text();
  EXPECT_EQ(d.js("return " + row(one) + ".querySelector('.title').textContent;"), kTitles.at("/first.html"));
  EXPECT_EQ(d.js("return document.querySelectorAll('#history-list b, #history-list i').length;"), 0);
  d.shot("history");

  // A search finds one site; deleting it leaves nothing found, and the others stay.
  d.type("#history-text", "Вторая");
  d.click("#history-find");
  ASSERT_TRUE(d.until("document.querySelectorAll('#history-list li').length === 1 && " + row(two), 30s)) << d.text();
  d.click("#history-list li button.delete");
  ASSERT_TRUE(d.until("!document.querySelector('#history-list') && document.querySelector('#section').textContent"
                      ".includes('В истории ничего не найдено')",
                      30s))
      << d.text();
  d.type("#history-text", "");
  d.click("#history-find");
  ASSERT_TRUE(d.until(row(one) + " && !" + row(two), 30s)) << d.text();
  EXPECT_EQ(d.chrome("const { PlacesUtils } = ChromeUtils.importESModule('resource://gre/modules/PlacesUtils.sys.mjs');"
                     " return await PlacesUtils.history.hasVisits(" + lit(two) + ");"),
            false);

  // Opening a visit opens the site in a tab.
  d.click("#history-list li[data-url=" + lit(three) + "] button.open");
  EXPECT_TRUE(testing::eventually([&] { return d.window_shows("http://hist.test/", "third.html"); }, 60s)) << d.text();
}

// Beside what the browser tests see: no script of the extension's own turns text into
// markup at all, so no text that a peer sent can become markup on any page. Libraries
// copied in from elsewhere are not ours to check here.
TEST(ExtensionScripts, NoScriptWritesMarkup) {
  const fs::path root = fs::path(KORVEL_SOURCE_DIR) / "browser-ext";
  int scripts = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto& e = *it;
    const std::string name = e.path().filename().string();
    if (e.is_directory() && (name == "vendor" || name == "node_modules")) {
      it.disable_recursion_pending();
      continue;
    }
    if (e.path().extension() != ".js" || name.ends_with(".min.js")) continue;
    ++scripts;
    const std::string text = testing::read_file(e.path());
    for (const char* call : {"insertAdjacentHTML", "document.write", "DOMParser", "createContextualFragment", "srcdoc"}) {
      EXPECT_EQ(text.find(call), std::string::npos) << e.path() << " uses " << call;
    }
    // Reading a node's markup (the page saver serialises its copy) writes none; setting it does.
    static const std::regex kSetsMarkup(R"((inner|outer)HTML\s*(\+?=)(?!=))");
    EXPECT_FALSE(std::regex_search(text, kSetsMarkup)) << e.path() << " sets innerHTML or outerHTML";
  }
  EXPECT_GT(scripts, 5);
}

}  // namespace
}  // namespace korvel
