// Group chats on real link nodes over the real endpoint on 127.0.0.1: a home that
// creates the group with the real command and members added by one commit carried
// through group_change_via_home, each joining from its Welcome.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/codec.h"
#include "features/chat/chat.h"
#include "features/cloud/cloud.h"
#include "features/groups/groups_internal.h"
#include "tests/features/groups/group_forming.h"
#include "tests/support/link_harness.h"

namespace korvel::testing {

class GroupNodes : public LinkHarness {
 protected:
  using Json = nlohmann::json;

  TestDevice& member(const std::string& name, const std::string& profile_id) {
    TestDevice& d = device(name);
    EXPECT_OK(kv_put(*d.node, "communicator", Json{{"id", profile_id}, {"nick", name}}));
    return d;
  }

  // H creates «Семья» and adds `members` in one commit made on H.
  void form(TestDevice& home, const std::vector<TestDevice*>& members) {
    auto chat = cmd_comm_group_create(*home.node, "Семья");
    ASSERT_OK(chat);
    chat_id = *chat;
    gid = chat_id.substr(4);
    std::vector<mls::Bytes> kps;
    Json roster = group_get(*home.node, gid)["state"];
    std::vector<Json> added;
    for (TestDevice* m : members) {
      auto kp = member_key_package(*m->node);
      ASSERT_OK(kp);
      kps.push_back(*kp);
      Json entry = group_my_device_entry(*m->node, gid);
      const std::string id = group_my_id(*m->node);
      roster["members"][id] = Json{{"nick", id}, {"devs", Json::array({entry})}};
      added.push_back(entry);
    }
    auto welcome = std::make_shared<std::optional<mls::Bytes>>();
    GroupPrepare prepare = adding_members(kps, roster, added, welcome);
    ASSERT_OK(drive(group_change_via_home(home.node, gid, prepare)));
    ASSERT_TRUE(*welcome);
    for (TestDevice* m : members) ASSERT_OK(join_from_welcome(*m->node, gid, **welcome));
  }

  // A change of the device's own nick in the roster (any member may make it); counts its
  // prepare steps and may claim another epoch than the one it was made on.
  GroupPrepare nick_to(std::string nick, std::shared_ptr<int> calls = nullptr, uint64_t epoch_shift = 0) {
    return [nick, calls, epoch_shift](LinkNode& n, const std::string& g) -> Result<PreparedChange> {
      if (calls) ++*calls;
      std::lock_guard lock(groups_state(n).mls_lock);
      MlsContext ctx = TRY(group_mls_client(n));
      mls::Bytes id = TRY(hex_decode(g));
      PreparedChange out;
      out.roster = TRY(group_mls_roster(ctx, id));
      Json roster = out.roster;
      roster["members"][group_my_id(n)]["nick"] = nick;
      GroupCommit c = TRY(group_mls_commit(ctx, id, {}, {}, {}, roster));
      group_mls_persist(n);
      out.commit = c.commit;
      out.epoch = c.epoch + epoch_shift;
      return out;
    };
  }

  uint64_t epoch_of(TestDevice& d) { return group_get(*d.node, gid).value("epoch", uint64_t{0}); }
  // The nick of `member` in d's stored roster.
  std::string nick_on(TestDevice& d, const std::string& member) {
    return group_get(*d.node, gid)["state"]["members"][member].value("nick", "");
  }

  Json messages(TestDevice& d) {
    auto doc = chat_load(*chat_of(*d.node), chat_id);
    return doc ? doc->value("messages", Json::array()) : Json::array();
  }
  // The first message whose "text" is `text`, or null.
  Json message_with(TestDevice& d, const std::string& text) {
    for (const Json& m : messages(d))
      if (m.value("text", "") == text) return m;
    return Json();
  }
  std::string comm_log_text(TestDevice& d) { return korvel::read_file(d.data() / "comm.log").value_or(""); }
  std::vector<Json> outbox(TestDevice& d) {
    auto doc = kv_get(*d.node, kGroupOutDoc);
    if (!doc || !doc->is_object()) return {};
    auto items = doc->value("items", Json::array());
    return std::vector<Json>(items.begin(), items.end());
  }
  // Waits with the manual clock moving on 1 s per 100 ms.
  bool soon(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return eventually(cond, limit, [this] { clock_->advance(std::chrono::seconds(1)); });
  }
  // Waits with the manual clock standing still.
  bool now_or_soon(const std::function<bool()>& cond) { return eventually(cond, std::chrono::seconds(20)); }

  std::string chat_id;
  std::string gid;
};

}  // namespace korvel::testing
