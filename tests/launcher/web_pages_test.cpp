// The "web" section of the Devices page in the real browser: korvel's browser started by
// the real korvel with its own korvel-server on 127.0.0.1. The page creates the zone,
// changes its nodes, writes and withdraws names, looks names up, switches the web server
// and publishes a folder of files as a site, which the browser then opens through the
// core's own proxy. The section is photographed into <build>/screens.
#include <gtest/gtest.h>

#include "tests/launcher/esr_files.h"
#include "tests/launcher/pages_support.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using pages::Device;
using pages::lit;

constexpr std::string_view kIndex =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Мой сайт</title>"
    "<link rel=\"stylesheet\" href=\"style.css\"></head><body><h1>Привет из зоны</h1></body></html>";
constexpr std::string_view kStyle = "body { background: rgb(1, 2, 3); }";

// The row of `name` in the zone's names.
std::string name_row(const std::string& name) {
  return "document.querySelector('#zone-names li[data-name=" + lit(name) + "]')";
}
std::string site_row(const std::string& name) { return "document.querySelector('#sites li[data-name=" + lit(name) + "]')"; }

// Where the core keeps the site's files: the folder «Сайты» of its Cloud folder.
std::optional<fs::path> site_file(const fs::path& home, const std::string& site, const std::string& file) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    if (p.filename() == file && p.parent_path().filename() == site &&
        p.parent_path().parent_path().filename() == fs::path(std::u8string(u8"Сайты"))) {
      return p;
    }
  }
  return std::nullopt;
}

class WebPages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(testing::kEsrDir / "firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed (scripts/setup.sh)";
  }
};

// One Veko: the zone made on the page, its node list changed, a name written with its title
// and end of validity, a bad name refused in Russian, names looked up, one withdrawn, the web
// server on, and a folder of files published as the site and opened in the browser.
TEST_F(WebPages, ZoneNamesWebServerAndASitePublishedAndOpened) {
  Device a("a");
  ASSERT_OK(a.start());
  a.open("my_devices.html#web");

  // No zone yet: the section offers to make one.
  ASSERT_TRUE(a.until("document.querySelector('#zone-none') && document.querySelector('#zone-create')")) << a.text();
  EXPECT_TRUE(a.until("document.querySelector('#web-state')", 30s)) << a.text();
  a.click("#zone-create");
  const std::string me = "document.querySelector('#zone-devices li[data-me=\"1\"]')";
  ASSERT_TRUE(a.until("document.querySelector('#zone-key') && " + me + " && " + me + ".dataset.node === '1'")) << a.text();
  EXPECT_TRUE(a.until("document.querySelector('#zone-role').textContent.includes('Ключ зоны на этом устройстве')"))
      << a.text();
  EXPECT_FALSE(a.js("return !!document.querySelector('#zone-create');").get<bool>());

  // This device leaves the zone's nodes and comes back.
  a.click("#zone-devices li[data-me=\"1\"] button.zone-node");
  ASSERT_TRUE(a.until(me + ".dataset.node === '' && " + me + ".textContent.includes('не узел')")) << a.text();
  a.click("#zone-devices li[data-me=\"1\"] button.zone-node");
  ASSERT_TRUE(a.until(me + ".dataset.node === '1'")) << a.text();

  // A name for this device, typed without the suffix; its title is shown as text.
  const std::string title = "Мой <b>сайт</b>";
  a.type("#zone-name", "moy-sait");
  a.type("#zone-title", title);
  a.type("#zone-until", "2035-06-30");
  a.click("#zone-name-set");
  const std::string row = name_row("moy-sait.dht");
  ASSERT_TRUE(a.until(row + " && " + row + ".dataset.live === '1'")) << a.text();
  EXPECT_EQ(a.js("return " + row + ".querySelector('.title').textContent;"), " — " + title);
  EXPECT_FALSE(a.js("return !!" + row + ".querySelector('b');").get<bool>());
  EXPECT_TRUE(a.until(row + ".querySelector('.until').textContent === 'до 30 июня 2035'")) << a.text();
  EXPECT_TRUE(a.until(row + ".querySelector('.host').textContent.startsWith('на «')")) << a.text();

  // A name the zone's rules refuse: the core's words in the notices, nothing written.
  a.type("#zone-name", "plokhoe_imya");
  a.click("#zone-name-set");
  EXPECT_TRUE(a.until(a.has_notice("в имени — только латинские буквы, цифры и дефис"), 30s)) << a.text();
  EXPECT_FALSE(a.js("return !!" + name_row("plokhoe_imya.dht") + ";").get<bool>());

  // Looking names up: the written one is taken, another is free, a host of the internet is no zone name.
  const std::vector<std::pair<std::string, std::string>> lookups = {
      {"Blog.Moy-Sait.dht.", "«moy-sait.dht» занято: «" + title + "» на «"},
      {"svobodno.dht", "«svobodno.dht» свободно"},
      {"example.org", "«example.org»: домен должен быть в зоне .dht"},
  };
  for (const auto& [asked, shows] : lookups) {
    a.type("#zone-lookup-name", asked);
    a.click("#zone-lookup");
    EXPECT_TRUE(a.until("document.querySelector('#zone-lookup-result') && "
                        "document.querySelector('#zone-lookup-result').textContent.includes(" + lit(shows) + ")",
                        30s))
        << asked << "\n" << a.text();
  }

  // A second name, withdrawn again: it stays listed as withdrawn and is no site.
  a.type("#zone-name", "vremenno");
  a.click("#zone-name-set");
  const std::string gone = name_row("vremenno.dht");
  ASSERT_TRUE(a.until(gone + " && " + gone + ".querySelector('button.zone-name-del')")) << a.text();
  a.click("#zone-names li[data-name=\"vremenno.dht\"] button.zone-name-del");
  ASSERT_TRUE(a.until(gone + ".dataset.live === '' && " + gone + ".querySelector('.until').textContent === 'снято'"))
      << a.text();
  EXPECT_TRUE(a.until("!" + site_row("vremenno.dht"))) << a.text();

  // The web server on.
  ASSERT_TRUE(a.until("document.querySelector('#web-on')")) << a.text();
  a.click("#web-on");
  ASSERT_TRUE(a.until("document.querySelector('#web-state').textContent === 'Веб-сервер включён'")) << a.text();

  // The site before anything is published: no files, no index page.
  const std::string site = site_row("moy-sait.dht");
  ASSERT_TRUE(a.until(site + " && " + site + ".querySelector('.files').textContent === 'файлов: 0'")) << a.text();
  EXPECT_TRUE(a.until(site + ".textContent.includes('нет index.html')")) << a.text();

  // The folder's files picked in the site's field: two pages, a picture that is no text and
  // a hidden file; the last two are left out with their reasons.
  a.js("const dt = new window.DataTransfer();"
       " dt.items.add(new window.File([" + lit(std::string(kIndex)) + "], 'index.html', {type: 'text/html'}));"
       " dt.items.add(new window.File([" + lit(std::string(kStyle)) + "], 'style.css', {type: 'text/css'}));"
       " dt.items.add(new window.File([new window.Uint8Array([0x89, 0x50, 0x4e, 0x47, 0xff, 0xfe, 0x00])], 'logo.png'));"
       " dt.items.add(new window.File(['x'], '.DS_Store'));"
       " const e = " + site + ".querySelector('input.site-files'); e.files = dt.files;"
       " e.dispatchEvent(new window.Event('change', {bubbles: true}));");
  a.click("#sites li[data-name=\"moy-sait.dht\"] button.site-publish");
  EXPECT_TRUE(a.until(a.has_notice("«logo.png» пропущен: публикуются только текстовые файлы"), 30s)) << a.text();
  EXPECT_TRUE(a.until(a.has_notice("«.DS_Store» пропущен"), 30s)) << a.text();
  ASSERT_TRUE(a.until(site + ".querySelector('.files').textContent === 'файлов: 2'")) << a.text();
  EXPECT_TRUE(a.until("!" + site + ".textContent.includes('нет index.html') && " + site + ".querySelector('.draft')"))
      << a.text();
  EXPECT_TRUE(a.until(site + ".querySelector('.draft').textContent.includes('файлов 2')")) << a.text();

  // The core wrote the texts into the site's folder under «Сайты» of its Cloud, with the draft.
  auto index = site_file(a.home().home(), "moy-sait.dht", "index.html");
  ASSERT_TRUE(index) << "no index.html under Сайты/moy-sait.dht";
  EXPECT_EQ(testing::read_file(*index), kIndex);
  auto draft = json::parse(testing::read_file(index->parent_path() / ".site.json"), nullptr, false);
  EXPECT_EQ(draft.value("files", json()), json::array({"index.html", "style.css"})) << draft.dump();
  EXPECT_FALSE(fs::exists(index->parent_path() / "logo.png"));
  // The photograph shows the names and the site, not the notices over them.
  a.js("document.querySelectorAll('#notices .notice').forEach((n) => n.remove());"
       " document.querySelector('#zone-names').scrollIntoView();");
  a.shot("web");

  // The extension sends .dht sites through the core's proxy with the credentials of its
  // "proxy" event; nothing in the test stands in for it.
  // «Открыть сайт»: the published page in a tab of its own, its style sheet with it.
  a.click("#sites li[data-name=\"moy-sait.dht\"] button.site-open");
  ASSERT_TRUE(testing::eventually([&] { return a.window_shows("http://moy-sait.dht", "/"); }, 60s)) << a.log();
  ASSERT_TRUE(testing::eventually([&] { return a.switch_to("http://moy-sait.dht/"); }, 60s));
  ASSERT_TRUE(a.until("document.readyState === 'complete' && document.querySelector('h1')", 60s)) << a.text();
  EXPECT_EQ(a.js("return document.querySelector('h1').textContent;"), "Привет из зоны");
  EXPECT_TRUE(a.until("window.getComputedStyle(document.body).backgroundColor === 'rgb(1, 2, 3)'", 30s));
}

}  // namespace
}  // namespace korvel
