#include "features/tabs/tabs_sets.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace korvel::tabs {
namespace {

using Json = nlohmann::json;

std::string hash_of(int n) {
  std::string h = std::to_string(n);
  return std::string(64 - h.size(), 'a') + h;
}

TabSet set_of(std::initializer_list<std::string> urls) {
  TabSet s;
  for (const auto& u : urls) s.tabs.push_back(Tab{.url = u});
  tabset_normalize(s);
  return s;
}

std::vector<std::string> urls(const TabSet& s) {
  std::vector<std::string> out;
  for (const auto& t : s.tabs) out.push_back(t.url);
  return out;
}

TEST(TabsSetsTest, PictureNames) {
  EXPECT_TRUE(is_picture_name(std::string(64, '0')));
  EXPECT_TRUE(is_picture_name(hash_of(7)));
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "A",
                                std::string(63, 'a') + "g", std::string()})
    EXPECT_FALSE(is_picture_name(bad)) << bad;
}

TEST(TabsSetsTest, OpenInsertsCleansAndRefuses) {
  TabSet s = set_of({"a", "b"});
  EXPECT_TRUE(tabset_apply(s, OpOpen{.id = 9, .url = "  c \n", .status = "x", .kind = "private", .selected = true}, 100));
  EXPECT_EQ(urls(s), (std::vector<std::string>{"a", "b", "c"}));
  const Tab& c = s.tabs[2];
  EXPECT_EQ(c.id, 2u);
  EXPECT_EQ(c.status, "loaded");
  EXPECT_EQ(c.type, "private");
  EXPECT_TRUE(c.selected);
  EXPECT_EQ(c.ts, 100u);
  EXPECT_EQ(c.meta_updated_at, 0u);
  EXPECT_EQ(s.ts, 100u);

  EXPECT_TRUE(tabset_apply(s, OpOpen{.id = 0, .url = "z", .selected = true, .title = ""}, 50));
  EXPECT_EQ(urls(s), (std::vector<std::string>{"z", "a", "b", "c"}));
  EXPECT_EQ(s.tabs[0].meta_updated_at, 50u);  // an empty title counts as given
  EXPECT_FALSE(s.tabs[3].selected);
  EXPECT_EQ(s.tabs[3].ts, 100u);
  EXPECT_EQ(s.ts, 100u);  // never moves back

  const TabSet before = s;
  for (const std::string& bad : {std::string("   "), std::string("a\tb"), std::string(8193, 'x'), std::string("a\u0085b")})
    EXPECT_FALSE(tabset_apply(s, OpOpen{.url = bad}, 200)) << bad;
  EXPECT_EQ(s, before);

  TabSet full;
  for (int i = 0; i < 500; ++i) full.tabs.push_back(Tab{.url = "u"});
  tabset_normalize(full);
  EXPECT_FALSE(tabset_apply(full, OpOpen{.url = "v"}, 1));
  EXPECT_EQ(full.tabs.size(), 500u);
}

TEST(TabsSetsTest, UpdateSnapshotSelectCloseActive) {
  TabSet s = set_of({"a", "b", "c"});
  // A refused URL changes nothing, not even the title.
  EXPECT_FALSE(tabset_apply(s, OpUpdate{.id = 1, .url = " ", .title = "new"}, 10));
  EXPECT_EQ(s, set_of({"a", "b", "c"}));
  EXPECT_FALSE(tabset_apply(s, OpUpdate{.id = 3}, 10));
  // No field: still a new ts.
  EXPECT_TRUE(tabset_apply(s, OpUpdate{.id = 1}, 10));
  EXPECT_EQ(s.tabs[1].ts, 10u);
  EXPECT_EQ(s.ts, 10u);
  EXPECT_EQ(s.tabs[1].meta_updated_at, 0u);
  EXPECT_TRUE(tabset_apply(s, OpUpdate{.id = 1, .url = " b2 ", .status = "unloaded", .title = "t\nx "}, 11));
  EXPECT_EQ(s.tabs[1].url, "b2");
  EXPECT_EQ(s.tabs[1].status, "unloaded");
  EXPECT_EQ(s.tabs[1].title, "t x");
  EXPECT_EQ(s.tabs[1].meta_updated_at, 11u);

  EXPECT_FALSE(tabset_apply(s, OpSnapshot{0, "short"}, 12));
  EXPECT_FALSE(tabset_apply(s, OpSnapshot{3, hash_of(1)}, 12));
  EXPECT_TRUE(tabset_apply(s, OpSnapshot{0, hash_of(1)}, 12));
  EXPECT_EQ(s.tabs[0].snapshot, (Snap{hash_of(1), 12}));
  EXPECT_EQ(s.tabs[0].ts, 0u);  // the tab's own ts stays

  EXPECT_TRUE(tabset_apply(s, OpSelect{2}, 13));
  EXPECT_EQ(s.tabs[2].ts, 13u);
  EXPECT_TRUE(tabset_apply(s, OpSelect{2}, 14));
  EXPECT_EQ(s.tabs[2].ts, 13u);  // already selected
  EXPECT_TRUE(tabset_apply(s, OpSelect{0}, 15));
  EXPECT_FALSE(s.tabs[2].selected);
  EXPECT_EQ(s.tabs[2].ts, 13u);

  const uint64_t now = 1'000'000;
  EXPECT_FALSE(tabset_apply(s, OpActive{1, 0}, now));
  EXPECT_TRUE(tabset_apply(s, OpActive{1, now + 300'000}, now));
  EXPECT_EQ(s.tabs[1].active_at, now + 60'000);
  EXPECT_TRUE(tabset_apply(s, OpActive{1, now - 5}, now));
  EXPECT_EQ(s.tabs[1].active_at, now + 60'000);

  EXPECT_TRUE(tabset_apply(s, OpClose{0}, now));
  EXPECT_EQ(urls(s), (std::vector<std::string>{"b2", "c"}));
  EXPECT_EQ(s.tabs[1].id, 1u);
  EXPECT_FALSE(tabset_apply(s, OpClose{2}, now));
  TabSet one = set_of({"a"});
  EXPECT_TRUE(tabset_apply(one, OpClose{0}, 1));
  EXPECT_TRUE(one.tabs.empty());
}

TEST(TabsSetsTest, CleaningTitlesAndIcons) {
  EXPECT_EQ(tabs_clean_title("  a\r\nb\x7f  "), "a  b");
  const std::string long_title(300, 'z');
  EXPECT_EQ(tabs_clean_title(long_title).size(), 256u);
  std::string cyr;
  for (int i = 0; i < 300; ++i) cyr += "ж";
  EXPECT_EQ(tabs_clean_title(cyr).size(), 512u);  // characters, not bytes

  std::vector<Icon> many;
  for (int i = 0; i < 20; ++i) many.push_back(Icon{hash_of(i), static_cast<uint32_t>(100 - i)});
  const auto kept = tabs_clean_icons(many);
  ASSERT_EQ(kept.size(), 16u);
  EXPECT_EQ(kept.front().size, 81u);
  EXPECT_EQ(kept.back().size, 96u);
  const auto dup = tabs_clean_icons({{hash_of(1), 32}, {"bad", 1}, {hash_of(2), 16}, {hash_of(1), 8}});
  EXPECT_EQ(dup, (std::vector<Icon>{{hash_of(2), 16}, {hash_of(1), 32}}));
}

TEST(TabsSetsTest, NormalisingRepairsLoadedSets) {
  TabSet s;
  s.ts = 7;
  s.tabs.push_back(Tab{.id = 5, .url = "a", .status = "odd", .type = "odd", .selected = true});
  s.tabs.push_back(Tab{.url = " "});
  s.tabs.push_back(Tab{.url = " b ", .selected = true});
  Tab older{.url = "c"};
  older.snapshots = {{"d", hash_of(5), 5}, {"d", hash_of(9), 9}};
  s.tabs.push_back(older);
  older.snapshots[1].hash = "broken";
  s.tabs.push_back(older);
  Tab bad_snap{.url = "e", .snapshot = Snap{"nope", 1}};
  s.tabs.push_back(bad_snap);
  tabset_normalize(s);
  EXPECT_EQ(urls(s), (std::vector<std::string>{"a", " b ", "c", "c", "e"}));  // not trimmed
  EXPECT_EQ(s.tabs[0].id, 0u);
  EXPECT_EQ(s.tabs[0].status, "loaded");
  EXPECT_EQ(s.tabs[0].type, "normal");
  EXPECT_FALSE(s.tabs[1].selected);
  EXPECT_EQ(s.tabs[2].snapshot, (Snap{hash_of(9), 9}));
  EXPECT_TRUE(s.tabs[2].snapshots.empty());
  EXPECT_EQ(s.tabs[3].snapshot, (Snap{hash_of(5), 5}));
  EXPECT_FALSE(s.tabs[4].snapshot);
  EXPECT_EQ(s.ts, 7u);

  TabSet big;
  for (int i = 0; i < 501; ++i) big.tabs.push_back(Tab{.url = std::to_string(i)});
  tabset_normalize(big);
  ASSERT_EQ(big.tabs.size(), 500u);
  EXPECT_EQ(big.tabs.back().url, "499");
}

TEST(TabsSetsTest, SameContentIgnoresTimesAndSizes) {
  TabSet a = set_of({"a", "b"});
  a.tabs[0].favicons = {{hash_of(1), 16}};
  TabSet b = a;
  b.ts = 99;
  b.tabs[0].ts = 5;
  b.tabs[0].meta_updated_at = 6;
  b.tabs[0].favicons[0].size = 32;
  EXPECT_TRUE(tabset_same_content(a, b));
  b.tabs[1].active_at = 1;
  EXPECT_FALSE(tabset_same_content(a, b));
  b = a;
  b.tabs[0].snapshot = Snap{hash_of(2), 0};
  EXPECT_FALSE(tabset_same_content(a, b));
  EXPECT_FALSE(tabset_same_content(a, set_of({"a"})));
}

// The tab another device last made active: only selected "normal" tabs with a time count,
// this device's own set never does, and of equal times the one met last wins.
TEST(TabsSetsTest, NewestTabOfAnotherDevice) {
  const auto tab = [](std::string url, bool selected, std::string type, uint64_t active_at) {
    return Tab{.url = std::move(url), .type = std::move(type), .selected = selected, .active_at = active_at};
  };
  struct Case {
    const char* what;
    std::map<std::string, TabSet> sets;
    std::optional<std::pair<std::string, std::string>> want;  // device, url
  };
  const std::vector<Case> cases = {
      {"nothing kept", {}, std::nullopt},
      {"only this device", {{"me", TabSet{{tab("own", true, "normal", 900)}}}}, std::nullopt},
      {"not selected, private or never active",
       {{"b", TabSet{{tab("idle", false, "normal", 500), tab("never", true, "normal", 0)}}},
        {"c", TabSet{{tab("secret", true, "private", 700)}}}},
       std::nullopt},
      {"the newest wins over this device's newer one",
       {{"a", TabSet{{tab("older", true, "normal", 100)}}},
        {"b", TabSet{{tab("newer", true, "normal", 300)}}},
        {"me", TabSet{{tab("own", true, "normal", 900)}}}},
       std::pair<std::string, std::string>{"b", "newer"}},
      {"equal times: the device whose id sorts later",
       {{"a", TabSet{{tab("first", true, "normal", 300)}}}, {"b", TabSet{{tab("second", true, "normal", 300)}}}},
       std::pair<std::string, std::string>{"b", "second"}},
      {"equal times in one set: the later in the list",
       {{"a", TabSet{{tab("one", true, "normal", 300), tab("two", true, "normal", 300)}}}},
       std::pair<std::string, std::string>{"a", "two"}},
  };
  for (const Case& c : cases) {
    auto got = newest_other_tab(c.sets, "me");
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->device, c.want->first) << c.what;
    EXPECT_EQ(got->tab->url, c.want->second) << c.what;
  }
}

TEST(TabsSetsTest, ProtocolForms) {
  TabSet s = set_of({"a"});
  s.ts = 3;
  s.tabs[0].snapshot = Snap{hash_of(1), 2};
  s.tabs[0].active_at = 4;
  EXPECT_EQ(json::dump_compact(tabset_to_json_v1(s, "dev")),
            R"({"tabs":[{"id":0,"url":"a","status":"loaded","type":"normal","selected":false,"ts":0,)"
            R"("snapshots":[{"device":"dev","hash":")" + hash_of(1) + R"(","ts":2}]}],"ts":3})");

  NodeStore store;
  store.sets["b"] = s;
  store.sets["a"] = TabSet{};
  const auto j = node_store_to_json(store);
  EXPECT_EQ(json::dump_compact(j),
            R"({"sets":[{"device":"a","tabs":[],"ts":0},{"device":"b","tabs":[{"id":0,"url":"a","status":"loaded",)"
            R"("type":"normal","selected":false,"ts":0,"active_at":4,"snapshot":{"hash":")" + hash_of(1) +
                R"(","ts":2}}],"ts":3}],"settings":{"ask_open_active":true,"ts":0}})");
  EXPECT_EQ(node_store_from_json(Json::parse(j.dump())), store);

  const NodeStore lenient = node_store_from_json(Json::parse(R"({
    "settings": {"ask_open_active": "no"},
    "sets": [5, {"device": 1}, {"device": "x", "ts": -1, "tabs": [{"url": "u"}, {"id": 2}]},
             {"device": "y", "ts": 2.5, "tabs": [{"url": " u ", "selected": true}, {"url": "v", "selected": true}]},
             {"device": "z", "ts": 1}, {"device": "z", "ts": 8}]})"));
  EXPECT_EQ(lenient.settings, Settings{});
  ASSERT_EQ(lenient.sets.size(), 3u);
  EXPECT_EQ(lenient.sets.at("x"), TabSet{});
  EXPECT_EQ(lenient.sets.at("y").ts, 0u);
  EXPECT_FALSE(lenient.sets.at("y").tabs[1].selected);
  EXPECT_EQ(lenient.sets.at("z").ts, 8u);
}

}  // namespace
}  // namespace korvel::tabs
