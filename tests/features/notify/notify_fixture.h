// Devices with the notify feature on one runtime and a manual clock, and the wake
// service's stand-in on 127.0.0.1.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "core/link/device_names.h"
#include "core/link/node.h"
#include "features/notify/notify.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"
#include "tests/support/wake_service.h"

namespace korvel::testing {

class NotifyHarness : public LinkHarness {
 protected:
  void SetUp() override {
    LinkHarness::SetUp();
    service_ = std::make_unique<WakeServiceStandIn>(*rt_);
    service_->start();
  }
  void TearDown() override {
    service_.reset();
    LinkHarness::TearDown();
  }

  // Waits for `cond`, moving the manual clock on by 1 s per 100 ms of real time.
  bool wait_for(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return eventually(cond, limit, [this] { clock_->advance(std::chrono::seconds(1)); });
  }
  // Waits for `cond` without moving the clock.
  // Longer than one delivery attempt to an offline device may take (its own limit is 30 s).
  static bool wait_still(const std::function<bool()>& cond) { return eventually(cond, std::chrono::seconds(75)); }

  static NotifyFeatureState& st(TestDevice& d) { return d.node->feature<NotifyFeatureState>(); }

  static std::string file_text(const TestDevice& d, const char* name) {
    auto t = korvel::read_file(d.data() / name);
    return t ? *t : std::string("<none>");
  }

  // Each lists the other with its current ticket (after a restart the port is new).
  static void pair_again(TestDevice& a, TestDevice& b) {
    for (TestDevice* d : {&a, &b}) {
      std::lock_guard lock(d->node->peers_mu);
      d->node->peers.clear();
    }
    pair_in_memory(a, b, true);
  }

  // `phone`'s record as `desktop` keeps it: a phone with the wake pair it registered; its
  // stamp stays above every record the phone itself sends.
  static void mark_phone(TestDevice& desktop, TestDevice& phone) {
    WakePair pair = wake_own_pair(*phone.node);
    DevRec rec;
    rec.id = own_id(*phone.node);
    rec.name = "Телефон";
    rec.kind = "phone";
    rec.wake_id = pair.id;
    rec.wake_key = pair.key;
    rec.ver = uint64_t{1} << 62;
    std::lock_guard lock(desktop.node->topo_mu);
    desktop.node->topo[rec.id] = rec;
  }

  // For a test whose parties are no active contacts: the announce after a registration
  // withdraws their pairs by itself (as it should), racing the test's own withdrawals.
  // Without the postman nothing announces.
  TestDevice& device_without_announce(std::string name) {
    LinkStartOptions o = TestDevice::loopback_options();
    std::erase_if(o.features, [](const auto& f) { return f->name() == "delivery"; });
    return device(std::move(name), std::move(o));
  }

  // A token set on `d` and its own pair registered with the stand-in.
  void register_token(TestDevice& d, const std::string& token) {
    wake_set_token(d.node, token);
    ASSERT_TRUE(wait_for([&] { return !wake_own_pair(*d.node).id.empty(); }));
  }

  std::unique_ptr<WakeServiceStandIn> service_;
};

}  // namespace korvel::testing
