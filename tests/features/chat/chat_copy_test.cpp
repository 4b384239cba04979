// What own devices hand this one: chat copies and a contact's delivery queue.
#include <gtest/gtest.h>

#include "tests/features/chat/chat_fixture.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

class ChatCopyTest : public testing::ChatFixture {
 protected:
  void SetUp() override {
    ChatFixture::SetUp();
    use_sync();
    // The chat sync feature merges for real; this stand-in adds the messages a chat lacks,
    // which is all these handlers rely on.
    sync_merge = [](Json& messages, uint64_t& unread, Json&, const Json& copy, uint64_t) {
      bool changed = false;
      const Json* msgs = copy.contains("msgs") && copy["msgs"].is_array() ? &copy["msgs"] : nullptr;
      for (const auto& m : msgs ? *msgs : Json::array()) {
        const bool known = std::any_of(messages.begin(), messages.end(),
                                       [&](const Json& x) { return x.value("id", "") == m.value("id", ""); });
        if (known) continue;
        messages.push_back(m);
        if (!m.value("out", false)) ++unread;
        changed = true;
      }
      return changed;
    };
    sync_back = [this](std::string_view d) { syncs.emplace_back(d); };
  }
  Json item(std::string qid, std::string contact = "boris") {
    return Json{{"contact", std::move(contact)}, {"qid", qid}, {"req", {{"t", "del"}, {"id", "x" + qid}}}};
  }
  std::vector<Json> outbox() {
    Json doc = stored_key(kChatOutboxDoc);
    return doc.is_object() ? doc["items"].get<std::vector<Json>>() : std::vector<Json>{};
  }
  std::vector<std::string> sync_lines() {
    std::vector<std::string> out;
    for (const auto& l : log) {
      if (l.starts_with("синхронизация: ")) out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> syncs;
};

TEST_F(ChatCopyTest, AHandOverTakesEachQueueIdOnceUnderItsContact) {
  ASSERT_OK(chat_outbox_update(chat(), [&](std::vector<Json>& items) { items.push_back(item("q0")); }));
  const Json request{{"t", "chat_hand"},
                     {"contact", "boris"},
                     {"items",
                      {item("q1"), item("q1"), item("q2", "vera"), item("q0"), Json{{"contact", "boris"}}, 5,
                       Json{{"msg", {{"id", "q1"}}}}}},
                     {"msgs", {{{"id", "m1"}, {"kind", "text"}, {"text", "Привет"}}}}};
  EXPECT_EQ(chat_hand_serve(chat(), "dev-own", request), (Json{{"ok", true}}));
  const auto items = outbox();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1], item("q1"));
  EXPECT_EQ(items[2], item("q2"));  // queued under the request's contact
  EXPECT_EQ(messages("boris").size(), 1u);
  EXPECT_EQ(stored("boris")["unread"], 1);
  EXPECT_EQ(events_of("comm_chat_upd").size(), 1u);
  EXPECT_EQ(log.back(), "boris…: очередь от своего «Телефон» — принято 2, доставляю");
  EXPECT_EQ(kicks, std::vector<std::string>{"boris|очередь от своего Mirel|1"});

  // Nothing new: the line with 0, and the postman still starts.
  clear_records();
  EXPECT_EQ(chat_hand_serve(chat(), "dev-own", request), (Json{{"ok", true}}));
  EXPECT_EQ(log.back(), "boris…: очередь от своего «Телефон» — принято 0, доставляю");
  EXPECT_EQ(kicks.size(), 1u);
  EXPECT_TRUE(events_of("comm_chat_upd").empty());
}

TEST_F(ChatCopyTest, RefusalsOfAHandOver) {
  struct Case {
    std::string contact;
    bool headless;
    std::string error;
  };
  const Case cases[] = {
      {"boris", true, "у сервера нет Коммуникатора"},
      {"gleb", false, "контакт заблокирован — разблокируйте его в профиле, чтобы написать"},
      {"", false, "такого контакта нет"},
  };
  for (const auto& c : cases) {
    env_->set_headless(c.headless);
    const Json request{{"t", "chat_hand"}, {"contact", c.contact}, {"items", {item("q1", c.contact)}}};
    EXPECT_EQ(chat_hand_serve(chat(), "dev-own", request), (Json{{"error", c.error}}));
  }
  EXPECT_TRUE(outbox().empty());
  EXPECT_TRUE(kicks.empty());
}

TEST_F(ChatCopyTest, AnOutboxFailureAfterTheMergeAnswersTheError) {
  fail_put_key = std::string(kChatOutboxDoc);
  const Json request{{"contact", "boris"}, {"items", {item("q1")}}, {"msgs", {{{"id", "m1"}, {"kind", "text"}}}}};
  EXPECT_EQ(chat_hand_serve(chat(), "dev-own", request), (Json{{"error", "диск полон"}}));
  EXPECT_EQ(messages("boris").size(), 1u);
  EXPECT_TRUE(kicks.empty());
}

TEST_F(ChatCopyTest, ChatCopiesAreMergedCountedAndAnsweredBySyncing) {
  const Json request{{"t", "chat_sync"},
                     {"chats",
                      {{{"contact", "boris"}, {"msgs", {{{"id", "m1"}, {"kind", "text"}}}}},
                       {{"contact", ""}, {"msgs", {{{"id", "m2"}}}}},
                       {{"contact", std::string(65, 'a')}, {"msgs", {{{"id", "m3"}}}}},
                       {{"contact", std::string(64, 'b')}, {"msgs", {{{"id", "m4"}}}}},
                       "no copy"}}};
  EXPECT_EQ(chat_sync_serve(chat(), "dev-own", request), (Json{{"ok", true}}));
  EXPECT_EQ(messages("boris").size(), 1u);
  EXPECT_EQ(messages(std::string(64, 'b')).size(), 1u);
  EXPECT_TRUE(stored(std::string(65, 'a')).is_null());
  EXPECT_EQ(sync_lines(), std::vector<std::string>{"синхронизация: от «Телефон» — изменено переписок: 2"});
  EXPECT_EQ(syncs, std::vector<std::string>{"dev-own"});

  // The same copies again change nothing: no line, and still a synchronisation back.
  clear_records();
  EXPECT_EQ(chat_sync_serve(chat(), "dev-own", request), (Json{{"ok", true}}));
  EXPECT_TRUE(sync_lines().empty());
  EXPECT_TRUE(puts.empty());
  EXPECT_EQ(chat_sync_serve(chat(), "dev-own", Json{{"t", "chat_sync"}}), (Json{{"ok", true}}));
  EXPECT_EQ(syncs.size(), 3u);
}

// Another own device's edit or removal of a text still queued here reaches its queued
// copy in the write that merges it: a text that never left changes with it or goes, one
// a pass took gets an "edit" behind it, and no removal queues a "del" (that device sends
// its own) while the holders of a removed one are told to drop it. Texts not queued here,
// and queued copies the copy leaves as they are, keep their items.
TEST_F(ChatCopyTest, AChangeFromAnotherOwnDeviceReachesTheQueuedCopy) {
  use_put_many();
  // A merge that takes every newer copy of a message and the removals.
  sync_merge = [](Json& messages, uint64_t&, Json&, const Json& copy, uint64_t) {
    bool changed = false;
    for (const auto& m : copy.value("msgs", Json::array())) {
      for (Json& local : messages) {
        if (local.value("id", "") != m.value("id", "") || local == m) continue;
        local = m;
        changed = true;
      }
    }
    const Json gone = copy.value("gone", Json::object());
    for (const auto& [id, at] : gone.items()) {
      Json kept = Json::array();
      for (Json& x : messages) {
        if (x.value("id", "") != id) kept.push_back(std::move(x));
      }
      changed = changed || kept.size() != messages.size();
      messages = std::move(kept);
    }
    return changed;
  };
  for (const char* id : {"still", "away", "gone", "same", "held"}) {
    ASSERT_OK(chat_post(chat(), "boris", Json{{"id", id}, {"kind", "text"}, {"text", "было"}}));
  }
  ASSERT_OK(chat_outbox_update(chat(), chat_outbox_attach_box("held", "t1", Json::array({"h1"}), 1)));
  ASSERT_OK(chat_outbox_take_leaving(chat(), "away"));
  ASSERT_OK(chat_outbox_take_leaving(chat(), "gone"));
  auto edited = [&](std::string id) {
    for (Json m : messages("boris")) {
      if (m.value("id", "") != id) continue;
      m["text"] = "стало";
      m["edited"] = 5;
      return m;
    }
    return Json();
  };
  Json same;
  for (Json m : messages("boris")) {
    if (m.value("id", "") == "same") same = m;
  }
  same["reactions"] = {{"me", "👍"}};  // changed, but not in its words
  const Json request{{"t", "chat_sync"},
                     {"chats", {{{"contact", "boris"},
                                 {"msgs", {edited("still"), edited("away"), same}},
                                 {"gone", {{"gone", 9}, {"held", 9}}}}}}};
  clear_records();
  {
    std::lock_guard lock(mu_);
    batches.clear();
  }
  EXPECT_EQ(chat_sync_serve(chat(), "dev-own", request), (Json{{"ok", true}}));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{chat_store_key("boris"), std::string(kChatOutboxDoc)}}));
  }
  const auto items = outbox();
  std::vector<std::string> order;
  for (const Json& it : items) order.push_back(it.contains("req") ? "req:" + it["req"].value("id", "") : it["msg"].value("id", ""));
  ASSERT_EQ(order, (std::vector<std::string>{"still", "away", "same", "req:away"}));
  EXPECT_EQ(items[0]["msg"]["text"], "стало");
  EXPECT_EQ(items[1]["msg"]["text"], "стало");
  EXPECT_EQ(items[2]["msg"]["text"], "было");
  EXPECT_EQ(items[3]["req"], (Json{{"id", "away"}, {"t", "edit"}, {"text", "стало"}}));
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["req"], items[3]["req"]);
  // Holders of a text removed there are told to drop their copies.
  ASSERT_EQ(held_dropped.size(), 1u);
  EXPECT_EQ(held_dropped[0]["msg"]["id"], "held");
  EXPECT_EQ(held_dropped[0]["box"]["tag"], "t1");
}

TEST_F(ChatCopyTest, ChatCopiesNeedAnOpenCloudAndACommunicator) {
  closed = true;
  EXPECT_EQ(chat_sync_serve(chat(), "dev-own", Json{{"t", "chat_sync"}}), (Json{{"error", "Облако закрыто — введите PIN"}}));
  env_->set_headless(true);
  EXPECT_EQ(chat_sync_serve(chat(), "dev-own", Json{{"t", "chat_sync"}}), (Json{{"error", "у сервера нет Коммуникатора"}}));
  EXPECT_TRUE(syncs.empty());
}

TEST_F(ChatCopyTest, FileStateIsRecordedAndAlwaysEmitted) {
  ASSERT_OK(append("boris", Json{{"id", "f1"}, {"kind", "file"}, {"file", {{"state", "wait"}}}}));
  clear_records();
  chat_update_file_state(chat(), "boris", "f1", Json{{"state", "done"}, {"path", "x"}});
  EXPECT_EQ(messages("boris")[0]["file"], (Json{{"path", "x"}, {"state", "done"}}));
  chat_update_file_state(chat(), "boris", "nope", Json{{"state", "done"}});
  EXPECT_EQ(events_of("comm_contact_upd").size(), 2u);
}

}  // namespace
}  // namespace korvel
