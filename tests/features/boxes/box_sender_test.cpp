// The sender's record of its queued messages' copies: "held", the holder's notice that a
// copy arrived, "comm_resend" and the "comm_outbox" count.
#include <string>

#include "core/link/state_writer.h"
#include "features/chat/chat.h"
#include "tests/features/boxes/box_fixture.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class BoxSenderTest : public testing::BoxHarness {
 protected:
  void SetUp() override {
    BoxHarness::SetUp();
    a_ = &device("Алик");
    holder_ = nobody();
  }
  ChatState& chat() { return *chat_of(*a_->node); }
  static Json out_msg(std::string id, std::string state = "pending", Json extra = Json::object()) {
    Json m{{"id", std::move(id)}, {"ts", 1}, {"out", true}, {"state", std::move(state)}, {"text", "привет"}};
    for (auto& [k, v] : extra.items()) m[k] = v;
    return m;
  }
  void conversation(std::string contact, std::vector<Json> messages) {
    ASSERT_OK(chat_update(chat(), contact, [&](Json& list, uint64_t&, Json&) -> Status {
      for (Json& m : messages) list.push_back(m);
      return {};
    }));
  }
  void outbox(std::vector<Json> items) {
    ASSERT_OK(chat_outbox_update(chat(), [&](std::vector<Json>& all) { all = items; }));
  }
  Json boxed(std::string contact, std::string id, Json holders, std::string kind = "text") {
    return Json{{"contact", std::move(contact)},
                {"msg", {{"id", id}, {"kind", std::move(kind)}, {"ts", 1}}},
                {"box", {{"tag", "t1"}, {"holders", std::move(holders)}, {"at", 1}}}};
  }
  Json messages(std::string contact) {
    auto doc = chat_load(chat(), contact);
    return doc ? (*doc)["messages"] : Json();
  }
  size_t events(std::string_view type) { return a_->events->of(type).size(); }

  testing::TestDevice* a_ = nullptr;
  std::string holder_;
};

TEST_F(BoxSenderTest, HeldMarksOnlyPendingOutgoingMessagesAndOnlyWhenSomethingChanges) {
  conversation("boris", {out_msg("m1"), out_msg("m2", "sent"), out_msg("m3", "failed"),
                         Json{{"id", "m4"}, {"ts", 1}, {"text", "in"}, {"state", "pending"}},
                         out_msg("m5", "pending", Json{{"held", 2}, {"nohold", false}}),
                         out_msg("m6", "pending", Json{{"held", 2}})});
  const std::vector<std::string> all{"m1", "m2", "m3", "m4", "m5", "m6"};
  const size_t before = events("comm_chat_upd");
  chat_update_set_box_state(*a_->node, "boris", {}, 2);
  EXPECT_EQ(events("comm_chat_upd"), before);
  chat_update_set_box_state(*a_->node, "boris", all, 2);
  const Json list = messages("boris");
  EXPECT_EQ(list[0]["held"], 2);
  for (int i : {1, 2, 3}) EXPECT_FALSE(list[i].contains("held")) << i;
  EXPECT_FALSE(list[4].contains("nohold")) << "a marker, even false, makes the message rewritten";
  EXPECT_TRUE(testing::eventually([&] { return events("comm_chat_upd") == before + 1; }));
  chat_update_set_box_state(*a_->node, "boris", all, 2);
  EXPECT_EQ(events("comm_chat_upd"), before + 1) << "nothing to change: no write, no event";
}

TEST_F(BoxSenderTest, AHoldersNoticeMarksTheMessageSentAndDropsItsItems) {
  conversation("boris", {out_msg("m1", "pending", Json{{"held", 2}})});
  outbox({boxed("boris", "m1", Json::array({Json{{"id", holder_}}})),
          Json{{"contact", "boris"}, {"msg", {{"id", "m1"}}}},
          Json{{"contact", "boris"}, {"qid", "q1"}, {"req", {{"t", "del"}, {"id", "m1"}}}}});
  const Json notice{{"t", "box_done"}, {"id", "m1"}, {"tag", "t1"}};

  // Another tag, or a device that is none of the copy's holders: nothing changes.
  auto other_tag = box_done_received(*a_->node, holder_, Json{{"t", "box_done"}, {"id", "m1"}, {"tag", "t2"}});
  ASSERT_OK(other_tag);
  EXPECT_EQ(*other_tag, (Json{{"ok", true}}));
  auto stranger = box_done_received(*a_->node, nobody(), notice);
  ASSERT_OK(stranger);
  EXPECT_EQ(messages("boris")[0]["state"], "pending");
  EXPECT_EQ(chat_outbox_items(chat()).size(), 3u);

  ASSERT_OK(box_done_received(*a_->node, holder_, notice));
  const Json m = messages("boris")[0];
  EXPECT_EQ(m["state"], "sent");
  EXPECT_FALSE(m.contains("held"));
  auto left = chat_outbox_items(chat());
  ASSERT_EQ(left.size(), 1u) << "every message item of the id goes, the request stays";
  EXPECT_TRUE(left[0].contains("req"));
  EXPECT_EQ(log_with(*a_, "boris…: сообщение m1… — доставлено через Veko").size(), 1u);

  // Again, once the item is gone: an answer and nothing more.
  ASSERT_OK(box_done_received(*a_->node, holder_, notice));
  EXPECT_EQ(log_with(*a_, "доставлено через Veko").size(), 1u);
}

// A device that holds a copy of a message and also sent it: a write of the held list that
// fails costs neither role. The held copy's line is written, and the sender's message is
// marked as delivered.
TEST_F(BoxSenderTest, AFailedWriteOfTheHeldListStillLetsTheSenderMarkItsMessage) {
  conversation("boris", {out_msg("m1", "pending", Json{{"held", 2}})});
  outbox({boxed("boris", "m1", Json::array({Json{{"id", holder_}}}))});
  ASSERT_OK(box_change(*a_->node, [&](Json& list) -> Status {
    list.push_back(Json{{"id", "m1"}, {"tag", "t1"}, {"owner", holder_}, {"ts", 1}});
    return {};
  }));
  test_state_file_fault([](const std::filesystem::path& p) { return p.filename() == "box.json"; });
  auto answer = box_done_received(*a_->node, holder_, Json{{"t", "box_done"}, {"id", "m1"}, {"tag", "t1"}});
  test_state_file_fault({});
  ASSERT_OK(answer);
  EXPECT_EQ(*answer, (Json{{"ok", true}}));
  EXPECT_EQ(log_with(*a_, "пересылка: сообщение m1… доставлено другим — копия убрана").size(), 1u);
  EXPECT_EQ(messages("boris")[0]["state"], "sent");
  EXPECT_TRUE(chat_outbox_items(chat()).empty());
  EXPECT_EQ(log_with(*a_, "boris…: сообщение m1… — доставлено через Veko").size(), 1u);
}

// A held list that cannot be read at the moment costs only the holder's role: nothing is
// removed or written over, and the sender's message is still marked as delivered.
TEST_F(BoxSenderTest, AnUnreadableHeldListStillLetsTheSenderMarkItsMessage) {
  conversation("boris", {out_msg("m1", "pending", Json{{"held", 2}})});
  outbox({boxed("boris", "m1", Json::array({Json{{"id", holder_}}}))});
  // A folder in the list's place: it exists, and reading it fails.
  std::filesystem::create_directories(a_->data() / "box.json");
  auto answer = box_done_received(*a_->node, holder_, Json{{"t", "box_done"}, {"id", "m1"}, {"tag", "t1"}});
  ASSERT_OK(answer);
  EXPECT_EQ(*answer, (Json{{"ok", true}}));
  EXPECT_TRUE(log_with(*a_, "доставлено другим").empty());
  EXPECT_EQ(messages("boris")[0]["state"], "sent");
  EXPECT_TRUE(chat_outbox_items(chat()).empty());
  EXPECT_EQ(log_with(*a_, "boris…: сообщение m1… — доставлено через Veko").size(), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(a_->data() / "box.json"));
}

TEST_F(BoxSenderTest, ANoticeForAnIdOnlyHeldAsIncomingDropsTheItemAndChangesNoMessage) {
  conversation("boris", {Json{{"id", "m1"}, {"ts", 1}, {"text", "in"}}});
  outbox({boxed("boris", "m1", Json::array({Json{{"id", holder_}}}))});
  ASSERT_OK(box_done_received(*a_->node, holder_, Json{{"t", "box_done"}, {"id", "m1"}, {"tag", "t1"}}));
  EXPECT_TRUE(chat_outbox_items(chat()).empty());
  EXPECT_FALSE(messages("boris")[0].contains("state"));
}

TEST_F(BoxSenderTest, ResendWantsAQueuedMessageOfThatContact) {
  // Boris is a contact with no device address, so the postman that each resend kicks keeps
  // his queue waiting; of no contact it would drop the queue before the last resend came.
  save_contacts(*a_, {contact("boris", "Борис", "kb", Json::array())});
  conversation("boris", {out_msg("m1", "pending", Json{{"nohold", 1}}), out_msg("m2")});
  outbox({Json{{"contact", "boris"}, {"msg", {{"id", "m1"}}}}, Json{{"contact", "boris"}, {"msg", {{"id", "m2"}}}}});
  struct Row {
    std::string contact, msg;
    bool ok;
  };
  for (const Row& r : {Row{"carl", "m1", false}, Row{"boris", "m9", false}, Row{"", "", false}, Row{"boris", "m1", true},
                       Row{"boris", "m2", true}}) {
    Status s = box_resend(*a_->node, r.contact, r.msg);
    EXPECT_EQ(s.has_value(), r.ok) << r.contact << "/" << r.msg;
    if (!s) {
      EXPECT_EQ(s.error().message(), "это сообщение уже не ждёт отправки");
    }
  }
  EXPECT_FALSE(messages("boris")[0].contains("nohold"));
  EXPECT_EQ(log_with(*a_, "— отправить повторно").size(), 2u);
  {
    BoxesState& st = boxes_of(*a_->node);
    std::lock_guard lock(st.deposit_mu);
    st.attempts["m1"] = clock_->mono_now();
  }
  ASSERT_OK(box_resend(*a_->node, "boris", "m1"));
  BoxesState& st = boxes_of(*a_->node);
  std::lock_guard lock(st.deposit_mu);
  EXPECT_FALSE(st.attempts.contains("m1")) << "the next deposit may try it at once";
}

TEST_F(BoxSenderTest, TheOutboxCountIsPushedFirstThenOnChangeOrWhenAsked) {
  auto counts = [&] {
    std::vector<uint64_t> out;
    for (const Json& e : a_->events->of("comm_outbox")) out.push_back(e["n"]);
    return out;
  };
  const std::string group = "grp-" + std::string(32, 'a');
  outbox({Json{{"contact", "boris"}, {"msg", {{"id", "m1"}}}},
          boxed("boris", "m2", Json::array()),
          boxed("boris", "m3", Json::array({Json{{"id", holder_}}})),
          Json{{"contact", group}, {"msg", {{"id", "m4"}}}},
          Json{{"contact", "boris"}, {"qid", "q1"}, {"req", {{"t", "del"}}}},
          Json{{"contact", 7}, {"msg", {{"id", "m5"}}}}});
  const auto out = chat_files_out_dir(chat());
  std::filesystem::create_directories(out);
  const auto wall = clock_->wall_now();
  auto file_at = [&](std::string name, std::chrono::seconds ago) {
    testing::write_file(out / name, "x");
    std::filesystem::last_write_time(
        out / name, std::chrono::file_clock::from_sys(std::chrono::time_point_cast<std::chrono::system_clock::duration>(wall - ago)));
  };
  file_at("f1", 899s);
  file_at("f2", 900s);
  file_at("f3", -5s);
  a_->events->clear();
  chat_emit_outbox(*a_->node, false);
  chat_emit_outbox(*a_->node, false);
  chat_emit_outbox(*a_->node, true);
  std::filesystem::remove(out / "f1");
  chat_emit_outbox(*a_->node, false);
  EXPECT_EQ(counts(), (std::vector<uint64_t>{3, 3, 2}));
}

// The recent outgoing files are counted from the last listing while the folder stays as
// it was: an entry that ages past 900 s or comes out of the future is seen as the clock
// moves, and an entry added or removed as soon as the folder changed. The folder's times
// are set here, so each change stamps it apart from the one before.
TEST_F(BoxSenderTest, TheCountOfRecentFilesFollowsTheClockAndTheFolder) {
  boxes_of(*a_->node).out_files_settle = std::chrono::nanoseconds(0);
  auto counts = [&] {
    std::vector<uint64_t> out;
    for (const Json& e : a_->events->of("comm_outbox")) out.push_back(e["n"]);
    return out;
  };
  // No outbox item: one for a contact would start a delivery pass whose own count could
  // come between these.
  const auto out = chat_files_out_dir(chat());
  std::filesystem::create_directories(out);
  const auto start = clock_->wall_now();
  auto stamp = [](std::chrono::system_clock::time_point t) {
    return std::chrono::file_clock::from_sys(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  };
  auto file_at = [&](std::string name, std::chrono::seconds ago) {
    testing::write_file(out / name, "x");
    std::filesystem::last_write_time(out / name, stamp(start - ago));
  };
  int folder_changes = 0;
  auto folder_changed = [&] { std::filesystem::last_write_time(out, stamp(start - 3600s + (++folder_changes) * 1s)); };
  file_at("f1", 898s);
  file_at("f2", 901s);
  file_at("f3", -5s);
  folder_changed();
  a_->events->clear();
  auto emit = [&] { chat_emit_outbox(*a_->node, true); };
  emit();                  // f1
  clock_->advance(1s);
  emit();                  // f1 at 899 s
  clock_->advance(1s);
  emit();                  // f1 at 900 s is no longer recent
  clock_->advance(3s);
  emit();                  // f3 written now
  file_at("f4", 0s);
  folder_changed();
  emit();
  std::filesystem::remove(out / "f3");
  folder_changed();
  emit();
  std::filesystem::remove_all(out);
  emit();
  EXPECT_EQ(counts(), (std::vector<uint64_t>{1, 1, 0, 1, 2, 1, 0}));
}

}  // namespace
}  // namespace korvel
