// The multi-device harness of the link tests: real link nodes in one test process, each
// with its own temporary data directory, over the real endpoint on 127.0.0.1 without relay
// or discovery, on a runtime whose clock the test injects; devices paired directly (each
// lists the other) or by the pairing protocol itself; captured events and journal entries;
// an own-device request double that hands requests to the other real node.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "core/link/feature.h"
#include "core/link/link_start.h"
#include "core/link/node.h"
#include "core/service/service.h"
#include "tests/support/test_util.h"

namespace korvel::testing {

// The events one node sent, in order; thread-safe.
class EventLog {
 public:
  void add(std::string text);
  std::vector<std::string> texts() const;
  // The parsed events whose "type" (and "kind", when given) match.
  std::vector<nlohmann::json> of(std::string_view type, std::string_view kind = {}) const;
  // Position of the first (last) event matching type/kind, or -1.
  int index_of(std::string_view type, std::string_view kind = {}) const;
  int last_index_of(std::string_view type, std::string_view kind = {}) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
};

// The journal entries appended while it lives: {"at","detail","kind","text"}.
class JournalLog {
 public:
  JournalLog();
  ~JournalLog();
  std::vector<nlohmann::json> items() const;
  // How many entries have exactly this text.
  int count(std::string_view text) const;
  // The entry with this text (the last one), or null.
  nlohmann::json find(std::string_view text) const;
  // Position of the first entry with this text, or -1.
  int index_of(std::string_view text) const;

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<nlohmann::json> items;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Keeps the environment free of outside services for the whole test program.
void link_test_environment();

// A runtime shared by the nodes of one test, on the process clock.
class LinkTestRuntime {
 public:
  LinkTestRuntime();
  ~LinkTestRuntime();
  Runtime& runtime() { return *runtime_; }

 private:
  std::unique_ptr<Runtime> runtime_;
};

// One device: a data directory, an event log and (after start) its node.
struct TestDevice {
  ~TestDevice();
  TempDir dir;
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  std::shared_ptr<NameCell> name = std::make_shared<NameCell>();
  std::vector<std::shared_ptr<LinkControl>> published;  // what the handover received
  // Sees each event text first; true keeps it out of `events` (a bench counting bulk output).
  std::function<bool(const std::string&)> tap;
  Link node;

  std::filesystem::path data() const { return dir.path() / "data"; }
  LinkStartArgs args();
  // On 127.0.0.1 only, no relay, discovery or DHT, with every feature of the host.
  static LinkStartOptions loopback_options();
  // The same, in the node's environment `env`.
  static LinkStartOptions loopback_options(std::shared_ptr<Environment> env);
  // Runs link start to its end (start_device).
  Result<Link> start(Runtime& rt, LinkStartOptions options = loopback_options());
};

// A test feature, listed after the one that publishes I, that puts `stand_in` in that
// one's place (FeatureSetup::test_publish_in_place).
template <typename I>
class StandInFeature final : public Feature {
 public:
  explicit StandInFeature(std::shared_ptr<I> stand_in) : stand_in_(std::move(stand_in)) {}
  std::string_view name() const override { return "stand_in"; }
  Status attach(FeatureSetup& setup) const override {
    (void)setup.test_publish_in_place<I>(stand_in_);
    return {};
  }

 private:
  std::shared_ptr<I> stand_in_;
};

// The options `o` with `stand_in` published in place of the host's I.
template <typename I>
LinkStartOptions with_stand_in(std::shared_ptr<I> stand_in, LinkStartOptions o = TestDevice::loopback_options()) {
  o.features.push_back(std::make_shared<StandInFeature<I>>(std::move(stand_in)));
  return o;
}

// Runs link start for `dev` on a strand of the runtime's workers and waits for it on this
// thread. Unlike a wait through a context of the calling thread, nothing is posted back to
// a context that may already be gone when the wait ends.
Result<Link> start_device(TestDevice& dev, Runtime& rt, LinkStartOptions options = TestDevice::loopback_options());

// Ends devices that a program keeps beside a LinkTestRuntime (a bench), as LinkHarness
// ends its own: closes their endpoints, shuts the runtime down and lets the nodes go while
// their folders are still there, so nothing writes into a folder that is being removed
// (such a save leaves the folder behind).
void stop_devices(Runtime& rt, std::initializer_list<TestDevice*> devices);

// Removes the local Cloud that link start created, as on a device that never had one.
// What the start set off (the group outbox's first look, kicked when the Cloud opened)
// may still read the Cloud, and a read opens, so creates, it: removed again until it
// stays gone. False when it kept coming back.
bool forget_local_cloud(LinkNode& node);
// Closes the local Cloud behind the security state's back (no lock, no stealth mode), as
// tests of what a closed Cloud refuses do: anything that reads it opens it again through
// the device key, so it is closed again until it stays closed.
bool close_local_cloud(LinkNode& node);

// Waits until the start-up network watch of a started device has published the link
// state (link start publishes it once, the watch once more) and so has made its one push
// to the own devices it knew; tests that count requests pair only after it.
bool wait_start_pushes(TestDevice& dev);

// Runs `task` on the runtime's workers and waits for it in real time, without moving the
// clock. A task that has not ended after 30 s still refers to the caller's state, so the
// test program stops there.
template <typename T>
T run_real_time(Runtime& rt, asio::awaitable<T> task) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  spawn(
      rt.executor(),
      [](asio::awaitable<T> t, std::shared_ptr<std::promise<T>> p) -> asio::awaitable<void> {
        p->set_value(co_await std::move(t));
      }(std::move(task), p),
      "test run");
  if (f.wait_for(scaled(std::chrono::seconds(30))) != std::future_status::ready) {
    ADD_FAILURE() << "task did not end within " << scaled(std::chrono::seconds(30)).count() << " ms";
    print_own_stacks();
    std::abort();
  }
  return f.get();
}

// Pairs two started devices directly, in memory: each lists the other in its peer list
// (as "Второе" and "Первое"), with the other's ticket when `with_ticket`.
void pair_in_memory(TestDevice& a, TestDevice& b, bool with_ticket = false);

// Puts `from`'s own record, as `from` publishes it now, into `to`'s device tree, as if it
// had arrived from `from`; false when `from` has no own record yet.
bool learn_own_record(TestDevice& to, TestDevice& from);

// Records `other` in `on`'s device tree as a present device of `kind` named «Узел», so
// that `on` counts it as a storage device when the kind is "nas", "server" or "desktop".
void mark_device_kind(TestDevice& on, TestDevice& other, std::string_view kind = "desktop");

// Stands in for the own-device request between real nodes of one process: a request to a
// registered node is served by the server function of its kind on that node, with the
// sender's id; other ids fail as an unreachable device would. Every request is recorded.
// The shared settings' "tarni" is served from the start; tests add the kinds they need.
class OwnRequestDouble {
 public:
  using Serve = std::function<Result<nlohmann::json>(LinkNode& target, const std::string& sender,
                                                     const nlohmann::json& request)>;
  OwnRequestDouble();
  // Takes the double out of the nodes it serves again, so that their handles do not keep
  // one another alive through it.
  ~OwnRequestDouble();
  OwnRequestDouble(const OwnRequestDouble&) = delete;
  OwnRequestDouble& operator=(const OwnRequestDouble&) = delete;
  // Registers a started node and makes the double its own-device request.
  void add(const Link& node);
  // Serves `kind` with `serve` on every registered node.
  void serve_kind(std::string kind, Serve serve);
  // A device that answers `answer` to everything (after recording the request).
  void answer_with(const std::string& id, nlohmann::json answer);
  struct Sent {
    std::string from, to;
    nlohmann::json req;
  };
  std::vector<Sent> sent() const;
  size_t sent_count(std::string_view kind) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A test with N devices on one runtime whose clock the test moves by hand. TearDown closes
// every endpoint, stops the runtime and drops the routers.
class LinkHarness : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts `d` on this test's runtime and clock.
  void start(TestDevice& d, LinkStartOptions o = TestDevice::loopback_options());
  // A new device of this test, started under `name`.
  TestDevice& device(std::string name, LinkStartOptions o = TestDevice::loopback_options());
  // Stops a device's node as if its program ended: its endpoint closes and its store is
  // retired (its tasks, still running until TearDown, can no longer write the folder);
  // start() brings it back on the same key and folder.
  void stop(TestDevice& d);
  // Stops a device's node as if its program was killed: nothing more leaves it, not even
  // the close of its connections. start() brings it back on the same key and port.
  void kill(TestDevice& d);
  // A node built without link start: its own endpoint on 127.0.0.1 and, when `serve`, a
  // router with only the "korvel/link/1" request server; no kind is served ("ping"
  // answers "pong"), so a test installs the handlers it needs. `events`: the subscribers
  // of the kernel's events on it (a feature's would be filled at attach).
  Link bare_node(bool serve = true, FeatureEvents events = {});
  // The same with features of its own: each one's attach runs as link start runs it, and
  // its states, published interfaces (stand-ins included), event subscribers (in place of
  // `events`) and build steps go onto the node (its kinds and start steps do not, nor its
  // protocols unless `serve_features`), in `env` (null: the process's on the harness
  // clock), with its events going to `sink` and `peers` as its own devices.
  struct BareOptions {
    bool serve = true;
    FeatureEvents events;
    FeatureList features;
    std::shared_ptr<Environment> env;
    SharedSink sink;
    std::vector<Peer> peers;
    // With `serve`, the router serves the features' protocols too, as link start's does,
    // and the node has a name cell of its own.
    bool serve_features = false;
  };
  Link bare_node(BareOptions options);
  // The data folder of a bare node.
  const std::filesystem::path& bare_dir(const Link& node) const;
  // Lets a bare node go: the harness keeps no handle of it from now on (its folder stays
  // until TearDown), so the test's own handles are the last ones; a bare node runs no
  // task of link start that would keep it. Its endpoint is the test's to close.
  void release_bare(const Link& node);

  // Runs `task` on the workers and moves the manual clock on (1 s per 100 ms of real time)
  // while it runs, so that the bounded waits inside it end in test time.
  template <typename T>
  T drive(asio::awaitable<T> task) {
    auto f = start_task(std::move(task), "test drive");
    (void)eventually([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                     std::chrono::seconds(60), [this] { clock_->advance(std::chrono::seconds(1)); });
    return task_result(f);
  }

  // Runs `task` on the workers with the clock standing still, for at most `limit` (scaled)
  // of real time.
  template <typename T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto f = start_task(std::move(task), "test run");
    (void)f.wait_for(scaled(limit));
    return task_result(f);
  }

  std::shared_ptr<ManualClock> clock_;
  std::unique_ptr<Runtime> rt_;
  std::vector<Link> started_;
  std::vector<std::unique_ptr<TestDevice>> devices_;

 private:
  template <typename T>
  std::future<T> start_task(asio::awaitable<T> task, const char* name) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    spawn(rt_->executor(),
          [](asio::awaitable<T> t, std::shared_ptr<std::promise<T>> p) -> asio::awaitable<void> {
            if constexpr (std::is_void_v<T>) {
              co_await std::move(t);
              p->set_value();
            } else {
              p->set_value(co_await std::move(t));
            }
          }(std::move(task), p),
          name);
    return f;
  }
  // A task that did not end never gives its result: the test program ends here rather than
  // hang until ctest's limit.
  template <typename T>
  static T task_result(std::future<T>& f) {
    if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ADD_FAILURE() << "task did not end";
      print_own_stacks();
      std::fflush(nullptr);
      std::_Exit(1);
    }
    return f.get();
  }

  struct Bare {
    std::unique_ptr<TempDir> dir;
    Link node;
  };
  std::vector<Bare> bare_;
  std::vector<std::unique_ptr<TempDir>> released_dirs_;
};

}  // namespace korvel::testing
