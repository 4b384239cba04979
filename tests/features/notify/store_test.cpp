/*
 * Checks the notification store at three levels: the link_notify.json file across device starts,
 * the limits of the in-memory queues, and the JSON form of a single record. The file test plants
 * text on disk before a start, then looks at the pending table that the start filled, so the order
 * of write and start matters. The limit tests go through the store functions with times taken from
 * the node's own clock, while the record test needs no device at all.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/crypto.h"
#include "core/link/loaders.h"
#include "core/link/node_time.h"
#include "tests/features/notify/notify_fixture.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using testing::NotifyHarness;
using testing::TestDevice;

class NotifyStoreTest : public NotifyHarness {};

Notif make(std::string id, uint64_t ts = 1'704'067'200'000) { return Notif{std::move(id), "t", "", "", ts}; }

// The store is sealed on disk; an older plain file is read once and sealed at the next
// save; a file that does not read is kept aside.
TEST_F(NotifyStoreTest, FileIsSealedPlainReadOnceBrokenKeptAside) {
  // The device is made by hand because device() would hand it back already running; the plain file
  // has to be in place before the start that reads it.
  devices_.push_back(std::make_unique<TestDevice>());
  TestDevice& d = *devices_.back();
  std::filesystem::create_directories(d.data());
  const std::string dev(64, 'a');
  // The record leaves out body and url; it still loads, with body as an empty string.
  ASSERT_OK(write_file_atomic(d.data() / "link_notify.json",
                              R"({")" + dev + R"(":[{"id":"n1","title":"Анна","ts":1704067200000}]})"));
  start(d);
  {
    std::lock_guard lock(st(d).pending_mu);
    ASSERT_EQ(st(d).pending.at(dev).size(), 1u);
    EXPECT_EQ(st(d).pending.at(dev)[0].body, "");
  }
  notify_store_save(*d.node);
  const std::string text = file_text(d, "link_notify.json");
  EXPECT_TRUE(text.starts_with("KVN1"));
  EXPECT_EQ(text.find("Анна"), std::string::npos);
  auto back = pending_from_text(text, st(d).file_key);
  ASSERT_OK(back);
  EXPECT_EQ(back->at(dev).size(), 1u);
  // Another key must give no table at all rather than an empty one, so a wrong key cannot pass for
  // an empty queue.
  EXPECT_FALSE(pending_from_text(text, SecretKey::from_bytes(std::vector<uint8_t>(32, 1)).value()).has_value());

  stop(d);
  // One record without a title makes the whole file unreadable: nothing is loaded from it, and the
  // file is renamed.
  ASSERT_OK(write_file_atomic(d.data() / "link_notify.json", R"({")" + dev + R"(":[{"id":"n1","ts":1}]})"));
  start(d);
  {
    std::lock_guard lock(st(d).pending_mu);
    EXPECT_TRUE(st(d).pending.empty());
  }
  bool kept = false;
  for (const auto& e : std::filesystem::directory_iterator(d.data())) {
    kept |= e.path().filename().string().starts_with("link_notify.json.broken-");
  }
  EXPECT_TRUE(kept);
}

TEST_F(NotifyStoreTest, LimitsAndIds) {
  auto& d = device("Компьютер");
  const std::string dev(64, 'b');
  // Adds n0 to n200, one over the cap of 200, so the oldest, n0, drops out.
  for (int i = 0; i < 201; ++i) notify_store_add(*d.node, dev, make("n" + std::to_string(i), link_now_ms(*d.node)));
  // A repeated id adds nothing; had it been appended, n1 would have dropped out too and the front
  // would be n2.
  notify_store_add(*d.node, dev, make("n200", link_now_ms(*d.node)));
  auto list = notify_store_pending_for(*d.node, dev);
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list.front().id, "n1");
  // The result tells whether anything was removed; unknown ids beside a known one do no harm.
  EXPECT_TRUE(notify_store_remove_ids(*d.node, dev, {"n1", "zz"}));
  EXPECT_FALSE(notify_store_remove_ids(*d.node, dev, {"zz"}));

  const uint64_t now = link_now_ms(*d.node);
  const std::string other(64, 'c');
  // 604,800,000 ms is seven days: a record exactly that old stays, one a millisecond older goes.
  notify_store_add(*d.node, other, make("old", now - 604'800'000));
  notify_store_add(*d.node, other, make("older", now - 604'800'001));
  list = notify_store_pending_for(*d.node, other);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "old");

  EXPECT_TRUE(notify_seen_first(*d.node, "x"));
  EXPECT_FALSE(notify_seen_first(*d.node, "x"));
  // The memory of seen ids is bounded: after 1000 newer ones, x is forgotten and counts as new
  // again.
  for (int i = 0; i < 1000; ++i) (void)notify_seen_first(*d.node, "y" + std::to_string(i));
  EXPECT_TRUE(notify_seen_first(*d.node, "x"));
}

TEST(NotifRecordTest, FromJson) {
  const uint64_t now = 42;
  struct Case {
    Json in;
    bool ok;
    std::string title, body, url;
    uint64_t ts;
  };
  // A bad id or title refuses the record, while other bad members only lose their value: an
  // unusable ts becomes now (42), a refused url becomes empty, and a body of 600 characters is cut
  // to 500.
  const Case cases[] = {
      {Json{{"id", "abc"}, {"title", " Анна "}, {"ts", 5}}, true, "Анна", "", "", 5},
      {Json{{"id", std::string(65, 'a')}, {"title", "t"}}, false, "", "", "", 0},
      {Json{{"id", "a-b"}, {"title", "t"}}, false, "", "", "", 0},
      {Json{{"id", "a"}, {"title", "\x01\x02"}}, false, "", "", "", 0},
      {Json{{"id", "a"}, {"title", "t"}, {"ts", -5}}, true, "t", "", "", now},
      {Json{{"id", "a"}, {"title", "t"}, {"ts", 1.5}}, true, "t", "", "", now},
      {Json{{"id", "a"}, {"title", "t"}, {"body", std::string(600, 'x')}}, true, "t", std::string(500, 'x'), "", now},
      {Json{{"id", "a"}, {"title", "t"}, {"url", "javascript:x"}}, true, "t", "", "", now},
      {Json{{"id", "a"}, {"title", "t"}, {"url", "my_devices#storage"}}, true, "t", "", "my_devices#storage", now},
      {Json("text"), false, "", "", "", 0},
      // A member of the wrong type counts as missing; the record is kept without it.
      {Json{{"id", "a"}, {"title", "t"}, {"body", 5}, {"url", Json::array()}, {"ts", "5"}}, true, "t", "", "", now},
      {Json{{"id", "a"}, {"title", "t"}, {"body", nullptr}, {"other", 1}}, true, "t", "", "", now},
      {Json{{"id", 5}, {"title", "t"}}, false, "", "", "", 0},
      {Json{{"id", "a"}, {"title", true}}, false, "", "", "", 0},
      {Json{{"id", "a"}}, false, "", "", "", 0},
  };
  for (const Case& c : cases) {
    auto n = notif_from_json(c.in, now);
    ASSERT_EQ(n.has_value(), c.ok) << c.in.dump();
    if (!n) continue;
    EXPECT_EQ(n->title, c.title) << c.in.dump();
    EXPECT_EQ(n->body, c.body) << c.in.dump();
    EXPECT_EQ(n->url, c.url) << c.in.dump();
    EXPECT_EQ(n->ts, c.ts) << c.in.dump();
  }

  // The form it is stored and sent in, read back the same.
  const Notif n{"0a1b", "Анна", "привет", "my_devices#storage", 7};
  // The exact text pins the member order, which is not the sorted order a plain nlohmann::json
  // object would give.
  const std::string text = json::dump_compact(to_json(n));
  EXPECT_EQ(text, R"({"id":"0a1b","title":"Анна","body":"привет","url":"my_devices#storage","ts":7})");
  EXPECT_EQ(notif_from_json(Json::parse(text), now), n);
}

}  // namespace
}  // namespace korvel
