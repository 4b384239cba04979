// Pieces shared by the tests of the service side: a sink that records events, a stand-in
// for the link node, and a ServiceState on a real runtime and a real store.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/runtime.h"
#include "core/diag.h"
#include "core/journal.h"
#include "core/service/link_node.h"
#include "core/service/service.h"
#include "core/store.h"
#include "tests/support/command_index.h"
#include "tests/support/test_util.h"

namespace korvel::testing {

// The number of texts that are events of "type".
inline size_t count_of_type(const std::vector<std::string>& texts, std::string_view type) {
  size_t n = 0;
  for (const auto& t : texts) {
    auto j = nlohmann::json::parse(t, nullptr, false);
    if (j.is_object() && j.value("type", "") == type) ++n;
  }
  return n;
}

// Records every event text the core pushes; safe from any thread.
class EventLog {
 public:
  SharedSink sink() {
    return make_sink([this](std::string text) {
      {
        std::lock_guard lock(mu_);
        texts_.push_back(std::move(text));
      }
      cv_.notify_all();
    });
  }

  std::vector<std::string> texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }

  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> out;
    for (const auto& t : texts()) out.push_back(nlohmann::json::parse(t));
    return out;
  }

  // Events of the given "type".
  std::vector<nlohmann::json> of_type(std::string_view type) const {
    std::vector<nlohmann::json> out;
    for (auto& e : events()) {
      if (e.value("type", "") == type) out.push_back(e);
    }
    return out;
  }

  void clear() {
    std::lock_guard lock(mu_);
    texts_.clear();
  }

  // Waits until `pred` holds for the recorded texts.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing::scaled(limit), [&] { return pred(texts_); });
  }

  bool wait_count(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return wait_for([n](const auto& t) { return t.size() >= n; }, limit);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> texts_;
};

// Stands in for the link node: the gates' answers are switches, the calls are counted.
class FakeLink : public LinkControl {
 public:
  std::atomic<bool> locked{false};
  std::atomic<bool> stealth{false};
  std::atomic<int> lock_saves{0};
  std::atomic<int> stealth_emits{0};
  std::atomic<int> refreshes{0};

  bool is_browser_locked() override { return locked; }
  bool stealth_is_on() override { return stealth; }
  void lock_state_save() override { ++lock_saves; }
  void stealth_emit_state() override { ++stealth_emits; }
  void refresh_own_record() override { ++refreshes; }
  nlohmann::json link_status_text() override { return "Ноутбук: напрямую"; }
};

// A ServiceState on a real runtime and store in a temporary folder.
class ServiceFixture : public ::testing::Test {
 protected:
  explicit ServiceFixture(RuntimeOptions rt = {}) {
    auto r = Runtime::create(std::move(rt));
    EXPECT_TRUE(r.has_value());
    runtime_ = std::move(*r);
    auto store = store_open(dir_.path());
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().long_text());
    state_ = std::make_unique<ServiceState>();
    state_->data_dir = dir_.path();
    state_->device_name = "Linux";
    state_->store = std::move(*store);
    state_->output = log_.sink();
    state_->link_slot = std::make_shared<LinkSlot>();
    state_->name_cell = std::make_shared<NameCell>();
    state_->tasks = runtime_->executor();
    state_->commands = host_command_index();
  }

  ~ServiceFixture() override {
    // Handlers may have installed this fixture's output as the log's or journal's sink.
    diag_sink_clear();
    journal_sink_clear();
    state_.reset();
    runtime_->shutdown();
  }

  std::shared_ptr<FakeLink> start_link() {
    auto link = std::make_shared<FakeLink>();
    state_->link_slot->set(link);
    return link;
  }

  TempDir dir_;
  EventLog log_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<ServiceState> state_;
};

}  // namespace korvel::testing
