// A test feature that writes down the screen events a node emits (core/link/events.h),
// one text each: "away <reason> +own|-own" for BackFromAway, "screen <reason>" with
// " +chats" and " +contacts" as flagged for ScreenBack.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/link/feature.h"
#include "core/link/node.h"
#include "tests/support/test_util.h"

namespace korvel::testing {

class ScreenEventsFeature final : public Feature {
 public:
  explicit ScreenEventsFeature(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  std::string_view name() const override { return "screen_events"; }
  Status attach(FeatureSetup& setup) const override {
    setup.subscribe<BackFromAway>([log = log_](const Link&, const BackFromAway& back) {
      log->add("away " + back.reason + (back.own_devices ? " +own" : " -own"));
    });
    setup.subscribe<ScreenBack>([log = log_](const Link&, const ScreenBack& back) {
      log->add("screen " + back.reason + (back.sync_chats ? " +chats" : "") + (back.sync_contacts ? " +contacts" : ""));
    });
    return {};
  }

 private:
  std::shared_ptr<CallLog> log_;
};

}  // namespace korvel::testing
