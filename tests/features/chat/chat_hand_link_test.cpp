// A contact's queue handed to an own device over the own-device link ("chat_hand" on
// "korvel/link/1") between real nodes in one process: the paired phone hands it over, the
// always-on device queues it under that contact; a device that is not paired is refused.
#include <string>

#include <gtest/gtest.h>

#include "core/environment.h"
#include "core/link/device_names.h"
#include "core/link/own_request.h"
#include "features/chat/chat.h"
#include "features/contacts/contacts.h"
#include "platform/p2p/ticket.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using testing::TestDevice;
using namespace std::chrono_literals;

class ChatHandLinkTest : public testing::LinkHarness {
 protected:
  void SetUp() override {
    LinkHarness::SetUp();
    phone_ = &device("Телефон");
    veko_ = &device("Veko");
    stranger_ = &device("Чужой");
    testing::pair_in_memory(*phone_, *veko_, true);
    // The stranger lists the Veko as its own device, the Veko does not list it: its
    // request reaches the Veko's link server, which has to refuse it.
    {
      std::lock_guard lock(stranger_->node->peers_mu);
      stranger_->node->peers.push_back(Peer{own_id(*veko_->node), "Veko", std::string(kStatePlatform),
                                            p2p::Ticket::format(veko_->node->endpoint.node_addr())});
    }
    ASSERT_OK(comm_profile_put(*veko_->node, Json{{"id", "anna"}, {"nick", "Анна"}, {"gender", "f"}, {"age", 30}}));
    // Boris's one device is nowhere: what the Veko queues stays queued.
    ASSERT_OK(contacts_save(*veko_->node, ContactList{Json{{"id", "boris"}, {"nick", "Борис"}, {"state", "active"},
                                                           {"key", "kb"}, {"devices", Json::array()}}}));
  }
  Json hand(TestDevice& from, Json request) {
    auto answer = drive(own_device_request(from.node, own_id(*veko_->node), std::move(request)));
    return answer ? *answer : Json{{"error", answer.error().message()}};
  }
  static Json item(const std::string& id, const std::string& text) {
    return Json{{"contact", "boris"}, {"msg", {{"id", id}, {"kind", "text"}, {"text", text}, {"ts", 1000}}}};
  }
  std::vector<Json> outbox() { return chat_outbox_items(*chat_of(*veko_->node)); }

  TestDevice* phone_ = nullptr;
  TestDevice* veko_ = nullptr;
  TestDevice* stranger_ = nullptr;
};

TEST_F(ChatHandLinkTest, ThePairedPhoneHandsItsQueueOverAndAStrangerIsRefused) {
  const Json request{{"t", "chat_hand"},
                     {"contact", "boris"},
                     {"items", {item("h1", "первое"), item("h2", "второе")}},
                     {"msgs",
                      {{{"id", "h1"}, {"kind", "text"}, {"text", "первое"}, {"out", true}, {"ts", 1000}},
                       {{"id", "h2"}, {"kind", "text"}, {"text", "второе"}, {"out", true}, {"ts", 1001}}}}};
  EXPECT_EQ(hand(*stranger_, request), (Json{{"error", "устройство не добавлено — отсканируйте QR заново"}}));
  EXPECT_TRUE(outbox().empty());

  EXPECT_EQ(hand(*phone_, request), (Json{{"ok", true}}));
  std::vector<std::string> queued;
  for (const Json& i : outbox()) queued.push_back(i["msg"].value("id", ""));
  EXPECT_EQ(queued, (std::vector<std::string>{"h1", "h2"}));
  auto doc = chat_load(*chat_of(*veko_->node), "boris");
  ASSERT_OK(doc);
  std::vector<std::string> shown;
  for (const Json& m : (*doc)["messages"]) shown.push_back(m.value("text", ""));
  EXPECT_EQ(shown, (std::vector<std::string>{"первое", "второе"}));
  // Handed over twice (the phone did not hear the first answer): each queue id once.
  EXPECT_EQ(hand(*phone_, request), (Json{{"ok", true}}));
  EXPECT_EQ(outbox().size(), 2u);
}

// Boris is a real node that knows the Veko as Anna's device (a relation has one key on both
// sides): the handed queue, one item in it twice, is delivered by the Veko's postman and reaches Boris's chat once each.
TEST_F(ChatHandLinkTest, HandedItemsReachTheContactOnceEach) {
  TestDevice& boris = device("Борис");
  ASSERT_OK(comm_profile_put(*boris.node, Json{{"id", "boris"}, {"nick", "Борис"}, {"gender", "m"}, {"age", 40}}));
  ASSERT_OK(contacts_save(*boris.node, ContactList{Json{{"id", "anna"}, {"nick", "Анна"}, {"state", "active"},
                                                        {"key", "kb"},
                                                        {"devices", {{{"id", own_id(*veko_->node)}, {"app", "veko"}}}}}}));
  const Json boris_device{{"id", own_id(*boris.node)},
                          {"ticket", p2p::Ticket::format(boris.node->endpoint.node_addr())},
                          {"app", "veko"}};
  ASSERT_OK(contacts_save(*veko_->node, ContactList{Json{{"id", "boris"}, {"nick", "Борис"}, {"state", "active"},
                                                         {"key", "kb"}, {"devices", {boris_device}}}}));
  const Json request{{"t", "chat_hand"},
                     {"contact", "boris"},
                     {"items", {item("h1", "первое"), item("h2", "второе"), item("h1", "первое")}}};
  EXPECT_EQ(hand(*phone_, request), (Json{{"ok", true}}));

  const auto texts_on_boris = [&] {
    std::vector<std::string> texts;
    auto doc = chat_load(*chat_of(*boris.node), "anna");
    if (doc) {
      for (const Json& m : (*doc)["messages"]) {
        if (m.value("kind", "") == "text") texts.push_back(m.value("text", ""));
      }
    }
    return texts;
  };
  ASSERT_TRUE(testing::eventually([&] { return texts_on_boris().size() >= 2 && outbox().empty(); }, 30s,
                                  [&] { clock_->advance(1s); }))
      << Json(texts_on_boris()).dump();
  EXPECT_EQ(texts_on_boris(), (std::vector<std::string>{"первое", "второе"}));
}

// Whether a device runs headless is its own environment's: a headless server in a test
// program whose other devices have a desktop has no Communicator to take a queue.
TEST_F(ChatHandLinkTest, AHeadlessServerTakesNoQueue) {
  auto env = std::make_shared<MemoryEnvironment>(clock_);
  env->set_headless(true);
  TestDevice& server = device("Сервер", TestDevice::loopback_options(env));
  testing::pair_in_memory(*phone_, server, true);
  const Json request{{"t", "chat_hand"}, {"contact", "boris"}, {"items", {item("h1", "первое")}}};
  auto answer = drive(own_device_request(phone_->node, own_id(*server.node), request));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "у сервера нет Коммуникатора");
  EXPECT_TRUE(chat_outbox_items(*chat_of(*server.node)).empty());
  // The Veko beside it, on the same test program, still takes it.
  EXPECT_EQ(hand(*phone_, request), (Json{{"ok", true}}));
}

}  // namespace
}  // namespace korvel
