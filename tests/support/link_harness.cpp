/*
 * Runs real link nodes inside one test process and records what they emit. A device hands link
 * start a sink that appends each event text to its log; the log keeps raw text and parses it anew
 * on each query. Nodes run on a shared runtime, so teardown follows one order: close endpoints
 * while the runtime can still run the close, shut it down, flush derived files, then drop routers
 * and folders. A process-wide table under one mutex ties folders to runtimes for devices that go
 * before their runtime. The request double sits between nodes and calls the target's server
 * function directly.
 */
#include "tests/support/link_harness.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "base/json.h"
#include "core/journal.h"
#include "core/link/device_names.h"
#include "core/link/link_conn.h"
#include "core/link/own_request.h"
#include "core/link/request_server.h"
#include "core/link/router.h"
#include "core/link/state_writer.h"
#include "core/link/tarni.h"
#include "core/vault.h"
#include "host/features.h"
#include "platform/p2p/ticket.h"

namespace korvel::testing {
namespace {

// An empty `kind` accepts every kind. A missing field compares as the empty string, so an event
// without "kind" fails a search for a named one.
bool matches(const std::optional<nlohmann::json>& v, std::string_view type, std::string_view kind) {
  return v && v->is_object() && v->value("type", "") == type && (kind.empty() || v->value("kind", "") == kind);
}

// Malformed text becomes nullopt, which matches() rejects, so one bad event is passed over instead
// of ending a search.
std::optional<nlohmann::json> parsed(const std::string& text) {
  auto v = json::parse(text);
  if (!v) return std::nullopt;
  return *v;
}

// The folders of the devices started on each runtime. A node keeps writing its state
// files until its runtime stops, so a fixture that holds its devices after its runtime
// sees their folders made again once the devices have removed them: the runtime's end
// removes the folders of the devices already gone (those still held are removed by their
// devices, with nothing writing any more).
std::mutex started_mu;
// Guarded by started_mu, as is released_dirs. The runtime's address serves only as a key and is
// never followed.
std::map<const Runtime*, std::vector<std::filesystem::path>> started_dirs;
// Folders whose device has been destroyed while a runtime still listed them; remove_released takes
// them out again.
std::set<std::filesystem::path> released_dirs;

// A device started twice is listed twice. That does no harm: the first erase in remove_released
// returns 1 and the second 0, so the folder is collected once.
void note_started(const Runtime& rt, const std::filesystem::path& dir) {
  std::lock_guard lock(started_mu);
  started_dirs[&rt].push_back(dir);
}

void remove_released(const Runtime& rt) {
  std::vector<std::filesystem::path> gone;
  {
    // The lock covers only the bookkeeping; the slow removal from disk runs after it is released,
    // on the collected copy.
    std::lock_guard lock(started_mu);
    auto it = started_dirs.find(&rt);
    if (it == started_dirs.end()) return;
    for (const auto& d : it->second) {
      // The erase is also the test: 0 means the device still lives, and its own TempDir has the
      // folder to remove.
      if (released_dirs.erase(d) > 0) gone.push_back(d);
    }
    // With the entry gone, a device destroyed later finds no runtime listing it and leaves no mark
    // in released_dirs.
    started_dirs.erase(it);
  }
  for (const auto& d : gone) {
    // The error_code form does not throw on a filesystem error, which matters because this runs
    // inside a destructor. A folder that is already gone is no error either.
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
  }
}

}  // namespace

// ---- captured events and journal entries ------------------------------------------------

void EventLog::add(std::string text) {
  std::lock_guard lock(mu_);
  texts_.push_back(std::move(text));
}

std::vector<std::string> EventLog::texts() const {
  std::lock_guard lock(mu_);
  return texts_;
}

// Works on a snapshot from texts(), so nodes may go on adding events during the parsing without
// waiting for the lock.
std::vector<nlohmann::json> EventLog::of(std::string_view type, std::string_view kind) const {
  std::vector<nlohmann::json> out;
  for (const auto& t : texts()) {
    if (auto v = parsed(t); matches(v, type, kind)) out.push_back(*v);
  }
  return out;
}

// Positions count every stored text, also those that do not parse, so the results for two
// different types can be compared to check their order, as long as clear() did not run in between.
int EventLog::index_of(std::string_view type, std::string_view kind) const {
  auto all = texts();
  for (size_t i = 0; i < all.size(); ++i) {
    if (matches(parsed(all[i]), type, kind)) return static_cast<int>(i);
  }
  return -1;
}

int EventLog::last_index_of(std::string_view type, std::string_view kind) const {
  auto all = texts();
  // The test comes before the decrement: with 3 texts the body sees 2, 1, 0, and with none it is
  // never entered, so the unsigned index is not used after wrapping.
  for (size_t i = all.size(); i-- > 0;) {
    if (matches(parsed(all[i]), type, kind)) return static_cast<int>(i);
  }
  return -1;
}

void EventLog::clear() {
  std::lock_guard lock(mu_);
  texts_.clear();
}

JournalLog::JournalLog() {
  // The sink holds the shared state and not `this`, so a journal call still under way when this
  // object goes writes into live memory.
  auto st = state_;
  journal_sink_set(make_sink([st](std::string text) {
    auto v = json::parse(text);
    // Texts that are no JSON object or have no "item" are dropped, so positions and counts cover
    // entries only.
    if (!v || !v->is_object() || !v->contains("item")) return;
    std::lock_guard lock(st->mu);
    st->items.push_back((*v)["item"]);
  }));
}

JournalLog::~JournalLog() { journal_sink_clear(); }

std::vector<nlohmann::json> JournalLog::items() const {
  std::lock_guard lock(state_->mu);
  return state_->items;
}

int JournalLog::count(std::string_view text) const {
  int n = 0;
  for (const auto& e : items()) n += e.value("text", "") == text ? 1 : 0;
  return n;
}

// The loop has no early exit: each later match overwrites the former, which makes the last one
// win. Without a match the default-constructed value stays null.
nlohmann::json JournalLog::find(std::string_view text) const {
  nlohmann::json found;
  for (const auto& e : items()) {
    if (e.value("text", "") == text) found = e;
  }
  return found;
}

int JournalLog::index_of(std::string_view text) const {
  auto all = items();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].value("text", "") == text) return static_cast<int>(i);
  }
  return -1;
}

// ---- devices ---------------------------------------------------------------------------------

namespace {

// Derived files (badges, title bar, counts) are written by one thread of the process, not
// by the runtime: what the nodes handed it before the runtime stopped is written before
// their folders go, else a write landing during the removal leaves the folder behind.
void await_derived_writes() { EXPECT_TRUE(derived_files_flush(scaled(std::chrono::seconds(10)))); }

}  // namespace

// Overwrites what the shell had set. Both fixtures call it before they create their runtime,
// because setenv must not run beside another thread that reads the environment.
void link_test_environment() {
  ::setenv("KORVEL_RELAY_URL", "", 1);
  ::setenv("KORVEL_DISCOVERY_URL", "", 1);
  // No update key: the nodes' update tasks fetch nothing unless a test names a key.
  ::setenv("KORVEL_TEST_UPDATE_KEY", "/dev/null", 1);
}

LinkTestRuntime::LinkTestRuntime() {
  link_test_environment();
  auto rt = Runtime::create();
  // EXPECT and not ASSERT: a fatal assertion returns from its function, which gtest does not allow
  // in a constructor.
  EXPECT_TRUE(rt.has_value());
  runtime_ = std::move(*rt);
}

LinkTestRuntime::~LinkTestRuntime() {
  // The order counts: after the shutdown no node hands over more derived writes, the flush then
  // lands those already queued, and only then can folders be removed for good.
  runtime_->shutdown();
  await_derived_writes();
  remove_released(*runtime_);
}

LinkStartArgs TestDevice::args() {
  LinkStartArgs a;
  a.data_dir = data();
  a.recv_dir = dir.path() / "recv";
  a.cloud_dir = dir.path() / "cloud";
  auto log = events;
  // The log and the tap are copied into the sink, so events arriving after the device is gone
  // still have a log. A `tap` set after the start is not seen by the node already running.
  auto tap_of = tap;
  a.output = make_sink([log, tap_of](std::string t) {
    if (tap_of && tap_of(t)) return;
    log->add(std::move(t));
  });
  a.name_cell = name;
  // Unlike the sink, this refers to the device itself, which must therefore stay at its address
  // while link start can still publish.
  a.publish = [this](std::shared_ptr<LinkControl> n) { published.push_back(std::move(n)); };
  return a;
}

LinkStartOptions TestDevice::loopback_options() {
  LinkStartOptions o;
  // Port 0 lets the system pick a free port, so several devices can share the address.
  o.bind_addrs = {p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0)};
  o.relay_url = std::optional<std::string>();
  o.discovery_url = std::optional<std::string>();
  o.dht = false;
  o.features = host_features();
  o.protocol_order = host_protocol_order();
  return o;
}

LinkStartOptions TestDevice::loopback_options(std::shared_ptr<Environment> env) {
  LinkStartOptions o = loopback_options();
  o.env = std::move(env);
  return o;
}

// This body runs before the members are destroyed, so the folder is marked before `dir` removes
// it. `dir` is declared first and so destroyed last, after the device's handle on its node.
TestDevice::~TestDevice() {
  std::lock_guard lock(started_mu);
  for (const auto& [rt, dirs] : started_dirs) {
    if (std::find(dirs.begin(), dirs.end(), dir.path()) != dirs.end()) {
      released_dirs.insert(dir.path());
      return;
    }
  }
}

Result<Link> TestDevice::start(Runtime& rt, LinkStartOptions options) {
  return start_device(*this, rt, std::move(options));
}

Result<Link> start_device(TestDevice& dev, Runtime& rt, LinkStartOptions options) {
  // Only an empty name is filled in; LinkHarness::device sets its own before it gets here.
  if (dev.name->get().empty()) dev.name->set("Тестовое устройство");
  auto done = std::make_shared<std::promise<Result<Link>>>();
  auto result = done->get_future();
  // The handler shares ownership of the promise and turns an exception into a failed Result, so
  // the waiting thread gets an answer either way. That thread blocks below, so a call from the
  // runtime's only worker would never return.
  asio::co_spawn(asio::make_strand(rt.executor()), link_start(dev.args(), std::move(options)),
                 [done](std::exception_ptr e, Result<Link> r) {
                   if (e) r = fail(ErrorKind::kOther, "link start threw");
                   done->set_value(std::move(r));
                 });
  Result<Link> r = result.get();
  // A failed start leaves dev.node as it was. The folder is listed below even then, so it gets the
  // same cleanup at the runtime's end.
  if (r) dev.node = *r;
  note_started(rt, dev.dir.path());
  return r;
}

namespace {

// Does `undo` until `back` stays false for a moment: what the start or a reopening set
// off may still open the Cloud meanwhile. False when it kept coming back.
bool until_it_stays(const std::function<bool()>& undo, const std::function<bool()>& back) {
  for (int round = 0; round < 20; ++round) {
    // A round succeeds only if `undo` worked and `back` stayed false for the whole window. A
    // failed undo uses up its round at once, without the wait; if `back` turns true, the next
    // round undoes it again. Twenty full windows of 300 ms come to about 6 s.
    if (undo() && !eventually(back, std::chrono::milliseconds(300))) return true;
  }
  return false;
}

}  // namespace

bool forget_local_cloud(LinkNode& node) {
  return until_it_stays(
      [&] {
        // The vault is locked before its files are removed. The node must have one: bare_node
        // creates its nodes with a null vault.
        vault_lock(*node.vault);
        std::error_code racing;  // such a read may be writing it meanwhile
        std::filesystem::remove_all(node.vault->root(), racing);
        return !racing;
      },
      [&] { return vault_exists(*node.vault); });
}

bool close_local_cloud(LinkNode& node) {
  return until_it_stays(
      [&] {
        vault_lock(*node.vault);
        // Locking reports no failure here, so only the check that the vault stays closed decides
        // the round.
        return true;
      },
      [&] { return vault_is_open(*node.vault); });
}

void stop_devices(Runtime& rt, std::initializer_list<TestDevice*> devices) {
  for (TestDevice* d : devices) {
    if (!d->node) continue;
    p2p::Endpoint ep = d->node->endpoint;
    // Closing needs a running runtime, so all endpoints are closed before the shutdown below.
    // Devices that never started are skipped.
    rt.block_on(ep.close());
  }
  rt.shutdown();
  await_derived_writes();
  for (TestDevice* d : devices) {
    if (!d->node) continue;
    {
      // The inner block releases the lock before d->node.reset(): the mutex lives in the node, and
      // if this was the last handle it would be destroyed while still held.
      std::lock_guard lock(d->node->router_mu);
      d->node->router.reset();
    }
    d->node.reset();
  }
}

bool wait_start_pushes(TestDevice& dev) {
  // Counts what the log holds now, so a clear() after the start, or a tap that swallows these
  // events, makes it wait for pushes that have already passed.
  return eventually([&] { return dev.events->of("link", "state").size() >= 2; });
}

// Both devices must be started. Each half locks only the receiving node's peers, never both nodes
// at once. Entries are appended without a check, so pairing the same two again lists each peer
// twice.
void pair_in_memory(TestDevice& a, TestDevice& b, bool with_ticket) {
  auto add = [with_ticket](TestDevice& to, TestDevice& other, const char* name) {
    std::string ticket = with_ticket ? p2p::Ticket::format(other.node->endpoint.node_addr()) : std::string();
    std::lock_guard lock(to.node->peers_mu);
    to.node->peers.push_back(Peer{own_id(*other.node), name, std::string(kStatePlatform), std::move(ticket)});
  };
  add(a, b, "Второе");
  add(b, a, "Первое");
}

bool learn_own_record(TestDevice& to, TestDevice& from) {
  const std::string id = own_id(*from.node);
  DevRec rec;
  {
    // The record is copied out and this lock released before the other node's is taken, so two
    // devices learning from each other at the same time cannot deadlock.
    std::lock_guard lock(from.node->topo_mu);
    auto it = from.node->topo.find(id);
    if (it == from.node->topo.end()) return false;
    rec = it->second;
  }
  std::lock_guard lock(to.node->topo_mu);
  to.node->topo[id] = std::move(rec);
  return true;
}

void mark_device_kind(TestDevice& on, TestDevice& other, std::string_view kind) {
  const std::string id = own_id(*other.node);
  std::lock_guard lock(on.node->topo_mu);
  // Replaces the whole record if `on` already knew this id, for instance one that learn_own_record
  // put there.
  on.node->topo[id] = DevRec{.id = id, .name = "Узел", .kind = std::string(kind), .ver = 1};
}

// ---- the own-device request double ---------------------------------------------------------

struct OwnRequestDouble::State {
  mutable std::mutex mu;
  // Strong handles by device id. Each node's request function in turn holds this state, a cycle
  // that the destructor breaks.
  std::map<std::string, Link> nodes;
  // Answers by device id; they win over a registered node with the same id.
  std::map<std::string, nlohmann::json> fixed;
  std::map<std::string, Serve> kinds;
  std::vector<Sent> sent;
};

namespace {

asio::awaitable<Result<nlohmann::json>> double_serve(std::shared_ptr<OwnRequestDouble::State> st, Link from,
                                                     std::string id, nlohmann::json req);

}  // namespace

OwnRequestDouble::OwnRequestDouble() : state_(std::make_shared<State>()) {
  // An ordinary entry: a later serve_kind("tarni", ...) replaces it.
  serve_kind("tarni", [](LinkNode& target, const std::string& sender, const nlohmann::json& req) {
    return tarni_serve(target, sender, req);
  });
}

OwnRequestDouble::~OwnRequestDouble() {
  std::map<std::string, Link> nodes;
  {
    std::lock_guard lock(state_->mu);
    // The handles are swapped out so that the nodes are called without the lock. A request still
    // in flight owns the state and finds the map empty, so unless it has a fixed answer it fails
    // as unreachable.
    nodes.swap(state_->nodes);
  }
  for (const auto& [id, node] : nodes) set_own_device_request(*node, {});
}

void OwnRequestDouble::add(const Link& node) {
  {
    std::lock_guard lock(state_->mu);
    // Adding a device again after a restart replaces the old node's handle, since the id stays the
    // same with the key.
    state_->nodes[own_id(*node)] = node;
  }
  auto st = state_;
  set_own_device_request(*node, [st](Link from, std::string id, nlohmann::json req) {
    return double_serve(st, std::move(from), std::move(id), std::move(req));
  });
}

void OwnRequestDouble::serve_kind(std::string kind, Serve serve) {
  std::lock_guard lock(state_->mu);
  state_->kinds[std::move(kind)] = std::move(serve);
}

void OwnRequestDouble::answer_with(const std::string& id, nlohmann::json answer) {
  std::lock_guard lock(state_->mu);
  state_->fixed[id] = std::move(answer);
}

std::vector<OwnRequestDouble::Sent> OwnRequestDouble::sent() const {
  std::lock_guard lock(state_->mu);
  return state_->sent;
}

size_t OwnRequestDouble::sent_count(std::string_view kind) const {
  size_t n = 0;
  // Counts by the request's own "t" field and covers every request recorded, also those that
  // failed or had a fixed answer.
  for (const auto& s : sent()) n += s.req.value("t", "") == kind ? 1 : 0;
  return n;
}

namespace {

// The parameters are taken by value because a coroutine may run after its caller's variables are
// gone; `st` keeps the state alive even past the double.
asio::awaitable<Result<nlohmann::json>> double_serve(std::shared_ptr<OwnRequestDouble::State> st, Link from,
                                                     std::string id, nlohmann::json req) {
  Link target;
  std::optional<nlohmann::json> fixed;
  OwnRequestDouble::Serve serve;
  const std::string sender = own_id(*from);
  const std::string kind = request_kind(req);
  {
    std::lock_guard lock(st->mu);
    // Recorded before any answer is chosen, so requests to unreachable devices show up in sent()
    // too. All lookups are copied out under this one lock, and `serve` runs without it, so a
    // handler may use the double itself.
    st->sent.push_back({sender, id, req});
    if (auto it = st->fixed.find(id); it != st->fixed.end()) fixed = it->second;
    if (auto it = st->nodes.find(id); it != st->nodes.end()) target = it->second;
    if (auto it = st->kinds.find(kind); it != st->kinds.end()) serve = it->second;
  }
  // The order sets the outcome: an id with a fixed answer needs no node, an unregistered id is a
  // failed Result, and a registered node without a server for the kind gives a successful Result
  // that carries an "error" field.
  if (fixed) co_return *fixed;
  if (!target) co_return fail(ErrorKind::kClosed, "нет прямой связи с устройством");
  if (!serve) co_return nlohmann::json{{"error", "неизвестный запрос"}};
  // A failure travels as the server's error answer does.
  auto answer = serve(*target, sender, req);
  if (!answer) co_return nlohmann::json{{"error", answer.error().long_text()}};
  co_return *answer;
}

}  // namespace

// ---- the harness -------------------------------------------------------------------------------

void LinkHarness::SetUp() {
  link_test_environment();
  clock_ = std::make_shared<ManualClock>();
  RuntimeOptions o;
  o.clock = clock_;
  auto rt = Runtime::create(o);
  ASSERT_OK(rt);
  rt_ = std::move(*rt);
}

void LinkHarness::TearDown() {
  // Bare nodes drop their routers first, as their own tests always did; started nodes
  // after the runtime stopped.
  for (const Bare& b : bare_) {
    std::lock_guard lock(b.node->router_mu);
    b.node->router.reset();
  }
  // started_ keeps a handle on every node ever started, so nodes that stop() took from their
  // device are closed here too, and a restarted device is present once for each start.
  std::vector<Link> all = started_;
  for (const Bare& b : bare_) all.push_back(b.node);
  for (const Link& n : all) {
    p2p::Endpoint ep = n->endpoint;
    rt_->block_on(ep.close());
  }
  rt_->shutdown();
  await_derived_writes();
  for (const Link& n : started_) {
    std::lock_guard lock(n->router_mu);
    n->router.reset();
  }
  // Bare nodes' folders go only now, when the runtime has stopped and the derived writes have
  // landed.
  bare_.clear();
  released_dirs_.clear();
}

void LinkHarness::start(TestDevice& d, LinkStartOptions o) {
  // Replaces any clock in the options, so all devices of a test share the one it moves by hand.
  o.clock = clock_;
  auto node = d.start(*rt_, std::move(o));
  ASSERT_OK(node);
  started_.push_back(*node);
}

TestDevice& LinkHarness::device(std::string name, LinkStartOptions o) {
  // Held by pointer, so the returned reference and the `this` inside the device's publish callback
  // stay valid while the vector grows.
  devices_.push_back(std::make_unique<TestDevice>());
  TestDevice& d = *devices_.back();
  d.name->set(std::move(name));
  // A failed ASSERT in start() leaves only start(), so the caller then gets a device whose node is
  // empty.
  start(d, std::move(o));
  return d;
}

void LinkHarness::stop(TestDevice& d) {
  p2p::Endpoint ep = d.node->endpoint;
  rt_->block_on(ep.close());
  // An ended program writes its folder no more, but this node's tasks go on running on the
  // shared runtime until TearDown, each with its own cached documents and the store's
  // index and log offsets as this node last saw them: written after the next start, they
  // would replace what that start wrote. Retiring the store fences all of them off.
  if (d.node->vault) vault_retire(*d.node->vault);
  // Drops only the device's handle; the one in started_ keeps the node until the fixture goes.
  d.node.reset();
}

void LinkHarness::kill(TestDevice& d) {
  p2p::Endpoint ep = d.node->endpoint;
  // Must come before stop(), whose close would otherwise tell the peers that the connection ended.
  ep.test_block_direct(true);
  stop(d);
}

// g++ 12 at -O3 reports a string inside the moved-from parts' settings as maybe used
// uninitialized when they go; every member has its default and the warning is false.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
Link LinkHarness::bare_node(bool serve, FeatureEvents events) {
  BareOptions o;
  o.serve = serve;
  o.events = std::move(events);
  return bare_node(std::move(o));
}

Link LinkHarness::bare_node(BareOptions o) {
  const bool serve = o.serve;
  auto dir = std::make_unique<TempDir>();
  FeatureSetup setup(dir->path(), static_cast<uint64_t>(clock_->unix_ms()), clock_, o.env);
  // Attaching fills `setup`, from which the node's parts are taken below, so it has to happen
  // before the node is created.
  for (const auto& feature : o.features) EXPECT_OK(feature->attach(setup));
  p2p::EndpointConfig cfg;
  cfg.bind_addrs = {p2p::SocketAddr(asio::ip::make_address("127.0.0.1"), 0)};
  auto ep = rt_->block_on(p2p::Endpoint::bind(std::move(cfg)));
  EXPECT_OK(ep);
  LinkNodeParts parts{.endpoint = std::move(*ep),
                      .name_cell = nullptr,
                      .names = {},
                      .sink = EventSink(std::move(o.sink)),
                      .data_dir = dir->path(),
                      .recv_dir = dir->path() / "recv",
                      .cloud_dir = dir->path() / "cloud",
                      .peers = std::move(o.peers),
                      .topo = {},
                      .sec = {},
                      .tarni = {},
                      .vault = nullptr,
                      .executor = rt_->executor(),
                      .clock = clock_,
                      .features = {},
                      .on_ready_hook = {}};
  // With features present, `o.events` is ignored and the subscribers they registered are used.
  parts.events = o.features.empty() ? std::move(o.events) : std::move(setup.events());
  parts.env = setup.shared_env();
  parts.feature_states = std::move(setup.states());
  parts.interfaces = std::move(setup.interfaces());
  if (o.serve_features) {
    parts.protocols = std::move(setup.protocols());
    parts.name_cell = std::make_shared<NameCell>();
  }
  Link node = LinkNode::create(std::move(parts));
  // Build steps take the finished node, so they run after create() and before the router can let a
  // request in.
  for (const FeatureStep& step : setup.build_steps()) step(node);
  (void)node->kinds.set("ping", [](LinkRequest&) -> asio::awaitable<Result<nlohmann::json>> {
    co_return nlohmann::json{{"t", "pong"}};
  });
  if (serve) {
    auto router = o.serve_features ? link_router_start(node)
                                   : p2p::Router::builder(node->endpoint, rt_->executor())
                                         .accept(std::string(kLinkAlpn), make_link_handler(node))
                                         .spawn();
    EXPECT_OK(router);
    // The router already runs at this point; the lock is the one that teardown takes to drop it.
    std::lock_guard lock(node->router_mu);
    node->router.emplace(std::move(*router));
  }
  bare_.push_back({std::move(dir), node});
  return node;
}
#pragma GCC diagnostic pop

void LinkHarness::release_bare(const Link& node) {
  auto it = std::find_if(bare_.begin(), bare_.end(), [&](const Bare& b) { return b.node == node; });
  if (it == bare_.end()) return;
  // The folder is moved out first, because erasing the entry would destroy its TempDir. From here
  // on TearDown neither closes this node's endpoint nor drops its router.
  released_dirs_.push_back(std::move(it->dir));
  bare_.erase(it);
}

const std::filesystem::path& LinkHarness::bare_dir(const Link& node) const {
  for (const Bare& b : bare_) {
    if (b.node == node) return b.dir->path();
  }
  // Started and released nodes are not in bare_ and get this empty path; it is static because the
  // result is a reference.
  static const std::filesystem::path none;
  return none;
}

}  // namespace korvel::testing
