// The extension's pages in the real browser: each of two devices is a headless Firefox
// started by the real korvel on a data directory of its own, with its own korvel-server
// behind korvel-host, all on 127.0.0.1. The tests use the pages only as a person would:
// they fill fields and press buttons, and read what the pages show. Each page and section
// is also photographed into <build>/screens.
#include <sys/stat.h>

#include <map>
#include <string>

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
using testing::LauncherHome;

using pages::become_contacts;
using pages::Device;
using pages::lit;

class Pages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(testing::kEsrDir / "firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed (scripts/setup.sh)";
    a_ = std::make_unique<Device>(tag("a"));
    b_ = std::make_unique<Device>(tag("b"));
    ASSERT_OK(a_->start());
    ASSERT_OK(b_->start());
  }
  std::string tag(const std::string& side) const {
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + side;
  }
  std::unique_ptr<Device> a_, b_;
};

// Two devices of one person: paired by pasting the code, the browser of one going to the
// internet through the other, a file put into the Cloud on one and opened on the other,
// and the journal; every section of the Devices page opens from its fragment.
TEST_F(Pages, OwnDevicesPairRouteCloudAndJournal) {
  Device& a = *a_;
  Device& b = *b_;
  ASSERT_NO_FATAL_FAILURE(pages::pair_devices(a, b));

  // B lets its own devices out through it; A sees that in B's record and routes its browser.
  if (b.js("return document.querySelector('#exit-allow').checked;") != true) b.click("#exit-allow");
  const std::string other = "document.querySelector('#devices li[data-me=\"\"]')";
  ASSERT_TRUE(a.until(other + " && " + other + ".querySelector('.exit')", 60s)) << a.text();
  const std::string b_id = a.js("return " + other + ".dataset.id;");
  a.js("document.querySelector('#route').value = " + lit(b_id) + ";");
  a.click("#route-set");
  ASSERT_TRUE(a.until("document.querySelector('#route-now').textContent.includes('Через «')")) << a.text();
  a.shot("switch");

  // A file into the Cloud on A; B lists the documents of both devices and opens it.
  const fs::path file = a.home().tmp() / "Отчёт за год.txt";
  const std::string content = "отчёт: " + std::string(5000, 'x');
  testing::write_file(file, content);
  a.open("my_devices.html#storage");
  a.pick("#upload-file", file);
  a.click("#upload");
  ASSERT_TRUE(a.until(a.has_notice("в Облаке"), 60s)) << a.text();
  ASSERT_TRUE(a.until("document.querySelector('#cloud-list li[data-name=\"Отчёт за год.txt\"]')")) << a.text();
  a.shot("storage");

  b.open("my_devices.html#storage");
  ASSERT_TRUE(b.until("document.querySelector('#cloud-list li[data-name=\"Отчёт за год.txt\"]')")) << b.text();
  b.click("#cloud-list li[data-name=\"Отчёт за год.txt\"] button.open");
  // korvel-host hands the fetched copy to the desktop's program; the copy is in B's open folder.
  const fs::path open_dir = b.home().data() / "cache" / "open";
  fs::path copy;
  const bool fetched = testing::eventually(
      [&] {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(open_dir, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
          if (it->path().filename() == file.filename() && testing::read_file(it->path()) == content) copy = it->path();
        }
        return !copy.empty();
      },
      60s);
  EXPECT_TRUE(fetched) << b.text();
  EXPECT_TRUE(b.until(b.has_notice("Открываю «Отчёт за год.txt»"), 10s));
  b.shot("storage-opened");
  // The same document in a window of its own, fed by B's core from A's Cloud.
  b.click("#cloud-list li[data-name=\"Отчёт за год.txt\"] button.watch");
  EXPECT_TRUE(testing::eventually([&] { return b.window_shows("http://127.0.0.1:", "/m/"); }, 60s))
      << b.text() << b.log();
  // In a tab of its own beside the window's tab of before.
  const std::string beside =
      "for (const w of Services.wm.getEnumerator('navigator:browser')) { const u = w.gBrowser.browsers.map((x) => x.currentURI.asciiSpec);"
      " if (u.some((x) => x.startsWith('http://127.0.0.1:'))) return u.some((x) => x.startsWith(" + lit(std::string(pages::kBase)) + ")); }"
      " return false;";
  EXPECT_TRUE(testing::eventually([&] { return b.chrome(beside) == true; }, 30s))
      << b.chrome("return [...Services.wm.getEnumerator('navigator:browser')].map((w) => w.gBrowser.browsers"
                  ".map((x) => x.currentURI.asciiSpec).join(' | ')).join(' || ');").dump();
  // The core's address is no site the person visited: no visit of it stays in the history,
  // so the start page makes no tile of it.
  const std::string viewer_visits =
      "const urls = []; for (const w of Services.wm.getEnumerator('navigator:browser')) for (const x of w.gBrowser.browsers)"
      " if (x.currentURI.asciiSpec.startsWith('http://127.0.0.1:')) urls.push(x.currentURI.asciiSpec);"
      " let n = 0; for (const u of urls) if (await PlacesUtils.history.hasVisits(u)) n++;"
      " const q = PlacesUtils.history.getNewQuery(); q.domain = '127.0.0.1'; const o = PlacesUtils.history.getNewQueryOptions();"
      " const root = PlacesUtils.history.executeQuery(q, o).root; root.containerOpen = true; n += root.childCount;"
      " root.containerOpen = false; return urls.length ? n : -1;";
  EXPECT_TRUE(testing::eventually([&] { return b.chrome(viewer_visits) == 0; }, 30s)) << b.chrome(viewer_visits).dump();

  // The journal shows both: the file saved and the route changed.
  a.open("my_devices.html#journal");
  ASSERT_TRUE(a.until("document.querySelector('#journal') && document.querySelector('#journal').textContent.includes("
                      "'Отчёт за год.txt') && document.querySelector('#journal').textContent.includes('Интернет — через')"))
      << a.text();
  a.shot("journal");

  // Every section opens from its fragment and shows its state; none says it is missing.
  const std::vector<std::pair<std::string, std::string>> sections = {
      {"downloads", "Сохранённых загрузок нет"},
      {"history", "Найти"},
      {"tabs", "Обновить списки"},
      {"stats", "Версия: 1.0.9"},
      {"gateways", "Шлюзов пока нет"},
      {"updates", "Установлена версия 1.0.9"},
      {"web", "Зоны ещё нет"},
      {"term", "Входящий доступ"},
      {"config", "Версия 1.0.9 (движок"},
      {"track", "Чей маршрут"},
      {"home", "Домашнего сервера среди ваших устройств нет"},
  };
  for (const auto& [section, shows] : sections) {
    a.js("location.hash = " + lit(section) + ";");
    EXPECT_TRUE(a.until("document.querySelector('#sections a.on').dataset.section === " + lit(section) +
                        " && document.querySelector('#section').textContent.includes(" + lit(shows) + ")",
                        30s))
        << section << "\n" << a.text();
    EXPECT_EQ(a.text().find("ещё не поддерживается"), std::string::npos) << section << "\n" << a.text();
    a.shot(section);
  }

  // A text that is no code at all is refused with the core's words, as every code field does.
  a.js("location.hash = 'gateways';");
  ASSERT_TRUE(a.until("document.querySelector('#gw-code')", 30s)) << a.text();
  a.type("#gw-code", "не код");
  a.click("#gw-join");
  EXPECT_TRUE(a.until(a.has_notice("это не QR устройства Korvel («Система» → «Добавить»)"), 30s)) << a.text();

  // The window page: unlocked, its PIN form says so; without a PIN the stealth confirmation
  // offers nothing to press and says why.
  a.open("panel.html#lock");
  EXPECT_TRUE(a.until("document.querySelector('#lock-state')", 30s)) << a.text();
  a.shot("panel-lock");
  a.open("stealth.html#on");
  EXPECT_TRUE(a.until("document.querySelector('#stealth-no-pin') && document.querySelector('#stealth-enter').disabled",
                      30s))
      << a.text();
  a.shot("stealth");

  // An error of the core reaches the page as its text.
  a.open("my_devices.html#switch");
  a.type("#pair-input", "не код");
  a.click("#pair-use");
  EXPECT_TRUE(a.until("document.querySelector('#notices .notice.error')", 30s))
      << a.js("return location.href + ' ' + document.querySelector('#pair-input').value;") << a.text() << a.log();
  a.shot("switch-error");
}

// Two people: each writes a profile, they become contacts by giving and pasting a code,
// and one writes to the other, who reads it and reacts.
TEST_F(Pages, TwoPeopleBecomeContactsAndWrite) {
  Device& a = *a_;
  Device& b = *b_;
  ASSERT_NO_FATAL_FAILURE(become_contacts(a, b));

  // A message with markup in it stays text.
  const std::string message = "Привет, <b>Алик</b>!";
  b.click("#contacts li[data-id=\"alik\"]");
  b.type("#msg-text", message);
  b.click("#msg-send");
  ASSERT_TRUE(b.until("[...document.querySelectorAll('.msg.out .text')].some(t => t.textContent === " + lit(message) +
                      ")"))
      << b.text();
  EXPECT_EQ(b.js("return document.querySelectorAll('.msg b').length;"), 0);

  // It arrives on A, who reads it and reacts; B's page shows both.
  const auto message_on = [&](const std::string& side) {
    return "[...document.querySelectorAll('.msg" + side + "')].find(m => m.querySelector('.text').textContent === " +
           lit(message) + ")";
  };
  a.click("#contacts li[data-id=\"boris\"]");
  ASSERT_TRUE(a.until(message_on(":not(.out)"), 120s)) << a.text();
  EXPECT_EQ(a.js("return document.querySelectorAll('.msg b').length;"), 0);
  a.js(message_on(":not(.out)") + ".querySelector('button.react').click();");
  EXPECT_TRUE(b.until(message_on(".out") + ".querySelector('.state').textContent === 'прочитано'", 120s)) << b.text();
  EXPECT_TRUE(b.until("(" + message_on(".out") + ".querySelector('.reactions') || {}).textContent === '👍'", 120s))
      << b.text();
  a.shot("communicator");
  b.shot("communicator");

  // A creates a group and becomes its home: the group is listed and opened, and a message
  // written in it is sent at once.
  a.type("#group-name", "Семья");
  a.click("#group-create");
  ASSERT_TRUE(a.until("document.querySelector('#groups li.on[data-role=\"admin\"]')", 60s)) << a.text();
  a.type("#msg-text", "Всем привет");
  a.click("#msg-send");
  EXPECT_TRUE(a.until("[...document.querySelectorAll('.msg.out')].some(m => m.querySelector('.text').textContent === "
                      "'Всем привет' && m.dataset.state === 'sent')",
                      60s))
      << a.text();
}

// ---- the terminal, saving a page, the developer log ---------------------------------------

// Two own devices: B lets its own devices open a terminal on it, A opens one on B and runs
// a command there; A saves a site to the Cloud with Ctrl+S, picks B as the device, and B
// lists the page; the AI screen says what it is.
TEST_F(Pages, OwnDevicesTerminalAndAPageSavedToTheCloud) {
  Device& a = *a_;
  Device& b = *b_;
  ASSERT_NO_FATAL_FAILURE(pages::pair_devices(a, b));

  // Switching access on needs the confirmation; without it the switch stays off.
  b.open("my_devices.html#term");
  ASSERT_TRUE(b.until("document.querySelector('#term-ssh')", 60s)) << b.text();
  EXPECT_EQ(b.text().find("ещё не поддерживается"), std::string::npos) << b.text();
  b.click("#term-ssh");
  EXPECT_TRUE(b.until(b.has_notice("нужно подтверждение «Понимаю…»"), 30s)) << b.text();
  EXPECT_EQ(b.js("return document.querySelector('#term-ssh').checked;"), false);
  b.click("#term-ack");
  b.click("#term-ssh");
  ASSERT_TRUE(b.until("document.querySelector('#term-ssh').checked", 30s)) << b.text();

  // A lists B as a device that takes sessions and opens a terminal on it.
  a.open("my_devices.html#term");
  ASSERT_TRUE(a.until("document.querySelectorAll('#term-devices li').length === 1", 60s)) << a.text();
  a.shot("term");
  a.click("#term-devices li button.open");
  a.within("terminal.html");
  ASSERT_TRUE(a.until("document.querySelector('#term-status') && document.querySelector('#term-status').textContent"
                      ".startsWith('Подключено к «')",
                      90s))
      << a.text() << a.log();
  type_in_terminal(a, "echo korvel-$((6*7))");
  EXPECT_TRUE(testing::eventually([&] { return terminal_text(a).find("korvel-42") != std::string::npos; }, 60s))
      << terminal_text(a);
  a.shot("terminal");
  // B sees the session coming in.
  EXPECT_TRUE(b.until("document.querySelector('#term-sessions li[data-dir=\"in\"]')", 60s)) << b.text();
  b.shot("term");
  // The shell ends: the page says so and offers to connect again.
  type_in_terminal(a, "exit");
  EXPECT_TRUE(a.until("document.querySelector('#term-status').textContent.startsWith('Сессия закрыта')"
                      " && document.querySelector('#term-again')",
                      60s))
      << a.text();

  // A site in A's tab, saved with Ctrl+S.
  constexpr std::string_view kDot =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  std::map<std::string, testing::HttpTestServer::Page> files;
  files["/"] = {"text/html; charset=utf-8",
                 "<!DOCTYPE html><html><head><title>Страница для Облака</title><link rel=\"stylesheet\" href=\"/s.css\">"
                 "<script>document.title = document.title;</script></head><body><h1>Привет из сети</h1>"
                 "<img src=\"/dot.png\" alt=\"точка\" onclick=\"alert(1)\"></body></html>"};
  files["/s.css"] = {"text/css", "h1 { color: #2f6fde; }"};
  files["/dot.png"] = {"image/png", base64_decode_text(kDot).value_or("")};
  testing::HttpTestServer::Options site;
  site.pages = [files](const std::string& target) {
    const auto page = files.find(target);
    return page == files.end() ? testing::HttpTestServer::Page{"text/plain", ""} : page->second;
  };
  testing::HttpTestServer server(site);
  ASSERT_NE(server.port(), 0);
  // The test browsers send every address to a closed port; this machine's own sites go direct.
  a.chrome("Services.prefs.setBoolPref('network.proxy.allow_hijacking_localhost', false);"
           " Services.prefs.setStringPref('network.proxy.no_proxies_on', '127.0.0.1');");
  // The screen goes for the browser's own tab, whose address bar takes the site.
  a.mouse_click_window(".as-btn[data-section=\"browser\"]");
  ASSERT_TRUE(testing::eventually([&] { return a.chrome("return !document.documentElement.hasAttribute('korvel-screen');") == true; },
                                  30s));
  a.visit(server.url("/"));
  ASSERT_TRUE(testing::eventually([&] { return a.tab_shows(server.url("/")) && a.switch_to(server.url("/")); }, 60s));
  ASSERT_TRUE(a.until("document.title === 'Страница для Облака' && document.images[0].complete", 60s)) << a.text();
  a.press_ctrl("s", "KeyS", 83);
  // Both devices keep the Cloud: A asks where the page goes.
  ASSERT_TRUE(testing::eventually([&] { return a.switch_to(std::string(pages::kBase) + "save.html"); }, 60s)) << a.log();
  ASSERT_TRUE(a.until("document.querySelectorAll('#save-nodes li').length === 2", 30s)) << a.text();
  a.shot("save");
  const std::string b_id = a.js("return [...document.querySelectorAll('#save-nodes li')]"
                                ".find((l) => !l.textContent.includes('(это устройство)')).dataset.id;");
  a.click("#save-nodes li[data-id=\"" + b_id + "\"] button.save-to");
  ASSERT_TRUE(a.switch_to(server.url("/")));
  // The core's answer comes as a system notification, whose text the extension also logs.
  EXPECT_TRUE(testing::eventually(
      [&] { return a.log().find("сохранение страницы: «Страница для Облака.html» — в Облаке") != std::string::npos; }, 90s))
      << a.log();

  b.open("my_devices.html#storage");
  const std::string saved = "#cloud-list li[data-name=\"Страница для Облака.html\"][data-device=\"" + b_id + "\"]";
  ASSERT_TRUE(b.until("document.querySelector(" + lit(saved) + ")", 90s)) << b.text();
  b.shot("storage-saved-page");
  // The AI page is a screen with its title and one line; Esc closes it. The tab goes back
  // to the start page first: screens are reached from an extension page.
  a.open("start.html");
  a.open("ai.html");
  ASSERT_TRUE(a.until("document.querySelector('#ai-none')", 30s)) << a.text();
  EXPECT_NE(a.text().find("В этой сборке у ИИ-помощника нет функций."), std::string::npos) << a.text();
  a.shot("ai");
  EXPECT_EQ(a.chrome("return document.documentElement.getAttribute('korvel-screen');"), json("ai"));
  a.js("document.dispatchEvent(new window.KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));");
  EXPECT_TRUE(testing::eventually(
      [&] { return a.chrome("return document.documentElement.getAttribute('korvel-screen') || '';") == json(""); }, 30s));
}

// Two people who are contacts: one opens the developer log, sees the core's lines arrive,
// copies them, and sends them as a file to the other, whose Communicator receives it.
TEST_F(Pages, TheDeveloperLogGoesToAContactAsAFile) {
  Device& a = *a_;
  Device& b = *b_;
  ASSERT_NO_FATAL_FAILURE(become_contacts(a, b));

  a.open("devlog.html");
  ASSERT_TRUE(a.until("document.querySelector('#log').textContent.length > 0", 60s)) << a.text();
  // A line the core writes now shows up while the page is open: switching detail on is one.
  a.click("#log-verbose");
  ASSERT_TRUE(a.until("document.querySelector('#log').textContent.includes('журнал: подробно — да')", 30s)) << a.text();
  a.click("#log-copy");
  EXPECT_TRUE(a.until(a.has_notice("Журнал скопирован"), 10s)) << a.text();
  const json copied = a.chrome(
      "const t = Cc['@mozilla.org/widget/transferable;1'].createInstance(Ci.nsITransferable); t.init(null);"
      " t.addDataFlavor('text/plain'); Services.clipboard.getData(t, Services.clipboard.kGlobalClipboard, null);"
      " const out = {}; t.getTransferData('text/plain', out); return out.value.QueryInterface(Ci.nsISupportsString).data;");
  // Lines keep coming: what was copied is the start of what the page shows afterwards.
  const std::string shown = a.js("return document.querySelector('#log').textContent;");
  ASSERT_TRUE(copied.is_string());
  EXPECT_NE(copied.get<std::string>().find("журнал: подробно — да"), std::string::npos) << copied;
  EXPECT_EQ(shown.rfind(copied.get<std::string>(), 0), 0u) << shown;
  ASSERT_TRUE(a.until("document.querySelector('#log-contact option[value=\"boris\"]')", 60s)) << a.text();
  a.js("document.querySelector('#log-contact').value = 'boris';");
  a.shot("devlog");
  a.click("#log-send");
  EXPECT_TRUE(a.until(a.has_notice("Журнал отправляется «Борис»"), 10s)) << a.text();

  b.open("communicator.html");
  b.click("#contacts li[data-id=\"alik\"]");
  EXPECT_TRUE(b.until("[...document.querySelectorAll('.msg:not(.out)')].some(m => m.textContent.includes('Журнал Korvel '))",
                      120s))
      << b.text();
  b.shot("communicator-devlog");
}

}  // namespace
}  // namespace korvel
