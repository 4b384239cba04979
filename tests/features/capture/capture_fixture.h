// A core's service state on a runtime of its own, without a link: the capture commands
// work before the link starts. The output callback's events are kept in order.
#pragma once

#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "core/service/service.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel::testing {

// Real time, as a microphone delivers it (a bare lavfi source runs as fast as it can).
inline constexpr const char* kToneInput = "-re -f lavfi -i sine=frequency=440:sample_rate=48000";

class CaptureFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KORVEL_MIC_INPUT", kToneInput, 1);
    ::unsetenv("KORVEL_FFMPEG");
    rt_ = std::move(*Runtime::create());
    state_.data_dir = dir_.path();
    state_.output = make_sink([log = events_](std::string text) { log->add(std::move(text)); });
    state_.tasks = rt_->executor();
  }
  void TearDown() override { rt_->shutdown(); }

  // The events of one type, in order.
  std::vector<nlohmann::json> of(std::string_view type) const {
    std::vector<nlohmann::json> out;
    for (const auto& t : events_->texts()) {
      nlohmann::json e = nlohmann::json::parse(t);
      if (e["type"] == type) out.push_back(e);
    }
    return out;
  }
  // The state events of `type` ("mic_state", "cam_state") with "on" equal to `on`.
  std::vector<nlohmann::json> states(std::string_view type, bool on) const {
    std::vector<nlohmann::json> out;
    for (auto& e : of(type)) {
      if (e["on"] == on) out.push_back(e);
    }
    return out;
  }

  TempDir dir_;
  std::unique_ptr<Runtime> rt_;
  ServiceState state_;
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

}  // namespace korvel::testing
