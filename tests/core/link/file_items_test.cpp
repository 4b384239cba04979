/*
 * Pins the JSON built for downloads, local files and named sets, down to key names and key order.
 * One Entry type feeds both file builders, which skip entries that do not qualify and lower the
 * caller's remaining count by the number they emit. Device ids and categories are resolved through
 * callbacks passed by the caller.
 */
#include "core/link/file_items.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"

namespace korvel {
namespace {

struct Entry {
  std::string id, name;
  uint64_t size = 0, at = 0;
  bool download = false;
  std::string url;
  bool content = false;
  std::vector<std::string> done;
};

TEST(FileItemsTest, DownloadsStopAtTheRemainingCount) {
  std::vector<Entry> entries;
  // Multiples of 7 are not downloads, which leaves 600 of the 700 entries, more than the limit of
  // 500; the last one taken is entry 583.
  for (int i = 0; i < 700; ++i) {
    Entry e{std::to_string(i), "f" + std::to_string(i), 10, 20, i % 7 != 0, "http://x", i % 2 == 0, {}};
    if (i == 1) e.done = {"a", "b"};
    entries.push_back(e);
  }
  size_t remaining = 500;
  auto items = download_item_json(entries, [](const std::string& id) { return "dev-" + id; }, remaining);
  ASSERT_EQ(items.size(), 500u);
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(items[0]["id"], "1");  // entry 0 is not a download and does not count
  EXPECT_EQ(json::dump_compact(items[0]),
            R"({"at":20,"id":"1","local":false,"name":"f1","nodes":["dev-a","dev-b"],"size":10,"url":"http://x"})");
  EXPECT_EQ(items[1]["nodes"], nlohmann::json::array());
  // Ids are compared as numbers, because as text "10" would sort before "2".
  for (size_t i = 1; i < items.size(); ++i) EXPECT_LT(std::stoi(items[i - 1]["id"].get<std::string>()), std::stoi(items[i]["id"].get<std::string>()));
}

TEST(FileItemsTest, LocalFilesOnlyWithContentAndCategory) {
  // Entry 2 fails for want of content and entry 3 by category; entry 4 is a download and still
  // counts, so 10 falls to 8.
  std::vector<Entry> entries = {{"1", "a.jpg", 1, 2, false, "", true, {}},
                                {"2", "b.jpg", 1, 2, false, "", false, {}},
                                {"3", "c.mp4", 1, 2, false, "", true, {}},
                                {"4", "d.jpg", 3, 4, true, "", true, {}}};
  auto category = [](const std::string& n) { return n.ends_with(".jpg") ? "photo" : "video"; };
  size_t remaining = 10;
  auto items = local_file_item_json(entries, "photo", category, remaining);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(remaining, 8u);
  EXPECT_EQ(json::dump_compact(items[1]), R"({"at":4,"local":true,"name":"d.jpg","size":3,"thumb":""})");
  size_t one = 1;
  EXPECT_EQ(local_file_item_json(entries, "photo", category, one).size(), 1u);
}

TEST(FileItemsTest, SetItems) {
  // A name goes in unchanged, whether it is a string or an object.
  auto items = set_item_json("Ноутбук", {nlohmann::json("Лето"), nlohmann::json({{"x", 1}})});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(json::dump_compact(items[0]), R"({"device":"Ноутбук","name":"Лето"})");
  EXPECT_EQ(items[1]["name"]["x"], 1);
}

}  // namespace
}  // namespace korvel
