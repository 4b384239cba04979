// The badges and title-bar files of a real korvel-server: written for the window, and
// rebuilt by the server itself after a crash left them empty or broken.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/server_process.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The file `name` anywhere under the data directory `dir`; empty when there is none.
fs::path find_file(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == name) return it->path();
  }
  return {};
}

// The file's JSON when it reads as an object of `type`; null otherwise.
Json record_of(const fs::path& p, const char* type) {
  std::error_code ec;
  if (p.empty() || !fs::exists(p, ec)) return Json();
  Json j = Json::parse(testing::read_file(p), nullptr, false);
  return j.is_object() && j.value("type", "") == type ? j : Json();
}

// Whatever the previous run left of the two files (an empty one, a torn one) is replaced
// by the new run from its own state, with no window asking, and no temporary file stays.
TEST(BadgesServerTest, FilesAreWrittenAndRebuiltAfterACrash) {
  testing::TempDir tmp;
  testing::ServerDevice a(tmp, "a", {}, false);
  ASSERT_TRUE(a.wait_online()) << a.program().err();
  fs::path badges, title;
  {
    // The window's first question, the contact list, writes both.
    auto api = testing::ApiClient::connect(a.dir());
    ASSERT_OK(api);
    ASSERT_OK(api->send({{"type", "comm_contacts"}}));
    ASSERT_TRUE(testing::eventually(
        [&] {
          badges = find_file(a.dir(), "link_badges.json");
          title = find_file(a.dir(), "link_titlebar.json");
          return !record_of(badges, "badges").is_null() && !record_of(title, "titlebar").is_null();
        },
        60s));
    auto shown = api->call({{"type", "badges_state"}}, "badges");
    ASSERT_TRUE(shown);
    EXPECT_EQ(record_of(badges, "badges"), *shown);
  }
  for (const fs::path& p : {badges, title}) EXPECT_EQ(testing::file_mode(p), 0600u) << p;

  a.kill();
  testing::write_file(badges, "");
  testing::write_file(title, "{\"type\":\"titl");
  a.restart();
  ASSERT_TRUE(a.wait_online()) << a.program().err();
  ASSERT_TRUE(testing::eventually(
      [&] { return !record_of(badges, "badges").is_null() && !record_of(title, "titlebar").is_null(); }, 60s))
      << testing::read_file(badges) << "\n"
      << testing::read_file(title);
  for (const fs::path& p : {badges, title}) EXPECT_EQ(testing::file_mode(p), 0600u) << p;
  // The running server may be writing a file again at the look: its temporary file goes
  // with the rename; one that stays is a leftover.
  std::vector<std::string> temps;
  const bool none = testing::eventually([&] {
    temps.clear();
    for (const auto& e : fs::directory_iterator(badges.parent_path())) {
      const std::string name = e.path().filename().string();
      if (name.find(".tmp-") != std::string::npos) temps.push_back(name);
    }
    return temps.empty();
  });
  EXPECT_TRUE(none) << "temporary files left: " << fmt::format("{}", fmt::join(temps, ", "));
}

}  // namespace
}  // namespace korvel
