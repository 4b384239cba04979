// Membership between real nodes on 127.0.0.1: invitations accepted from the chat card and
// admitted by one commit, roles, removal with ban, a new own device joining by itself,
// leaving, and the joining device's task with its 30-day expiry.
#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/fs.h"
#include "core/link/device_names.h"
#include "core/link/node_time.h"
#include "features/notify/notify_state.h"
#include "tests/features/groups/group_people.h"

namespace korvel::testing {
namespace {

using Json = nlohmann::json;

class GroupMembersTest : public GroupPeople {};

TEST_F(GroupMembersTest, InvitedContactsAcceptFromTheCardAndAllTalk) {
  TestDevice& a = member("A", "alik");
  TestDevice& b = member("B", "boris");
  TestDevice& c = member("C", "chen");
  TestDevice& d = member("D", "dina");
  grow(a, {&b, &c, &d});

  for (auto [who, nick] : std::vector<std::pair<TestDevice*, std::string>>{{&b, "B"}, {&c, "C"}, {&d, "D"}}) {
    // The record is joined a moment before the toasts are shown.
    EXPECT_TRUE(now_or_soon([&] { return toasted(*who, "Вы вступили в группу «Семья»"); }));
    EXPECT_TRUE(now_or_soon([&] { return toasted(a, "«" + nick + "» вступил в группу «Семья»"); })) << nick;
    EXPECT_NE(comm_log_text(a).find("«" + nick + "» принят по приглашению"), std::string::npos);
  }
  // Every invitation was spent; the card carried the code, never the roster its token.
  const Json roster = group_get(*a.node, gid)["state"];
  EXPECT_EQ(roster["members"].size(), 4u);
  EXPECT_EQ(roster["invites"], Json::array());
  const Json card = card_from(b, a);
  EXPECT_EQ(card["gid"], gid);
  EXPECT_EQ(card["name"], "Семья");
  EXPECT_EQ(card["home"]["id"], own_id(*a.node));
  EXPECT_EQ(card["invite"].get<std::string>().size(), 32u);

  ASSERT_OK(chat_send_text(*chat_of(*b.node), chat_id, "от Бориса", ""));
  ASSERT_OK(chat_send_text(*chat_of(*a.node), chat_id, "от Алика", ""));
  for (TestDevice* who : {&a, &b, &c, &d}) {
    ASSERT_TRUE(soon([&] { return message_with(*who, "от Бориса").is_object() && message_with(*who, "от Алика").is_object(); }))
        << group_my_id(*who->node);
  }
}

TEST_F(GroupMembersTest, ModeratorRemovesAMemberWhoIsBannedUntilInvitedAgain) {
  TestDevice& a = member("A", "alik");
  TestDevice& b = member("B", "boris");
  TestDevice& c = member("C", "chen");
  TestDevice& d = member("D", "dina");
  grow(a, {&b, &c, &d});
  const Json old_card = card_from(c, a);

  ASSERT_OK(cmd_comm_group_mod(*a.node, chat_id, "boris", true));
  ASSERT_TRUE(soon([&] { return group_get(*b.node, gid)["state"]["mods"] == Json{"boris"}; }));
  ASSERT_OK(cmd_comm_group_remove(*b.node, chat_id, "chen"));
  ASSERT_TRUE(soon([&] { return toasted(c, "Вы больше не в группе: «Семья»"); }));
  EXPECT_TRUE(group_get(*c.node, gid).value("left", false));
  ASSERT_TRUE(soon([&] { return group_get(*a.node, gid)["state"]["banned"] == Json{"chen"}; }));
  EXPECT_FALSE(in_roster(a, "chen"));

  ASSERT_OK(chat_send_text(*chat_of(*a.node), chat_id, "без Чена", ""));
  ASSERT_TRUE(soon([&] { return message_with(b, "без Чена").is_object() && message_with(d, "без Чена").is_object(); }));
  EXPECT_TRUE(message_with(c, "без Чена").is_null());
  // What C would be sent now is refused as from outside the group.
  mls::Bytes sealed;
  {
    std::lock_guard lock(groups_state(*a.node).mls_lock);
    auto ctx = group_mls_client(*a.node);
    ASSERT_OK(ctx);
    auto bytes = group_mls_encrypt(*ctx, *hex_decode(gid), as_bytes(std::string(R"({"t":"leave"})")));
    ASSERT_OK(bytes);
    sealed = *bytes;
  }
  auto refused = group_serve(*c.node, own_id(*a.node), Json{{"t", "mls"}, {"gid", gid}, {"data", hex_encode(sealed)}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "вы не в группе");

  // The old card no longer opens the group, and says so.
  ASSERT_OK(cmd_comm_group_join(*c.node, "alik", old_card["id"].get<std::string>()));
  ASSERT_TRUE(soon([&] { return card_from(c, a).value("joined", "") == "gone"; })) << comm_log_text(c);
  EXPECT_NE(comm_log_text(c).find("не приняло вступление: приглашение не найдено или уже использовано"), std::string::npos);
  // A new invitation takes C off "banned" and lets C in.
  invite_and_join(a, c);
  EXPECT_EQ(group_get(*a.node, gid)["state"]["banned"], Json::array());
  EXPECT_TRUE(in_roster(a, "chen"));
}

TEST_F(GroupMembersTest, AwayMemberCatchesUpRenameAndPictureFromAnotherMember) {
  TestDevice& a = member("A", "alik");
  TestDevice& b = member("B", "boris");
  TestDevice& d = member("D", "dina");
  grow(a, {&b, &d});
  const std::string png = "data:image/png;base64,iVBORw0KGgo=";
  stop(d);
  ASSERT_OK(cmd_comm_group_rename(*a.node, chat_id, "Дача"));
  ASSERT_TRUE(soon([&] { return group_get(*b.node, gid)["state"]["name"] == "Дача"; }));
  ASSERT_OK(cmd_comm_group_photo(*a.node, chat_id, png));
  ASSERT_TRUE(soon([&] { return group_get(*b.node, gid)["state"].value("photo", "") == png; }));
  stop(a);
  start(d);
  const uint64_t before = epoch_of(d);

  ASSERT_OK(chat_send_text(*chat_of(*b.node), chat_id, "пока дома нет", ""));
  ASSERT_TRUE(soon([&] { return message_with(d, "пока дома нет").is_object(); })) << comm_log_text(d);
  EXPECT_EQ(epoch_of(d), before + 2);
  EXPECT_EQ(group_get(*d.node, gid)["state"]["name"], "Дача");
  EXPECT_EQ(group_get(*d.node, gid)["state"]["photo"], png);
  EXPECT_NE(comm_log_text(d).find("догнал 2 изменений состава у " + short_id(own_id(*b.node))), std::string::npos);
}

TEST_F(GroupMembersTest, CommandRefusalsByRole) {
  TestDevice& a = member("A", "alik");
  TestDevice& b = member("B", "boris");
  TestDevice& c = member("C", "chen");
  grow(a, {&b, &c});
  ASSERT_OK(cmd_comm_group_mod(*a.node, chat_id, "boris", true));
  ASSERT_TRUE(soon([&] { return group_get(*b.node, gid)["state"]["mods"] == Json{"boris"}; }));
  ASSERT_TRUE(soon([&] { return group_get(*c.node, gid)["state"]["mods"] == Json{"boris"}; }));
  const std::string png = "data:image/png;base64,AAAA";
  using Command = std::function<Status(LinkNode&)>;
  struct Case {
    TestDevice* by;
    Command run;
    std::string error;
  };
  const std::string id = chat_id;
  const std::vector<Case> cases = {
      {&b, [&](LinkNode& n) { return cmd_comm_group_mod(n, id, "chen", true); }, "модераторов назначает администратор"},
      {&a, [&](LinkNode& n) { return cmd_comm_group_mod(n, id, "alik", true); }, "такого участника нет"},
      {&a, [&](LinkNode& n) { return cmd_comm_group_mod(n, id, "nobody", true); }, "такого участника нет"},
      {&b, [&](LinkNode& n) { return cmd_comm_group_photo(n, id, png); }, "миниатюру группы меняет администратор"},
      {&a, [&](LinkNode& n) { return cmd_comm_group_photo(n, id, "data:image/gif;base64,AA"); },
       "миниатюра группы: нужна картинка, ужатая до 128×128"},
      {&b, [&](LinkNode& n) { return cmd_comm_group_delete(n, id); }, "группу удаляет администратор"},
      {&c, [&](LinkNode& n) { return cmd_comm_group_remove(n, id, "boris"); }, "исключают администратор и модераторы"},
      {&b, [&](LinkNode& n) { return cmd_comm_group_remove(n, id, "boris"); }, "этого участника исключить нельзя"},
      {&b, [&](LinkNode& n) { return cmd_comm_group_remove(n, id, "alik"); }, "этого участника исключить нельзя"},
      {&c, [&](LinkNode& n) { return cmd_comm_group_rename(n, id, "Новое"); }, "название меняет администратор"},
      {&a, [&](LinkNode& n) { return cmd_comm_group_rename(n, id, "  \t "); }, "у группы должно быть название"},
      {&c, [&](LinkNode& n) { return cmd_comm_group_invite(n, id, "alik"); }, "приглашают администратор и модераторы"},
      {&a, [&](LinkNode& n) { return cmd_comm_group_invite(n, id, "stranger"); }, "такого контакта нет"},
      {&a, [&](LinkNode& n) { return cmd_comm_group_invite(n, id, "boris"); }, "этот контакт уже в группе"},
      {&a, [&](LinkNode& n) { return cmd_comm_group_leave(n, id); },
       "администратор не выходит из группы — он может только удалить её"},
      {&a, [&](LinkNode& n) { return cmd_comm_group_leave(n, "grp-zz"); }, "это не группа"},
      {&a, [&](LinkNode& n) { return cmd_comm_group_rename(n, "boris", "x"); }, "это не группа"},
  };
  for (const Case& k : cases) {
    Status s = k.run(*k.by->node);
    ASSERT_FALSE(s) << k.error;
    EXPECT_EQ(s.error().message(), k.error);
  }
  // The moderator may remove a plain member, the administrator a moderator; a name is
  // trimmed and cut to 64 characters.
  ASSERT_OK(cmd_comm_group_rename(*a.node, chat_id, "  " + std::string(70, 'z') + " "));
  ASSERT_TRUE(soon([&] { return group_get(*c.node, gid)["state"]["name"] == std::string(64, 'z'); }));
  ASSERT_OK(cmd_comm_group_photo(*a.node, chat_id, png));
  ASSERT_TRUE(soon([&] { return group_get(*c.node, gid)["state"].value("photo", "") == png; }));
  ASSERT_OK(cmd_comm_group_remove(*a.node, chat_id, "boris"));
  ASSERT_TRUE(soon([&] { return !group_get(*a.node, gid)["state"]["members"].contains("boris"); }));
  EXPECT_EQ(group_get(*a.node, gid)["state"]["mods"], Json::array());
  EXPECT_EQ(group_get(*a.node, gid)["state"]["banned"], Json{"boris"});
}

TEST_F(GroupMembersTest, InvitationCountsMembersAndOpenInvitations) {
  TestDevice& a = member("A", "alik");
  TestDevice& b = member("B", "boris");
  grow(a, {});
  befriend(a, b);
  auto with_roster = [&](size_t members, Json invites) {
    ASSERT_OK(group_update_record(*a.node, gid, [&](Json& r) {
      Json m = Json::object();
      m["alik"] = r["state"]["members"]["alik"];
      for (size_t i = 1; i < members; ++i) m["u" + std::to_string(i)] = Json{{"nick", "n"}, {"devs", Json::array()}};
      r["state"]["members"] = m;
      r["state"]["invites"] = invites;
    }));
  };
  const std::string full = "в группе (с приглашёнными) уже 50 человек";
  constexpr int64_t kLife = 2'592'000'000;
  // Invitations as (to, age in ms; none: no "ts"), aged against the clock of the command.
  using Aged = std::vector<std::pair<std::string, std::optional<int64_t>>>;
  struct Case {
    size_t members;
    Aged invites;
    std::string error;
  };
  const std::vector<Case> cases = {
      {49, {}, ""},
      {49, {{"boris", 0}}, full},
      {49, {{"x", kLife}}, ""},
      {49, {{"x", kLife - 1}}, full},
      {49, {{"x", std::nullopt}}, ""},
      {49, {{"x", -1000}}, full},
      {48, {{"p", 0}, {"q", 0}, {"r", 0}, {"s", 0}}, full},
  };
  for (const Case& k : cases) {
    const int64_t now = static_cast<int64_t>(link_now_ms(*a.node));
    Json invites = Json::array();
    for (const auto& [to, age] : k.invites) {
      Json inv{{"to", to}};
      if (age) inv["ts"] = now - *age;
      invites.push_back(inv);
    }
    with_roster(k.members, invites);
    const Json card = card_from(b, a);
    Status s = cmd_comm_group_invite(*a.node, chat_id, "boris");
    if (k.error.empty()) {
      EXPECT_OK(s) << invites.dump();
      // The invitation's own commit rewrites the record: wait for its card.
      ASSERT_TRUE(soon([&] { return card_from(b, a).is_object() && card_from(b, a) != card; }));
    } else {
      ASSERT_FALSE(s) << invites.dump();
      EXPECT_EQ(s.error().message(), k.error);
    }
  }
  // A Family member is refused before anything else is looked at.
  ASSERT_OK(contacts_change(*a.node, [](ContactList& list) {
    for (Json& r : list)
      if (r.value("id", "") == "boris") r["family"] = "f1";
    return Json();
  }));
  Status family = cmd_comm_group_invite(*a.node, chat_id, "boris");
  ASSERT_FALSE(family);
  EXPECT_EQ(family.error().message(), "члена Семьи в группу не приглашают — для него есть «Семья»");
}

TEST_F(GroupMembersTest, JoinServerChecksTheInvitationAndTheKeyPackage) {
  TestDevice& a = member("A", "alik");
  TestDevice& b = member("B", "boris");
  grow(a, {});
  const std::string code(32, 'c');
  const std::string token = group_invite_token(gid, code);
  const uint64_t now = link_now_ms(*a.node);
  auto kp = member_key_package(*b.node);
  ASSERT_OK(kp);
  const std::string peer = own_id(*b.node);
  auto ask = [&](Json invites, Json request) {
    EXPECT_OK(group_update_record(*a.node, gid, [&](Json& r) { r["state"]["invites"] = invites; }));
    return group_serve(*a.node, peer, request);
  };
  Json join{{"t", "join"}, {"gid", gid}, {"id", "boris"}, {"invite", code}, {"nick", "B"}, {"kp", hex_encode(*kp)}};
  struct Case {
    Json invite;
    Json request_patch;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"h", token}, {"to", "boris"}, {"ts", now - 2'592'000'000}}, Json::object(),
       "приглашение не найдено или уже использовано"},
      {{{"h", token}, {"to", "boris"}}, Json::object(), "приглашение не найдено или уже использовано"},
      {{{"h", token}, {"to", "other"}, {"ts", now}}, Json::object(), "приглашение не найдено или уже использовано"},
      {{{"h", token}, {"to", "boris"}, {"ts", now - 2'591'999'999}}, {{"kp", "abc"}}, "вступление без пакета ключей"},
      {{{"h", token}, {"to", "boris"}, {"ts", now + 50}}, {{"kp", "zz"}}, "вступление без пакета ключей"},
      {{{"h", token}, {"to", "boris"}, {"ts", now}}, {{"id", "boris2"}}, "приглашение не найдено или уже использовано"},
  };
  for (const Case& k : cases) {
    Json request = join;
    for (auto& [key, v] : k.request_patch.items()) request[key] = v;
    auto answer = ask(Json::array({k.invite}), request);
    ASSERT_FALSE(answer) << k.invite.dump();
    EXPECT_EQ(answer.error().message(), k.error) << k.invite.dump();
  }
  // Another user's key package: the invitation names "mira", the package "boris".
  auto other = ask(Json::array({Json{{"h", token}, {"to", "mira"}, {"ts", now}}}),
                   [&] {
                     Json r = join;
                     r["id"] = "mira";
                     return r;
                   }());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "пакет ключей не этого устройства");

  // An accepted join: the device entry takes the ticket as sent, even one of another
  // device (whoever dials the entry checks that its ticket names it), cut to 4096
  // characters, and "app" is "mirel" only when written so.
  const std::string foreign = p2p::Ticket::format(a.node->endpoint.node_addr());
  Json accepted = join;
  accepted["dev"] = Json{{"app", "Mirel"}, {"ticket", foreign}};
  auto admitted = ask(Json::array({Json{{"h", token}, {"to", "boris"}, {"ts", now}}}), accepted);
  ASSERT_OK(admitted);
  ASSERT_TRUE(soon([&] { return group_get(*a.node, gid)["state"]["members"]["boris"]["devs"].size() == 1; }));
  const Json entry = group_get(*a.node, gid)["state"]["members"]["boris"]["devs"][0];
  EXPECT_EQ(entry, (Json{{"id", peer}, {"app", "veko"}, {"ticket", foreign}})) << entry.dump();
}

// A second invitation to the same person replaces the first: accepting the first ends the
// pending join with the failure on the card and in an error, and the newer one still works
// and is marked as the one joined with.
TEST_F(GroupMembersTest, AReplacedInvitationEndsItsJoinAndTheNewerOneIsAccepted) {
  TestDevice& a = member("A", "alik");
  TestDevice& b = member("B", "boris");
  grow(a, {});
  befriend(a, b);
  auto cards = [&] {
    std::vector<Json> out;
    auto doc = chat_load(*chat_of(*b.node), "alik");
    if (doc)
      for (const Json& m : doc->value("messages", Json::array()))
        if (m.value("kind", "") == "group_invite") out.push_back(m);
    return out;
  };
  for (size_t n : {1u, 2u}) {
    ASSERT_OK(cmd_comm_group_invite(*a.node, chat_id, "boris"));
    ASSERT_TRUE(soon([&] { return cards().size() == n; }));
  }
  EXPECT_EQ(group_get(*a.node, gid)["state"]["invites"].size(), 1u);
  const std::string first = cards()[0]["id"], second = cards()[1]["id"];

  ASSERT_OK(cmd_comm_group_join(*b.node, "alik", first));
  ASSERT_TRUE(now_or_soon([&] { return !b.events->of("error").empty(); })) << comm_log_text(b);
  EXPECT_TRUE(group_get(*b.node, gid).is_null());
  EXPECT_EQ(cards()[0].value("joined", ""), "gone");
  EXPECT_EQ(cards()[1].value("joined", ""), "");
  const auto errors = b.events->of("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["text"],
            "Вступление в группу «Семья» не состоялось: это приглашение больше не действует — примите более новое "
            "или попросите пригласить снова");
  EXPECT_NE(comm_log_text(b).find("приглашения больше нет — вступление отменено"), std::string::npos);
  // The list no longer shows the group as joining.
  ASSERT_FALSE(b.events->of("comm_contacts").empty());
  EXPECT_EQ(b.events->of("comm_contacts").back()["groups"], Json::array());

  ASSERT_OK(cmd_comm_group_join(*b.node, "alik", second));
  ASSERT_TRUE(soon([&] { return joined(b); })) << comm_log_text(b) << comm_log_text(a);
  EXPECT_TRUE(in_roster(a, "boris"));
  // The card joined with says so for good (also once the group is left); the replaced one
  // stays gone.
  EXPECT_TRUE(soon([&] { return cards()[1].value("joined", "") == "in"; })) << cards()[1].dump();
  EXPECT_EQ(cards()[0].value("joined", ""), "gone");
}

// An invitation card whose group id is not hexadecimal fails the join with the decoder's
// own text, and nothing is joined.
TEST_F(GroupMembersTest, AJoinWithABrokenGroupIdFailsWithTheDecodersText) {
  TestDevice& a = member("A", "alik");
  TestDevice& b = member("B", "boris");
  befriend(a, b);
  const struct {
    std::string gid, error;
  } cases[] = {
      {"abc", "Odd number of digits"},
      {std::string(31, 'a'), "Odd number of digits"},
      {"00zz", "недопустимый знак в шестнадцатеричном тексте (позиция 3)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "inv-broken-" + std::to_string(n++);
    bool added = false;
    Json card{{"id", id}, {"kind", "group_invite"}, {"gid", c.gid}, {"name", "Семья"}, {"at", link_now_ms(*b.node)}};
    ASSERT_OK(chat_update(*chat_of(*b.node), "alik", chat_update_add_incoming(card, link_now_ms(*b.node), added)));
    ASSERT_TRUE(added);
    Status s = cmd_comm_group_join(*b.node, "alik", id);
    ASSERT_FALSE(s) << c.gid;
    EXPECT_EQ(s.error().message(), c.error) << c.gid;
    EXPECT_TRUE(group_get(*b.node, group_lower(c.gid)).is_null()) << c.gid;
  }
}

// An inviter's device that has not yet applied the commit holding the invitation refuses it
// as gone; with the home out of reach that answer cancels nothing, and the join goes through
// once the device knows the invitation.
TEST_F(GroupMembersTest, AnOutOfDateDeviceOfTheInviterDoesNotCancelTheJoin) {
  TestDevice& a = member("A", "alik");
  TestDevice& b = member("B", "boris");
  grow(a, {});
  befriend(a, b);
  ASSERT_OK(cmd_comm_group_invite(*a.node, chat_id, "boris"));
  auto card = [&] {
    auto doc = chat_load(*chat_of(*b.node), "alik");
    if (doc)
      for (const Json& m : doc->value("messages", Json::array()))
        if (m.value("kind", "") == "group_invite") return m;
    return Json();
  };
  ASSERT_TRUE(soon([&] { return card().is_object(); }));
  const std::string card_id = card()["id"];
  ASSERT_OK(chat_update(*chat_of(*b.node), "alik", [&](Json& messages, uint64_t&, Json&) -> Status {
    for (Json& m : messages)
      if (m.value("id", "") == card_id) m["home"] = Json{{"id", std::string(64, 'e')}};
    return {};
  }));
  const Json invites = group_get(*a.node, gid)["state"]["invites"];
  ASSERT_EQ(invites.size(), 1u);
  ASSERT_OK(group_update_record(*a.node, gid, [&](Json& r) { r["state"]["invites"] = Json::array(); }));

  ASSERT_OK(cmd_comm_group_join(*b.node, "alik", card_id));
  ASSERT_TRUE(soon([&] { return comm_log_text(b).find("принять некому") != std::string::npos; })) << comm_log_text(b);
  EXPECT_NE(comm_log_text(b).find("устройство " + short_id(own_id(*a.node)) + " не приняло вступление"), std::string::npos);
  EXPECT_TRUE(group_get(*b.node, gid).contains("pending"));
  EXPECT_EQ(card().value("joined", ""), "wait");
  EXPECT_TRUE(b.events->of("error").empty()) << b.events->of("error").front().dump();

  ASSERT_OK(group_update_record(*a.node, gid, [&](Json& r) { r["state"]["invites"] = invites; }));
  ASSERT_TRUE(soon([&] { return joined(b); })) << comm_log_text(b) << comm_log_text(a);
  EXPECT_TRUE(in_roster(a, "boris"));
}

TEST_F(GroupMembersTest, JoinTaskGivesUpAPendingJoinOlderThanThirtyDays) {
  TestDevice& a = member("A", "alik");
  TestDevice& b = member("B", "boris");
  grow(a, {});
  const uint64_t now = link_now_ms(*b.node);
  const Json home{{"id", own_id(*a.node)}, {"ticket", p2p::Ticket::format(a.node->endpoint.node_addr())}};
  const std::string other(32, 'e');
  auto pending = [&](const std::string& g, Json p) {
    ASSERT_OK(group_update_record(*b.node, g, [&](Json& r) { r = Json{{"pending", p}}; }));
  };
  // Too old, or without a stamp: removed at the first attempt, with no request.
  for (Json ts : {Json(now - 2'592'000'001), Json("x"), Json()}) {
    Json p{{"contact", "alik"}, {"home", home}, {"req", {{"t", "join"}, {"gid", other}}}};
    if (!ts.is_null()) p["ts"] = ts;
    pending(other, p);
    drive(group_task_join_request(b.node, other));
    EXPECT_TRUE(group_get(*b.node, other).is_null()) << ts.dump();
  }
  // Exactly 30 days old: still asked (and refused by the home), still pending.
  const uint64_t now2 = link_now_ms(*b.node);
  pending(gid, Json{{"contact", "alik"}, {"home", home}, {"ts", now2 - 2'592'000'000},
                    {"req", {{"t", "join"}, {"gid", gid}, {"id", "boris"}, {"invite", std::string(32, 'a')}}}});
  group_join_request_spawn(*b.node, gid);
  ASSERT_TRUE(now_or_soon([&] {
    return comm_log_text(b).find("не приняло вступление: приглашение не найдено или уже использовано") !=
           std::string::npos;
  }));
  // That refusal, not the age, ends the join.
  ASSERT_TRUE(now_or_soon([&] { return group_get(*b.node, gid).is_null(); }));
  // An "own" pending record ends the task at its next attempt.
  pending(gid, Json{{"own", true}, {"ts", now2}});
  group_join_request_spawn(*b.node, gid);
  ASSERT_TRUE(soon([&] {
    std::lock_guard lock(groups_state(*b.node).members_mu);
    return !groups_state(*b.node).joining.contains(gid);
  }));
}

TEST_F(GroupMembersTest, JoinTaskKeepsItsPausesAndWakesTheInvitersPhonesWhenNobodyTakesIt) {
  TestDevice& b = member("B", "boris");
  GroupsState& st = groups_state(*b.node);
  // A worker pass (kicked by the online announcement every few minutes of the clock) would
  // start the task again once it ended: the worker is held busy, so a kick only marks it.
  ASSERT_TRUE(soon([&] {
    std::lock_guard lock(st.members_mu);
    if (st.worker_running) return false;
    st.worker_running = true;
    return true;
  }));
  ASSERT_OK(contacts_save(*b.node, ContactList{Json{{"id", "alik"}, {"nick", "A"}, {"state", "active"}, {"key", "k"},
                                                    {"devices", Json::array()}}}));
  gid = std::string(32, 'd');
  ASSERT_OK(group_update_record(*b.node, gid, [&](Json& r) {
    r = Json{{"pending", {{"contact", "alik"}, {"home", nullptr}, {"ts", link_now_ms(*b.node)}, {"req", {{"t", "join"}}}}}};
  }));
  auto count = [&](const std::string& line) {
    size_t n = 0;
    const std::string log = comm_log_text(b);
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  auto wakes = [&] { return count("принять некому — бужу телефоны пригласившего"); };
  auto running = [&] {
    std::lock_guard lock(st.members_mu);
    return st.joining.contains(gid);
  };
  // An attempt ends with the push service's answer; then the task waits for its next pause.
  // True once attempt `n` is done; an attempt more fails at once instead of waiting.
  auto attempt_done = [&](size_t n, std::chrono::milliseconds limit) {
    return eventually([&] { return wakes() >= n && count("push некому") >= n; }, limit) && wakes() == n;
  };
  group_join_request_spawn(*b.node, gid);
  ASSERT_TRUE(attempt_done(1, std::chrono::seconds(20)));
  size_t seen = 1;
  for (int pause : {5, 10, 20, 40, 60, 120, 300, 600}) {
    // Never before the pause; at its end.
    clock_->advance(std::chrono::seconds(pause - 1));
    EXPECT_EQ(wakes(), seen) << pause;
    clock_->advance(std::chrono::seconds(1));
    bool next = attempt_done(seen + 1, std::chrono::seconds(10));
    // Unless the task began its wait after the first step: then its pause ends one pause
    // (or a second more) later.
    for (int late = 0; late < 2 && !next && wakes() == seen; ++late) {
      clock_->advance(std::chrono::seconds(late == 0 ? pause - 1 : 1));
      next = attempt_done(seen + 1, std::chrono::seconds(10));
    }
    ASSERT_TRUE(next) << pause << ": " << wakes();
    ++seen;
  }
  // After the ninth attempt the task ends; the record stays pending for the next pass.
  ASSERT_TRUE(now_or_soon([&] { return !running(); }));
  clock_->advance(std::chrono::seconds(1200));
  EXPECT_TRUE(group_get(*b.node, gid).contains("pending"));
  EXPECT_EQ(wakes(), 9u);
  // That pass starts the pauses afresh: at once one attempt.
  {
    std::lock_guard lock(st.members_mu);
    st.worker_running = st.worker_again = false;
  }
  group_kick_worker(*b.node);
  ASSERT_TRUE(attempt_done(10, std::chrono::seconds(20)));
  EXPECT_TRUE(running());
}

TEST_F(GroupMembersTest, NewOwnDeviceJoinsItsUsersGroupByItself) {
  TestDevice& a = member("A", "alik");
  TestDevice& b = member("B", "boris");
  grow(a, {&b});
  TestDevice& b2 = member("B2", "boris");
  pair_in_memory(b, b2, true);
  ASSERT_TRUE(learn_own_record(b, b2));
  ASSERT_TRUE(learn_own_record(b2, b));
  b2.events->clear();

  group_kick_worker(*b.node);
  ASSERT_TRUE(soon([&] { return joined(b2); })) << comm_log_text(b) << comm_log_text(b2);
  EXPECT_TRUE(now_or_soon([&] {
    return comm_log_text(b).find("моё устройство " + short_id(own_id(*b2.node)) + " добавлено") != std::string::npos;
  }));
  // The toast would follow this line.
  ASSERT_TRUE(now_or_soon([&] { return comm_log_text(b2).find("вход выполнен («Семья»)") != std::string::npos; }));
  EXPECT_FALSE(toasted(b2, "Вы вступили в группу «Семья»"));
  ASSERT_TRUE(soon([&] { return group_get(*a.node, gid)["state"]["members"]["boris"]["devs"].size() == 2; }));
  ASSERT_OK(chat_send_text(*chat_of(*a.node), chat_id, "обоим", ""));
  ASSERT_TRUE(soon([&] { return message_with(b, "обоим").is_object() && message_with(b2, "обоим").is_object(); }));

  // A wake pair of B for the group's chat: one update of B's entry, the next pass none.
  auto pass_over = [&](TestDevice& on) {
    group_kick_worker(*on.node);
    return soon([&] {
      std::lock_guard lock(groups_state(*on.node).members_mu);
      return !groups_state(*on.node).worker_running;
    });
  };
  ASSERT_TRUE(pass_over(b2));
  const uint64_t epoch = epoch_of(a);
  {
    NotifyFeatureState& ns = notify_state(*b.node);
    std::lock_guard lock(ns.wake_mu);
    ns.wake.token = "tok";
    ns.wake.contacts[chat_id] = ContactWake{"wid", "wkey", true};
  }
  ASSERT_TRUE(pass_over(b));
  auto b_entry = [&] {
    const Json record = group_get(*a.node, gid);
    for (const Json& dev : record["state"]["members"]["boris"]["devs"])
      if (dev["id"] == own_id(*b.node)) return dev;
    return Json();
  };
  ASSERT_TRUE(soon([&] { return b_entry().contains("wake"); }));
  EXPECT_EQ(b_entry()["wake"], (Json{{"id", "wid"}, {"key", "wkey"}}));
  EXPECT_EQ(epoch_of(a), epoch + 1);
  ASSERT_TRUE(soon([&] { return epoch_of(b) == epoch + 1; }));
  ASSERT_TRUE(pass_over(b));
  ASSERT_TRUE(pass_over(b2));
  EXPECT_EQ(epoch_of(a), epoch + 1);
}

// The device tree says which own devices may offer a group: one known only through the
// tree (paired with another device of the user) may, a paired one missing from the tree or
// removed from it may not.
TEST_F(GroupMembersTest, AnOwnDeviceOfTheTreeOffersAGroup) {
  TestDevice& a = member("A", "alik");
  TestDevice& b = member("B", "boris");
  grow(a, {&b});
  TestDevice& b2 = member("B2", "boris");
  const std::string peer = own_id(*b.node);
  const Json offer{{"t", "dev_offer"}, {"gid", gid}, {"name", "Семья"}};
  auto offered = [&] { return group_serve(*b2.node, peer, offer); };

  pair_in_memory(b, b2, true);
  auto paired_only = offered();
  ASSERT_FALSE(paired_only);
  EXPECT_EQ(paired_only.error().message(), "вы не в группе");
  {
    std::lock_guard lock(b2.node->peers_mu);
    b2.node->peers.clear();
  }
  ASSERT_TRUE(learn_own_record(b2, b));
  auto answer = offered();
  ASSERT_OK(answer);
  EXPECT_FALSE((*answer)["kp"].get<std::string>().empty());
  EXPECT_EQ((*answer)["dev"]["id"], own_id(*b2.node));
  EXPECT_EQ(group_get(*b2.node, gid)["pending"]["own"], true);

  {
    std::lock_guard lock(b2.node->topo_mu);
    b2.node->topo[peer].removed = true;
  }
  auto removed = offered();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "вы не в группе");
}

// A join that nobody takes waits many minutes through its pauses; the pass does not wait
// for it, and the new own device comes into the other group at once.
TEST_F(GroupMembersTest, APendingJoinHoldsUpNoOtherGroup) {
  TestDevice& a = member("A", "alik");
  TestDevice& b = member("B", "boris");
  grow(a, {&b});
  // First in the pass's order, with a home nobody answers for.
  const std::string waiting(32, '0');
  ASSERT_LT(waiting, gid);
  ASSERT_OK(group_update_record(*b.node, waiting, [&](Json& r) {
    r = Json{{"pending",
              {{"contact", "nobody"},
               {"home", {{"id", std::string(64, 'e')}}},
               {"ts", link_now_ms(*b.node)},
               {"req", {{"t", "join"}, {"gid", waiting}}}}}};
  }));
  TestDevice& b2 = member("B2", "boris");
  pair_in_memory(b, b2, true);
  ASSERT_TRUE(learn_own_record(b, b2));
  ASSERT_TRUE(learn_own_record(b2, b));

  group_kick_worker(*b.node);
  ASSERT_TRUE(soon([&] { return joined(b2); })) << comm_log_text(b) << comm_log_text(b2);
  EXPECT_TRUE(now_or_soon([&] {
    std::lock_guard lock(groups_state(*b.node).members_mu);
    return !groups_state(*b.node).worker_running && groups_state(*b.node).joining.contains(waiting);
  }));
}

TEST_F(GroupMembersTest, LeavingAndTheAdministratorsDeletion) {
  TestDevice& a = member("A", "alik");
  TestDevice& b = member("B", "boris");
  TestDevice& c = member("C", "chen");
  grow(a, {&b, &c});
  ASSERT_OK(chat_send_text(*chat_of(*a.node), chat_id, "до выхода", ""));
  ASSERT_TRUE(soon([&] { return message_with(b, "до выхода").is_object(); }));

  ASSERT_OK(cmd_comm_group_leave(*b.node, chat_id));
  EXPECT_TRUE(group_get(*b.node, gid).value("leaving", false));
  ASSERT_TRUE(soon([&] { return group_get(*b.node, gid).is_null() && messages(b).empty(); })) << comm_log_text(a);
  EXPECT_FALSE(toasted(b, "Вы больше не в группе: «Семья»"));
  ASSERT_TRUE(soon([&] { return !in_roster(a, "boris") && !in_roster(c, "boris"); }));
  EXPECT_EQ(group_get(*a.node, gid)["state"]["banned"], Json::array());

  // Deleting closes the group everywhere; leaving a closed group forgets it at once.
  ASSERT_OK(cmd_comm_group_delete(*a.node, chat_id));
  ASSERT_TRUE(soon([&] { return toasted(c, "Группа удалена администратором: «Семья»"); }));
  ASSERT_TRUE(soon([&] { return gflag(group_get(*a.node, gid)["state"], "closed"); }));
  ASSERT_TRUE(soon([&] { return outbox(a).empty(); }));
  ASSERT_OK(cmd_comm_group_leave(*a.node, chat_id));
  EXPECT_TRUE(group_get(*a.node, gid).is_null());
  EXPECT_TRUE(outbox(a).empty());
  EXPECT_TRUE(messages(a).empty());
  // Forgetting at once leaves what the group still has queued for distribution.
  const std::string away(64, 'e');
  ASSERT_OK(group_outbox_add(*c.node, gid, "mls", mls::Bytes{1, 2, 3}, {Json{{"id", away}}}, std::nullopt));
  ASSERT_OK(cmd_comm_group_leave(*c.node, chat_id));
  EXPECT_TRUE(group_get(*c.node, gid).is_null());
  const std::vector<Json> queued = outbox(c);
  EXPECT_TRUE(std::any_of(queued.begin(), queued.end(), [&](const Json& item) {
    return item.value("gid", "") == gid && item.value("to", "") == away;
  })) << Json(queued).dump();
}

}  // namespace
}  // namespace korvel::testing
