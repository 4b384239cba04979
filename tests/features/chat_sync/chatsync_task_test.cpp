// The sync task of real link nodes, paired as one user's devices, on a runtime whose clock
// the test moves; their own-device requests go to the other nodes' copy servers, each
// here a stand-in built from the chat's update and the slots this feature fills.
#include <algorithm>
#include <atomic>
#include <optional>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/diag.h"
#include "core/environment.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/vault.h"
#include "features/chat/chat.h"
#include "features/chat/chat_ports.h"
#include "features/chat_sync/chat_sync.h"
#include "features/chat_sync/chatsync_task.h"
#include "features/cloud/cloud.h"
#include "features/contacts/contacts.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::TestDevice;

// What the chat's copy server does with a "chat_sync", as far as this feature relies on it.
Result<Json> serve_copy(LinkNode& target, const std::string& sender, const Json& req) {
  if (target.env->headless()) return Json{{"error", "у сервера нет Коммуникатора"}};
  if (!vault_is_open(*target.vault)) return Json{{"error", "Облако закрыто — введите PIN"}};
  ChatState* chat = chat_of(target);
  const ChatSyncApi& sync = *target.published<ChatSyncApi>();
  const uint64_t now = sync.now_ms(target);
  if (req.contains("chats") && req["chats"].is_array()) {
    for (const auto& entry : req["chats"]) {
      if (!entry.is_object() || !entry.contains("contact") || !entry["contact"].is_string()) continue;
      TRY(chat_update(*chat, entry["contact"].get<std::string>(), [&](Json& m, uint64_t& u, Json& d) -> Status {
        sync.merge(m, u, d, entry, now);
        return {};
      }));
    }
  }
  sync.sync_back(target, sender);
  return Json{{"ok", true}};
}

class ChatSyncTaskTest : public testing::LinkHarness {
 protected:
  void SetUp() override {
    LinkHarness::SetUp();
    for (const char* name : {"A1", "A2", "A3"}) devs_.push_back(&device(name));
    for (size_t i = 0; i < devs_.size(); ++i) {
      for (size_t j = i + 1; j < devs_.size(); ++j) testing::pair_in_memory(*devs_[i], *devs_[j]);
    }
    for (auto* d : devs_) {
      requests_.add(d->node);
      ASSERT_OK(contacts_save(*d->node, {Json{{"id", "boris"}, {"state", "active"}, {"key", "kb"}}}));
    }
    requests_.serve_kind("chat_sync", [this](LinkNode& target, const std::string& sender, const Json& req) -> Result<Json> {
      if (fail_next_on_ && own_id(target) == *fail_next_on_ && !req["chats"].empty() && --fail_countdown_ == 0) {
        return fail(ErrorKind::kDatabase, "диск полон");
      }
      return serve_copy(target, sender, req);
    });
  }

  static std::string id(TestDevice& d) { return own_id(*d.node); }
  static ChatSyncState& sync(TestDevice& d) { return *chatsync_of(*d.node); }

  static void write(TestDevice& d, Json message) {
    ASSERT_OK(chat_update(*chat_of(*d.node), "boris", [&](Json& m, uint64_t&, Json&) -> Status {
      m.push_back(message);
      return {};
    }));
  }
  static void remove(TestDevice& d, std::string msg_id) {
    ASSERT_OK(chat_update(*chat_of(*d.node), "boris", [&](Json& m, uint64_t&, Json&) -> Status {
      Json kept = Json::array();
      for (auto& x : m) {
        if (x["id"] != msg_id) kept.push_back(x);
      }
      m = kept;
      return {};
    }));
  }
  // The conversation as the devices must agree on it.
  static Json view(TestDevice& d) {
    auto doc = chat_load(*chat_of(*d.node), "boris");
    if (!doc) return Json();
    Json msgs = Json::array();
    for (Json m : doc->value("messages", Json::array())) {
      m.erase("lts");
      m.erase("file");
      msgs.push_back(m);
    }
    Json gone = Json::object();
    const Json stored_gone = doc->value("gone", Json::object());
    for (auto& [k, v] : stored_gone.items()) gone[k] = v["mts"];
    return Json{{"messages", msgs}, {"gone", gone}};
  }
  // Requests `from` sent to `to`; `empty`: the kick's, else those carrying changes.
  size_t sent(TestDevice& from, TestDevice& to, bool empty) const {
    size_t n = 0;
    for (const auto& s : requests_.sent()) {
      if (s.from != id(from) || s.to != id(to) || s.req.value("t", "") != "chat_sync") continue;
      n += s.req["chats"].empty() == empty ? 1 : 0;
    }
    return n;
  }
  bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds step = 1000ms) {
    return testing::eventually(cond, 60s, [this, step] { clock_->advance(step); });
  }
  static int diag_count(std::string_view text) {
    int n = 0;
    for (const auto& line : diag_lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  Json msg(std::string msg_id, std::string text = "привет") {
    const auto at = static_cast<uint64_t>(clock_->unix_ms());
    return Json{{"id", std::move(msg_id)}, {"text", std::move(text)}, {"out", true}, {"at", at}, {"ts", at}};
  }

  std::vector<TestDevice*> devs_;
  testing::OwnRequestDouble requests_;
  std::optional<std::string> fail_next_on_;  // set before any request can read it
  std::atomic<int> fail_countdown_{0};
};

TEST_F(ChatSyncTaskTest, WritesOnTwoDevicesReachTheThirdAndARemovalFollows) {
  TestDevice &a1 = *devs_[0], &a2 = *devs_[1], &a3 = *devs_[2];
  write(a1, msg("m1", "с ноутбука"));
  clock_->advance(5ms);
  write(a2, msg("m2", "с компьютера"));
  ASSERT_TRUE(wait_for([&] { return view(a1) == view(a2) && view(a2) == view(a3) && view(a3)["messages"].size() == 2; }))
      << view(a1) << view(a2) << view(a3);
  remove(a3, "m1");
  ASSERT_TRUE(wait_for([&] {
    return view(a1) == view(a3) && view(a2) == view(a3) && view(a1)["gone"].contains("m1") &&
           view(a1)["messages"].size() == 1;
  })) << view(a1) << view(a2) << view(a3);
  // Each device keeps its own "lts", and the copies carry the writer's "mts".
  auto doc = chat_load(*chat_of(*a2.node), "boris");
  ASSERT_OK(doc);
  EXPECT_TRUE((*doc)["messages"][0].contains("lts"));
  EXPECT_EQ(view(a1)["gone"]["m1"], chat_load(*chat_of(*a3.node), "boris")->at("gone")["m1"]["mts"]);
}

TEST_F(ChatSyncTaskTest, ASecondKickWithin20SecondsDoesNothingUnlessTheThrottleWasReset) {
  TestDevice &a1 = *devs_[0], &a2 = *devs_[1], &a3 = *devs_[2];
  auto asked = [&] { return sent(a1, a2, true) + sent(a1, a3, true); };
  // Once the postman started the task, which takes the change time at its start.
  ASSERT_TRUE(wait_for([&] { return sync(a1).test_passes.load() >= 1; }, 100ms));
  chatsync_kick(a1.node);
  ASSERT_TRUE(testing::eventually([&] { return asked() == 2; }, 30s));
  const uint64_t changed = sync(a1).changed_ms.load();
  clock_->advance(10s);
  chatsync_kick(a1.node);
  EXPECT_EQ(sync(a1).changed_ms.load(), changed);  // throttled: not even the change time
  chatsync_reset_kick(*a1.node);
  chatsync_kick(a1.node);
  ASSERT_TRUE(testing::eventually([&] { return asked() == 4; }, 30s));
  clock_->advance(19s);
  chatsync_kick(a1.node);
  clock_->advance(1s);
  chatsync_kick(a1.node);  // 20 s after the last one that went through
  ASSERT_TRUE(testing::eventually([&] { return asked() == 6; }, 30s));
  EXPECT_EQ(asked(), 6u);
}

TEST_F(ChatSyncTaskTest, AnExtraWakeDuringTheDebounceGivesAtMostOneMorePass) {
  TestDevice &a1 = *devs_[0], &a2 = *devs_[1];
  // The postman starts the task a little after the node.
  ASSERT_TRUE(wait_for([&] { return sync(a1).test_passes.load() >= 1; }, 100ms));
  // Anything the set-up left for the task has passed, and the task waits for a wake-up (a
  // pass still under way would carry only the first writes of the burst).
  for (int i = 0; i < 40; ++i) clock_->advance(100ms);
  ASSERT_TRUE(testing::eventually([&] { return sync(a1).test_idle.load(); }, 30s));
  const uint64_t before = sync(a1).test_passes.load();
  write(a1, msg("w1"));
  clock_->advance(300ms);
  write(a1, msg("w2"));
  clock_->advance(300ms);
  write(a1, msg("w3"));
  ASSERT_TRUE(wait_for([&] { return sent(a1, a2, false) >= 1; }, 100ms));
  // The pass came after the burst and carried all of it.
  for (const auto& r : requests_.sent()) {
    if (r.from == id(a1) && r.to == id(a2) && r.req.value("t", "") == "chat_sync" && !r.req["chats"].empty()) {
      EXPECT_EQ(r.req["chats"][0]["msgs"].size(), 3u);
      break;
    }
  }
  // Within the next 10 s (well short of the minute) at most one further pass runs. (The
  // synchronisations back that the receivers start are no passes.)
  for (int i = 0; i < 100; ++i) clock_->advance(100ms);
  ASSERT_TRUE(wait_for([&] { return view(a2)["messages"].size() == 3; }, 100ms));
  EXPECT_LE(sync(a1).test_passes.load(), before + 2);
}

TEST_F(ChatSyncTaskTest, AFailedSecondBatchLeavesTheThirdUnsentAndTheMarkWhereItWas) {
  TestDevice &a1 = *devs_[0], &a2 = *devs_[1];
  const uint64_t mark = *chatsync_mark_get(*a1.node, id(a2));
  fail_next_on_ = id(a2);
  fail_countdown_ = 2;
  ASSERT_OK(chat_update(*chat_of(*a1.node), "boris", [&](Json& m, uint64_t&, Json&) -> Status {
    for (const char* i : {"b1", "b2", "b3"}) m.push_back(msg(i, std::string(1'500'000, 'x')));
    return {};
  }));
  const std::string line = "синхронизация: «" + device_name_of(*a1.node, id(a2)) + "» (1 переписок): диск полон";
  ASSERT_TRUE(wait_for([&] { return diag_count(line) >= 1; }, 100ms));
  EXPECT_EQ(sent(a1, a2, false), 2u);
  EXPECT_EQ(*chatsync_mark_get(*a1.node, id(a2)), mark);
  // The third device took all three.
  ASSERT_TRUE(wait_for([&] { return view(*devs_[2])["messages"].size() == 3; }, 100ms));
}

TEST_F(ChatSyncTaskTest, AnOldVersionIsLoggedOncePerProcessAndTriedAgain) {
  TestDevice& a1 = *devs_[0];
  // The code beside the text tells an old version, whatever the words; a version from
  // before the codes and the shared text says only that it knows no such command.
  const std::pair<TestDevice*, Json> old[] = {
      {devs_[1], Json{{"error", "такого запроса здесь нет"}, {"code", "unknown_request"}}},
      {devs_[2], Json{{"error", "неизвестная команда «chat_sync»"}}},
  };
  // Names of their own, so that each device's line is told apart.
  {
    std::lock_guard lock(a1.node->tarni_mu);
    a1.node->tarni.names[id(*devs_[1])] = Lww<std::string>{"Второй", 1, id(a1)};
    a1.node->tarni.names[id(*devs_[2])] = Lww<std::string>{"Третий", 1, id(a1)};
  }
  std::vector<int> before;
  const auto line = [&](TestDevice& d) {
    return "синхронизация: у своего устройства «" + device_name_of(*a1.node, id(d)) +
           "» старая версия — переписка туда не уходит";
  };
  for (const auto& [d, answer] : old) {
    requests_.answer_with(id(*d), answer);
    before.push_back(diag_count(line(*d)));
  }
  write(a1, msg("o1"));
  ASSERT_TRUE(wait_for([&] { return sent(a1, *devs_[1], false) >= 1 && sent(a1, *devs_[2], false) >= 1; }, 100ms));
  write(a1, msg("o2"));
  ASSERT_TRUE(wait_for([&] { return sent(a1, *devs_[1], false) >= 2 && sent(a1, *devs_[2], false) >= 2; }, 100ms));
  for (size_t i = 0; i < std::size(old); ++i) {
    TestDevice& d = *old[i].first;
    SCOPED_TRACE(old[i].second.dump());
    EXPECT_EQ(diag_count(line(d)), before[i] + 1);
    EXPECT_EQ(*chatsync_mark_get(*a1.node, id(d)), 0u);
  }
}

TEST_F(ChatSyncTaskTest, NothingIsSentWhileTheCloudIsLockedOrInStealthMode) {
  TestDevice& a1 = *devs_[0];
  struct Case {
    const char* name;
    std::function<void()> enter, leave;
  };
  const Case cases[] = {
      {"locked",
       [&] {
         {
           std::lock_guard lock(a1.node->sec_mu);
           a1.node->sec.locked = true;
         }
         cloud_api(*a1.node).close(*a1.node);
       },
       [&] {
         std::lock_guard lock(a1.node->sec_mu);
         a1.node->sec.locked = false;
       }},
      {"stealth",
       [&] {
         std::lock_guard lock(a1.node->sec_mu);
         a1.node->sec.stealth.emplace();
       },
       [&] {
         std::lock_guard lock(a1.node->sec_mu);
         a1.node->sec.stealth.reset();
       }},
  };
  for (const auto& c : cases) {
    // The mode starts; a pass that was already under way may still finish its sending, so
    // the count starts once two passes ended after it (the second began in the mode).
    c.enter();
    {
      const uint64_t passes = sync(a1).test_passes.load();
      chatsync_reset_kick(*a1.node);
      chatsync_kick(a1.node);
      ASSERT_TRUE(wait_for([&] { return sync(a1).test_passes.load() >= passes + 2; }, 20s)) << c.name;
    }
    // Then a change is noted and the device kicked.
    const size_t before = requests_.sent().size();
    chatsync_note_change(*a1.node, chatsync_now(*a1.node));
    chatsync_reset_kick(*a1.node);
    chatsync_kick(a1.node);
    const uint64_t passes = sync(a1).test_passes.load();
    ASSERT_TRUE(wait_for([&] { return sync(a1).test_passes.load() >= passes + 2; }, 20s)) << c.name;
    size_t from_a1 = 0;
    const auto all = requests_.sent();
    for (size_t i = before; i < all.size(); ++i) {
      from_a1 += all[i].from == id(a1) && all[i].req.value("t", "") == "chat_sync" ? 1 : 0;
    }
    EXPECT_EQ(from_a1, 0u) << c.name;
    c.leave();
  }
}

TEST_F(ChatSyncTaskTest, AConversationThatCannotBeReadStopsTheWholeSynchronisation) {
  TestDevice &a1 = *devs_[0], &a2 = *devs_[1], &a3 = *devs_[2];
  // The others only accept, so that nothing synchronises back.
  requests_.answer_with(id(a2), Json{{"ok", true}});
  requests_.answer_with(id(a3), Json{{"ok", true}});
  write(a1, msg("r1"));
  ASSERT_TRUE(wait_for([&] { return chatsync_mark_get(*a1.node, id(a3)).value_or(0) != 0; }, 100ms));
  const uint64_t mark = *chatsync_mark_get(*a1.node, id(a2));
  ASSERT_NE(mark, 0u);
  // The marks are known; then the Cloud closes under a synchronisation that must read.
  {
    std::lock_guard lock(a1.node->sec_mu);
    a1.node->sec.locked = true;
  }
  cloud_api(*a1.node).close(*a1.node);
  auto plan = chatsync_prepare(a1.node, id(a2), chatsync_now(*a1.node));
  ASSERT_FALSE(plan);
  const int before = diag_count("синхронизация: переписка не прочитана: ");
  chatsync_note_change(*a1.node, chatsync_now(*a1.node));
  drive(chatsync_with_device(a1.node, id(a2)));
  EXPECT_GE(diag_count("синхронизация: переписка не прочитана: "), before + 1);
  EXPECT_EQ(*chatsync_mark_get(*a1.node, id(a2)), mark);
  // Nothing changed since the mark: nothing is read, not even the closed store.
  auto quiet = chatsync_prepare(a1.node, id(a2), mark - 1);
  ASSERT_OK(quiet);
  EXPECT_FALSE(quiet->has_value());
}

TEST_F(ChatSyncTaskTest, HeadlessDevicesAreNoTargetsAndUnreachableOnesWaitForTheirCheck) {
  TestDevice &a1 = *devs_[0], &a2 = *devs_[1], &a3 = *devs_[2];
  {
    std::lock_guard lock(a1.node->topo_mu);
    a1.node->topo[id(a2)].id = id(a2);
    a1.node->topo[id(a2)].headless = true;
  }
  {
    std::lock_guard lock(a1.node->status_mu);
    LinkCheckView& v = a1.node->status[id(a3)];
    v.online = false;
    v.error = "нет связи";
    v.checked_at = std::chrono::steady_clock::now();
  }
  EXPECT_EQ(chatsync_targets(*a1.node), std::vector<std::string>{id(a3)});
  EXPECT_FALSE(chatsync_device_ok(*a1.node, id(a3)));
  EXPECT_TRUE(chatsync_device_ok(*a1.node, id(a2)));  // never checked: reachable
  write(a1, msg("h1"));
  const uint64_t passes = sync(a1).test_passes.load();
  ASSERT_TRUE(wait_for([&] { return sync(a1).test_passes.load() >= passes + 1; }, 500ms));
  EXPECT_EQ(sent(a1, a2, false) + sent(a1, a3, false), 0u);
  // A kick still asks the unreachable one, never the headless one.
  chatsync_kick(a1.node);
  ASSERT_TRUE(testing::eventually([&] { return sent(a1, a3, true) == 1; }, 30s));
  EXPECT_EQ(sent(a1, a2, true), 0u);
  // Once a check reaches it, the next pass serves it.
  {
    std::lock_guard lock(a1.node->status_mu);
    a1.node->status[id(a3)].online = true;
  }
  write(a1, msg("h2"));
  ASSERT_TRUE(wait_for([&] { return sent(a1, a3, false) >= 1; }, 500ms));
}

}  // namespace
}  // namespace korvel
