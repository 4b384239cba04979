// Devices with the delivery feature on one runtime and a manual clock: helpers to read
// the transfer queue, its file and the events of one device.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "core/link/common.h"
#include "core/link/node.h"
#include "features/delivery/delivery.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel::testing {

class DeliveryHarness : public LinkHarness {
 protected:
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
