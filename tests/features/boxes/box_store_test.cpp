// The holding settings and the held list on disk: what a settings file reads as, what
// "box_settings_set" stores and shows, how held space is counted, and that a list that
// cannot be read or parsed costs no held copy.
#include <string>
#include <thread>

#include "tests/features/boxes/box_fixture.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

TEST(BoxConfigTest, ASettingsFileReadsAsItsValuesOrAsTheDefaults) {
  struct Row {
    std::optional<std::string> file;
    BoxCfg cfg;
  };
  const Row rows[] = {
      {std::nullopt, {true, 10}},
      {R"({"on":false})", {true, 10}},
      {R"({"on":false,"pct":20})", {false, 20}},
      {R"({"on":true,"pct":0})", {true, 1}},
      {R"({"on":true,"pct":80})", {true, 50}},
      {R"({"on":true,"pct":255})", {true, 50}},
      {R"({"on":false,"pct":300})", {true, 10}},
      {R"({"on":false,"pct":-1})", {true, 10}},
      {R"({"on":false,"pct":1.5})", {true, 10}},
      {R"({"on":1,"pct":20})", {true, 10}},
      {R"({"on":false,"pct":20,"x":1})", {false, 20}},
      {"not json", {true, 10}},
  };
  for (const Row& r : rows) {
    testing::TempDir dir;
    if (r.file) testing::write_file(dir.path() / "box_cfg.json", *r.file);
    EXPECT_EQ(box_load_config(dir.path()), r.cfg) << r.file.value_or("(none)");
  }
  EXPECT_EQ(boxcfg_to_json(BoxCfg{true, 10}), R"({"on":true,"pct":10})");

  // A file that does not parse is kept aside, so the next save does not overwrite it.
  testing::TempDir dir;
  testing::write_file(dir.path() / "box_cfg.json", "not json");
  EXPECT_EQ(box_load_config(dir.path()), (BoxCfg{true, 10}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "box_cfg.json"));
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    aside += e.path().filename().string().starts_with("box_cfg.json.broken-");
  }
  EXPECT_EQ(aside, 1);
}

TEST(BoxSizeTest, HeldSpaceCountsHalfTheBodyAndTheFile) {
  EXPECT_EQ(box_entry_size(Json{{"body", std::string(1000, 'a')}, {"file", {{"size", 5000}}}}), 5500u);
  EXPECT_EQ(box_entry_size(Json{{"body", std::string(1000, 'a')}, {"file", {{"size", "5000"}}}}), 500u);
  EXPECT_EQ(box_entry_size(Json{{"body", 7}}), 0u);
  EXPECT_EQ(box_entry_size(Json::array()), 0u);
  EXPECT_EQ(box_limit(10, 0, 1'000'000'099), 100'000'000u);
}

class BoxStoreTest : public testing::BoxHarness {
 protected:
  void SetUp() override {
    BoxHarness::SetUp();
    d_ = &device("Держатель");
    boxes_of(*d_->node).free_space = [](const std::filesystem::path&) { return uint64_t{1'000'000'099}; };
  }
  LinkNode& node() { return *d_->node; }
  testing::TestDevice* d_ = nullptr;
};

TEST_F(BoxStoreTest, SettingsAreStoredClampedAndShown) {
  struct Row {
    Json command;
    std::string file;
  };
  const Row rows[] = {
      {Json{{"pct", 0}}, R"({"on":true,"pct":1})"},
      {Json{{"pct", 75}}, R"({"on":true,"pct":50})"},
      {Json{{"pct", "20"}, {"on", false}}, R"({"on":false,"pct":50})"},
      {Json{{"on", 1}, {"pct", 12}}, R"({"on":false,"pct":12})"},
      {Json{{"pct", -3}, {"on", true}}, R"({"on":true,"pct":12})"},
  };
  for (const Row& r : rows) {
    ASSERT_OK(box_set_config(node(), r.command));
    EXPECT_EQ(testing::read_file(d_->data() / "box_cfg.json"), r.file) << r.command.dump();
  }
  EXPECT_EQ(log_with(*d_, "пересылка: настройка — включена, 12 % свободного места").size(), 1u);
  ASSERT_OK(box_change(node(), [](Json& list) -> Status {
    list.push_back(Json{{"id", "m1"}, {"body", std::string(1000, 'a')}, {"file", {{"size", 5000}}}});
    return {};
  }));
  d_->events->clear();
  box_emit_settings(node());
  const auto shown = d_->events->of("box_settings");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], (Json{{"can", true}, {"count", 1}, {"limit", 12 * ((5500 + 1'000'000'099ull) / 100)}, {"on", true},
                            {"pct", 12}, {"type", "box_settings"}, {"used", 5500}}));
}

// The page sends each setting on its own: one changed while the other is being saved keeps
// both, whichever command reads the file first.
// Whatever changes what is held (a copy taken, its holders rewritten, a copy gone), the
// pages hear the count and size of the moment, and only when one of them moved.
TEST_F(BoxStoreTest, TheHeldCountAndSizeAreShownAsTheyChange) {
  struct Row {
    std::string what;
    BoxChange change;
    std::optional<std::pair<uint64_t, uint64_t>> shown;  // count and used, or no event
  };
  const Row rows[] = {
      {"a copy taken",
       [](Json& list) -> Status {
         list.push_back(Json{{"id", "m1"}, {"body", std::string(1000, 'a')}});
         return {};
       },
       std::pair<uint64_t, uint64_t>{1, 500}},
      {"a second one, with a file",
       [](Json& list) -> Status {
         list.push_back(Json{{"id", "m2"}, {"body", std::string(200, 'b')}, {"file", {{"size", 4000}}}});
         return {};
       },
       std::pair<uint64_t, uint64_t>{2, 4600}},
      {"holders rewritten",
       [](Json& list) -> Status {
         list[0]["holders"] = Json::array();
         return {};
       },
       std::nullopt},
      {"nothing changed", [](Json&) -> Status { return {}; }, std::nullopt},
      {"the first delivered and gone",
       [](Json& list) -> Status {
         list.erase(list.begin());
         return {};
       },
       std::pair<uint64_t, uint64_t>{1, 4100}},
  };
  for (const Row& r : rows) {
    d_->events->clear();
    ASSERT_OK(box_change(node(), r.change));
    const auto shown = d_->events->of("box_settings");
    if (!r.shown) {
      EXPECT_TRUE(shown.empty()) << r.what;
      continue;
    }
    ASSERT_EQ(shown.size(), 1u) << r.what;
    EXPECT_EQ(shown[0]["count"], r.shown->first) << r.what;
    EXPECT_EQ(shown[0]["used"], r.shown->second) << r.what;
  }
  d_->events->clear();
  ASSERT_OK(box_remove(node(), "m2"));
  const auto shown = d_->events->of("box_settings");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["count"], 0u);
  EXPECT_EQ(shown[0]["used"], 0u);
}

TEST_F(BoxStoreTest, TwoSettingsChangedAtOnceBothStay) {
  constexpr int kRounds = 40;
  std::thread pct([&] {
    for (int i = 0; i < kRounds; ++i) EXPECT_OK(box_set_config(node(), Json{{"pct", 20 + i % 2}}));
    EXPECT_OK(box_set_config(node(), Json{{"pct", 33}}));
  });
  for (int i = 0; i < kRounds; ++i) EXPECT_OK(box_set_config(node(), Json{{"on", i % 2 == 0}}));
  EXPECT_OK(box_set_config(node(), Json{{"on", false}}));
  pct.join();
  EXPECT_EQ(box_load_config(d_->data()), (BoxCfg{false, 33}));
}

TEST_F(BoxStoreTest, HeldFilesAreNamedByTheIdsPlainCharactersOnly) {
  EXPECT_EQ(box_file_path(node(), "ab/../c").filename(), "abc");
  EXPECT_EQ(box_file_path(node(), "A_b-9").filename(), "A_b-9");
  EXPECT_EQ(box_file_path(node(), std::string(70, 'x')).filename(), std::string(64, 'x'));
}

TEST_F(BoxStoreTest, AChangeThatChangesNothingLeavesTheFileAlone) {
  ASSERT_OK(box_change(node(), [](Json& list) -> Status {
    list.push_back(Json{{"id", "m1"}});
    return {};
  }));
  const auto path = d_->data() / "box.json";
  EXPECT_EQ(testing::read_file(path), R"([{"id":"m1"}])");
  const auto stamp = std::filesystem::last_write_time(path);
  ASSERT_OK(box_change(node(), [](Json& list) -> Status {
    list[0]["id"] = "m1";
    return {};
  }));
  EXPECT_EQ(std::filesystem::last_write_time(path), stamp);
}

TEST_F(BoxStoreTest, AListThatDoesNotParseIsSetAsideAndNoHeldFileIsSwept) {
  testing::write_file(d_->data() / "box.json", R"([{"id":"m1"},)");
  std::filesystem::create_directories(box_files_dir(node()));
  testing::write_file(box_file_path(node(), "m1"), "held");
  EXPECT_TRUE(held(*d_).empty());
  box_expire(node());
  EXPECT_TRUE(std::filesystem::exists(box_file_path(node(), "m1"))) << "its copy may still be named in the broken list";
  bool aside = false;
  for (const auto& e : std::filesystem::directory_iterator(d_->data())) {
    if (e.path().filename().string().starts_with("box.json.broken-")) {
      aside = true;
      EXPECT_EQ(testing::read_file(e.path()), R"([{"id":"m1"},)");
    }
  }
  EXPECT_TRUE(aside);
}

// The list moved aside is named by the node's clock, as its other broken files are.
TEST_F(BoxStoreTest, AListThatDoesNotParseIsSetAsideUnderTheNodesTime) {
  // Written before the clock moves: the move sets off the postman's first round, whose
  // sweep may be the one that reads the list (and keeps what it read).
  testing::write_file(d_->data() / "box.json", "{");
  clock_->advance(std::chrono::hours(24 * 400));
  EXPECT_TRUE(held(*d_).empty());
  const auto aside = d_->data() / ("box.json.broken-" + std::to_string(clock_->unix_ms()));
  ASSERT_TRUE(std::filesystem::exists(aside));
  EXPECT_EQ(testing::read_file(aside), "{");
}

// The list set aside leaves its journal entry, as every broken state file does.
TEST_F(BoxStoreTest, AListThatDoesNotParseLeavesAJournalEntry) {
  testing::JournalLog journal;
  testing::write_file(d_->data() / "box.json", "{");
  clock_->advance(std::chrono::hours(1));
  EXPECT_TRUE(held(*d_).empty());
  const std::string aside = "box.json.broken-" + std::to_string(clock_->unix_ms());
  EXPECT_TRUE(testing::eventually([&] { return journal.count("Файл box.json повреждён — сохранён как " + aside) == 1; },
                                  std::chrono::seconds(10)));
}

TEST_F(BoxStoreTest, AListThatCannotBeReadStopsChangesAndTheSweep) {
  std::filesystem::create_directories(d_->data() / "box.json");  // a folder: no read works
  std::filesystem::create_directories(box_files_dir(node()));
  testing::write_file(box_file_path(node(), "m1"), "held");
  Status changed = box_change(node(), [](Json& list) -> Status {
    list.push_back(Json{{"id", "m2"}});
    return {};
  });
  EXPECT_FALSE(changed);
  box_expire(node());
  EXPECT_TRUE(std::filesystem::exists(box_file_path(node(), "m1")));
  // A notice removes nothing from a list it cannot read; its sender's part still runs, so
  // it is answered as every notice is.
  auto answer = box_handle_request(node(), nobody(), Json{{"t", "box_done"}, {"id", "m1"}, {"tag", "t"}});
  ASSERT_OK(answer);
  EXPECT_EQ(*answer, (Json{{"ok", true}}));
  EXPECT_TRUE(std::filesystem::exists(box_file_path(node(), "m1")));
  EXPECT_TRUE(std::filesystem::is_directory(d_->data() / "box.json"));
}

}  // namespace
}  // namespace korvel
