// Membership changes through the home between real nodes (accepted, home unreachable,
// stale four times) and the refusals of the group protocol server.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "core/link/device_names.h"
#include "tests/features/groups/group_nodes.h"

namespace korvel::testing {
namespace {

using Json = nlohmann::json;

class GroupChangeTest : public GroupNodes {};

TEST_F(GroupChangeTest, MemberChangeIsTakenByTheHomeOrMadeHereWhenItIsAway) {
  TestDevice& h = member("H", "hana");
  TestDevice& m1 = member("M1", "mira");
  TestDevice& m2 = member("M2", "nika");
  form(h, {&m1, &m2});

  // Accepted: the home distributes, M1 queues nothing of its own.
  {
    GroupPrepare step = nick_to("Дача");
    ASSERT_OK(drive(group_change_via_home(m1.node, gid, step)));
  }
  EXPECT_EQ(nick_on(m1, "mira"), "Дача");
  EXPECT_TRUE(outbox(m1).empty());
  ASSERT_TRUE(now_or_soon([&] { return nick_on(h, "mira") == "Дача" && nick_on(m2, "mira") == "Дача"; }));
  EXPECT_EQ(epoch_of(m2), 2u);

  // The home is away: applied here, one log line, queued for every other device.
  stop(h);
  {
    GroupPrepare step = nick_to("Лес");
    ASSERT_OK(drive(group_change_via_home(m1.node, gid, step)));
  }
  EXPECT_NE(comm_log_text(m1).find("«дом» не на связи ("), std::string::npos);
  EXPECT_NE(comm_log_text(m1).find(") — изменение применяю и раздаю сам"), std::string::npos);
  EXPECT_EQ(nick_on(m1, "mira"), "Лес");
  ASSERT_TRUE(soon([&] { return nick_on(m2, "mira") == "Лес"; }));
  EXPECT_EQ(epoch_of(m2), 3u);
}

// The home hands an accepted commit to every device of the new roster, the devices it
// adds among them, and never back to the device that sent it.
TEST_F(GroupChangeTest, TheHomeQueuesACommitForTheAddedDevicesTooButNotTheSender) {
  TestDevice& h = member("H", "hana");
  TestDevice& m1 = member("M1", "mira");
  TestDevice& m1b = member("M1b", "mira");
  form(h, {&m1});
  auto kp = member_key_package(*m1b.node);
  ASSERT_OK(kp);
  const Json added = group_my_device_entry(*m1b.node, gid);
  const std::string added_id = added["id"];
  Json roster = group_get(*m1.node, gid)["state"];
  roster["members"]["mira"]["devs"].push_back(added);
  // Away, so that what the home queued for it stays in the home's queue.
  stop(m1b);
  auto welcome = std::make_shared<std::optional<mls::Bytes>>();
  ASSERT_OK(drive(group_change_via_home(m1.node, gid, adding_members({*kp}, roster, {added}, welcome))));
  std::vector<std::string> to;
  for (const Json& item : outbox(h)) to.push_back(item.value("to", ""));
  EXPECT_NE(std::find(to.begin(), to.end(), added_id), to.end()) << Json(to).dump();
  EXPECT_EQ(std::find(to.begin(), to.end(), own_id(*m1.node)), to.end()) << Json(to).dump();
}

TEST_F(GroupChangeTest, FourStaleAnswersEndWithTheBusyText) {
  TestDevice& h = member("H", "hana");
  TestDevice& m1 = member("M1", "mira");
  form(h, {&m1});
  auto calls = std::make_shared<int>(0);
  // Made on an epoch the home never holds, so every answer is stale.
  GroupPrepare never = nick_to("никогда", calls, 100);
  Status s = drive(group_change_via_home(m1.node, gid, never));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "группа сейчас меняется — повторите чуть позже");
  EXPECT_EQ(*calls, 4);
  EXPECT_EQ(nick_on(m1, "mira"), "mira");
  EXPECT_EQ(epoch_of(m1), 1u);
  // Each pending commit was dropped: the next change goes through.
  {
    GroupPrepare step = nick_to("Сад");
    ASSERT_OK(drive(group_change_via_home(m1.node, gid, step)));
  }
  EXPECT_EQ(nick_on(m1, "mira"), "Сад");
}

// The home refuses a commit it cannot apply: the change ends with the home's refusal once
// this device has dropped its pending commit, or with what the drop met when it could not.
TEST_F(GroupChangeTest, ARefusedChangeEndsWithTheHomesWordsOrTheDropsFailure) {
  TestDevice& h = member("H", "hana");
  TestDevice& m1 = member("M1", "mira");
  form(h, {&m1});
  struct Fault {
    std::string name;
    std::function<void(LinkNode&, const std::string&)> make;
    std::string error;
  };
  const std::vector<Fault> faults = {
      {"none", [](LinkNode&, const std::string&) {}, "«дом» группы отказал: изменение группы не принято"},
      // The drop then gets no MLS client.
      {"profile without id",
       [](LinkNode& n, const std::string&) { ASSERT_OK(kv_put(n, "communicator", Json{{"nick", "M1"}})); },
       std::string(kNoProfileText)},
      // The drop then finds no group to drop the commit of.
      {"group state gone",
       [](LinkNode& n, const std::string& g) {
         std::lock_guard lock(groups_state(n).mls_lock);
         auto ctx = group_mls_client(n);
         ASSERT_OK(ctx);
         auto id = hex_decode(g);
         ASSERT_OK(id);
         ctx->store->delete_group(*id);
       },
       std::string(kNoGroupText)},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    GroupPrepare nick = nick_to("Отказ");
    GroupPrepare junk = [nick, &f](LinkNode& n, const std::string& g) -> Result<PreparedChange> {
      PreparedChange out = TRY(nick(n, g));
      out.commit = {0x00, 0x01};  // bytes the home cannot apply
      f.make(n, g);
      return out;
    };
    Status s = drive(group_change_via_home(m1.node, gid, junk));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), f.error);
    EXPECT_EQ(nick_on(m1, "mira"), "mira");
    EXPECT_EQ(epoch_of(h), 1u);
    if (f.name == "profile without id") {
      ASSERT_OK(kv_put(*m1.node, "communicator", Json{{"id", "mira"}, {"nick", "M1"}}));
    }
  }
}

TEST_F(GroupChangeTest, ServerRefusals) {
  TestDevice& h = member("H", "hana");
  TestDevice& m1 = member("M1", "mira");
  TestDevice& m2 = member("M2", "nika");
  form(h, {&m1, &m2});
  const std::string peer = own_id(*m1.node);
  struct Case {
    TestDevice* at;
    Json request;
    std::string error;
  };
  const std::string g31 = gid.substr(0, 31), g33 = gid + "0", bad = gid.substr(0, 31) + "g";
  const std::vector<Case> cases = {
      {&h, {{"t", "mls"}, {"gid", g31}}, "запрос без группы"},
      {&h, {{"t", "mls"}, {"gid", g33}}, "запрос без группы"},
      {&h, {{"t", "log"}, {"gid", bad}}, "запрос без группы"},
      {&h, {{"gid", gid}}, "неизвестный запрос «»"},
      {&h, {{"t", "mls"}, {"gid", gid}, {"data", "abc"}}, "запрос без данных"},
      {&h, {{"t", "relay"}, {"gid", gid}, {"data", "zz"}}, "запрос без данных"},
      {&m2, {{"t", "commit"}, {"gid", gid}, {"epoch", 1}, {"data", "00"}}, "это устройство не «дом» группы"},
      {&h, {{"t", "join"}, {"gid", gid}}, "приглашение не найдено или уже использовано"},
      {&m2, {{"t", "join"}, {"gid", gid}}, "это устройство не принимает в группу"},
      {&h, {{"t", "welcome"}, {"gid", gid}}, "приглашения в эту группу здесь нет"},
      {&h, {{"t", "dev_offer"}, {"gid", gid}}, "вы не в группе"},
  };
  for (const Case& c : cases) {
    auto answer = group_serve(*c.at->node, peer, c.request);
    ASSERT_FALSE(answer) << c.request.dump();
    EXPECT_EQ(answer.error().long_text(), c.error) << c.request.dump();
  }
  // A device outside the roster may not ask for the log or relay.
  auto stranger = group_serve(*h.node, std::string(64, 'a'), Json{{"t", "log"}, {"gid", gid}});
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().message(), "вы не в группе");
  // An epoch that is text, or not the home's, is stale; nothing changes.
  for (Json epoch : {Json("1"), Json(7)}) {
    auto stale = group_serve(*h.node, peer, Json{{"t", "commit"}, {"gid", gid}, {"epoch", epoch}});
    ASSERT_OK(stale);
    EXPECT_EQ(*stale, (Json{{"stale", true}, {"epoch", 1}}));
  }
  // An upper-case gid names the same group; "log" from 1 gives the entries from 1 on.
  std::string upper = gid;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto log = group_serve(*h.node, peer, Json{{"t", "log"}, {"gid", upper}, {"from", 0}});
  ASSERT_OK(log);
  EXPECT_EQ((*log)["items"].size(), 1u);
  EXPECT_EQ((*log)["items"][0]["e"], 0);
  // Bytes nobody can read from a device outside the roster leave no trace; from a member
  // they are recorded as seen and logged once.
  const size_t seen = group_get(*h.node, gid).value("seen", Json::array()).size();
  auto ignored = group_serve(*h.node, std::string(64, 'b'), Json{{"t", "mls"}, {"gid", gid}, {"data", "00ff"}});
  ASSERT_OK(ignored);
  EXPECT_EQ(group_get(*h.node, gid).value("seen", Json::array()).size(), seen);
  EXPECT_EQ(comm_log_text(h).find("не применено"), std::string::npos);
  ASSERT_OK(group_serve(*h.node, peer, Json{{"t", "mls"}, {"gid", gid}, {"data", "00ff"}}));
  EXPECT_EQ(group_get(*h.node, gid).value("seen", Json::array()).size(), seen + 1);
  EXPECT_NE(comm_log_text(h).find("сообщение от устройства " + short_id(peer) + " не применено: "), std::string::npos);
  // A commit the home cannot apply is not accepted.
  auto junk = group_serve(*h.node, peer, Json{{"t", "commit"}, {"gid", gid}, {"epoch", 1}, {"data", "0001"}});
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message(), "изменение группы не принято");
}

}  // namespace
}  // namespace korvel::testing
