// The extension's pages in the real browser: each of two devices is a headless Firefox
// started by the real korvel on a data directory of its own, with its own korvel-server
// behind korvel-host, all on 127.0.0.1. The tests use the pages only as a person would:
// they fill fields and press buttons, and read what the pages show. Each page and section
// is also photographed into <build>/screens.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/launcher/esr_files.h"
#include "tests/launcher/pages_support.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::LauncherHome;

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

  // The journal shows both: the file saved and the route changed.
  a.open("my_devices.html#journal");
  ASSERT_TRUE(a.until("document.querySelector('#journal') && document.querySelector('#journal').textContent.includes("
                      "'Отчёт за год.txt') && document.querySelector('#journal').textContent.includes('Интернет — через')"))
      << a.text();
  a.shot("journal");

  // Every section opens from its fragment and shows its state or says it is not here yet.
  const std::vector<std::pair<std::string, std::string>> sections = {
      {"downloads", "Сохранённых загрузок нет"},
      {"history", "Найти"},
      {"tabs", "Обновить списки"},
      {"stats", "Версия: 1.0.9"},
      {"gateways", "Шлюзов пока нет"},
      {"updates", "ещё не поддерживается в этой сборке"},
      {"web", "ещё не поддерживается в этой сборке"},
      {"term", "ещё не поддерживается в этой сборке"},
      {"config", "Версия 1.0.9 (движок"},
  };
  for (const auto& [section, shows] : sections) {
    a.js("location.hash = " + lit(section) + ";");
    EXPECT_TRUE(a.until("document.querySelector('#sections a.on').dataset.section === " + lit(section) +
                        " && document.querySelector('#section').textContent.includes(" + lit(shows) + ")",
                        30s))
        << section << "\n" << a.text();
    a.shot(section);
  }

  // A text that is no gateway code is refused with the core's words.
  a.js("location.hash = 'gateways';");
  ASSERT_TRUE(a.until("document.querySelector('#gw-code')", 30s)) << a.text();
  a.type("#gw-code", "не код");
  a.click("#gw-join");
  EXPECT_TRUE(a.until("document.querySelector('#notices').textContent.includes('Шлюз: это не код шлюза')", 30s)) << a.text();

  // The window page: unlocked, its PIN form says so; the stealth confirmation waits for the click.
  a.open("panel.html#lock");
  EXPECT_TRUE(a.until("document.querySelector('#lock-state')", 30s)) << a.text();
  a.shot("panel-lock");
  a.open("stealth.html#on");
  EXPECT_TRUE(a.until("document.querySelector('#stealth-enter') && !document.querySelector('#stealth-enter').disabled",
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
  for (auto [d, id, nick] : {std::tuple{&a, "alik", "Алик"}, std::tuple{&b, "boris", "Борис"}}) {
    d->open("communicator.html");
    d->type("#profile-id", id);
    d->type("#profile-nick", nick);
    d->type("#profile-gender", "m");
    d->type("#profile-age", "40");
    d->click("#profile-save");
    ASSERT_TRUE(d->until("document.querySelector('#me') && document.querySelector('#me').textContent === " +
                         lit(nick)))
        << d->text();
  }

  a.click("#my-code");
  ASSERT_TRUE(a.until("document.querySelector('#my-code-text') && document.querySelector('#my-code-text').value"))
      << a.text();
  a.shot("communicator-code");
  const std::string code = a.js("return document.querySelector('#my-code-text').value;");
  b.type("#add-code", code);
  b.click("#add-contact");
  ASSERT_TRUE(a.until("document.querySelector('#requests li')", 60s)) << a.text();
  EXPECT_TRUE(a.js("return document.querySelector('#requests li').textContent;").get<std::string>().find("Борис") !=
              std::string::npos);
  a.shot("communicator-request");
  a.click("#requests li button.accept");
  ASSERT_TRUE(a.until("document.querySelector('#contacts li[data-id=\"boris\"][data-state=\"active\"]')", 60s))
      << a.text();
  ASSERT_TRUE(b.until("document.querySelector('#contacts li[data-id=\"alik\"][data-state=\"active\"]')", 60s))
      << b.text();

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

}  // namespace
}  // namespace korvel
