// Group messages between real nodes: a member's message relayed by the home and shown
// on the other member, handed on also when the home could not apply it or had it
// already, the home off line and the member handing it out itself, and a member that
// missed commits catching up before it reads.
#include <gtest/gtest.h>

#include "base/blake3.h"
#include "base/fs.h"
#include "core/link/device_names.h"
#include "tests/features/groups/group_nodes.h"

namespace korvel::testing {
namespace {

using Json = nlohmann::json;

class GroupFlowTest : public GroupNodes {
 protected:
  // The payload sealed for the group by `d`, not sent.
  mls::Bytes seal(TestDevice& d, const Json& payload) {
    std::lock_guard lock(groups_state(*d.node).mls_lock);
    auto ctx = group_mls_client(*d.node);
    EXPECT_OK(ctx);
    if (!ctx) return {};
    auto sealed = group_mls_encrypt(*ctx, *hex_decode(gid), as_bytes(payload.dump()));
    EXPECT_OK(sealed);
    group_mls_persist(*d.node);
    return sealed ? *sealed : mls::Bytes{};
  }
  static Json text_payload(const std::string& id, const std::string& text) {
    return Json{{"t", "msg"}, {"msg", {{"id", id}, {"ts", 5}, {"kind", "text"}, {"text", text}}}};
  }
};

TEST_F(GroupFlowTest, MemberMessageIsRelayedShownAndMarkedSent) {
  TestDevice& h = member("H", "hana");
  TestDevice& m1 = member("M1", "mira");
  TestDevice& m2 = member("M2", "nika");
  form(h, {&m1, &m2});
  ASSERT_EQ(epoch_of(m1), 1u);
  ASSERT_EQ(epoch_of(m2), 1u);
  m2.events->clear();

  ASSERT_OK(chat_send_text(*chat_of(*m1.node), chat_id, "привет всем", ""));
  const Json mine = message_with(m1, "привет всем");
  ASSERT_TRUE(mine.is_object());
  EXPECT_TRUE(mine["out"].get<bool>());
  EXPECT_EQ(mine["from"], "mira");
  EXPECT_EQ(mine["nick"], "mira");

  ASSERT_TRUE(now_or_soon([&] { return message_with(m2, "привет всем").is_object(); }));
  const Json got = message_with(m2, "привет всем");
  EXPECT_EQ(got["id"], mine["id"]);
  EXPECT_EQ(got["from"], "mira");
  EXPECT_FALSE(got["out"].get<bool>());
  ASSERT_TRUE(now_or_soon([&] { return message_with(m1, "привет всем").value("state", "") == "sent"; }));
  EXPECT_TRUE(message_with(h, "привет всем").is_object());

  ASSERT_TRUE(now_or_soon([&] { return !m2.events->of("desktop_notify").empty(); }));
  const auto shown = m2.events->of("comm_msg");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["id"], chat_id);
  EXPECT_EQ(shown[0]["nick"], "Семья: mira");
  EXPECT_EQ(shown[0]["text"], "привет всем");
  const auto toasts = m2.events->of("toast");
  ASSERT_FALSE(toasts.empty());
  EXPECT_EQ(toasts.back()["text"], "Новое сообщение в группе «Семья»");
  EXPECT_EQ(m2.events->of("desktop_notify")[0]["body"], "mira: привет всем");
  // The log line is appended after the notice goes out.
  const std::string logged = "сообщение " + short_id(mine["id"].get<std::string>()) + " — получено, уведомление";
  EXPECT_TRUE(now_or_soon([&] { return comm_log_text(m2).find(logged) != std::string::npos; })) << comm_log_text(m2);

  // The same bytes a second time change nothing and show nothing.
  const mls::Bytes again = seal(m1, text_payload("0123456789abcdef01234567", "ещё"));
  const std::string sender = own_id(*m1.node);
  EXPECT_EQ(group_on_mls(*m2.node, gid, again, sender).value_or(GroupApplied::kNothing), GroupApplied::kContent);
  const size_t count = messages(m2).size();
  const size_t events = m2.events->texts().size();
  EXPECT_EQ(group_on_mls(*m2.node, gid, again, sender).value_or(GroupApplied::kContent), GroupApplied::kNothing);
  EXPECT_EQ(messages(m2).size(), count);
  EXPECT_EQ(m2.events->texts().size(), events);
}

TEST_F(GroupFlowTest, HomeOffLineMemberHandsItOutItself) {
  TestDevice& h = member("H", "hana");
  TestDevice& m1 = member("M1", "mira");
  TestDevice& m2 = member("M2", "nika");
  form(h, {&m1, &m2});
  const std::string h_id = own_id(*h.node);
  stop(h);

  ASSERT_OK(chat_send_text(*chat_of(*m1.node), chat_id, "дом спит", ""));
  // Two failed passes 3 s apart, then the relay becomes one item per member device.
  ASSERT_TRUE(soon([&] { return comm_log_text(m1).find("— раздаю сам") != std::string::npos; }));
  EXPECT_NE(comm_log_text(m1).find("«дом» не на связи ("), std::string::npos);
  ASSERT_TRUE(soon([&] { return message_with(m2, "дом спит").is_object(); }));
  ASSERT_TRUE(soon([&] { return message_with(m1, "дом спит").value("state", "") == "sent"; }));
  // What is left is the home's own copy, kept for when it is back.
  const auto left = outbox(m1);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["t"], "mls");
  EXPECT_EQ(left[0]["to"], h_id);
}

// Every request has a connection of its own, closed before the request returns: the
// member holds no more connections after a request than before it.
TEST_F(GroupFlowTest, EachRequestClosesItsOwnConnection) {
  TestDevice& h = member("H", "hana");
  TestDevice& m1 = member("M1", "mira");
  form(h, {&m1});
  auto open_now = [&] { return run(m1.node->endpoint.test_connection_count()); };
  const Json home = group_get(*m1.node, gid)["state"]["home"];
  ASSERT_EQ(home.value("id", ""), own_id(*h.node));
  const Json log_request{{"t", "log"}, {"gid", gid}, {"from", 0}};
  const size_t before = open_now();
  for (int i = 0; i < 2; ++i) {
    ASSERT_OK(run(group_request(m1.node, home, log_request)));
    EXPECT_TRUE(now_or_soon([&] { return open_now() <= before; })) << "request " << i;
  }
}

// The home refuses the relay: the message is failed with the home's text, not left
// waiting.
TEST_F(GroupFlowTest, RelayTheHomeRefusesFailsTheMessage) {
  TestDevice& h = member("H", "hana");
  TestDevice& m1 = member("M1", "mira");
  form(h, {&m1});
  ASSERT_OK(group_update_record(*h.node, gid, [](Json& r) { r["left"] = true; }));
  ASSERT_OK(chat_send_text(*chat_of(*m1.node), chat_id, "не возьмут", ""));
  ASSERT_TRUE(now_or_soon([&] { return message_with(m1, "не возьмут").value("state", "") == "failed"; }));
  EXPECT_EQ(message_with(m1, "не возьмут")["error"], "вы не в группе");
  EXPECT_NE(comm_log_text(m1).find("отказало (relay): вы не в группе"), std::string::npos);
  EXPECT_TRUE(outbox(m1).empty());
}

// What the home cannot apply itself (here a kind nobody knows) is handed on all the same:
// each member decides for itself.
TEST_F(GroupFlowTest, HomeHandsOnARelayItCouldNotApply) {
  TestDevice& h = member("H", "hana");
  TestDevice& m1 = member("M1", "mira");
  TestDevice& m2 = member("M2", "nika");
  form(h, {&m1, &m2});
  ASSERT_OK(group_post(*m1.node, gid, Json{{"t", "zzz"}}, std::nullopt));
  ASSERT_TRUE(now_or_soon([&] { return comm_log_text(m2).find("неизвестный вид «zzz»") != std::string::npos; }))
      << comm_log_text(h);
  EXPECT_NE(comm_log_text(h).find("неизвестный вид «zzz»"), std::string::npos);
  EXPECT_TRUE(now_or_soon([&] { return outbox(m1).empty() && outbox(h).empty(); }));
}

// The home took a relay (shown in its chat) and went down before its answer; the member
// sends the relay again. The home hands it on now: the first time may have left no item.
TEST_F(GroupFlowTest, RelaySentAgainAfterTheHomeTookItIsHandedOn) {
  TestDevice& h = member("H", "hana");
  TestDevice& m1 = member("M1", "mira");
  TestDevice& m2 = member("M2", "nika");
  form(h, {&m1, &m2});
  const mls::Bytes sealed = seal(m1, text_payload("00112233445566778899aabb", "до сбоя"));
  ASSERT_EQ(group_on_mls(*h.node, gid, sealed, own_id(*m1.node)).value_or(GroupApplied::kNothing),
            GroupApplied::kContent);
  ASSERT_TRUE(message_with(h, "до сбоя").is_object());
  // Only the welcomes of the forming may still be on their way: nothing for this message.
  for (const Json& item : outbox(h)) ASSERT_EQ(item.value("t", ""), "welcome") << item.dump();

  const Json home = group_get(*m1.node, gid)["state"]["home"];
  ASSERT_OK(group_outbox_add(*m1.node, gid, "relay", sealed, {home}, std::nullopt));
  group_kick_outbox(m1.node);
  ASSERT_TRUE(now_or_soon([&] { return message_with(m2, "до сбоя").is_object(); })) << comm_log_text(h);
  EXPECT_TRUE(now_or_soon([&] { return outbox(m1).empty() && outbox(h).empty(); }));
  // Once, in both chats.
  size_t shown = 0;
  for (const Json& m : messages(h)) shown += m.value("text", "") == "до сбоя";
  EXPECT_EQ(shown, 1u);
}

// M2 was away for three commits whose items were dropped; the home's log holds them out
// of order. The next message makes M2 answer "behind", catch up and then read it.
TEST_F(GroupFlowTest, MemberThatMissedCommitsCatchesUpAndReads) {
  TestDevice& h = member("H", "hana");
  TestDevice& m1 = member("M1", "mira");
  TestDevice& m2 = member("M2", "nika");
  form(h, {&m1, &m2});
  const std::string m2_id = own_id(*m2.node);
  stop(m2);
  for (std::string name : {"один", "два", "три"}) {
    GroupPrepare step = nick_to(name);
    ASSERT_OK(drive(group_change_via_home(h.node, gid, step)));
  }
  ASSERT_TRUE(soon([&] { return epoch_of(m1) == 4; }));
  for (const Json& item : outbox(h)) {
    if (item["to"] == m2_id) {
      ASSERT_OK(group_outbox_remove(*h.node, item["id"].get<std::string>()));
    }
  }
  // A pass that took them before they went ends its attempt while M2 is still away.
  const MonoTime t0 = clock_->mono_now();
  ASSERT_TRUE(soon([&] { return clock_->mono_now() - t0 >= std::chrono::seconds(15); }));
  ASSERT_OK(group_update_record(*h.node, gid, [](Json& r) {
    Json& log = r["log"];
    const size_t n = log.size();
    ASSERT_GE(n, 3u);
    std::swap(log[n - 3], log[n - 1]);  // the last three become e = 3, 1, 2
    std::swap(log[n - 2], log[n - 1]);
  }));
  start(m2);
  ASSERT_EQ(epoch_of(m2), 1u);

  ASSERT_OK(chat_send_text(*chat_of(*m1.node), chat_id, "после перерыва", ""));
  ASSERT_TRUE(soon([&] { return message_with(m2, "после перерыва").is_object(); }));
  EXPECT_EQ(epoch_of(m2), 4u);
  EXPECT_EQ(nick_on(m2, "hana"), "три");
  EXPECT_NE(comm_log_text(m2).find("изменений состава у " + short_id(own_id(*h.node))), std::string::npos);
}

}  // namespace
}  // namespace korvel::testing
