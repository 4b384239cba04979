// The group records, the distribution queue, the views and the content rules on one real
// node with its real local Cloud and chat store.
#include <map>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "core/link/device_names.h"
#include "features/chat/chat_ports.h"
#include "features/contacts/contacts.h"
#include "tests/features/groups/group_nodes.h"

namespace korvel::testing {
namespace {

using Json = nlohmann::json;

constexpr const char* kG = "0123456789abcdef0123456789abcdef";

class GroupStoreTest : public GroupNodes {
 protected:
  // A record whose roster names `admin`, `mods` and the members given.
  static Json roster(const std::string& admin, Json mods, Json members) {
    return Json{{"name", "Клуб"}, {"admin", admin}, {"mods", std::move(mods)}, {"members", std::move(members)},
                {"invites", Json::array()}, {"banned", Json::array()}};
  }
};

TEST_F(GroupStoreTest, OutboxItemsAgeTriesAndRemoval) {
  TestDevice& d = member("D", "dina");
  const std::string me = own_id(*d.node);
  // Only this device, or entries without a text id: nothing queued, nothing written.
  ASSERT_OK(group_outbox_add(*d.node, kG, "mls", {1}, {Json{{"id", me}}, Json{{"id", 5}}, Json::object()}, {}));
  EXPECT_TRUE(kv_get(*d.node, kGroupOutDoc)->is_null());
  ASSERT_OK(group_outbox_add(*d.node, kG, "mls", {0xab}, {Json{{"id", "a"}}, Json{{"id", me}}, Json{{"id", "b"}, {"ticket", "t"}}},
                             std::string("m1")));
  auto items = outbox(d);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["to"], "a");
  EXPECT_EQ(items[1]["ticket"], "t");
  EXPECT_EQ(items[0]["at"], items[1]["at"]);
  EXPECT_NE(items[0]["id"], items[1]["id"]);
  EXPECT_EQ(items[0]["data"], "ab");
  EXPECT_EQ(items[0]["msg"], "m1");
  // The distributor tries each target once and, the clock standing still, waits.
  ASSERT_TRUE(now_or_soon([&] {
    auto now = outbox(d);
    return now.size() == 2 && now[0]["tries"] == 1 && now[1]["tries"] == 1;
  }));

  // Seven days to the millisecond goes, a millisecond younger stays, no "at" goes.
  const uint64_t now = items[0]["at"].get<uint64_t>() + 1000;
  Json doc{{"items", Json::array({Json{{"id", "old"}, {"at", now - kOutboxMaxAgeMs}},
                                  Json{{"id", "young"}, {"at", now - kOutboxMaxAgeMs + 1}},
                                  Json{{"id", "none"}},
                                  Json{{"id", "dup"}, {"at", now}, {"tries", 0}},
                                  Json{{"id", "dup"}, {"at", now}, {"tries", 0}}})}};
  ASSERT_OK(kv_put(*d.node, kGroupOutDoc, doc));
  auto kept = group_outbox_items(*d.node, now);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0]["id"], "young");
  ASSERT_OK(group_outbox_set_tries(*d.node, "dup", 3));
  items = outbox(d);
  EXPECT_EQ(items[1]["tries"], 3);
  EXPECT_EQ(items[2]["tries"], 0);
  ASSERT_OK(group_outbox_remove(*d.node, "dup"));
  EXPECT_EQ(outbox(d).size(), 1u);

  // A delivery's removal takes the ones other deliveries left meanwhile with it; an id
  // another removal took already changes nothing.
  doc = Json{{"items", Json::array({Json{{"id", "x"}, {"at", now}}, Json{{"id", "y"}, {"at", now}},
                                    Json{{"id", "z"}, {"at", now}}})}};
  ASSERT_OK(kv_put(*d.node, kGroupOutDoc, doc));
  groups_state(*d.node).out_done.push_back("x");
  ASSERT_OK(group_outbox_remove_delivered(*d.node, "z"));
  items = outbox(d);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["id"], "y");
  EXPECT_TRUE(groups_state(*d.node).out_done.empty());
  ASSERT_OK(group_outbox_remove_delivered(*d.node, "x"));
  EXPECT_EQ(outbox(d).size(), 1u);
}

TEST_F(GroupStoreTest, RecordsKeepTheirBoundsAndAnUnreadableStoreIsReported) {
  TestDevice& d = member("D", "dina");
  for (int i = 0; i < 41; ++i) ASSERT_OK(group_log_commit(*d.node, kG, {static_cast<uint8_t>(i)}, i, "c" + std::to_string(i)));
  Json r = group_get(*d.node, kG);
  ASSERT_EQ(r["log"].size(), 40u);
  EXPECT_EQ(r["log"][0]["e"], 1);
  EXPECT_EQ(r["seen"].size(), 41u);
  // "seen" holds 599 ids; two more keep the last 600.
  ASSERT_OK(group_update_record(*d.node, kG, [](Json& rec) {
    rec["seen"] = Json::array();
    for (int i = 0; i < 599; ++i) rec["seen"].push_back("s" + std::to_string(i));
  }));
  ASSERT_OK(group_record_seen(*d.node, kG, "s599", {1}, false, 0));
  ASSERT_OK(group_record_seen(*d.node, kG, "s600", {1}, false, 0));
  r = group_get(*d.node, kG);
  ASSERT_EQ(r["seen"].size(), 600u);
  EXPECT_EQ(r["seen"][0], "s1");
  EXPECT_EQ(r["seen"][599], "s600");
  EXPECT_EQ(r["log"].size(), 40u);

  // A store that cannot be read is reported, not taken for an empty one.
  {
    std::lock_guard lock(d.node->sec_mu);
    d.node->sec.locked = true;
  }
  cloud_api(*d.node).close(*d.node);
  Status closed = group_update_record(*d.node, kG, [](Json& rec) { rec = Json{{"name", "x"}}; });
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), kClosedLockedText);
}

TEST_F(GroupStoreTest, ViewListsMembersInOrderAndTheListEntry) {
  TestDevice& d = member("D", "dina");
  Json members{{"dina", {{"nick", "Дина"}, {"devs", Json::array()}}},
               {"b1", {{"nick", "борис"}, {"devs", Json::array()}}},
               {"b2", {{"nick", "Борис"}, {"devs", Json::array()}}},
               {"c", {{"nick", "бор"}, {"devs", Json::array()}}},
               {"m", {{"nick", "Яна"}, {"devs", Json::array()}}},
               {"z", {{"devs", Json::array()}}}};
  ASSERT_OK(group_update_record(*d.node, kG, [&](Json& r) { r = Json{{"state", roster("m", {"dina"}, members)}, {"epoch", 3}}; }));
  auto view = group_view(*d.node, std::string("grp-") + kG);
  ASSERT_OK(view);
  std::vector<std::string> order;
  for (const Json& m : (*view)["members"]) order.push_back(m["id"]);
  // Admin, then the moderator, then by lower-case nick (a prefix first, equal nicks by id,
  // no nick first).
  EXPECT_EQ(order, (std::vector<std::string>{"m", "dina", "z", "c", "b1", "b2"}));
  EXPECT_EQ((*view)["role"], "mod");
  EXPECT_EQ((*view)["max"], 50);
  EXPECT_FALSE((*view)["joining"].get<bool>());
  EXPECT_FALSE(group_view(*d.node, "grp-" + std::string(kG).substr(1)));
  const Json list = group_list_items(*d.node);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["count"], 6);
  EXPECT_EQ(list[0]["nick"], "Клуб");
  EXPECT_EQ(list[0]["group"], true);
}

// A member's picture is the first contact of that id's, as a text id; contacts without a
// text id are passed over, the empty member id included.
TEST_F(GroupStoreTest, MemberPhotosComeFromTheFirstContactOfTheirId) {
  const Json roster{{"members", {{"", Json::object()}, {"ann", Json::object()}, {"bob", 7}, {"me", Json::object()}}}};
  const std::vector<Json> contacts = {
      Json("not a contact"),
      Json{{"photo", "no id"}},
      Json{{"id", 5}, {"photo", "number id"}},
      Json{{"id", ""}, {"photo", "empty id"}},
      Json{{"id", "ann"}, {"photo", ""}},
      Json{{"id", "ann"}, {"photo", "later ann"}},
      Json{{"id", "bob"}, {"photo", "bob"}, {"avatar", "bob's avatar"}},
  };
  const Json entries = group_view_members(roster, "me", "mine", contacts);
  std::map<std::string, Json> photo;
  for (const Json& m : entries) photo[m["id"]] = m["photo"];
  EXPECT_EQ(photo, (std::map<std::string, Json>{{"", "empty id"}, {"ann", nullptr}, {"bob", "bob"}, {"me", "mine"}}));
  EXPECT_EQ(group_view_members(roster, "me", "", {})[3]["photo"], nullptr);
}

// A gid is taken as written: the upper-case form of a group stored in lower case names
// no group here, so its view is an empty roster's under that very chat id, and commands
// on it wait for a join that never began.
TEST_F(GroupStoreTest, AnUpperCaseGidNamesNoStoredGroup) {
  TestDevice& d = member("D", "dina");
  Json members{{"dina", {{"nick", "Дина"}, {"devs", Json::array()}}}};
  ASSERT_OK(group_update_record(*d.node, kG, [&](Json& r) { r = Json{{"state", roster("dina", {}, members)}, {"epoch", 1}}; }));
  std::string upper = kG;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string lower_chat = std::string("grp-") + kG, upper_chat = "grp-" + upper;

  auto seen = group_view(*d.node, upper_chat);
  ASSERT_OK(seen);
  EXPECT_EQ(*seen, (Json{{"type", "comm_group"}, {"id", upper_chat}, {"name", ""}, {"role", "member"},
                         {"members", Json::array()}, {"photo", nullptr}, {"max", 50}, {"invited", 0},
                         {"joining", false}, {"closed", false}}));
  EXPECT_EQ(group_view(*d.node, lower_chat)->at("members").size(), 1u);

  struct Row {
    const std::string* chat;
    const char* error;  // empty: active
  };
  for (const Row& row : {Row{&lower_chat, ""}, Row{&upper_chat, "вход в группу ещё не завершён"}}) {
    auto active = group_require_active(*d.node, *row.chat);
    if (*row.error == '\0') {
      ASSERT_OK(active);
      EXPECT_EQ(active->first, kG);
    } else {
      ASSERT_FALSE(active) << *row.chat;
      EXPECT_EQ(active.error().message(), row.error);
    }
  }
  // Nor does anybody moderate the group under the upper-case form.
  const ChatGroupsApi* groups = d.node->published<ChatGroupsApi>();
  ASSERT_TRUE(groups);
  EXPECT_TRUE(groups->can_moderate(*d.node, lower_chat));
  EXPECT_FALSE(groups->can_moderate(*d.node, upper_chat));
}

// The rules of the content a member's device applies, one case per row.
TEST_F(GroupStoreTest, ContentRules) {
  TestDevice& d = member("D", "dina");
  chat_id = std::string("grp-") + kG;
  gid = kG;
  Json members{{"dina", {{"nick", "Дина"}}}, {"ann", {{"nick", "Аня"}}}, {"mod", {{"nick", "Мод"}}}, {"bob", {{"nick", "Боб"}}}};
  ASSERT_OK(group_update_record(*d.node, kG, [&](Json& r) { r = Json{{"state", roster("ann", {"mod"}, members)}}; }));
  auto from = [](std::string id) { return Json{{"id", id}, {"dev", "x"}}; };
  auto msg = [](std::string id, std::string kind, Json extra = Json::object()) {
    Json m{{"id", id}, {"ts", 1}, {"kind", kind}, {"text", "т " + id}};
    m.update(extra);
    return Json{{"t", "msg"}, {"msg", m}};
  };
  ChatState& chat = *chat_of(*d.node);
  auto find = [&](const std::string& id) -> Json {
    for (const Json& m : messages(d))
      if (m.value("id", "") == id) return m;
    return Json();
  };

  ASSERT_OK(group_apply_content(*d.node, kG, from("bob"), msg("b1", "text")));
  ASSERT_OK(group_apply_content(*d.node, kG, from("ann"), msg("a1", "text")));
  ASSERT_OK(group_apply_content(*d.node, kG, from("dina"), msg("d1", "text")));
  ASSERT_TRUE(find("d1").is_object()) << messages(d).dump();
  EXPECT_EQ(find("d1")["out"], true);
  EXPECT_EQ(find("d1")["state"], "sent");
  EXPECT_EQ(chat_summary(chat, chat_id).unread, 2u);
  ASSERT_OK(group_apply_content(*d.node, kG, from("bob"), msg("r1", "text", {{"reply", {{"id", "d1"}, {"from", "dina"}}}})));
  EXPECT_EQ(find("r1")["reply"]["out"], true);

  struct Case {
    std::string sender;
    Json payload;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> refused = {
      {"bob", msg("e1", "event", {{"title", "Сбор"}, {"start", 5}}), "событие в группе прислал не администратор и не модератор"},
      {"mod", msg("v1", "event_vote", {{"eid", std::string(32, 'a')}, {"rev", 2}, {"ok", true}}), "этот вид сообщения в группах ещё не поддерживается"},
      {"bob", Json{{"t", "react"}, {"id", "a1"}, {"emoji", "ab"}}, "реакция — одно эмодзи"},
      {"bob", Json{{"t", "poke"}}, "неизвестный вид «poke»"},
      {"bob", Json(), "неизвестный вид «»"},
  };
  for (const Case& c : refused) {
    Status s = group_apply_content(*d.node, kG, from(c.sender), c.payload);
    ASSERT_FALSE(s) << c.payload.dump();
    EXPECT_EQ(s.error().message(), c.error) << c.payload.dump();
  }

  // A member deletes only its own; a moderator anyone's.
  ASSERT_OK(group_apply_content(*d.node, kG, from("bob"), Json{{"t", "del"}, {"id", "a1"}}));
  EXPECT_TRUE(find("a1").is_object());
  ASSERT_OK(group_apply_content(*d.node, kG, from("mod"), Json{{"t", "del"}, {"id", "a1"}}));
  EXPECT_TRUE(find("a1").is_null());
  // Edits of one's own message only.
  ASSERT_OK(group_apply_content(*d.node, kG, from("ann"), Json{{"t", "edit"}, {"id", "b1"}, {"text", "чужое"}}));
  EXPECT_EQ(find("b1")["text"], "т b1");
  ASSERT_OK(group_apply_content(*d.node, kG, from("bob"), Json{{"t", "edit"}, {"id", "b1"}, {"text", "своё"}}));
  EXPECT_EQ(find("b1")["text"], "своё");
  EXPECT_TRUE(find("b1").contains("edited"));
  // Reactions, and an empty one takes it back.
  ASSERT_OK(group_apply_content(*d.node, kG, from("ann"), Json{{"t", "react"}, {"id", "b1"}, {"emoji", "👍"}}));
  EXPECT_EQ(find("b1")["reactions"]["ann"], "👍");
  ASSERT_OK(group_apply_content(*d.node, kG, from("ann"), Json{{"t", "react"}, {"id", "b1"}, {"emoji", ""}}));
  EXPECT_FALSE(find("b1")["reactions"].contains("ann"));
  // A report reaches only moderators: Dina is none.
  ASSERT_OK(group_apply_content(*d.node, kG, from("bob"), Json{{"t", "report"}, {"id", "d1"}}));
  EXPECT_FALSE(find("d1").contains("reported"));
  // A moderator's event is stored.
  ASSERT_OK(group_apply_content(*d.node, kG, from("mod"), msg("e2", "event", {{"eid", std::string(32, 'a')}, {"rev", 1}, {"title", "Сбор"}, {"start", 5}})));
  // Becoming a moderator, Dina sees the report.
  ASSERT_OK(group_update_record(*d.node, kG, [&](Json& r) { r["state"]["mods"] = Json::array({"mod", "dina"}); }));
  d.events->clear();
  ASSERT_OK(group_apply_content(*d.node, kG, from("bob"), Json{{"t", "report"}, {"id", "d1"}}));
  EXPECT_EQ(find("d1")["reported"], true);
  ASSERT_FALSE(d.events->of("toast").empty());
  EXPECT_EQ(d.events->of("toast").back()["text"], "Жалоба на сообщение в группе «Клуб»");
}

// Accepting and declining an invitation card that arrived in a contact's conversation.
TEST_F(GroupStoreTest, JoinAndDeclineAnInvitation) {
  TestDevice& d = member("D", "dina");
  const Json home{{"id", std::string(64, 'c')}, {"ticket", "t"}};
  ASSERT_OK(contacts_save(*d.node, ContactList{Json{{"id", "ann"}, {"nick", "Аня"}, {"state", "active"}, {"key", "k1"}},
                                               Json{{"id", "fam"}, {"nick", "Мама"}, {"state", "active"}, {"key", "k2"},
                                                    {"family", "мама"}}}));
  ChatState& chat = *chat_of(*d.node);
  const Json card{{"kind", "group_invite"}, {"gid", kG}, {"invite", "code1"}, {"name", "Клуб"}, {"home", home}};
  ASSERT_OK(chat_update(chat, "ann", [&](Json& messages, uint64_t&, Json&) -> Status {
    Json in = card, out = card;
    in["id"] = "inv1";
    out["id"] = "inv2";
    out["out"] = true;
    messages = Json::array({in, out, Json{{"id", "txt"}, {"kind", "text"}, {"text", "привет"}}});
    return {};
  }));
  struct Case {
    std::string contact, msg, error;
  };
  for (const Case& c : std::vector<Case>{{"nobody", "inv1", "такого контакта нет"},
                                         {"fam", "inv1", "приглашение в группу от члена Семьи не принимается"},
                                         {"ann", "inv2", "приглашения уже нет"},
                                         {"ann", "txt", "приглашения уже нет"},
                                         {"ann", "none", "приглашения уже нет"}}) {
    Status s = cmd_comm_group_join(*d.node, c.contact, c.msg);
    ASSERT_FALSE(s) << c.contact << " " << c.msg;
    EXPECT_EQ(s.error().message(), c.error) << c.contact << " " << c.msg;
  }

  ASSERT_OK(cmd_comm_group_join(*d.node, "ann", "inv1"));
  Json r = group_get(*d.node, kG);
  EXPECT_EQ(r["name"], "Клуб");
  EXPECT_EQ(r["pending"]["contact"], "ann");
  EXPECT_EQ(r["pending"]["home"], home);
  const Json req = r["pending"]["req"];
  EXPECT_EQ(req["t"], "join");
  EXPECT_EQ(req["invite"], "code1");
  EXPECT_EQ(req["id"], "dina");
  EXPECT_EQ(req["dev"]["id"], own_id(*d.node));
  EXPECT_TRUE(hex_decode(req["kp"].get<std::string>()));
  EXPECT_EQ(chat_load(chat, "ann")->at("messages")[0]["joined"], "wait");
  // Pending: commands refuse the group, and its traffic is answered "behind".
  auto active = group_require_active(*d.node, std::string("grp-") + kG);
  ASSERT_FALSE(active);
  EXPECT_EQ(active.error().message(), "вход в группу ещё не завершён");
  auto behind = group_serve(*d.node, std::string(64, 'c'), Json{{"t", "mls"}, {"gid", kG}, {"data", "00"}});
  ASSERT_FALSE(behind);
  EXPECT_EQ(behind.error().message(), "behind");
  auto view = group_view(*d.node, std::string("grp-") + kG);
  ASSERT_OK(view);
  EXPECT_EQ((*view)["joining"], true);
  EXPECT_EQ((*view)["name"], "Клуб");

  // Declining afterwards marks the card and leaves the pending join.
  ASSERT_OK(cmd_comm_group_decline(*d.node, "ann", "inv1"));
  EXPECT_EQ(chat_load(chat, "ann")->at("messages")[0]["joined"], "declined");
  EXPECT_TRUE(group_get(*d.node, kG)["pending"].is_object());
}

}  // namespace
}  // namespace korvel::testing
