// A real node ("Анна") with a contact whose one device is a scripted "korvel/chat/1" peer
// on 127.0.0.1, on the harness's manual clock; helpers to read the communication log and
// the chat outbox; the node's store can be made to refuse writes of the outbox.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/link/node.h"
#include "features/chat/chat.h"
#include "features/cloud/cloud.h"
#include "features/contacts/contacts.h"
#include "platform/p2p/ticket.h"
#include "tests/features/delivery/chat_peer.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel::testing {

// The local Cloud's store as the node has it, but for writes of the chat outbox while
// `refuse_outbox` is set, and, while `one_at_a_time` is set, one document per write.
// Counts the writes that carry the outbox.
class OutboxFaultStore final : public CloudStoreApi {
 public:
  std::atomic<bool> refuse_outbox{false};
  std::atomic<bool> one_at_a_time{false};
  mutable std::atomic<int> outbox_writes{0};
  std::shared_ptr<CloudStoreApi> real;

  Result<nlohmann::json> get(LinkNode& node, std::string_view name) const override { return real->get(node, name); }
  Status put(LinkNode& node, std::string_view name, const nlohmann::json& value) const override {
    if (refuse_outbox && name == kChatOutboxDoc) return fail(ErrorKind::kDatabase, "диск полон");
    if (name == kChatOutboxDoc) ++outbox_writes;
    return real->put(node, name, value);
  }
  Status put_many(LinkNode& node,
                  std::span<const std::pair<std::string_view, const nlohmann::json*>> docs) const override {
    if (one_at_a_time) return fail(ErrorKind::kUnsupported, "по одному документу");
    for (const auto& d : docs) {
      if (d.first == kChatOutboxDoc) ++outbox_writes;
    }
    return real->put_many(node, docs);
  }
  bool is_open(LinkNode& node) const override { return real->is_open(node); }
};

// Puts the store above in place of the Cloud's.
class OutboxFaultFeature final : public Feature {
 public:
  explicit OutboxFaultFeature(std::shared_ptr<OutboxFaultStore> store) : store_(std::move(store)) {}
  std::string_view name() const override { return "outbox_fault"; }
  Status attach(FeatureSetup& setup) const override {
    store_->real = setup.test_publish_in_place<CloudStoreApi>(store_);
    return {};
  }

 private:
  std::shared_ptr<OutboxFaultStore> store_;
};

class PostmanFixture : public LinkHarness {
 protected:
  using Json = nlohmann::json;

  void SetUp() override {
    LinkHarness::SetUp();
    a_ = &device("Анна", a_options());
    ASSERT_OK(comm_profile_put(*a_->node, Json{{"id", "annaid"}, {"nick", "Анна"}, {"gender", "f"}, {"age", 30}}));
    peer_ = std::make_unique<ChatPeer>(*rt_);
    // The start-up announcement (the Cloud opened) has its targets before any contact
    // of the test exists.
    ASSERT_TRUE(eventually([&] { return !lines_with("связь: «я на связи» — ").empty(); }));
  }
  // The features of the node "Анна": every one of the host's by default.
  virtual LinkStartOptions options() { return TestDevice::loopback_options(); }
  // Those, and the test's own after them (they may stand in for what the others publish).
  LinkStartOptions a_options() {
    LinkStartOptions o = options();
    o.features.push_back(std::make_shared<OutboxFaultFeature>(store_));
    for (const auto& f : extra_features_) o.features.push_back(f);
    return o;
  }
  // "Анна" killed and started again on the same key and folder.
  void restart_a() {
    kill(*a_);
    start(*a_, a_options());
  }
  void TearDown() override {
    peer_->close(*rt_);
    for (auto& p : extra_peers_) p->close(*rt_);
    LinkHarness::TearDown();
  }

  LinkNode& node() { return *a_->node; }
  ChatState& chat() { return *chat_of(node()); }

  Json peer_device(std::string app = "veko") const {
    return Json{{"id", peer_->id()}, {"ticket", p2p::Ticket::format(peer_->addr())}, {"app", std::move(app)}};
  }
  // Saves the contact "boris" with these devices (the peer's by default).
  void add_contact(Json devices = nullptr, Json extra = Json::object()) {
    if (devices.is_null()) devices = Json::array({peer_device()});
    Json r = {{"id", "boris"}, {"nick", "Борис"}, {"state", "active"}, {"devices", devices}, {"key", "kb"}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    ASSERT_OK(contacts_save(node(), ContactList{r}));
  }
  // Saves the contacts "boris" and "vera", each with the peer's device.
  void add_boris_and_vera() {
    ContactList both;
    for (const char* id : {"boris", "vera"}) {
      both.push_back(Json{{"id", id}, {"nick", id}, {"state", "active"}, {"devices", Json::array({peer_device()})}});
    }
    ASSERT_OK(contacts_save(node(), both));
  }
  Status send(std::string_view text) { return chat_send_text(chat(), "boris", text, ""); }

  // The texts of the communication log, stamps cut off.
  std::vector<std::string> log_lines() { return comm_log_texts(node().data_dir / "comm.log"); }
  std::vector<std::string> lines_with(std::string_view part) {
    std::vector<std::string> out;
    for (auto& l : log_lines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Moves the clock on 1 s per 10 ms of real time until `cond` holds (at most `limit`
  // of test time).
  bool until(const std::function<bool()>& cond, int limit_s = 600) {
    for (int i = 0; i < limit_s * 10; ++i) {
      if (cond()) return true;
      if (i % 10 == 9) clock_->advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
  }
  // Waits in real time only, the clock standing still.
  bool soon(const std::function<bool()>& cond) { return eventually(cond, std::chrono::seconds(20)); }
  std::vector<Json> outbox() { return chat_outbox_items(chat()); }
  Json messages() {
    auto doc = chat_load(chat(), "boris");
    return doc && doc->contains("messages") ? (*doc)["messages"] : Json::array();
  }
  std::vector<std::string> kinds_sent(std::string_view kind) {
    std::vector<std::string> out;
    for (const Json& r : peer_->requests()) {
      if (r.value("t", "") == kind) out.push_back(r.value("t", ""));
    }
    return out;
  }
  std::vector<std::string> texts_received() {
    std::vector<std::string> out;
    for (const Json& r : peer_->requests()) {
      if (r.value("t", "") == "msg" && r["msg"].is_object()) out.push_back(r["msg"].value("text", ""));
    }
    return out;
  }

  static std::string read_file_or_empty(const std::filesystem::path& p) {
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) return {};
    return read_file(p);
  }

  std::shared_ptr<OutboxFaultStore> store_ = std::make_shared<OutboxFaultStore>();
  std::vector<std::shared_ptr<const Feature>> extra_features_;  // set before SetUp
  TestDevice* a_ = nullptr;
  std::unique_ptr<ChatPeer> peer_;
  std::vector<std::unique_ptr<ChatPeer>> extra_peers_;
};

}  // namespace korvel::testing
