// The pieces of a site answer and the rules that map a request onto a site folder.
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "features/zone/sites_internal.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

TEST(SiteHttpTest, HostRuleHeadAndPage) {
  EXPECT_EQ(normalize_host("Blog.DHT..."), "blog.dht");
  EXPECT_EQ(normalize_host("..."), "");
  EXPECT_EQ(normalize_host("САЙТ.dht"), "САЙТ.dht");

  EXPECT_EQ(site_reason(418), "Error");
  EXPECT_EQ(site_reason(200), "OK");
  EXPECT_EQ(site_answer_head(404, "text/plain; charset=utf-8", 9),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n"
            "Connection: close\r\nCache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\n\r\n");

  // Titles and texts may carry a name from outside: markup comes out as text.
  const std::string page = site_html_page("<b>\"Шоп\" & 'co'</b>", "<script>x</script>");
  EXPECT_NE(page.find("<title>&lt;b&gt;&quot;Шоп&quot; &amp; &#39;co&#39;&lt;/b&gt;</title>"), std::string::npos);
  EXPECT_NE(page.find("<p>&lt;script&gt;x&lt;/script&gt;</p>"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_TRUE(page.starts_with("<!doctype html><html lang=\"ru\"><meta charset=\"utf-8\"><title>"));
  EXPECT_TRUE(page.ends_with("</p></body></html>"));
}

TEST(SiteHttpTest, ContentTypesByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"INDEX.HTML", "text/html; charset=utf-8"}, {"photo.JPEG", "image/jpeg"},
      {"a.b.png", "image/png"},                   {"archive.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},     {".png", "application/octet-stream"},
      {"name.", "application/octet-stream"},      {"font.woff2", "font/woff2"},
      {"dir/app.mjs", "text/javascript; charset=utf-8"}, {"x/..", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(site_mime_type(name), type) << name;
}

TEST(SiteHttpTest, PathRule) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/", ""},           {"", ""},
      {"/a//b/", "a/b"},   {"/docs/index.html", "docs/index.html"},
      {"/.well-known/x", std::nullopt}, {"/a/../b", std::nullopt},
      {"/a/./b", std::nullopt},         {"/..", std::nullopt},
      {"/a\\b", std::nullopt},          {"/c:x", std::nullopt},
  };
  for (const auto& [path, want] : cases) {
    auto got = site_rel_path(path);
    ASSERT_EQ(got.has_value(), want.has_value()) << path;
    if (want) {
      EXPECT_EQ(got->string(), *want) << path;
    }
  }
  EXPECT_FALSE(site_rel_path(std::string_view("/a\0b", 4)));
}

TEST(SiteHttpTest, IndexPathStaysInsideTheFolder) {
  testing::TempDir dir;
  const fs::path site = dir.path() / "shop.dht";
  fs::create_directories(site / "docs");
  fs::create_directories(site / "empty");
  testing::write_file(site / "docs" / "index.html", "docs");
  testing::write_file(dir.path() / "secret.txt", "secret");
  fs::create_symlink(dir.path() / "secret.txt", site / "leak.txt");

  EXPECT_FALSE(site_index_path(site, "/"));  // no index yet
  testing::write_file(site / "index.html", "home");
  EXPECT_EQ(site_index_path(site, "/"), fs::canonical(site / "index.html"));
  EXPECT_EQ(site_index_path(site, "/docs"), fs::canonical(site / "docs" / "index.html"));
  EXPECT_FALSE(site_index_path(site, "/empty"));
  EXPECT_FALSE(site_index_path(site, "/leak.txt"));
  EXPECT_FALSE(site_index_path(site, "/../secret.txt"));
  EXPECT_FALSE(site_index_path(site, "/missing.html"));
}

TEST(SiteHttpTest, SummaryCountsVisibleFilesToEightLevelsAndStopsPastTenThousand) {
  testing::TempDir dir;
  const fs::path site = dir.path() / "s";
  fs::path deep = site;
  for (int i = 0; i < 9; ++i) {
    deep /= "d";
    fs::create_directories(deep);
    if (i == 7) testing::write_file(deep / "eight.txt", "x");  // eight levels below
  }
  testing::write_file(deep / "nine.txt", "x");
  fs::create_directories(site / ".git");
  testing::write_file(site / ".git" / "config", "x");
  testing::write_file(site / ".site.json", "{}");
  testing::write_file(site / "index.html", "x");
  EXPECT_EQ(site_dir_summary(site).files, 2u);
  EXPECT_TRUE(site_dir_summary(site).index);

  fs::create_directories(site / "many");
  for (int i = 0; i < 10'005; ++i) std::ofstream(site / "many" / std::to_string(i)).put('x');
  EXPECT_EQ(site_dir_summary(site).files, 10'001u);
  EXPECT_FALSE(site_dir_summary(dir.path() / "missing").index);
}

TEST(SiteHttpTest, HeaderPairsKeepValidPairsSorted) {
  const Json value = Json::parse(R"([["b","2"],["a","1"],["x"],5,["a","0","z"]])");
  const std::vector<std::pair<std::string, std::string>> want{{"a", "0"}, {"a", "1"}, {"b", "2"}};
  EXPECT_EQ(site_header_pairs(value), want);
  EXPECT_TRUE(site_header_pairs(Json::object()).empty());
  Json many = Json::array();
  for (int i = 0; i < 150; ++i) many.push_back(Json::array({fmt::format("h{:03}", 149 - i), "v"}));
  auto kept = site_header_pairs(many);
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept.front().first, "h050");  // the first 100 given were h149 … h050
}

}  // namespace
}  // namespace korvel
