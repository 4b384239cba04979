// Real link nodes for tests: each with its own temporary data directory, started by the
// real link start on 127.0.0.1 without relay or discovery, its events collected.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/runtime.h"
#include "core/link/link_start.h"
#include "core/link/node.h"
#include "core/service/service.h"
#include "host/features.h"
#include "tests/support/test_util.h"

namespace korvel::testing {

// The events one node sent, in order; thread-safe.
class EventLog {
 public:
  void add(std::string text) {
    std::lock_guard lock(mu_);
    texts_.push_back(std::move(text));
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mu_);
    return texts_;
  }
  // The parsed events whose "type" (and "kind", when given) match.
  std::vector<nlohmann::json> of(std::string_view type, std::string_view kind = {}) const {
    std::vector<nlohmann::json> out;
    for (const auto& t : texts()) {
      auto v = json::parse(t);
      if (!v || !v->is_object() || v->value("type", "") != type) continue;
      if (!kind.empty() && v->value("kind", "") != kind) continue;
      out.push_back(*v);
    }
    return out;
  }
  // Position of the first event matching type/kind, or -1.
  int index_of(std::string_view type, std::string_view kind = {}) const {
    auto all = texts();
    for (size_t i = 0; i < all.size(); ++i) {
      auto v = json::parse(all[i]);
      if (v && v->is_object() && v->value("type", "") == type && (kind.empty() || v->value("kind", "") == kind)) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  // Position of the last event matching type/kind, or -1.
  int last_index_of(std::string_view type, std::string_view kind = {}) const {
    auto all = texts();
    for (size_t i = all.size(); i-- > 0;) {
      auto v = json::parse(all[i]);
      if (v && v->is_object() && v->value("type", "") == type && (kind.empty() || v->value("kind", "") == kind)) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  void clear() {
    std::lock_guard lock(mu_);
    texts_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
};

// Keeps the environment free of outside services for the whole test program.
inline void link_test_environment() {
  ::setenv("KORVEL_RELAY_URL", "", 1);
  ::setenv("KORVEL_DISCOVERY_URL", "", 1);
}

// A runtime shared by the nodes of one test.
class LinkTestRuntime {
 public:
  LinkTestRuntime() {
    link_test_environment();
    auto rt = Runtime::create();
    EXPECT_TRUE(rt.has_value());
    runtime_ = std::move(*rt);
  }
  ~LinkTestRuntime() { runtime_->shutdown(); }
  Runtime& runtime() { return *runtime_; }

 private:
  std::unique_ptr<Runtime> runtime_;
};

// One device: a data directory, an event log and (after start) its node.
struct TestDevice {
  TempDir dir;
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  std::shared_ptr<NameCell> name = std::make_shared<NameCell>();
  std::vector<std::shared_ptr<LinkControl>> published;  // what the handover received
  Link node;

  std::filesystem::path data() const { return dir.path() / "data"; }

  LinkStartArgs args() {
    LinkStartArgs a;
    a.data_dir = data();
    a.recv_dir = dir.path() / "recv";
    a.cloud_dir = dir.path() / "cloud";
    auto log = events;
    a.output = make_sink([log](std::string t) { log->add(std::move(t)); });
    a.name_cell = name;
    a.publish = [this](std::shared_ptr<LinkControl> n) { published.push_back(std::move(n)); };
    return a;
  }

  static LinkStartOptions loopback_options() {
    LinkStartOptions o;
    o.bind_addrs = {p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0)};
    o.relay_url = std::optional<std::string>();
    o.discovery_url = std::optional<std::string>();
    o.dht = false;
    o.features = host_features();
    return o;
  }

  // Runs link start to its end on the runtime's workers.
  Result<Link> start(Runtime& rt, LinkStartOptions options = loopback_options()) {
    if (name->get().empty()) name->set("Тестовое устройство");
    auto a = args();
    // On the workers, as the service runs it; the test thread only waits for the result.
    struct Job {
      LinkStartArgs args;
      LinkStartOptions options;
      std::promise<Result<Link>> done;
    };
    auto job = std::make_shared<Job>();
    job->args = std::move(a);
    job->options = std::move(options);
    auto result = job->done.get_future();
    spawn(
        rt.executor(),
        [job]() -> asio::awaitable<void> {
          LinkStartArgs args = job->args;
          LinkStartOptions opts = job->options;
          Result<Link> r = co_await link_start(std::move(args), std::move(opts));
          job->done.set_value(std::move(r));
        },
        "test link start");
    Result<Link> r = result.get();
    if (r) node = *r;
    return r;
  }
};

}  // namespace korvel::testing
