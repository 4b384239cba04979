// Link nodes inside one test process, over the real endpoint on 127.0.0.1: the own-device
// connection, the request server's gates, requests with a pushed file, and the check.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string_view>

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "core/diag.h"
#include "core/journal.h"
#include "core/link/device_connect.h"
#include "core/link/devices.h"
#include "core/link/framed.h"
#include "core/link/link_conn.h"
#include "core/link/own_devices.h"
#include "core/link/own_request.h"
#include "core/link/pairing.h"
#include "core/link/ping.h"
#include "core/link/request_server.h"
#include "core/link/send_file.h"
#include "core/link/tarni.h"
#include "platform/p2p/ticket.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TempDir;

class OwnLinkTest : public testing::LinkHarness {
 protected:
  void TearDown() override {
    for (auto& [k, c] : raw_conns_) c.close(0, "");
    raw_conns_.clear();
    LinkHarness::TearDown();
    nodes_.clear();
  }

  Link add_node(bool serve = true, FeatureEvents events = {}) {
    Link node = bare_node(serve, std::move(events));
    nodes_.push_back(node);
    return node;
  }
  // Serves `name` with `h` on every node of this test: a kernel kind takes the handler, any
  // other joins with the rules a feature would declare for it.
  void set_kind(std::string_view name, LinkKindHandler h, KindSender sender = KindSender::kOwn,
                bool open_in_stealth = false) {
    for (auto& n : nodes_) {
      if (!n->kinds.set(name, h)) {
        ASSERT_OK(n->kinds.add(LinkKind{std::string(name), sender, open_in_stealth, h}));
      }
    }
  }
  static std::string id_of(const Link& n) { return n->endpoint.node_id().to_hex(); }
  // `a` lists `b` among its own devices.
  static void add_peer(const Link& a, const Link& b) {
    std::lock_guard lock(a->peers_mu);
    a->peers.push_back(Peer{id_of(b), "dev-" + id_of(b).substr(0, 4), "Linux",
                            p2p::Ticket::format(b->endpoint.node_addr())});
  }
  static void remove_peer(const Link& a, const Link& b) {
    std::lock_guard lock(a->peers_mu);
    std::erase_if(a->peers, [&](const Peer& p) { return p.id == id_of(b); });
  }
  static void pair(const Link& a, const Link& b) {
    add_peer(a, b);
    add_peer(b, a);
  }

  template <typename T>
  T run(asio::awaitable<T> t) {
    return rt_->block_on(std::move(t));
  }
  Result<json> request(const Link& from, const Link& to, json req) {
    return run(send_file(from, id_of(to), std::move(req)));
  }
  // Runs `t` on the workers; the future gets its value.
  template <typename T>
  std::future<T> start(asio::awaitable<T> t) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    spawn(rt_->executor(),
          [](asio::awaitable<T> t, std::shared_ptr<std::promise<T>> p) -> asio::awaitable<void> {
            p->set_value(co_await std::move(t));
          }(std::move(t), p),
          "test");
    return f;
  }
  // Raw requests on one stream of a direct connection (no own-device gate on our side).
  // The server's waits (the 10 s drain after an answer) run on the manual clock, which a
  // ticker moves on meanwhile.
  Result<std::vector<json>> raw_exchange(const Link& from, const Link& to, std::vector<json> reqs) {
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
      while (!stop) {
        clock_->advance(1s);
        std::this_thread::sleep_for(5ms);
      }
    });
    auto r = raw_exchange_once(from, to, std::move(reqs));
    stop = true;
    ticker.join();
    return r;
  }
  Result<std::vector<json>> raw_exchange_once(const Link& from, const Link& to, std::vector<json> reqs) {
    auto key = id_of(from) + id_of(to);
    if (!raw_conns_.count(key)) {
      p2p::Endpoint ep = from->endpoint;
      // Bounded in real time, so that a connect that hangs fails the test instead.
      auto f = start(ep.connect(to->endpoint.node_addr(), std::string(kLinkAlpn)));
      if (f.wait_for(testing::scaled(20s)) != std::future_status::ready)
        return fail(ErrorKind::kTimeout, "connect hangs");
      auto conn = f.get();
      if (!conn) return fail(conn.error());
      raw_conns_.emplace(key, *conn);
    }
    return run([](p2p::Connection conn, std::vector<json> reqs) -> asio::awaitable<Result<std::vector<json>>> {
      auto bi = co_await conn.open_bi();
      if (!bi) co_return fail(bi.error());
      for (auto& r : reqs) {
        // A server that refuses a frame stops our sending side; what it answered
        // (nothing, then) is still read below.
        if (auto ok = co_await send_json(bi->first, r); !ok) break;
      }
      (void)bi->first.finish();
      std::vector<json> answers;
      for (;;) {
        auto a = co_await recv_json(bi->second);
        if (!a) break;
        answers.push_back(std::move(*a));
      }
      co_return answers;
    }(raw_conns_.at(key), std::move(reqs)));
  }
  std::size_t diag_count(std::string_view needle) {
    std::size_t n = 0;
    for (const auto& l : diag_lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

  std::map<std::string, p2p::Connection> raw_conns_;
  std::vector<Link> nodes_;
};

// ---- request server --------------------------------------------------------------------------

TEST_F(OwnLinkTest, ThreeConcurrentRequestsShareOneConnectionAndGetThreeAnswers) {
  Link a = add_node(), b = add_node();
  pair(a, b);
  // The handler answers only once all three requests are in: they must run side by side.
  // A one-shot keeps its value, so a handler that starts waiting after the third arrived
  // is not left behind (a plain notify would be lost).
  auto arrived = std::make_shared<std::atomic<int>>(0);
  auto all_in = std::make_shared<OneShot<bool>>();
  static std::shared_ptr<std::atomic<int>> s_arrived;
  static std::shared_ptr<OneShot<bool>> s_all_in;
  s_arrived = arrived;
  s_all_in = all_in;
  set_kind("live_get", [](LinkRequest& r) -> asio::awaitable<Result<json>> {
    if (s_arrived->fetch_add(1) + 1 == 3) s_all_in->set(true);
    (void)co_await s_all_in->wait();
    co_return json{{"n", r.req.value("n", -1)}};
  });
  diag_clear();
  std::vector<std::future<Result<json>>> f;
  for (int i = 0; i < 3; ++i) f.push_back(start(send_file(a, id_of(b), json{{"t", "live_get"}, {"n", i}})));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(f[i].wait_for(testing::scaled(20s)), std::future_status::ready);
    auto r = f[i].get();
    ASSERT_OK(r);
    EXPECT_EQ((*r)["n"], i);
  }
  EXPECT_EQ(diag_count("link: соединение с " + id_of(b).substr(0, 10) + "…"), 1u);
  EXPECT_EQ(a->conn_cache.size(), 1u);
}

TEST_F(OwnLinkTest, GatesAnswerUnknownKindsStrangersAndStealth) {
  Link a = add_node(), b = add_node(), stranger = add_node();
  pair(a, b);
  set_kind(
      "stealth_lift", [](LinkRequest&) -> asio::awaitable<Result<json>> { co_return json{{"ok", true}}; },
      KindSender::kOwn, true);
  set_kind(
      "stealth_unlock_answer", [](LinkRequest&) -> asio::awaitable<Result<json>> { co_return json{{"ok", "answer"}}; },
      KindSender::kAny, true);
  const json not_own = {{"error", "устройство не добавлено — отсканируйте QR заново"}, {"code", "not_own_device"}};
  const json stealth = {{"error", "устройство в режиме невидимки"}};
  struct Case {
    const char* what;
    Link from;
    json req;
    bool stealth_on;
    json answer;
  };
  const std::vector<Case> cases = {
      {"own ping", b, {{"t", "ping"}}, false, {{"t", "pong"}}},
      {"own unknown", b, {{"t", "nope"}}, false, {{"error", "неизвестный запрос «nope»"}, {"code", "unknown_request"}}},
      {"own capital", b, {{"t", "Ping"}}, false, {{"error", "неизвестный запрос «Ping»"}, {"code", "unknown_request"}}},
      {"own not object", b, json::array({"ping"}), false, {{"error", "неизвестный запрос «»"}, {"code", "unknown_request"}}},
      {"own numeric t", b, {{"t", 5}}, false, {{"error", "неизвестный запрос «»"}, {"code", "unknown_request"}}},
      {"own kind of an unbuilt subsystem", b, {{"t", "zone_sync"}}, false,
       {{"error", "неизвестный запрос «zone_sync»"}, {"code", "unknown_request"}}},
      {"stranger ping", stranger, {{"t", "ping"}}, false, not_own},
      {"stranger not object", stranger, json(3), false, not_own},
      {"stranger lift", stranger, {{"t", "stealth_lift"}}, false, not_own},
      {"stranger open kind", stranger, {{"t", "stealth_unlock_answer"}}, false, {{"ok", "answer"}}},
      {"stranger hello (no pairing here)", stranger, {{"t", "hello"}}, false,
       {{"error", "неизвестный запрос «hello»"}, {"code", "unknown_request"}}},
      {"stealth own ping", b, {{"t", "ping"}}, true, stealth},
      {"stealth own lift", b, {{"t", "stealth_lift"}}, true, {{"ok", true}}},
      {"stealth own unlock answer", b, {{"t", "stealth_unlock_answer"}}, true, {{"ok", "answer"}}},
      {"stealth stranger unlock answer", stranger, {{"t", "stealth_unlock_answer"}}, true, stealth},
      {"stealth stranger lift", stranger, {{"t", "stealth_lift"}}, true, stealth},
      {"stealth stranger hello", stranger, {{"t", "hello"}}, true, stealth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(a->sec_mu);
      if (c.stealth_on) a->sec.stealth = Stealth{};
      else a->sec.stealth.reset();
    }
    auto answers = raw_exchange(c.from, a, {c.req});
    ASSERT_OK(answers);
    ASSERT_EQ(answers->size(), 1u);
    EXPECT_EQ(answers->front(), c.answer);
  }
}

TEST_F(OwnLinkTest, RemovedDeviceIsRefusedEveryOwnKindAndItsConnectionEndsWithTheTombstone) {
  Link a = add_node(), c = add_node();
  pair(a, c);
  for (std::string_view k : {"route", "tcp", "file", "get", "live", "topo"}) {
    set_kind(k, [](LinkRequest&) -> asio::awaitable<Result<json>> { co_return json{{"ok", true}}; });
  }
  set_kind(
      "stealth_unlock_answer", [](LinkRequest&) -> asio::awaitable<Result<json>> { co_return json{{"ok", "answer"}}; },
      KindSender::kAny, true);
  // While live, C is served, on a connection that the tombstone then ends.
  auto before = raw_exchange(c, a, {json{{"t", "ping"}}});
  ASSERT_OK(before);
  ASSERT_EQ(*before, (std::vector<json>{json{{"t", "pong"}}}));
  p2p::Connection held = raw_conns_.at(id_of(c) + id_of(a));
  DevRec tomb;
  tomb.id = id_of(c);
  tomb.removed = true;
  tomb.ver = 5;
  testing::JournalLog journal;
  ASSERT_TRUE(topo_merge(*a, {tomb}, std::string(64, 'b')));
  auto closed = start(held.closed());
  ASSERT_EQ(closed.wait_for(testing::scaled(10s)), std::future_status::ready);
  EXPECT_EQ(closed.get(), (p2p::CloseReason{p2p::ApplicationClosed{0, "removed"}}));
  raw_conns_.erase(id_of(c) + id_of(a));
  // C is still in A's peer list, and refused whatever it asks but the open kinds.
  EXPECT_TRUE(is_own_device(*a, id_of(c)));
  const json removed = {{"error", "устройство удалено из ваших устройств"}};
  for (std::string_view k : {"ping", "route", "tcp", "file", "get", "live", "topo", "nope"}) {
    auto answers = raw_exchange(c, a, {json{{"t", k}}});
    ASSERT_OK(answers);
    EXPECT_EQ(*answers, std::vector<json>{removed}) << k;
  }
  auto open = raw_exchange(c, a, {json{{"t", "stealth_unlock_answer"}}});
  ASSERT_OK(open);
  EXPECT_EQ(*open, (std::vector<json>{json{{"ok", "answer"}}}));
  // One entry per kind, however often it is asked.
  (void)raw_exchange(c, a, {json{{"t", "tcp"}}});
  int refusals = 0;
  for (const json& e : journal.items()) {
    if (e.value("kind", "") != "security") continue;
    const std::string text = e.value("text", "");
    if (text.find("удалённого устройства") == std::string::npos) continue;
    ++refusals;
    EXPECT_TRUE(text.starts_with("Отклонён запрос «")) << text;
    EXPECT_EQ(e.value("detail", ""), id_of(c).substr(0, 10) + "…");
  }
  EXPECT_EQ(refusals, 8);
  // A newer record of the device, from itself or passed on, does not bring it back.
  DevRec newer = tomb;
  newer.removed = false;
  newer.ver = 1'000'000;
  EXPECT_FALSE(topo_merge(*a, {newer}, id_of(c), {id_of(c)}));
  EXPECT_FALSE(topo_merge(*a, {newer}, std::string(64, 'b')));
  EXPECT_TRUE(device_removed(*a, id_of(c)));
}

// Every push of the tree, the shared settings and any other own-device request stops at
// a removed device, which is handed its tombstone and nothing else.
TEST_F(OwnLinkTest, ARemovedDeviceIsSentNothingButItsTombstone) {
  Link a = add_node(), b = add_node(), c = add_node();
  pair(a, b);
  pair(a, c);
  // As link start sets it: own-device requests go over "korvel/link/1".
  set_own_device_request(*a, [](Link n, std::string id, json req) { return send_file(n, std::move(id), std::move(req)); });
  std::mutex mu;
  std::map<std::string, std::vector<json>> got;  // serving device -> requests
  for (std::string_view k : {"topo", "tarni", "kind"}) {
    set_kind(k, [&](LinkRequest& r) -> asio::awaitable<Result<json>> {
      std::lock_guard lock(mu);
      got[id_of(r.node)].push_back(r.req);
      co_return json{{"ok", true}};
    });
  }
  auto kinds_at = [&](const Link& n) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const json& r : got[id_of(n)]) out.push_back(r.value("t", ""));
    return out;
  };
  DevRec tomb;
  tomb.id = id_of(c);
  tomb.removed = true;
  tomb.ver = 5;
  ASSERT_TRUE(topo_merge(*a, {tomb}, id_of(b)));
  EXPECT_EQ(live_own_device_ids(*a), std::vector<std::string>{id_of(b)});

  push_tarni_settings(*a);
  push_topo(*a);
  for (const Link& to : {b, c}) {
    auto kind = run(own_device_request_within(a, id_of(to), json{{"t", "kind"}, {"kind", "server"}}, 10s));
    if (to == b) {
      EXPECT_OK(kind);
    } else {
      ASSERT_FALSE(kind);
      EXPECT_EQ(kind.error().message(), "устройство удалено из ваших устройств");
    }
  }
  auto addr = own_device_addr(*a, id_of(c));
  ASSERT_FALSE(addr);
  EXPECT_EQ(addr.error().message(), "устройство удалено из ваших устройств");
  auto has_all = [](const std::vector<std::string>& kinds) {
    for (std::string_view k : {"kind", "tarni", "topo"}) {
      if (std::find(kinds.begin(), kinds.end(), k) == kinds.end()) return false;
    }
    return true;
  };
  EXPECT_TRUE(testing::eventually([&] { return has_all(kinds_at(b)) && !kinds_at(c).empty(); }))
      << json(kinds_at(b)).dump();
  std::lock_guard lock(mu);
  for (const json& r : got[id_of(c)]) EXPECT_EQ(r, topo_request_json({tomb}));
}

TEST_F(OwnLinkTest, OnlyTheFirstRequestOfAStreamIsAnswered) {
  Link a = add_node(), b = add_node();
  pair(a, b);
  auto answers = raw_exchange(b, a, {json{{"t", "ping"}}, json{{"t", "ping"}}});
  ASSERT_OK(answers);
  EXPECT_EQ(*answers, (std::vector<json>{json{{"t", "pong"}}}));
}

TEST_F(OwnLinkTest, HandlerFailureIsAnsweredWithItsFullText) {
  Link a = add_node(), b = add_node();
  pair(a, b);
  set_kind("route", [](LinkRequest&) -> asio::awaitable<Result<json>> {
    co_return fail(Error(ErrorKind::kInvalid, "маршрут").with_cause(Error(ErrorKind::kOther, "нет узла")));
  });
  auto r = request(b, a, json{{"t", "route"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "маршрут: нет узла");
  // An error answer leaves the open connection cached.
  EXPECT_EQ(b->conn_cache.size(), 1u);
}

// An open kind's failure: an own device is told the whole chain, any other peer the top
// line, with the chain (here a local path) in the node's log.
TEST_F(OwnLinkTest, AnOpenKindsFailureTellsAStrangerOnlyItsTopLine) {
  Link a = add_node(), b = add_node(), stranger = add_node();
  pair(a, b);
  set_kind(
      "stealth_unlock_answer",
      [](LinkRequest&) -> asio::awaitable<Result<json>> {
        co_return fail(Error(ErrorKind::kIo, "не сохранить файл на устройстве")
                           .with_cause(Error(ErrorKind::kIo, "не записать /home/vera/.korvel/link_x.json")));
      },
      KindSender::kAny, true);
  const std::string chain = "не сохранить файл на устройстве: не записать /home/vera/.korvel/link_x.json";
  struct Case {
    const char* what;
    Link from;
    json answer;
    std::size_t logged;  // lines with the chain for this peer
  };
  const std::vector<Case> cases = {
      {"stranger", stranger, {{"error", "не сохранить файл на устройстве"}}, 1},
      {"own device", b, {{"error", chain}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    diag_clear();
    auto answers = raw_exchange(c.from, a, {json{{"t", "stealth_unlock_answer"}}});
    ASSERT_OK(answers);
    ASSERT_EQ(answers->size(), 1u);
    EXPECT_EQ(answers->front(), c.answer);
    EXPECT_EQ(diag_count("link: запрос от " + id_of(c.from).substr(0, 10) + "…: " + chain), c.logged);
  }
}

TEST_F(OwnLinkTest, UnpairedPeerGetsASmallFrameLimit) {
  Link a = add_node(), b = add_node(), stranger = add_node();
  pair(a, b);
  json big = {{"t", "ping"}, {"pad", std::string(300 * 1024, 'x')}};
  auto refused = raw_exchange(stranger, a, {big});
  ASSERT_OK(refused);
  EXPECT_TRUE(refused->empty());  // the request is not read, nothing is answered
  auto own = raw_exchange(b, a, {big});
  ASSERT_OK(own);
  EXPECT_EQ(*own, (std::vector<json>{json{{"t", "pong"}}}));
}

TEST(RequestServerTest, RegistryListsTheKernelsKindsAndFeaturesAddTheirs) {
  LinkKinds table;
  auto kinds = table.list();
  EXPECT_EQ(kinds.size(), 8u);
  int any = 0;
  for (const auto& k : kinds) any += k.sender == KindSender::kAny;
  EXPECT_EQ(any, 2);
  EXPECT_TRUE(table.find("topo")->sent_in_stealth);
  EXPECT_FALSE(table.set("no_such_kind", {}));
  auto served = [](LinkRequest&) -> asio::awaitable<Result<json>> { co_return json::object(); };
  // A kind is defined once: a second registration fails, the kernel's included; a new kind
  // joins with the rules it declares.
  ASSERT_OK(table.add(LinkKind{"route", KindSender::kAny, true, served}));
  EXPECT_EQ(table.find("route")->sender, KindSender::kAny);
  EXPECT_TRUE(table.find("route")->open_in_stealth);
  EXPECT_FALSE(table.add(LinkKind{"route", KindSender::kOwn, false, served}).has_value());
  auto twice = table.add(LinkKind{"ping", KindSender::kOwn, false, served});
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message(), "запрос «ping» зарегистрирован дважды");
  EXPECT_EQ(table.list().size(), 9u);
  // A kind that names no sender is for own devices only.
  ASSERT_OK(table.add(LinkKind{.name = "unnamed_sender", .handler = served}));
  EXPECT_EQ(table.find("unnamed_sender")->sender, KindSender::kOwn);
  EXPECT_EQ(LinkKind{}.sender, KindSender::kOwn);
  EXPECT_EQ(KindSender{}, KindSender::kOwn);
  EXPECT_EQ(table.list().size(), 10u);
}

// With every feature of the host registered, exactly these kinds are open to peers that
// are not paired own devices; a new one must be added here on purpose.
TEST_F(OwnLinkTest, KindsOpenToOthersArePinned) {
  testing::TestDevice& d = device("Ноутбук");
  std::vector<std::string> open, open_in_stealth;
  for (const LinkKind& k : d.node->kinds.list()) {
    if (k.sender == KindSender::kAny) open.push_back(k.name);
    if (k.open_in_stealth) open_in_stealth.push_back(k.name);
  }
  std::sort(open.begin(), open.end());
  std::sort(open_in_stealth.begin(), open_in_stealth.end());
  EXPECT_EQ(open, (std::vector<std::string>{"family_relay", "hello", "stealth_unlock", "stealth_unlock_answer"}));
  EXPECT_EQ(open_in_stealth, (std::vector<std::string>{"stealth_lift", "stealth_unlock_answer"}));
}

// ---- connection --------------------------------------------------------------------------

TEST_F(OwnLinkTest, ConnectRefusesStrangersAndRedialsAfterClose) {
  Link a = add_node(), b = add_node();
  pair(a, b);
  auto none = run(link_connect(a, std::string(64, 'a')));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "нет прямой связи с устройством");

  auto first = run(link_connect(a, id_of(b)));
  ASSERT_OK(first);
  auto again = run(link_connect(a, id_of(b)));
  ASSERT_OK(again);
  EXPECT_TRUE(*first == *again);
  first->close(0, "bye");
  for (int i = 0; i < 200 && !first->close_reason(); ++i) std::this_thread::sleep_for(5ms);
  auto fresh = run(link_connect(a, id_of(b)));
  ASSERT_OK(fresh);
  EXPECT_FALSE(*fresh == *first);

  // After conn_forget a request on the old handle still completes; the next connect dials anew.
  run(conn_forget(a, id_of(b)));
  auto bi = run(fresh->open_bi());
  EXPECT_OK(bi);
  auto next = run(link_connect(a, id_of(b)));
  ASSERT_OK(next);
  EXPECT_FALSE(*next == *fresh);
}

TEST_F(OwnLinkTest, DeviceThatNeverAnswersFailsAfterFifteenSeconds) {
  Link a = add_node(), silent = add_node(/*serve=*/false);  // no router: handshakes go unanswered
  add_peer(a, silent);
  auto f1 = start(link_connect(a, id_of(silent)));
  auto f2 = start(link_connect(a, id_of(silent)));
  // Which of the two takes the connect lock first is up to the workers. Moves the clock a
  // second at a time until one of them is done; returns the seconds it took.
  auto done = [](std::future<Result<p2p::Connection>>& f) {
    return f.wait_for(0s) == std::future_status::ready;
  };
  auto drive = [&](auto&& finished) {
    int seconds = 0;
    while (!finished() && seconds < 40) {
      std::this_thread::sleep_for(20ms);
      if (finished()) break;
      clock_->advance(1s);
      ++seconds;
    }
    return seconds;
  };
  EXPECT_LE(drive([&] { return done(f1) || done(f2); }), 16);
  auto& first = done(f1) ? f1 : f2;
  auto& second = done(f1) ? f2 : f1;
  ASSERT_TRUE(done(first));
  EXPECT_FALSE(done(second));
  auto r1 = first.get();
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message(), "устройство не ответило за 15 с");
  // The second waited on the connect lock and then made its own 15 s attempt.
  EXPECT_GE(drive([&] { return done(second); }), 14);
  ASSERT_TRUE(done(second));
  EXPECT_EQ(second.get().error().message(), "устройство не ответило за 15 с");
  EXPECT_TRUE(a->conn_cache.empty());
}

TEST_F(OwnLinkTest, RemovedDeviceConnectionIsClosedEvenWhenTheCacheIsBusy) {
  Link a = add_node(), b = add_node();
  pair(a, b);
  auto conn = run(link_connect(a, id_of(b)));
  ASSERT_OK(conn);
  std::optional<AsyncMutex::Guard> busy = a->conn_cache_mu.try_lock();
  ASSERT_TRUE(busy);
  conn_close_removed(a, id_of(b));
  EXPECT_FALSE(conn->is_closed());
  busy.reset();
  for (int i = 0; i < 200 && !conn->is_closed(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(conn->is_closed());
  auto reason = conn->close_reason();
  ASSERT_TRUE(reason);
  EXPECT_EQ(std::get<p2p::LocallyClosed>(*reason), p2p::LocallyClosed{});
}

// ---- send_file with a file --------------------------------------------------------------------

std::string random_bytes(std::size_t n) {
  std::string s(n, '\0');
  std::mt19937_64 g(42);
  for (std::size_t i = 0; i < n; i += 8) {
    uint64_t v = g();
    std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

// A receiver of "file" for the tests: appends to "<name>.part" from "offset" on, takes
// at most "stop_at" bytes in this push (then stops the stream), renames at the end.
struct Receiver {
  static inline std::filesystem::path dir;
  static inline std::atomic<uint64_t> got_this_push{0};
  static inline std::atomic<bool> hold{false};  // never read (a stalled peer)
  static asio::awaitable<Result<json>> serve(LinkRequest& r) {
    got_this_push = 0;
    if (hold) {
      co_await sleep_for(24h);
      co_return json{{"ok", true}};
    }
    const uint64_t size = r.req.value("size", uint64_t{0});
    const uint64_t offset = r.req.value("offset", uint64_t{0});
    const uint64_t stop_at = r.req.value("stop_at", uint64_t{0});
    auto part = dir / (r.req.value("name", "file") + ".part");
    if (offset == 0) std::filesystem::remove(part);
    if (std::filesystem::exists(part) && std::filesystem::file_size(part) != offset)
      co_return fail(ErrorKind::kInvalid, "смещение не совпадает");
    std::ofstream out(part, std::ios::binary | std::ios::app);
    std::vector<uint8_t> buf(65536);
    uint64_t received = offset;
    for (;;) {
      auto n = co_await r.recv.read_some(buf);
      if (!n) co_return fail(n.error());
      if (*n == 0) break;
      out.write(reinterpret_cast<const char*>(buf.data()), std::streamsize(*n));
      received += *n;
      got_this_push += *n;
      if (received > size) co_return fail(ErrorKind::kInvalid, "получено больше, чем заявлено");
      if (stop_at && got_this_push >= stop_at) {
        out.flush();
        r.recv.stop(0);
        co_return fail(ErrorKind::kClosed, "прервано");
      }
    }
    out.close();
    if (received != size) co_return fail(ErrorKind::kInvalid, "файл оборвался: получено {} из {} байт", received, size);
    std::filesystem::rename(part, dir / r.req.value("name", "file"));
    co_return json{{"ok", true}, {"name", r.req.value("name", "file")}};
  }
};

class FilePushTest : public OwnLinkTest {
 protected:
  void SetUp() override {
    OwnLinkTest::SetUp();
    a_ = add_node();
    b_ = add_node();
    pair(a_, b_);
    Receiver::dir = bare_dir(nodes_[1]);
    Receiver::hold = false;
    set_kind("file", Receiver::serve);
  }
  Result<json> push(const std::filesystem::path& src, json req, uint64_t offset = 0, TrCtx ctx = {}) {
    auto f = start(push_async(src, std::move(req), offset, std::move(ctx)));
    EXPECT_EQ(f.wait_for(testing::scaled(120s)), std::future_status::ready);
    return f.get();
  }
  // `announced` stands in for the file's size when not 0.
  asio::awaitable<Result<json>> push_async(std::filesystem::path src, json req, uint64_t offset, TrCtx ctx,
                                           uint64_t announced = 0) {
    auto source = SendSource::open(src);
    if (!source) co_return fail(source.error());
    const uint64_t size = announced ? announced : std::filesystem::file_size(src);
    FileSend fs{std::make_shared<const SendSource>(std::move(*source)), std::move(ctx), size, offset};
    co_return co_await send_file(a_, id_of(b_), std::move(req), std::move(fs));
  }
  Link a_, b_;
};

TEST_F(FilePushTest, SixtyFourMebibytesArriveWholeAndAResumeSendsOnlyTheRest) {
  const std::size_t size = 64u << 20;
  const std::string content = random_bytes(size);
  const auto src = bare_dir(nodes_[0]) / "big.bin";
  testing::write_file(src, content);

  auto whole = push(src, json{{"t", "file"}, {"name", "whole.bin"}, {"size", size}});
  ASSERT_OK(whole);
  EXPECT_EQ((*whole)["name"], "whole.bin");
  EXPECT_TRUE(testing::read_file(Receiver::dir / "whole.bin") == content);

  // Interrupted halfway: the receiver stops the stream after 32 MiB.
  auto cut = push(src, json{{"t", "file"}, {"name", "resumed.bin"}, {"size", size}, {"stop_at", size / 2}});
  ASSERT_FALSE(cut);
  const uint64_t held = std::filesystem::file_size(Receiver::dir / "resumed.bin.part");
  ASSERT_GE(held, size / 2);
  ASSERT_LT(held, size);
  auto rest = push(src, json{{"t", "file"}, {"name", "resumed.bin"}, {"size", size}, {"offset", held}}, held);
  ASSERT_OK(rest);
  EXPECT_EQ(Receiver::got_this_push.load(), size - held);
  EXPECT_TRUE(testing::read_file(Receiver::dir / "resumed.bin") == content);
}

TEST_F(FilePushTest, EmptyFileAndAFileThatChangedSize) {
  const auto empty = bare_dir(nodes_[0]) / "empty";
  testing::write_file(empty, "");
  auto r = push(empty, json{{"t", "file"}, {"name", "empty"}, {"size", 0}});
  ASSERT_OK(r);
  EXPECT_TRUE(std::filesystem::exists(Receiver::dir / "empty"));

  // The caller announced 10 bytes more than the file holds.
  const auto src = bare_dir(nodes_[0]) / "short";
  testing::write_file(src, "12345");
  auto f = start(push_async(src, json{{"t", "file"}, {"name", "short"}, {"size", 15}}, 0, {}, 15));
  ASSERT_EQ(f.wait_for(testing::scaled(30s)), std::future_status::ready);
  auto changed = f.get();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "файл изменился во время отправки");

  // A file that grew far past what was announced: the receiver refuses the surplus and
  // stops the stream before the sender is done, and the call fails with the stream's own
  // error, not the receiver's answer.
  const auto grown = bare_dir(nodes_[0]) / "grown";
  testing::write_file(grown, random_bytes(32u << 20));
  auto g = start(push_async(grown, json{{"t", "file"}, {"name", "grown"}, {"size", 1}}, 0, {}, 1));
  ASSERT_EQ(g.wait_for(testing::scaled(60s)), std::future_status::ready);
  auto surplus = g.get();
  ASSERT_FALSE(surplus);
  EXPECT_TRUE(surplus.error().is(ErrorKind::kClosed)) << surplus.error().long_text();
  EXPECT_EQ(surplus.error().long_text().find("получено больше, чем заявлено"), std::string::npos)
      << surplus.error().long_text();
}

TEST_F(FilePushTest, PeerThatStopsReadingStallsTheConnection) {
  Receiver::hold = true;
  const auto src = bare_dir(nodes_[0]) / "stall.bin";
  testing::write_file(src, random_bytes(40u << 20));
  diag_clear();
  auto f = start(push_async(src, json{{"t", "file"}, {"name", "stall.bin"}, {"size", 40u << 20}}, 0, {}));
  // Let flow control fill up, then run the chunk's 45 s out.
  for (int i = 0; i < 50 && f.wait_for(100ms) != std::future_status::ready; ++i) {
  }
  ASSERT_EQ(f.wait_for(0s), std::future_status::timeout);
  clock_->advance(46s);
  ASSERT_EQ(f.wait_for(testing::scaled(20s)), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "передача зависла: данные не уходят 45 с");
  EXPECT_EQ(diag_count("link: соединение с " + id_of(b_).substr(0, 10) + "… зависло — переподключусь"), 1u);
  EXPECT_TRUE(a_->conn_cache.empty());
}

TEST_F(FilePushTest, TrackedTransferStopsOnCancelAllButNotWhenUntracked) {
  const auto src = bare_dir(nodes_[0]) / "c.bin";
  testing::write_file(src, random_bytes(8u << 20));
  // Every progress report moves the clock on, so that each chunk reports; the first
  // report cancels all transfers.
  static std::shared_ptr<ManualClock> s_clock;
  static std::atomic<int> s_reports;
  static std::atomic<bool> s_cancelled;
  s_clock = clock_;
  s_reports = 0;
  auto make_ctx = [](bool tracked) {
    s_cancelled = false;
    TrCtx ctx;
    ctx.id = "x1";
    ctx.tracked = tracked;
    ctx.report = [](const TrCtx&, uint64_t) {
      ++s_reports;
      s_cancelled = true;
    };
    ctx.stopped = [](const TrCtx&) { return s_cancelled.load(); };
    return ctx;
  };
  // A clock that moves on its own: advance in the background while the push runs.
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) {
      s_clock->advance(301ms);
      std::this_thread::sleep_for(2ms);
    }
  });
  auto tracked = push(src, json{{"t", "file"}, {"name", "c1"}, {"size", 8u << 20}}, 0, make_ctx(true));
  auto untracked = push(src, json{{"t", "file"}, {"name", "c2"}, {"size", 8u << 20}}, 0, make_ctx(false));
  stop = true;
  ticker.join();
  ASSERT_FALSE(tracked);
  EXPECT_EQ(tracked.error().message(), "передача остановлена (пауза или отмена)");
  EXPECT_OK(untracked);
  EXPECT_GE(s_reports.load(), 1);
  s_clock.reset();
}

// ---- check and ping -----------------------------------------------------------------------------

TEST(DeviceCheckRules, RoundTripChangeThreshold) {
  struct Case {
    double before, now;
    bool changed;
  };
  for (const Case& c : {Case{100, 118, false}, Case{100, 121, true}, Case{5, 7.9, false}, Case{5, 8.1, true},
                        Case{0, 2.9, false}, Case{130, 100, true}, Case{121, 100, false}}) {
    EXPECT_EQ(rtt_changed(c.before, c.now), c.changed) << c.before << " -> " << c.now;
  }
}

TEST_F(OwnLinkTest, CheckRecordsOutcomesJournalsChangesAndResumesReturningDevices) {
  auto back = std::make_shared<std::atomic<int>>(0);
  FeatureEvents events;
  events.subscribe<DeviceBack>([back](const Link&, const DeviceBack&) { ++*back; });
  Link a = add_node(true, std::move(events)), b = add_node();
  pair(a, b);
  journal_init(bare_dir(nodes_[0]));
  DeviceCheckHooks hooks;
  hooks.headless = [] { return false; };
  set_device_check_hooks(*a, hooks);

  run(device_check(a));
  {
    std::lock_guard lock(a->status_mu);
    const auto& e = a->status.at(id_of(b));
    EXPECT_TRUE(e.online);
    EXPECT_TRUE(e.checked_at.has_value());
    EXPECT_TRUE(e.error.empty());
  }
  EXPECT_EQ(back->load(), 1);
  EXPECT_TRUE(journal_tail(10).empty());

  // b forgets a: the refusal becomes a's error, one journal entry, no forgetting.
  remove_peer(b, a);
  run(device_check(a));
  {
    std::lock_guard lock(a->status_mu);
    const auto& e = a->status.at(id_of(b));
    EXPECT_FALSE(e.online);
    EXPECT_EQ(e.error, "устройство не добавлено — отсканируйте QR заново");
  }
  auto j = journal_tail(10);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["kind"], "network");
  EXPECT_EQ(j[0]["text"], "«dev-" + id_of(b).substr(0, 4) + "»: нет связи");
  EXPECT_EQ(j[0]["detail"], "устройство не добавлено — отсканируйте QR заново");

  add_peer(b, a);
  run(device_check(a));
  j = journal_tail(10);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[1]["text"], "«dev-" + id_of(b).substr(0, 4) + "»: снова на связи");
  EXPECT_EQ(back->load(), 2);

  // Stealth mode: nothing is pinged or changed.
  remove_peer(b, a);
  {
    std::lock_guard lock(a->sec_mu);
    a->sec.stealth = Stealth{};
  }
  run(device_check(a));
  std::lock_guard lock(a->status_mu);
  EXPECT_TRUE(a->status.at(id_of(b)).online);
}

// The check of a device that this one still records in stealth mode is refused here; the
// record that says it left wakes the check at once, and the check then finds it on line.
TEST_F(OwnLinkTest, ARecordThatLeavesStealthModeWakesTheCheck) {
  Link a = add_node(), b = add_node();
  pair(a, b);
  DeviceCheckHooks hooks;
  hooks.headless = [] { return false; };
  set_device_check_hooks(*a, hooks);
  // The wait ends at once on a stored wake, else when the test clock has passed a second.
  auto woken = [&] { return static_cast<bool>(drive(a->connector_wake.wait_for(std::chrono::seconds(1)))); };
  auto online = [&] {
    std::lock_guard lock(a->status_mu);
    return a->status.at(id_of(b)).online;
  };
  DevRec rec;
  rec.id = id_of(b);
  rec.ver = 1;
  rec.stealth = true;
  ASSERT_TRUE(topo_merge(*a, {rec}, id_of(b)));
  EXPECT_FALSE(woken()) << "going into stealth mode";
  run(device_check(a));
  EXPECT_FALSE(online());

  struct Case {
    const char* what;
    bool stealth;
    bool removed;
    bool wakes;
  };
  const std::vector<Case> cases = {
      {"left stealth mode", false, false, true},
      {"still out of it", false, false, false},
      {"in it again", true, false, false},
      {"removed from it", false, true, false},
  };
  for (const Case& c : cases) {
    rec.ver++;
    rec.stealth = c.stealth;
    rec.removed = c.removed;
    ASSERT_TRUE(topo_merge(*a, {rec}, id_of(b))) << c.what;
    EXPECT_EQ(woken(), c.wakes) << c.what;
    if (c.wakes) {
      run(device_check(a));
      EXPECT_TRUE(online()) << c.what;
    }
  }
}

// Its last own device gone, the server counts as removed elsewhere: the phone's sessions
// end, then every device's, then it has no owner.
TEST_F(OwnLinkTest, HeadlessServerForgetsADeviceThatNoLongerKnowsIt) {
  auto seen = std::make_shared<testing::CallLog>();
  FeatureEvents events;
  events.subscribe<DeviceSessionsEnd>(
      [seen](const Link&, const DeviceSessionsEnd& end) { seen->add("sessions end " + end.device_id); });
  events.subscribe<OwnerLost>([seen](const Link&, const OwnerLost&) { seen->add("owner lost"); });
  Link server = add_node(true, std::move(events)), phone = add_node();
  pair(server, phone);
  remove_peer(phone, server);
  journal_init(bare_dir(nodes_[0]));
  const std::string phone_id = id_of(phone);
  DeviceCheckHooks hooks;
  hooks.headless = [] { return true; };
  set_device_check_hooks(*server, hooks);
  run(device_check(server));
  EXPECT_EQ(seen->take(), (std::vector<std::string>{"sessions end " + phone_id, "sessions end ", "owner lost"}));
  {
    std::lock_guard lock(server->peers_mu);
    EXPECT_TRUE(server->peers.empty());
  }
  {
    std::lock_guard lock(server->status_mu);
    EXPECT_EQ(server->status.count(phone_id), 0u);
  }
  auto j = journal_tail(10);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["kind"], "device");
  EXPECT_TRUE(j[0]["text"].get<std::string>().ends_with("убрал этот сервер — связь с ним сброшена")) << j[0];
  EXPECT_EQ(j[1]["text"], "Это устройство убрано из дерева на другом устройстве — связи сброшены");
}

// A device that paired with the server answers "устройство не добавлено" until it has
// stored the answer, and after a crash until its restart has finished the pairing: the
// server keeps it while the pairing is unsettled and for a while after it was confirmed
// (by the hello that finishes it), and forgets it only after that.
TEST_F(OwnLinkTest, HeadlessServerKeepsADeviceThatIsStillPairing) {
  Link server = add_node(), phone = add_node();
  DeviceCheckHooks hooks;
  hooks.headless = [] { return true; };
  set_device_check_hooks(*server, hooks);
  const std::string phone_id = id_of(phone);
  const std::string code(32, 'c');
  {
    std::lock_guard lock(server->pairing_mu);
    server->pairing = PairingCode{code, server->clock->mono_now()};
  }
  const json card{{"name", "Телефон"}, {"platform", "Linux"}};
  json answer = pair_hello_serve(*server, phone_id, json{{"t", "hello"}, {"pair", code}, {"device", card}});
  ASSERT_FALSE(answer.contains("error")) << answer;
  // The server reaches the phone by its ticket (after a real hello, by the address book).
  peer_upsert(*server, phone_id, "", "", p2p::Ticket::format(phone->endpoint.node_addr()));
  auto listed = [&] { return is_own_device(*server, phone_id); };

  clock_->advance(std::chrono::seconds(20));
  run(device_check(server));
  EXPECT_TRUE(listed()) << "the pairing is unsettled";

  // What the request server does with the phone's finishing hello, then the hello itself.
  pair_pending_confirm(*server, phone_id);
  answer = pair_hello_serve(*server, phone_id, json{{"t", "hello"}, {"pair", ""}, {"device", card}});
  ASSERT_FALSE(answer.contains("error")) << answer;
  run(device_check(server));
  EXPECT_TRUE(listed()) << "confirmed just now";

  clock_->advance(std::chrono::seconds(20));
  run(device_check(server));
  EXPECT_FALSE(listed());
}

TEST_F(OwnLinkTest, SendGateRefusesInStealthAndTowardsAStealthDevice) {
  Link a = add_node(), b = add_node();
  pair(a, b);
  {
    std::lock_guard lock(a->sec_mu);
    a->sec.stealth = Stealth{};
  }
  auto r = request(a, b, json{{"t", "ping"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "режим невидимки — связи с устройствами нет");
  auto r2 = request(a, b, json{{"t", 7}});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "режим невидимки — связи с устройствами нет");
  EXPECT_TRUE(a->conn_cache.empty());  // nothing went out
  {
    std::lock_guard lock(a->sec_mu);
    a->sec.stealth.reset();
  }
  {
    std::lock_guard lock(a->topo_mu);
    DevRec rec;
    rec.id = id_of(b);
    rec.stealth = true;
    a->topo[id_of(b)] = rec;
  }
  auto r3 = request(a, b, json{{"t", "ping"}});
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message(), "устройство в режиме невидимки");

  // The gate by the target's record: only a stealthed device that is not removed is held
  // back, so a removed one still gets its tombstone.
  struct Case {
    bool stealth, removed;
    const char* kind;
    bool passes;
  };
  const std::vector<Case> cases = {
      {true, false, "tabs", false}, {true, true, "tabs", true},  {true, true, "topo", true},
      {false, true, "tabs", true},  {false, false, "tabs", true},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(a->topo_mu);
      a->topo[id_of(b)].stealth = c.stealth;
      a->topo[id_of(b)].removed = c.removed;
    }
    Status gate = stealth_gate_request(*a, id_of(b), c.kind);
    EXPECT_EQ(gate.has_value(), c.passes) << c.kind << " stealth " << c.stealth << " removed " << c.removed;
    if (!c.passes && !gate) {
      EXPECT_EQ(gate.error().message(), "устройство в режиме невидимки");
    }
  }
  {
    std::lock_guard lock(a->topo_mu);
    a->topo.erase(id_of(b));
  }
  EXPECT_TRUE(stealth_gate_request(*a, id_of(b), "tabs")) << "an unknown target passes";
}

}  // namespace
}  // namespace korvel
