// The start page of the real browser started by korvel: its tiles show the sites a person
// just opened, before the browser has weighed its history.
#include <gtest/gtest.h>

#include "tests/launcher/esr_files.h"
#include "tests/launcher/pages_support.h"
#include "tests/support/http_server.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pages::Device;
using pages::lit;
using testing::HttpTestServer;

HttpTestServer::Page page(const std::string& target) {
  return {"text/html; charset=utf-8",
          "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Страница " + target +
              "</title></head><body>Здесь ничего нет</body></html>"};
}

TEST(StartPages, TheTilesShowThePagesJustOpened) {
  if (!fs::exists(testing::kEsrDir / "firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed (scripts/setup.sh)";
  HttpTestServer web({.pages = page});
  Device d("start-tiles");
  d.serve_web(web.port());
  ASSERT_OK(d.start());
  const std::vector<std::string> urls = {"http://tiles.test/one.html", "http://tiles.test/two.html",
                                         "http://tiles.test/three.html"};
  for (const std::string& url : urls) {
    d.visit(url);
    ASSERT_TRUE(testing::eventually([&] { return d.tab_shows(url); }, 60s)) << d.log();
  }
  d.open("start.html");
  for (const std::string& url : urls) {
    EXPECT_TRUE(d.until("document.querySelector('#tiles a.tile[data-url=" + lit(url) + "]')", 30s)) << d.text();
  }
  EXPECT_EQ(d.js("return document.querySelector('#tiles a.tile[data-url=\"http://tiles.test/two.html\"] .name').textContent;"),
            "Страница http://tiles.test/two.html");
  EXPECT_FALSE(d.js("return !!document.querySelector('#no-tiles');").get<bool>());
  d.shot("start-tiles");
}

}  // namespace
}  // namespace korvel
