// Group fan-out on 32 in-process nodes over the real endpoint on 127.0.0.1: an ordinary
// member posts 20 messages to the group, which its home hands to the other 30 members;
// beside it, in the same run, the same member sends the same 20 messages one-to-one to
// each of the other 31 nodes by chat. Prints group_fanout_ms, direct_ms and
// group_over_direct = direct_ms / group_fanout_ms.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "features/chat/chat.h"
#include "features/cloud/cloud.h"
#include "features/contacts/contacts.h"
#include "features/groups/groups_internal.h"
#include "platform/p2p/ticket.h"
#include "tests/features/groups/group_forming.h"
#include "tests/support/link_harness.h"

using namespace korvel;
using namespace korvel::testing;
using Json = nlohmann::json;

namespace {

constexpr int kNodes = 32;
constexpr int kMessages = 20;

size_t count_in(LinkNode& node, const std::string& chat_id) {
  auto doc = chat_load(*chat_of(node), chat_id);
  if (!doc || !doc->contains("messages")) return 0;
  size_t n = 0;
  for (const Json& m : (*doc)["messages"])
    if (m.value("kind", "") == "text" && !m.value("out", false)) ++n;
  return n;
}

// Milliseconds until every node of `nodes` holds `want` incoming texts in its chat
// `chat_of_node(i)`, at most 10 minutes; negative when that did not happen.
template <typename ChatOf>
double wait_all(const std::vector<TestDevice*>& nodes, ChatOf chat_of_node, size_t want,
                std::chrono::steady_clock::time_point t0) {
  const auto end = t0 + std::chrono::minutes(10);
  for (;;) {
    bool all = true;
    for (size_t i = 0; i < nodes.size() && all; ++i) all = count_in(*nodes[i]->node, chat_of_node(i)) >= want;
    const auto now = std::chrono::steady_clock::now();
    if (all) return std::chrono::duration<double, std::milli>(now - t0).count();
    if (now > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Json device_of(LinkNode& node) {
  return Json{{"id", own_id(node)}, {"ticket", p2p::Ticket::format(node.endpoint.node_addr())}, {"app", "veko"}};
}

}  // namespace

int main() {
  link_test_environment();
  LinkTestRuntime rt;
  std::vector<std::unique_ptr<TestDevice>> devices;
  for (int i = 0; i < kNodes; ++i) {
    devices.push_back(std::make_unique<TestDevice>());
    if (!start_device(*devices.back(), rt.runtime())) {
      std::fprintf(stderr, "link start failed\n");
      return 1;
    }
    const std::string id = "user" + std::to_string(i);
    if (!comm_profile_put(*devices.back()->node, Json{{"id", id}, {"nick", id}, {"gender", "m"}, {"age", 30}})) {
      std::fprintf(stderr, "profile not saved\n");
      return 1;
    }
  }
  TestDevice& home = *devices[0];
  TestDevice& sender = *devices[1];

  // The group: the home creates it and adds the other 31 in one commit; each joins from
  // the Welcome.
  auto chat = cmd_comm_group_create(*home.node, "Бенч");
  if (!chat) {
    std::fprintf(stderr, "group not created: %s\n", chat.error().long_text().c_str());
    return 1;
  }
  const std::string gid = chat->substr(4);
  Json roster = group_get(*home.node, gid)["state"];
  std::vector<mls::Bytes> kps;
  std::vector<Json> added;
  for (int i = 1; i < kNodes; ++i) {
    LinkNode& n = *devices[i]->node;
    auto kp = member_key_package(n);
    if (!kp) {
      std::fprintf(stderr, "no key package: %s\n", kp.error().long_text().c_str());
      return 1;
    }
    kps.push_back(*kp);
    Json entry = group_my_device_entry(n, gid);
    roster["members"][group_my_id(n)] = Json{{"nick", group_my_id(n)}, {"devs", Json::array({entry})}};
    added.push_back(entry);
  }
  auto welcome = std::make_shared<std::optional<mls::Bytes>>();
  GroupPrepare prepare = adding_members(kps, roster, added, welcome);
  Status formed = rt.runtime().block_on(group_change_via_home(home.node, gid, prepare));
  if (!formed || !*welcome) {
    std::fprintf(stderr, "group not formed\n");
    return 1;
  }
  for (int i = 1; i < kNodes; ++i) {
    if (!join_from_welcome(*devices[i]->node, gid, **welcome)) {
      std::fprintf(stderr, "join failed\n");
      return 1;
    }
  }

  // One-to-one: the sender and every other node know each other as contacts.
  ContactList mine;
  for (int i = 0; i < kNodes; ++i) {
    if (i == 1) continue;
    LinkNode& n = *devices[i]->node;
    const std::string key = "k" + std::to_string(i);
    mine.push_back(Json{{"id", group_my_id(n)}, {"nick", group_my_id(n)}, {"state", "active"},
                        {"devices", Json::array({device_of(n)})}, {"key", key}});
    Json back{{"id", "user1"}, {"nick", "user1"}, {"state", "active"},
              {"devices", Json::array({device_of(*sender.node)})}, {"key", key}};
    if (!contacts_save(n, ContactList{back})) return 1;
  }
  if (!contacts_save(*sender.node, mine)) return 1;

  std::vector<TestDevice*> others;
  for (int i = 0; i < kNodes; ++i)
    if (i != 1) others.push_back(devices[i].get());

  ChatState& sc = *chat_of(*sender.node);
  auto t0 = std::chrono::steady_clock::now();
  for (int m = 0; m < kMessages; ++m) (void)chat_send_text(sc, *chat, "группа " + std::to_string(m), "");
  const double fanout = wait_all(others, [&](size_t) { return *chat; }, kMessages, t0);

  t0 = std::chrono::steady_clock::now();
  for (int m = 0; m < kMessages; ++m)
    for (TestDevice* d : others) (void)chat_send_text(sc, group_my_id(*d->node), "лично " + std::to_string(m), "");
  const double direct = wait_all(others, [](size_t) { return std::string("user1"); }, kMessages, t0);

  std::printf("group_fanout_ms=%.0f\n", fanout);
  std::printf("direct_ms=%.0f\n", direct);
  std::printf("group_over_direct=%.2f\n", fanout > 0 && direct > 0 ? direct / fanout : 0.0);
  std::fflush(stdout);
  for (auto& d : devices) {
    p2p::Endpoint ep = d->node->endpoint;
    rt.runtime().block_on(ep.close());
  }
  return fanout > 0 && direct > 0 ? 0 : 1;
}
