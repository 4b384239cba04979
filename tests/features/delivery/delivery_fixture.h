// Devices with the delivery feature on one runtime and a manual clock: helpers to read
// the transfer queue, its file and the events of one device.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "features/cloud_nodes/cloud_nodes.h"
#include "features/delivery/delivery.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel::testing {

// The Cloud side that the delivery feature reaches, in place of the Cloud nodes
// feature's on the devices started with DeliveryHarness::cloud_side_options(). Until a
// test sets its steps it passes every call on to the real one; once set, a step left
// empty does nothing (outbox_names: none; storage_nodes: the kernel's list).
class CloudSideStandIn final : public TransferCloudApi {
 public:
  struct Steps {
    std::function<asio::awaitable<void>(Link)> queue_worker;
    std::function<asio::awaitable<void>(Link)> family_drain;
    std::function<std::vector<std::string>(LinkNode&)> outbox_names;
    std::function<void(LinkNode&, const std::vector<std::string>& qnames, bool all)> outbox_forget;
    std::function<std::vector<StorageCandidate>(LinkNode&)> storage_nodes;
  };
  void set(Steps steps) {
    std::lock_guard lock(mu_);
    steps_ = std::move(steps);
  }
  void set_real(std::shared_ptr<TransferCloudApi> real) {
    std::lock_guard lock(mu_);
    if (real) real_ = std::move(real);
  }

  asio::awaitable<void> queue_worker(Link node) const override {
    auto [steps, real] = copy();
    if (!steps && real) co_await real->queue_worker(node);
    if (steps && steps->queue_worker) co_await steps->queue_worker(node);
  }
  asio::awaitable<void> family_drain(Link node) const override {
    auto [steps, real] = copy();
    if (!steps && real) co_await real->family_drain(node);
    if (steps && steps->family_drain) co_await steps->family_drain(node);
  }
  std::vector<std::string> outbox_names(LinkNode& node) const override {
    auto [steps, real] = copy();
    if (!steps && real) return real->outbox_names(node);
    if (steps && steps->outbox_names) return steps->outbox_names(node);
    return {};
  }
  void outbox_forget(LinkNode& node, const std::vector<std::string>& qnames, bool all) const override {
    auto [steps, real] = copy();
    if (!steps && real) real->outbox_forget(node, qnames, all);
    if (steps && steps->outbox_forget) steps->outbox_forget(node, qnames, all);
  }
  std::vector<StorageCandidate> storage_nodes(LinkNode& node) const override {
    auto [steps, real] = copy();
    if (!steps && real) return real->storage_nodes(node);
    if (steps && steps->storage_nodes) return steps->storage_nodes(node);
    return cloud_storage_nodes(node);
  }

 private:
  std::pair<std::optional<Steps>, std::shared_ptr<TransferCloudApi>> copy() const {
    std::lock_guard lock(mu_);
    return {steps_, real_};
  }
  mutable std::mutex mu_;
  std::optional<Steps> steps_;
  std::shared_ptr<TransferCloudApi> real_;
};

// A test feature, listed after the Cloud nodes feature, that puts `stand_in` in its place.
class CloudSideStandInFeature final : public Feature {
 public:
  explicit CloudSideStandInFeature(std::shared_ptr<CloudSideStandIn> stand_in) : stand_in_(std::move(stand_in)) {}
  std::string_view name() const override { return "cloud_side_stand_in"; }
  Status attach(FeatureSetup& setup) const override {
    stand_in_->set_real(setup.test_publish_in_place<TransferCloudApi>(stand_in_));
    return {};
  }

 private:
  std::shared_ptr<CloudSideStandIn> stand_in_;
};

class DeliveryHarness : public LinkHarness {
 protected:
  // The options of a device whose Cloud side is `cloud_side_`.
  LinkStartOptions cloud_side_options() const {
    LinkStartOptions o = TestDevice::loopback_options();
    o.features.push_back(std::make_shared<CloudSideStandInFeature>(cloud_side_));
    return o;
  }
  const std::shared_ptr<CloudSideStandIn> cloud_side_ = std::make_shared<CloudSideStandIn>();

  // Waits for `cond`, moving the manual clock on by 1 s per 100 ms of real time.
  bool wait_for(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return eventually(cond, limit, [this] { clock_->advance(std::chrono::seconds(1)); });
  }

  // Waits for `cond` without moving the clock.
  static bool wait_still(const std::function<bool()>& cond) { return eventually(cond, std::chrono::seconds(30)); }

  static std::vector<TrItem> items(TestDevice& d) { return transfer_snapshot(*d.node); }
  static TrItem item(TestDevice& d, std::string_view id) {
    auto t = transfer_find(*d.node, id);
    EXPECT_TRUE(t.has_value()) << id;
    return t ? *t : TrItem{};
  }
  // The items of the device's transit.json as it is on disk.
  static std::vector<TrItem> saved_items(TestDevice& d) {
    auto text = korvel::read_file(d.data() / "transit.json");
    if (!text) return {};
    auto saved = transfer_saved_visit_map(*text);
    return saved ? saved->items : std::vector<TrItem>{};
  }
  static std::vector<Pending> saved_pending(TestDevice& d) {
    auto text = korvel::read_file(d.data() / "transit.json");
    if (!text) return {};
    auto saved = transfer_saved_visit_map(*text);
    return saved ? saved->pending : std::vector<Pending>{};
  }
  // An item of batch "B" named "f", for put.
  static TrItem tr(std::string dir, std::string status, std::string id = {}, std::string peer = {}) {
    TrItem t;
    t.id = std::move(id);
    t.dir = std::move(dir);
    t.batch = "B";
    t.name = "f";
    t.status = std::move(status);
    t.peer = std::move(peer);
    return t;
  }

  // An item made by the queue's own entry points and then given the fields of `t` (an
  // "out" item keeps the id the queue made; it is returned).
  static TrItem put(TestDevice& d, TrItem t) {
    if (t.ts == 0) t.ts = link_now_ms(*d.node);
    if (t.dir == "out") {
      transfer_enqueue_out(d.node, t.qname, t.name, t.size, t.batch);
      t.id = transfer_snapshot(*d.node).back().id;
    } else {
      nlohmann::json files = nlohmann::json::array({{{"id", t.id}, {"name", t.name}, {"size", t.size}}});
      (void)transfer_check_have(d.node, {{"batch", t.batch}, {"files", files}}, t.peer, {});
    }
    EXPECT_TRUE(transfer_change(*d.node, t.id, [&](TrItem& x) { x = t; }));
    return t;
  }

};

}  // namespace korvel::testing
