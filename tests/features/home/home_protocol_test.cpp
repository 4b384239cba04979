/*
 * Drives the home-management protocol between real link nodes, with a home node and its owner
 * paired before each protocol test. Some tests send hand-built frames over raw streams to check
 * the exact answers; others go through the client calls, which look up the peer, share one cached
 * connection and report through UI events. A watch stream carries the home node's feed and pings,
 * while commands use streams of their own. Time is moved by the tests, so ping and silence limits
 * pass without real waiting. The later tests check argument readers, the event feed with its
 * queue, and pairing links without any node.
 */
#include "features/home/home.h"

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/link/device_names.h"
#include "core/link/framed.h"
#include "core/link/node.h"
#include "core/link/pairing.h"
#include "core/link/ui_events.h"
#include "features/home/home_internal.h"
#include "platform/p2p/ticket.h"
#include "tests/support/link_harness.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::JournalLog;
using testing::TestDevice;
using testing::eventually;

// One stream of a raw "korvel/home/1" client, kept alive across the test's steps.
struct RawStream {
  // Both halves stay empty if the stream could not be opened. Keeping the sending half alive
  // matters for a watch, which ends when the watcher's side does.
  std::optional<p2p::SendStream> send;
  std::optional<p2p::RecvStream> recv;
};

class HomeProtocolTest : public testing::LinkHarness {
 protected:
  void SetUp() override {
    LinkHarness::SetUp();
    home_ = &device("Дом");
    owner_ = &device("Ноутбук");
    // Pairing makes the owner one of the home node's own devices, which is what entitles it to
    // send requests; the stranger test adds a device without this step.
    testing::pair_in_memory(*home_, *owner_, true);
  }

  std::string home_id() const { return own_id(*home_->node); }

  // Runs `task` on the workers and waits for it in real time, without moving the clock.
  template <typename T>
  T run(asio::awaitable<T> task) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    // The task and the promise are passed as parameters because a coroutine keeps its parameters
    // in its frame. Captures would live in the temporary lambda object, which is gone before the
    // coroutine has finished.
    spawn(
        rt_->executor(),
        [](asio::awaitable<T> t, std::shared_ptr<std::promise<T>> p) -> asio::awaitable<void> {
          p->set_value(co_await std::move(t));
        }(std::move(task), p),
        "test run");
    EXPECT_EQ(f.wait_for(testing::scaled(30s)), std::future_status::ready) << "task did not end";
    return f.get();
  }

  // Takes its arguments by value, so they outlive the caller's statement while the coroutine is
  // suspended.
  static asio::awaitable<Result<p2p::Connection>> dial(p2p::Endpoint from, p2p::NodeAddr to) {
    co_return co_await from.connect(std::move(to), std::string(kHomeAlpn));
  }

  // Dials the address directly, without the peer list or the cached connections, so it also works
  // for a device the client code would not let connect.
  p2p::Connection raw_connect(TestDevice& from, TestDevice& to) {
    auto c = run(dial(from.node->endpoint, to.node->endpoint.node_addr()));
    EXPECT_OK(c);
    return *c;
  }

  // With finish set, the request is the last thing sent on the stream. A watch must pass false,
  // since closing the sending side tells the node to stop watching.
  std::shared_ptr<RawStream> raw_request(p2p::Connection conn, const Json& request, bool finish) {
    auto s = std::make_shared<RawStream>();
    auto bi = run(conn.open_bi());
    EXPECT_OK(bi);
    if (!bi) return s;
    s->send.emplace(std::move(bi->first));
    s->recv.emplace(std::move(bi->second));
    EXPECT_OK(run(send_json(*s->send, request)));
    if (finish) {
      EXPECT_OK(s->send->finish());
    }
    return s;
  }

  // Returns null after a failed read, with the failure already recorded, so the caller's
  // comparison fails too instead of reading a missing frame.
  Json raw_read(const std::shared_ptr<RawStream>& s) {
    if (!s->recv) return Json();
    auto frame = run(recv_json(*s->recv));
    EXPECT_OK(frame);
    return frame ? *frame : Json();
  }

  // Opens a new connection for each question, so one refused request cannot affect the next.
  Json raw_ask(TestDevice& from, const Json& request) {
    auto s = raw_request(raw_connect(from, *home_), request, true);
    return raw_read(s);
  }

  // Goes through the real client, so peer lookup, the connection cache and its lock take part,
  // unlike in raw_ask.
  Result<Json> request(TestDevice& from, const std::string& node_id, const Json& cmd) {
    return drive(home_request(from.node, node_id, cmd));
  }

  std::vector<Json> home_events(TestDevice& d) { return d.events->of("home"); }

  // The watch events of `d` about `node_id` that carry "ev".
  std::vector<Json> watch_feed(TestDevice& d, const std::string& node_id) {
    std::vector<Json> out;
    for (const Json& e : home_events(d)) {
      // Open, closed and error events carry no "ev" and are left out. Results of home_cmd_task do
      // carry one, so a test that counts the feed should ask through request() instead.
      if (e.value("node", "") == node_id && e.contains("ev")) out.push_back(e["ev"]);
    }
    return out;
  }

  TestDevice* home_ = nullptr;
  TestDevice* owner_ = nullptr;
};

TEST_F(HomeProtocolTest, WatchSendsInfoThenPingsEveryTwentySecondsBesideACommand) {
  p2p::Connection conn = raw_connect(*owner_, *home_);
  auto watch = raw_request(conn, Json{{"t", "watch"}}, false);
  Json first = raw_read(watch);
  ASSERT_EQ(first.value("ok", false), true) << first.dump();
  const Json& info = first["info"];
  EXPECT_EQ(info["type"], "home_service");
  EXPECT_EQ(info["id"], home_id());
  EXPECT_EQ(info["name"], "Дом");
  EXPECT_EQ(info["headless"], false);
  EXPECT_EQ(info["version"], "1.0.9");
  // Finding the text at position 0 means that the target starts with it, so this expects a Linux
  // build.
  EXPECT_EQ(info["target"].get<std::string>().rfind("veko-linux-", 0), 0u);
  EXPECT_GT(info["started"].get<uint64_t>(), 0u);
  EXPECT_GE(info["now"].get<uint64_t>(), info["started"].get<uint64_t>());

  // Before 20 s no ping is due: the next frame is the event emitted then.
  clock_->advance(19s);
  emit_ui_event(*home_->node, Json{{"type", "gw"}, {"n", 1}});
  EXPECT_EQ(raw_read(watch), (Json{{"type", "gw"}, {"n", 1}}));
  // The event at 19 s did not restart the interval: one more second makes 20 and the ping is due.
  // The next one follows after another full 20 s.
  clock_->advance(1s);
  EXPECT_EQ(raw_read(watch), (Json{{"t", "ping"}}));
  clock_->advance(20s);
  EXPECT_EQ(raw_read(watch), (Json{{"t", "ping"}}));

  // A command on a second stream of the same connection is answered while the watch goes on.
  auto cmd = raw_request(conn, Json{{"t", "cmd"}, {"cmd", {{"type", "service_state"}}}}, true);
  Json answer = raw_read(cmd);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["ev"]["type"], "home_service");
  emit_ui_event(*home_->node, Json{{"type", "fc"}});
  EXPECT_EQ(raw_read(watch), (Json{{"type", "fc"}}));

  // Any byte from the watcher ends the watch: the node finishes its side.
  ASSERT_OK(watch->send->finish());
  // read_to_end returns successfully only once the node has finished its side, so this shows an
  // orderly end and not a reset.
  auto end = run(watch->recv->read_to_end(1 << 20));
  EXPECT_OK(end);
}

TEST_F(HomeProtocolTest, EnvelopeRefusesUnknownKinds) {
  struct Case {
    Json request;
    std::string error;
    std::string code;
  };
  // A kind that is not text, or a request that is not an object, is reported as an empty name. A
  // "cmd" envelope without a command is a known request, so it gets the refusal of the kind table,
  // which has no code.
  const std::vector<Case> cases = {
      {Json{{"t", "ping"}}, "неизвестный запрос «ping»", "unknown_request"},
      {Json{{"t", 5}}, "неизвестный запрос «»", "unknown_request"},
      {Json::array({1, 2}), "неизвестный запрос «»", "unknown_request"},
      {Json{{"t", "cmd"}}, "запрос «» дому не разрешён", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    Json expected{{"error", c.error}};
    // The comparison is exact, so a case without a code also proves that the answer has no "code"
    // key.
    if (!c.code.empty()) expected["code"] = c.code;
    EXPECT_EQ(raw_ask(*owner_, c.request), expected);
  }
}

TEST_F(HomeProtocolTest, ManagementRequestsFollowTheKindTable) {
  JournalLog journal;
  // A subsystem that carries a kind fills its row of the node's table.
  std::vector<Json> enabled;
  // The handler returns no event, so a successful answer is just {"ok":true}; service_state below
  // shows the form with an "ev".
  ASSERT_TRUE(home_kind_serve(*home_->node, "gw_enable",
                              [&enabled](HomeAct& act) -> asio::awaitable<Result<std::optional<Json>>> {
                                enabled.push_back(act.req);
                                co_return std::optional<Json>();
                              }));
  // Only kinds that the table already lists can be given a handler.
  EXPECT_FALSE(home_kind_serve(*home_->node, "reboot", {}));
  // A kind whose subsystem serves nothing (the gateway serves it in this build).
  ASSERT_TRUE(home_kind_serve(*home_->node, "gw_state", {}));

  struct Case {
    Json cmd;
    std::string error;  // empty: success
  };
  // Refusals come in steps: a kind outside the table is not allowed, a listed one without a
  // handler is not supported, and a served one may still fail on its own arguments. Switching the
  // gateway on needs "ack" to be the boolean true, so "yes" is refused. Without "on" the request
  // counts as switching off and needs no confirmation.
  const std::vector<Case> cases = {
      {Json{{"type", "reboot"}}, "запрос «reboot» дому не разрешён"},
      {Json::object(), "запрос «» дому не разрешён"},
      {Json("gw_state"), "запрос «» дому не разрешён"},
      {Json{{"type", "gw_state"}}, "запрос «gw_state» дому ещё не поддерживается в этой сборке"},
      {Json{{"type", "fc_release"}, {"id", "x"}}, "такого Облака нет"},
      {Json{{"type", "gw_enable"}, {"on", true}}, "нужно подтверждение «Понимаю…»"},
      {Json{{"type", "gw_enable"}, {"on", true}, {"ack", "yes"}}, "нужно подтверждение «Понимаю…»"},
      {Json{{"type", "gw_enable"}}, ""},
      {Json{{"type", "gw_enable"}, {"on", true}, {"ack", true}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd.dump());
    auto answer = request(*owner_, home_id(), c.cmd);
    if (c.error.empty()) {
      ASSERT_OK(answer);
      EXPECT_EQ(*answer, (Json{{"ok", true}}));
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().long_text(), c.error);
    }
  }
  // Of the four gw_enable requests two reach the handler, so the confirmation is checked before it
  // runs.
  ASSERT_EQ(enabled.size(), 2u);
  // Switching on from another device is a security entry with the requester's short id;
  // switching off writes none here.
  EXPECT_EQ(journal.count("Шлюз для гостей включён с другого устройства"), 1);
  Json entry = journal.find("Шлюз для гостей включён с другого устройства");
  EXPECT_EQ(entry["kind"], "security");
  EXPECT_EQ(entry["detail"], short_id(own_id(*owner_->node)));

  auto state = request(*owner_, home_id(), Json{{"type", "service_state"}});
  ASSERT_OK(state);
  EXPECT_EQ((*state)["ok"], true);
  EXPECT_EQ((*state)["ev"]["type"], "home_service");
  EXPECT_EQ((*state)["ev"]["id"], home_id());
}

TEST(HomeArgsTest, ReadersTakeOnlyTheirForms) {
  const Json req = Json::parse(R"({"q1":3,"q2":2.5,"q3":-3,"q4":"5","s1":5000000000,"s2":0,"s3":"7",
                                   "t":"x","n":7,"on":true,"off":false,"one":1})");
  EXPECT_EQ(home_arg_quota(req, "q1"), 3u);
  // A fraction, a negative number, text and a missing key all read as 0, so a malformed quota
  // cannot be told from a zero one.
  for (const char* k : {"q2", "q3", "q4", "missing"}) EXPECT_EQ(home_arg_quota(req, k), 0u) << k;
  // 5000000000 does not fit in 32 bits and is held at 4294967295 instead of wrapping to a small
  // speed. An explicit 0 stays 0, while text or a missing key gives nullopt.
  EXPECT_EQ(home_arg_speed(req, "s1"), std::optional<uint32_t>(4294967295u));
  EXPECT_EQ(home_arg_speed(req, "s2"), std::optional<uint32_t>(0u));
  EXPECT_EQ(home_arg_speed(req, "s3"), std::nullopt);
  EXPECT_EQ(home_arg_speed(req, "missing"), std::nullopt);
  EXPECT_EQ(json::text_or_empty(req, "t"), "x");
  EXPECT_EQ(json::text_or_empty(req, "n"), "");
  EXPECT_EQ(json::text_or_empty(Json("t"), "t"), "");
  // The two switch readers differ in their default: this one is true only for an explicit true,
  // home_arg_switch_on is false only for an explicit false. A number such as 1 counts as neither
  // and falls to the default.
  EXPECT_TRUE(home_arg_switch_off(req, "on"));
  for (const char* k : {"off", "one", "missing"}) EXPECT_FALSE(home_arg_switch_off(req, k)) << k;
  EXPECT_FALSE(home_arg_switch_on(req, "off"));
  for (const char* k : {"on", "one", "missing"}) EXPECT_TRUE(home_arg_switch_on(req, k)) << k;
}

TEST_F(HomeProtocolTest, OwnerWatchesEventsAndCommandsShareOneConnection) {
  home_watch_start(owner_->node, home_id());
  home_watch_start(owner_->node, home_id());  // one watch per node
  ASSERT_TRUE(eventually([&] { return owner_->events->index_of("home", "open") >= 0; }, 20s));
  Json open = owner_->events->of("home", "open").front();
  EXPECT_EQ(open["node"], home_id());
  EXPECT_EQ(open["info"]["type"], "home_service");

  for (const char* type : {"gw", "toast", "update", "badges", "fc"}) emit_ui_event(*home_->node, Json{{"type", type}});
  // Five events are emitted but three arrive: "toast" and "badges" are not feed types.
  ASSERT_TRUE(eventually([&] { return watch_feed(*owner_, home_id()).size() >= 3; }, 20s));
  HomeFeatureState& st = home_state(*owner_->node);
  std::optional<p2p::Connection> watching;
  {
    // The test thread takes the asynchronous lock with try_lock; it must be free here, because the
    // watch is already connected and no request is running.
    auto guard = st.conns_lock.try_lock();
    ASSERT_TRUE(guard.has_value());
    ASSERT_TRUE(st.conns.contains(home_id()));
    watching = st.conns.at(home_id());
  }

  auto answer = request(*owner_, home_id(), Json{{"type", "service_state"}});
  ASSERT_OK(answer);
  {
    auto guard = st.conns_lock.try_lock();
    ASSERT_TRUE(guard.has_value());
    ASSERT_TRUE(st.conns.contains(home_id()));
    // The command reused the connection the watch runs on; a second one would have replaced the
    // cached entry.
    EXPECT_TRUE(st.conns.at(home_id()) == *watching);
  }
  emit_ui_event(*home_->node, Json{{"type", "gw"}, {"after", true}});
  ASSERT_TRUE(eventually([&] { return watch_feed(*owner_, home_id()).size() >= 4; }, 20s));
  const auto feed = watch_feed(*owner_, home_id());
  ASSERT_EQ(feed.size(), 4u);
  EXPECT_EQ(feed[0], (Json{{"type", "gw"}}));
  EXPECT_EQ(feed[1], (Json{{"type", "update"}}));
  EXPECT_EQ(feed[2], (Json{{"type", "fc"}}));
  EXPECT_EQ(feed[3]["after"], true);
  // A single "open" shows that the repeated start did not create a second watch.
  EXPECT_EQ(owner_->events->of("home", "open").size(), 1u);

  // After the watch is stopped nothing more arrives, and no "closed" event either.
  home_watch_stop(owner_->node, home_id());
  home_watch_stop(owner_->node, "not-watched");
  // The home node drops a subscriber only when handing it an event fails, so each poll emits
  // another one until the list is empty.
  ASSERT_TRUE(eventually(
      [&] {
        emit_ui_event(*home_->node, Json{{"type", "update"}});
        HomeFeed& feed = *home_state(*home_->node).feed;
        std::lock_guard lock(feed.mu);
        return feed.subscribers.empty();
      },
      20s));
  EXPECT_TRUE(owner_->events->of("home", "closed").empty());
  // The updates emitted while polling must not have reached the owner after the stop.
  EXPECT_EQ(watch_feed(*owner_, home_id()).size(), 4u);
}

// One lock guards every cached home connection and is held for a whole connection
// attempt: while the attempt to a home node that does not answer runs, a request to
// another home node waits for it.
TEST_F(HomeProtocolTest, ARequestWaitsForAnotherNodesConnectionAttempt) {
  TestDevice& dead = device("Второй дом");
  testing::pair_in_memory(dead, *owner_, true);
  const std::string dead_id = own_id(*dead.node);
  // Stopped only after pairing, so the owner still lists the device and its address and really
  // tries to connect.
  stop(dead);
  // Unlike request(), this starts the call and returns at once with a future, so two requests can
  // overlap.
  auto ask = [this](std::string id) {
    auto p = std::make_shared<std::promise<Result<Json>>>();
    const Json cmd{{"type", "service_state"}};
    spawn(
        rt_->executor(),
        [](Link node, std::string id, Json cmd, std::shared_ptr<std::promise<Result<Json>>> p) -> asio::awaitable<void> {
          p->set_value(co_await home_request(std::move(node), std::move(id), std::move(cmd)));
        }(owner_->node, std::move(id), cmd, p),
        "test ask");
    return p->get_future();
  };
  HomeFeatureState& st = home_state(*owner_->node);
  auto to_dead = ask(dead_id);
  // The attempt to the silent node holds the lock; the clock stands still, so it goes on.
  ASSERT_TRUE(eventually([&] { return !st.conns_lock.try_lock().has_value(); }, 20s));
  auto to_home = ask(home_id());
  EXPECT_NE(to_home.wait_for(300ms), std::future_status::ready) << "the request did not wait for the attempt";
  // Moving past the limit ends the first attempt, which frees the lock and lets the waiting
  // request go on to succeed.
  clock_->advance(kHomeConnectLimit + 1s);
  ASSERT_EQ(to_dead.wait_for(testing::scaled(30s)), std::future_status::ready);
  EXPECT_FALSE(to_dead.get().has_value());
  ASSERT_EQ(to_home.wait_for(testing::scaled(30s)), std::future_status::ready);
  EXPECT_OK(to_home.get());
}

TEST_F(HomeProtocolTest, CommandEventsCarryTheValueOrTheFailure) {
  // home_cmd_task returns nothing to the caller; success and failure are both seen only as "home"
  // UI events.
  auto cmd = [&](std::string node_id, Json c) { drive(home_cmd_task(owner_->node, std::move(node_id), std::move(c))); };
  // A kind whose subsystem serves nothing (the gateway serves it in this build).
  ASSERT_TRUE(home_kind_serve(*home_->node, "gw_state", {}));
  cmd(home_id(), Json{{"type", "service_state"}});
  cmd(home_id(), Json{{"type", "gw_state"}});
  cmd("", Json{{"type", "service_state"}});
  ASSERT_TRUE(eventually([&] { return home_events(*owner_).size() >= 3; }));
  const auto events = home_events(*owner_);
  EXPECT_EQ(events[0]["node"], home_id());
  EXPECT_EQ(events[0]["ev"]["type"], "home_service");
  // A failure has "error" in place of "ev" and still names the node, so the interface can tell
  // which command it belongs to.
  EXPECT_EQ(events[1], (Json{{"type", "home"},
                             {"node", home_id()},
                             {"error", "запрос «gw_state» дому ещё не поддерживается в этой сборке"}}));
  EXPECT_EQ(events[2], (Json{{"type", "home"}, {"node", ""}, {"error", "устройство не добавлено"}}));
}

// Stealth mode turns new connections away, and this device in stealth mode does not dial.
TEST_F(HomeProtocolTest, StealthClosesNewConnectionsAndStopsTheClient) {
  {
    std::lock_guard lock(home_->node->sec_mu);
    home_->node->sec.stealth = Stealth{.since = 1};
  }
  // The connection is set up first and closed by the node afterwards, so the dial succeeds and the
  // refusal shows only in the close reason.
  p2p::Connection after = raw_connect(*owner_, *home_);
  EXPECT_EQ(run(after.closed()), (p2p::CloseReason{p2p::ApplicationClosed{1, "stealth"}}));
  {
    std::lock_guard lock(home_->node->sec_mu);
    // Cleared so that the refusal below can come only from the owner's own stealth mode.
    home_->node->sec.stealth.reset();
  }

  // This device in stealth mode does not connect to its home node at all.
  {
    std::lock_guard lock(owner_->node->sec_mu);
    owner_->node->sec.stealth = Stealth{.since = 1};
  }
  auto refused = request(*owner_, home_id(), Json{{"type", "service_state"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().long_text(), "режим невидимки — связи с устройствами нет");
}

// A device that is not one of the node's own devices is refused every kind, watch included.
TEST_F(HomeProtocolTest, StrangerIsRefusedEverything) {
  TestDevice& stranger = device("Чужой");
  {
    // Only the stranger lists the home node, so it may dial it.
    std::lock_guard lock(stranger.node->peers_mu);
    // The entry gives the stranger's client an address to dial; the home node's own list stays
    // unchanged, and its list is what decides about rights.
    stranger.node->peers.push_back(
        Peer{home_id(), "Дом", std::string(kStatePlatform), p2p::Ticket::format(home_->node->endpoint.node_addr())});
  }
  // "reboot" is in no kind table, yet the answer is about rights, so the sender is checked before
  // the kind.
  for (const Json& cmd : {Json{{"type", "service_state"}}, Json{{"type", "reboot"}}}) {
    auto answer = request(stranger, home_id(), cmd);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().long_text(), "нет прав управлять этим домом");
  }
  EXPECT_EQ(raw_ask(stranger, Json{{"t", "watch"}}), (Json{{"error", "нет прав управлять этим домом"}}));

  home_watch_start(stranger.node, home_id());
  ASSERT_TRUE(eventually([&] { return stranger.events->index_of("home", "closed") >= 0; }, 20s));
  EXPECT_EQ(stranger.events->of("home", "closed").front()["error"], "нет прав управлять этим домом");
  // A refused watch goes straight to "closed" without ever reporting "open".
  EXPECT_EQ(stranger.events->index_of("home", "open"), -1);
}

// A home node that answers the watch and then stays silent for 60 s is reported gone.
class SilentHome final : public p2p::ProtocolHandler {
 public:
  std::string debug_name() const override { return "SilentHome"; }
  asio::awaitable<void> accept(p2p::Connection connection) override {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return;
    auto request = co_await recv_json(stream->second);
    if (!request) co_return;
    // The positive answer lets the watch open. Reading the request side to its end then keeps the
    // handler and its stream alive without sending a ping; returning here would end the watch
    // early, before the silence limit.
    const Json opened{{"ok", true}, {"info", {{"type", "home_service"}}}};
    (void)co_await send_json(stream->first, opened);
    (void)co_await stream->second.read_to_end(1 << 20);
  }
};

TEST_F(HomeProtocolTest, SilentNodeEndsTheWatchAfterSixtySeconds) {
  // The node gets its own router with the silent handler in place of the regular home service.
  Link silent = bare_node(false);
  auto router = p2p::Router::builder(silent->endpoint, rt_->executor())
                    .accept(std::string(kHomeAlpn), std::make_shared<SilentHome>())
                    .spawn();
  ASSERT_OK(router);
  {
    std::lock_guard lock(silent->router_mu);
    // Stored in the node so that the router lives on past this block and keeps accepting.
    silent->router.emplace(std::move(*router));
  }
  const std::string silent_id = own_id(*silent);
  {
    std::lock_guard lock(owner_->node->peers_mu);
    // home_watch_start is given only an id, so the client needs this entry to find the address.
    owner_->node->peers.push_back(
        Peer{silent_id, "Тихий", std::string(kStatePlatform), p2p::Ticket::format(silent->endpoint.node_addr())});
  }
  home_watch_start(owner_->node, silent_id);
  auto closed = [&] {
    for (const Json& e : owner_->events->of("home", "closed")) {
      if (e["node"] == silent_id) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(
      [&] {
        for (const Json& e : owner_->events->of("home", "open")) {
          if (e["node"] == silent_id) return true;
        }
        return false;
      },
      20s));
  int seconds = 0;
  // Each poll moves the clock by one second, so the counter measures simulated silence. Sixty
  // seconds equal three missed pings of 20 s; the upper bound of 90 leaves room for scheduling
  // between polls.
  ASSERT_TRUE(eventually(closed, 60s, [&] {
    clock_->advance(1s);
    ++seconds;
  }));
  EXPECT_GE(seconds, 60);
  EXPECT_LT(seconds, 90);
  for (const Json& e : owner_->events->of("home", "closed")) {
    if (e["node"] == silent_id) {
      EXPECT_EQ(e["error"], "дом не на связи");
    }
  }
}

// The feed gets only its three types, the output everything, and a subscriber whose
// receiving side is gone is dropped after its first hand-over.
TEST(HomeFeedTest, FeedGetsOnlyItsTypesAndOutputGetsEverything) {
  auto home = std::make_shared<HomeFeed>();
  std::vector<std::string> out;
  // The output callback gets each text, while the tap looks at the same text for the feed.
  EventSink sink(make_sink([&out](std::string t) { out.push_back(std::move(t)); }), {home_feed_tap(home)});

  sink.emit("not json at all");  // no subscriber: passed through unparsed
  std::vector<Json> fed;
  int gone_calls = 0;
  home->subscribers.push_back([&fed](const Json& e) {
    fed.push_back(e);
    // The return value decides membership: true keeps the subscriber, false removes it.
    return true;
  });
  home->subscribers.push_back([&gone_calls](const Json&) {
    ++gone_calls;
    return false;  // its receiving side is gone
  });
  const char* texts[] = {R"({"type":"update","n":1})", R"({"type":"gw"})",  R"({"type":"fc"})",
                         R"({"type":"gwx"})",          R"({"type":1})",     "[1,2]",
                         "{broken",                    R"({"kind":"update"})"};
  for (const char* t : texts) sink.emit(t);

  // The unparsed text and the eight below make nine; broken JSON and unknown types still reach the
  // output.
  ASSERT_EQ(out.size(), 9u);
  EXPECT_EQ(out[0], "not json at all");
  EXPECT_EQ(out[1], texts[0]);  // unchanged text
  // Only "update", "gw" and "fc" match. "gwx" shows that the whole type is compared, and a type
  // that is no text is skipped without an error.
  ASSERT_EQ(fed.size(), 3u);
  EXPECT_EQ(fed[0]["n"], 1);
  EXPECT_EQ(fed[2]["type"], "fc");
  EXPECT_EQ(gone_calls, 1);
  EXPECT_EQ(home->subscribers.size(), 1u);
}

// The feed: a watch queues at most 256 events; the next one drops it from the feed.
TEST(HomeFeedTest, FullQueueLeavesTheFeedAndKeepsWhatItHolds) {
  auto home = std::make_shared<HomeFeed>();
  // The sink has no output here, so only the tap handles the events.
  EventSink sink(nullptr, {home_feed_tap(home)});
  auto q = std::make_shared<WatchQueue>();
  home->subscribers.push_back(home_watch_subscriber(q));
  // Not a feed type, so it takes no place in the queue that is then filled exactly.
  sink.emit(R"({"type":"toast"})");
  for (size_t i = 0; i < kHomeWatchQueue; ++i) sink.emit(Json{{"type", "gw"}, {"n", i}}.dump());
  {
    std::lock_guard lock(q->mu);
    EXPECT_EQ(q->items.size(), kHomeWatchQueue);
    EXPECT_FALSE(q->closed);
  }
  EXPECT_EQ(home->subscribers.size(), 1u);
  sink.emit(R"({"type":"update","n":"over"})");
  EXPECT_TRUE(home->subscribers.empty());
  std::lock_guard lock(q->mu);
  EXPECT_TRUE(q->closed);
  ASSERT_EQ(q->items.size(), kHomeWatchQueue);
  EXPECT_EQ(q->items.front()["n"], 0);
  // The queue still runs from 0 to 255: the event that found it full was not stored, and nothing
  // older was pushed out for it.
  EXPECT_EQ(q->items.back()["n"], kHomeWatchQueue - 1);
}

TEST(PairLinkTest, TailAndCodeForm) {
  struct Case {
    std::string_view text;
    std::optional<std::string> tail;
  };
  // The tail begins after the first "?pair=" and loses the white space around it, so a blank tail
  // counts as none. A second "?pair=" is kept as part of the tail.
  const std::vector<Case> cases = {
      {"  endpointabc?pair= 0123 \n", "0123"},
      {"endpointabc?pair=", std::nullopt},
      {"endpointabc?pair=  \n", std::nullopt},
      {"endpointabc", std::nullopt},
      {"endpointabc?pair=a?pair=b", "a?pair=b"},
  };
  for (const Case& c : cases) EXPECT_EQ(pair_link_tail(c.text), c.tail) << c.text;
}

}  // namespace
}  // namespace korvel
