// People of the membership tests on real link nodes over 127.0.0.1: each a device with a
// communicator profile, made contacts of each other by their records, the group made by
// the real create command and grown by real invitations, cards and joins.
#pragma once

#include <string>
#include <vector>

#include "core/link/device_names.h"
#include "features/contacts/contacts.h"
#include "platform/p2p/ticket.h"
#include "tests/features/groups/group_nodes.h"

namespace korvel::testing {

class GroupPeople : public GroupNodes {
 protected:
  // The contact record of `other` as `on` keeps it, added to `on`'s list; both sides hold
  // one contact key.
  void befriend_one(TestDevice& on, TestDevice& other) {
    const std::string mine = group_my_id(*on.node);
    auto list = contacts_load(*on.node);
    ASSERT_OK(list);
    const std::string id = group_my_id(*other.node);
    list->push_back(Json{{"id", id},
                         {"nick", id},
                         {"state", "active"},
                         {"key", "k-" + std::min(mine, id) + "-" + std::max(mine, id)},
                         {"devices", Json::array({Json{{"id", own_id(*other.node)},
                                                       {"ticket", p2p::Ticket::format(other.node->endpoint.node_addr())},
                                                       {"app", "veko"}}})}});
    ASSERT_OK(contacts_save(*on.node, *list));
  }
  void befriend(TestDevice& a, TestDevice& b) {
    befriend_one(a, b);
    befriend_one(b, a);
  }

  // The newest invitation card `to` received from `from`, null when none.
  Json card_from(TestDevice& to, TestDevice& from) {
    auto doc = chat_load(*chat_of(*to.node), group_my_id(*from.node));
    if (!doc) return Json();
    Json found;
    for (const Json& m : doc->value("messages", Json::array()))
      if (m.value("kind", "") == "group_invite" && !m.value("out", false)) found = m;
    return found;
  }
  bool joined(TestDevice& d) {
    const Json r = group_get(*d.node, gid);
    return r.is_object() && r.contains("state") && !r.contains("pending") && !r.value("left", false);
  }
  bool in_roster(TestDevice& on, const std::string& member) {
    const Json r = group_get(*on.node, gid);
    return r.is_object() && r.contains("state") && r["state"].value("members", Json::object()).contains(member);
  }
  std::vector<std::string> toasts(TestDevice& d) {
    std::vector<std::string> out;
    for (const Json& t : d.events->of("toast")) out.push_back(t.value("text", ""));
    return out;
  }
  bool toasted(TestDevice& d, const std::string& text) {
    for (const std::string& t : toasts(d))
      if (t == text) return true;
    return false;
  }

  // `admin` invites `who`, who accepts the card; waits until `who` is in.
  void invite_and_join(TestDevice& admin, TestDevice& who) {
    const Json before = card_from(who, admin);
    const std::string before_id = before.is_object() ? before.value("id", "") : "";
    ASSERT_OK(cmd_comm_group_invite(*admin.node, chat_id, group_my_id(*who.node)));
    ASSERT_TRUE(soon([&] {
      const Json c = card_from(who, admin);
      return c.is_object() && c.value("id", "") != before_id;
    }));
    const Json card = card_from(who, admin);
    ASSERT_OK(cmd_comm_group_join(*who.node, group_my_id(*admin.node), card["id"].get<std::string>()));
    ASSERT_TRUE(soon([&] { return joined(who); })) << comm_log_text(who) << comm_log_text(admin);
  }
  // `admin` makes «Семья» and brings in everyone of `others`, each its own contact.
  void grow(TestDevice& admin, const std::vector<TestDevice*>& others) {
    auto chat = cmd_comm_group_create(*admin.node, "Семья");
    ASSERT_OK(chat);
    chat_id = *chat;
    gid = chat_id.substr(4);
    for (TestDevice* o : others) befriend(admin, *o);
    for (TestDevice* o : others) invite_and_join(admin, *o);
  }
};

}  // namespace korvel::testing
