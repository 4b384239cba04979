// Helpers of the PIN, lock, Cloud-opening and shared-settings tests: captured journal
// entries, an own-device request double that hands each request to the other real
// node's server function, and a bounded wait for detached tasks.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "core/journal.h"
#include "core/link/common.h"
#include "core/link/node.h"
#include "core/link/own_request.h"
#include "core/link/tarni.h"
#include "features/security/pin.h"
#include "features/security/security.h"
#include "tests/core/link/node_fixture.h"

namespace korvel::testing {

// The journal entries appended while it lives: {"at","detail","kind","text"}.
class JournalLog {
 public:
  JournalLog() {
    auto st = state_;
    journal_sink_set(make_sink([st](std::string text) {
      auto v = json::parse(text);
      if (!v || !v->is_object() || !v->contains("item")) return;
      std::lock_guard lock(st->mu);
      st->items.push_back((*v)["item"]);
    }));
  }
  ~JournalLog() { journal_sink_clear(); }

  std::vector<nlohmann::json> items() const {
    std::lock_guard lock(state_->mu);
    return state_->items;
  }
  // How many entries have exactly this text.
  int count(std::string_view text) const {
    int n = 0;
    for (const auto& e : items()) n += e.value("text", "") == text ? 1 : 0;
    return n;
  }
  // The entry with this text (the last one), or null.
  nlohmann::json find(std::string_view text) const {
    nlohmann::json found;
    for (const auto& e : items()) {
      if (e.value("text", "") == text) found = e;
    }
    return found;
  }
  // Position of the first entry with this text, or -1.
  int index_of(std::string_view text) const {
    auto all = items();
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].value("text", "") == text) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<nlohmann::json> items;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Polls `cond` every 2 ms for up to 5 s of real time.
inline bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

// Stands in for the own-device request between real nodes of one process: a request to a
// registered node is served by that node's own server function, with the sender's id;
// other ids fail as an unreachable device would. Every request is recorded.
class OwnRequestDouble {
 public:
  // Registers a started node and makes the double its own-device request.
  void add(const Link& node) {
    {
      std::lock_guard lock(state_->mu);
      state_->nodes[own_id(*node)] = node;
    }
    auto st = state_;
    set_own_device_request(*node, [st](Link from, std::string id, nlohmann::json req) {
      return serve(st, std::move(from), std::move(id), std::move(req));
    });
  }
  // A device that answers `answer` to everything (after recording the request).
  void answer_with(const std::string& id, nlohmann::json answer) {
    std::lock_guard lock(state_->mu);
    state_->fixed[id] = std::move(answer);
  }
  struct Sent {
    std::string from, to;
    nlohmann::json req;
  };
  std::vector<Sent> sent() const {
    std::lock_guard lock(state_->mu);
    return state_->sent;
  }
  size_t sent_count(std::string_view kind) const {
    size_t n = 0;
    for (const auto& s : sent()) n += s.req.value("t", "") == kind ? 1 : 0;
    return n;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::map<std::string, Link> nodes;
    std::map<std::string, nlohmann::json> fixed;
    std::vector<Sent> sent;
  };

  static asio::awaitable<Result<nlohmann::json>> serve(std::shared_ptr<State> st, Link from, std::string id,
                                                       nlohmann::json req) {
    Link target;
    std::optional<nlohmann::json> fixed;
    const std::string sender = own_id(*from);
    {
      std::lock_guard lock(st->mu);
      st->sent.push_back({sender, id, req});
      if (auto it = st->fixed.find(id); it != st->fixed.end()) fixed = it->second;
      if (auto it = st->nodes.find(id); it != st->nodes.end()) target = it->second;
    }
    if (fixed) co_return *fixed;
    if (!target) co_return fail(ErrorKind::kClosed, "нет прямой связи с устройством");
    const std::string kind = req.value("t", "");
    if (kind == "lock") co_return link_lock_serve(*target, req);
    if (kind == "tarni") co_return tarni_serve(*target, sender, req);
    if (kind == "security") {
      auto r = link_security_serve(*target, req);
      if (!r) co_return nlohmann::json{{"error", r.error().long_text()}};
      co_return *r;
    }
    co_return nlohmann::json{{"error", "неизвестный запрос"}};
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs link start for `dev` on a strand of the runtime's workers and waits for it on this
// thread. Unlike a wait through a context of the calling thread, nothing is posted back to
// a context that may already be gone when the wait ends.
inline Result<Link> start_device(TestDevice& dev, Runtime& rt,
                                 LinkStartOptions options = TestDevice::loopback_options()) {
  if (dev.name->get().empty()) dev.name->set("Тестовое устройство");
  auto done = std::make_shared<std::promise<Result<Link>>>();
  auto result = done->get_future();
  asio::co_spawn(asio::make_strand(rt.executor()), link_start(dev.args(), std::move(options)),
                 [done](std::exception_ptr e, Result<Link> r) {
                   if (e) r = fail(ErrorKind::kOther, "link start threw");
                   done->set_value(std::move(r));
                 });
  Result<Link> r = result.get();
  if (r) dev.node = *r;
  return r;
}

// Waits until the start-up network watch of a started device has published the link
// state (link start publishes it once, the watch once more) and so has made its one push
// to the own devices it knew; tests that count requests pair only after it.
inline bool wait_start_pushes(TestDevice& dev) {
  return eventually([&] { return dev.events->of("link", "state").size() >= 2; });
}

// Pairs two started devices in memory: each lists the other in its peer list.
inline void pair_in_memory(TestDevice& a, TestDevice& b) {
  auto add = [](TestDevice& to, TestDevice& other, const char* name) {
    std::lock_guard lock(to.node->peers_mu);
    to.node->peers.push_back(Peer{own_id(*other.node), name, "Linux", ""});
  };
  add(a, b, "Второе");
  add(b, a, "Первое");
}

}  // namespace korvel::testing
