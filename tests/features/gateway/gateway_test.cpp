// The gateway between real nodes on loopback: gateway G (a started node with every
// feature), strangers U that speak "korvel/gateway/1" directly, the owner's commands
// through the dispatcher, tunnels to a local HTTP origin, limits on the injected clock.
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/link/device_names.h"
#include "core/link/framed.h"
#include "core/link/link_state.h"
#include "core/link/node.h"
#include "core/qr_read.h"
#include "core/service/dispatch.h"
#include "core/service/service.h"
#include "features/gateway/gateway.h"
#include "features/gateway/gateway_internal.h"
#include "features/home/home.h"
#include "tests/support/command_state.h"
#include "tests/support/http_server.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::eventually;
using testing::TestDevice;

// Each request travels on a stream of its own. A transport failure at any step comes back as the
// error of the Result, while a refusal by the gateway is an ordinary JSON value, so callers must
// tell the two apart.
asio::awaitable<Result<Json>> exchange(p2p::Connection conn, Json request) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return std::unexpected(std::move(bi).error());
  if (Status s = co_await send_json_last(bi->first, request); !s) co_return std::unexpected(std::move(s).error());
  co_return co_await recv_json(bi->second);
}

// An open tunnel as the guest holds it.
struct Tunnel {
  Json answer;
  // Set only when the answer holds "ok". After a refusal it stays empty, so a test has to assert
  // on it before calling fetch_all, which dereferences it unchecked.
  std::optional<p2p::BiStream> stream;
};

// A refused tunnel is still a successful Result whose `answer` carries the error. The callers'
// `.value()` therefore fails only on transport trouble, and they can compare the refusal text
// directly.
asio::awaitable<Result<Tunnel>> open_tunnel(p2p::Connection conn, std::string host, uint16_t port) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return std::unexpected(std::move(bi).error());
  const Json request{{"t", "tcp"}, {"host", host}, {"port", port}};
  // Uses send_json where exchange uses send_json_last, because the same send half goes on to carry
  // the HTTP request once the tunnel is granted.
  if (Status s = co_await send_json(bi->first, request); !s) co_return std::unexpected(std::move(s).error());
  auto answer = co_await recv_json(bi->second);
  if (!answer) co_return std::unexpected(std::move(answer).error());
  Tunnel t{*answer, std::nullopt};
  if (answer->contains("ok")) t.stream.emplace(std::move(*bi));
  co_return t;
}

// Sends an HTTP request on the tunnel and reads until the stream ends; the bytes read
// and how it ended ("" for a clean end, else the error).
struct Fetched {
  std::string bytes;
  std::string ended;
};
// Takes the tunnel by shared_ptr so that the coroutine keeps the stream alive while it runs on
// another thread and the test goes on to issue commands.
asio::awaitable<Fetched> fetch_all(std::shared_ptr<Tunnel> t) {
  Fetched out;
  const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (Status s = co_await t->stream->first.write_all(std::string_view(req)); !s) {
    out.ended = s.error().long_text();
    co_return out;
  }
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await t->stream->second.read_some(std::span<uint8_t>(buf));
    if (!n) {
      out.ended = n.error().long_text();
      co_return out;
    }
    // Zero bytes read is the clean end of the stream, so `ended` stays empty. A reset comes out as
    // an error above, with the bytes received so far kept in `bytes`.
    if (*n == 0) co_return out;
    out.bytes.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// The next push on a guest's connection, answered {"ok":true}.
asio::awaitable<Result<Json>> take_push(p2p::Connection conn) {
  // The gateway opens the stream for a push, so the guest accepts here instead of opening one.
  // Nothing is received unless some call like this is running or comes later.
  auto bi = co_await conn.accept_bi();
  if (!bi) co_return std::unexpected(std::move(bi).error());
  auto notice = co_await recv_json(bi->second);
  if (!notice) co_return std::unexpected(std::move(notice).error());
  const Json ok{{"ok", true}};
  (void)co_await send_json_last(bi->first, ok);
  co_return *notice;
}

// Takes the pushes on a guest's connection up to the first of kind `t`, which it keeps
// unanswered in `held` (the gateway then waits for its answer before any close).
asio::awaitable<Result<Json>> hold_push(p2p::Connection conn, std::string t,
                                        std::shared_ptr<std::vector<p2p::BiStream>> held) {
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return std::unexpected(std::move(bi).error());
    auto notice = co_await recv_json(bi->second);
    if (!notice) co_return std::unexpected(std::move(notice).error());
    // Stored before the kind is checked, so pushes of other kinds passed over on the way also stay
    // open and unanswered. Letting the stream go out of scope here would end the wait the caller
    // wants to observe.
    held->push_back(std::move(*bi));
    if (notice->value("t", "") == t) co_return *notice;
  }
}

// A stranger's side of the gateway protocol. The node is kept next to its connection because id()
// is read from it, and that id is what owner commands and usage counters know the guest by.
struct Guest {
  Link node;  // a bare node: an endpoint only
  p2p::Connection conn;
  std::string id() const { return own_id(*node); }
};

class GatewayTest : public testing::LinkHarness {
 protected:
  void SetUp() override {
    LinkHarness::SetUp();
    // The address is kept for the whole test while some tests call device() again for a laptop, so
    // the harness must not move devices it has already handed out.
    gw_ = &device("Шлюз");
    answers_ = std::make_shared<testing::EventLog>();
    testing::command_state_for(state_, *gw_, rt_->executor(), answers_);
    gw::section(*gw_->node).tunnel_to_loopback = true;
  }
  void TearDown() override {
    // `state_` is a member and outlives TearDown, so its hold on the link has to be dropped before
    // the harness takes the nodes down.
    state_.link_slot.reset();
    LinkHarness::TearDown();
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return testing::run_real_time(*rt_, std::move(task));
  }

  // Runs a command as the dispatcher does; the events of G and the dispatcher's answers.
  void command(const Json& c) { service_dispatch(state_, c.dump()); }
  std::vector<Json> errors() const { return answers_->of("error"); }

  // Saves `form` and returns the id of the "saved" event.
  std::string save(Json form) {
    // Saves may already have left events in either log, so the new one is recognised by the total
    // growing. On a second save `before` is 1 and the wait ends at 2. If nothing arrives, the
    // expectation fails and the returned id is empty.
    const size_t before = answers_->of("gw", "saved").size() + gw_->events->of("gw", "saved").size();
    command({{"type", "gw_pass_save"}, {"pass", std::move(form)}});
    std::string id;
    EXPECT_TRUE(eventually([&] {
      auto saved = answers_->of("gw", "saved");
      auto more = gw_->events->of("gw", "saved");
      saved.insert(saved.end(), more.begin(), more.end());
      if (saved.size() <= before) return false;
      id = saved.back().value("id", "");
      return true;
    }));
    return id;
  }

  // By default a pass has two seats, for computers only, with no confirmation by the owner. Speed
  // and traffic keys are left out, and tests that need limits add them to the returned JSON.
  static Json form(std::string name, int max = 2, bool confirm = false, std::vector<std::string> kinds = {"computer"}) {
    return Json{{"name", std::move(name)}, {"devices", {{"max", max}, {"kinds", kinds}, {"confirm", confirm}}}};
  }

  // Returns a copy made under the owner lock, so the test can read it while the node keeps
  // working. An unknown id gives a default Pass with no guests, not an error.
  gw::Pass pass(const std::string& id) {
    gw::GatewaySection& s = gw::section(*gw_->node);
    std::lock_guard lock(s.owner_mu);
    for (const gw::Pass& p : s.owner.passes) {
      if (p.id == id) return p;
    }
    return {};
  }

  // Gives null before the first state event. Indexing a null Json yields null again, so conditions
  // such as `last_state()["owner"]["passes"] == Json::array()` are simply false and can be polled.
  Json last_state() {
    auto states = gw_->events->of("gw", "state");
    return states.empty() ? Json() : states.back();
  }

  // Only connects. The gateway does not know the guest under any pass until activate() is called,
  // and each call makes a new node with its own id.
  Guest guest() {
    Link node = bare_node(false);
    auto conn = run(dial(node->endpoint, gw_->node->endpoint.node_addr()));
    EXPECT_OK(conn);
    return Guest{node, *conn};
  }
  // The parameters are taken by value because a coroutine may run after the caller's temporaries,
  // such as the result of node_addr(), are gone.
  static asio::awaitable<Result<p2p::Connection>> dial(p2p::Endpoint from, p2p::NodeAddr to) {
    co_return co_await from.connect(std::move(to), std::string(gw::kAlpn));
  }

  Json ask(Guest& g, const Json& request) {
    auto answer = run(exchange(g.conn, request));
    // A transport failure is turned into an object with the key "transport", so it cannot equal an
    // expected gateway answer, and a failed comparison prints the cause.
    if (!answer) return Json{{"transport", answer.error().long_text()}};
    return *answer;
  }
  Json activate(Guest& g, const std::string& key, std::string kind = "computer", std::string name = "Ноутбук гостя") {
    return ask(g, {{"t", "activate"}, {"key", key}, {"device", {{"kind", std::move(kind)}, {"name", std::move(name)}}}});
  }

  // A pass admitting computers without confirmation, the gateway on, and a guest on it.
  std::pair<std::string, Guest> admitted_guest(Json f) {
    // Must come before the activation, since a gateway that is off refuses keys with "шлюз
    // выключен".
    command({{"type", "gw_enable"}, {"on", true}});
    const std::string id = save(std::move(f));
    Guest g = guest();
    const Json a = activate(g, pass(id).key);
    EXPECT_EQ(a.value("ok", false), true) << a.dump();
    return {id, std::move(g)};
  }

  TestDevice* gw_ = nullptr;
  ServiceState state_;
  std::shared_ptr<testing::EventLog> answers_;
};

TEST_F(GatewayTest, OwnerCommandsKeepPassesAndShowNoKey) {
  command({{"type", "gw_enable"}, {"on", true}});
  const std::string id = save(form("Гости", 2));
  ASSERT_EQ(id.size(), 16u);
  const gw::Pass first = pass(id);
  ASSERT_EQ(first.key.size(), 32u);

  Guest g = guest();
  ASSERT_EQ(activate(g, first.key).value("ok", false), true);
  {
    gw::GatewaySection& s = gw::section(*gw_->node);
    std::lock_guard lock(s.owner_mu);
    // Plants usage directly in the gateway's section, under its mutex, so the next saves can be
    // checked for keeping or clearing it without real traffic. Index 0 is the only pass in this
    // test.
    s.owner.passes[0].used_down = 500;
  }
  // A second save keeps the key, the guests and the counters; a new period zeroes them.
  Json changed = form("Гости и соседи", 3);
  // The id in the form is what makes the save an update of the existing pass; without it a new
  // pass would be created.
  changed["id"] = id;
  EXPECT_EQ(save(changed), id);
  gw::Pass second = pass(id);
  EXPECT_EQ(second.key, first.key);
  EXPECT_EQ(second.name, "Гости и соседи");
  ASSERT_EQ(second.guests.size(), 1u);
  EXPECT_EQ(second.used_down, 500u);
  // Adding a traffic period is the change that resets usage: used_down goes from 500 to 0, while
  // the guest admitted earlier stays listed.
  changed["traffic"] = {{"period", "day"}};
  save(changed);
  EXPECT_EQ(pass(id).used_down, 0u);
  EXPECT_EQ(pass(id).guests.size(), 1u);

  command({{"type", "gw_caps"}, {"down_kbps", 0}});
  ASSERT_TRUE(eventually([&] { return !errors().empty(); }));
  EXPECT_EQ(errors().back()["text"], "Шлюз: потолок скорости — больше нуля");
  // Zero was refused with an error, but these two are accepted and adjusted: 5,000,000,000 is cut
  // to 4,294,967,295, the largest unsigned 32-bit value, and -3 is shown as null, meaning no cap.
  command({{"type", "gw_caps"}, {"down_kbps", 5000000000LL}, {"up_kbps", -3}});
  ASSERT_TRUE(eventually([&] { return last_state()["owner"]["cap_down_kbps"] == 4294967295LL; }));
  EXPECT_TRUE(last_state()["owner"]["cap_up_kbps"].is_null());

  // As long as a real id, but no pass has it. Saving with an unknown id must fail and not quietly
  // create a pass. The error count reaches 2 because the refused speed cap was the first.
  changed["id"] = "0000000000000000";
  command({{"type", "gw_pass_save"}, {"pass", changed}});
  ASSERT_TRUE(eventually([&] { return errors().size() == 2; }));
  EXPECT_EQ(errors().back()["text"], "Шлюз: пропуска нет — его отозвали");

  command({{"type", "gw_pass_revoke"}, {"id", id}});
  ASSERT_TRUE(eventually([&] { return last_state()["owner"]["passes"] == Json::array(); }));
  // Searched after the whole life of the pass (saves, activation, caps, revoke), so the key must
  // be absent from every event sent until now, not just from the state.
  for (const std::string& text : gw_->events->texts()) EXPECT_EQ(text.find(first.key), std::string::npos) << text;
  for (const std::string& text : answers_->texts()) EXPECT_EQ(text.find(first.key), std::string::npos) << text;
  // Revoking the same pass twice is an error the second time, unlike a guest's "leave", which may
  // be repeated.
  command({{"type", "gw_pass_revoke"}, {"id", id}});
  ASSERT_TRUE(eventually([&] { return errors().size() == 3; }));
  EXPECT_EQ(errors().back()["text"], "Шлюз: пропуска нет");

  // The file holds what was saved, 0600.
  const auto file = gw_->data() / "link_gateway.json";
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(Json::parse(testing::read_file(file))["passes"], Json::array());
}

TEST_F(GatewayTest, TicketDecodesToItsCodeAndHomeRowsAnswerAlike) {
  const std::string id = save(form("Дача"));
  command({{"type", "gw_ticket"}, {"id", id}});
  Json ticket;
  ASSERT_TRUE(eventually([&] {
    auto t = gw_->events->of("gw", "ticket");
    if (t.empty()) return false;
    ticket = t.back();
    // The injected clock does not move by itself, so it is advanced a second at a time while
    // polling. Otherwise a wait on the node's clock would never run out.
    return true;
  }, 30s, [&] { clock_->advance(1s); }));
  const std::string code = ticket.value("code", "");
  // The ticket is where the key is meant to appear: whoever scans it needs the key to activate.
  EXPECT_TRUE(code.ends_with("?gw=" + pass(id).key)) << code;
  // Dark modules "#000" on light "#fff".
  const std::string svg = ticket.value("svg", "");
  EXPECT_NE(svg.find("fill=\"#fff\"/>"), std::string::npos) << svg.substr(0, 300);
  EXPECT_NE(svg.find("<path fill=\"#000\" d=\"M"), std::string::npos);
  // Reads the drawn picture back with the QR reader, so the SVG is proved to decode to exactly the
  // text of `code`, not merely to look right.
  auto read = qr_read_picture(svg);
  ASSERT_OK(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0], code);
  command({{"type", "gw_ticket"}, {"id", "ffffffffffffffff"}});
  // This refusal arrives among the node's own events, while those of gw_caps and gw_pass_revoke
  // are found in the dispatcher's answers, which is why errors() is not used here.
  ASSERT_TRUE(eventually([&] { return !gw_->events->of("error").empty(); }, 30s, [&] { clock_->advance(1s); }));
  EXPECT_EQ(gw_->events->of("error").back()["text"], "Шлюз: пропуска нет");

  TestDevice& laptop = device("Ноутбук");
  testing::pair_in_memory(*gw_, laptop);
  const std::string peer = own_id(*laptop.node);
  // The same commands, now sent on behalf of a paired device. The result is doubly wrapped: the
  // outer layer is failure, the inner one says whether there is an answer at all, hence the two
  // dereferences below.
  auto state = drive(home_act(gw_->node, peer, Json{{"type", "gw_state"}}));
  ASSERT_OK(state);
  ASSERT_TRUE(state->has_value());
  EXPECT_EQ((**state)["owner"]["passes"][0]["id"], id);
  auto saved = drive(home_act(gw_->node, peer, Json{{"type", "gw_pass_save"}, {"pass", form("Ещё")}}));
  ASSERT_OK(saved);
  EXPECT_EQ((**saved)["kind"], "saved");
  auto parts = drive(home_act(gw_->node, peer, Json{{"type", "gw_offer_parts"}, {"id", id}}));
  ASSERT_OK(parts);
  EXPECT_EQ((**parts)["ticket"], code);
  EXPECT_EQ((**parts)["pass"]["host_name"], "Шлюз");
  EXPECT_FALSE((**parts)["pass"].contains("key"));
  auto bad = drive(home_act(gw_->node, peer, Json{{"type", "gw_caps"}, {"up_kbps", 0}}));
  ASSERT_FALSE(bad.has_value());
  // The bare message, without the "Шлюз: " prefix that the dispatcher's error event has for the
  // same refusal.
  EXPECT_EQ(bad.error().message(), "потолок скорости — больше нуля");
}

TEST_F(GatewayTest, ActivationStatusAndLeave) {
  command({{"type", "gw_enable"}, {"on", true}});
  const std::string id = save(form("Соседи", 2, true));
  const std::string key = pass(id).key;
  std::string upper = key;
  // toupper is undefined for negative values, so the char goes through unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  Guest u = guest();
  // Letter case in the key is ignored, as the next activation shows, but surrounding spaces are
  // not trimmed: one leading space makes the key wrong.
  EXPECT_EQ(activate(u, " " + key).value("error", ""), "пропуск отозван или код неверный");
  Json a = activate(u, upper);
  EXPECT_EQ(a.value("pending", false), true) << a.dump();
  EXPECT_EQ(a["pass"]["host_name"], "Шлюз");
  EXPECT_FALSE(a["pass"].contains("key"));
  Json st = ask(u, {{"t", "status"}});
  EXPECT_EQ(st["allowed_now"], false);
  EXPECT_EQ(st["reason"], "ждёт подтверждения владельца");
  EXPECT_EQ(st["state"], "pending");
  // Nothing needs to listen on port 1. The pending guest is turned away at admission, before any
  // attempt to connect, which "denied" marks.
  Json tcp = run(open_tunnel(u.conn, "127.0.0.1", 1)).value().answer;
  EXPECT_EQ(tcp, (Json{{"error", "устройство ждёт подтверждения владельца шлюза"}, {"denied", true}}));

  Guest phone = guest();
  EXPECT_EQ(activate(phone, key, "phone").value("error", ""), "по этому пропуску нельзя подключать телефоны");
  Guest second = guest();
  EXPECT_EQ(activate(second, key).value("pending", false), true);
  Guest third = guest();
  // Waiting devices occupy seats too: `u` and `second` fill both, though neither is approved. The
  // refused phone took none, and `u` asking again below does not need another.
  EXPECT_EQ(activate(third, key).value("error", ""), "по этому пропуску больше нет мест для устройств");
  EXPECT_EQ(activate(u, key).value("pending", false), true) << "a known device is answered again";
  // The badges count the devices waiting for the owner.
  EXPECT_EQ(gw_->node->published<GatewayApi>()->pending_guests(*gw_->node), 2u);

  TestDevice& laptop = device("Ноутбук");
  testing::pair_in_memory(*gw_, laptop);
  auto own = run(dial(laptop.node->endpoint, gw_->node->endpoint.node_addr()));
  ASSERT_OK(own);
  Guest mine{laptop.node, *own};
  // The pass is already full at this point, so the answer also shows that the owner's own devices
  // are recognised before seats are counted.
  EXPECT_EQ(activate(mine, key).value("error", ""), "это ваше устройство — выбирайте маршрут через него в «Маршруте»");

  // Approval is pushed to the guest as "changed".
  auto push = std::async(std::launch::async, [&] { return run(take_push(u.conn)); });
  command({{"type", "gw_device"}, {"id", id}, {"dev", u.id()}, {"action", "approve"}});
  auto notice = push.get();
  ASSERT_OK(notice);
  EXPECT_EQ(*notice, (Json{{"t", "changed"}, {"id", id}}));
  EXPECT_EQ(ask(u, {{"t", "status"}})["allowed_now"], true);

  EXPECT_EQ(ask(u, {{"t", "leave"}}), (Json{{"ok", true}}));
  EXPECT_EQ(ask(u, {{"t", "status"}}), (Json{{"error", "revoked"}}));
  // Leaving again succeeds although the guest is no longer listed, so a guest that lost the first
  // answer can repeat the request.
  EXPECT_EQ(ask(u, {{"t", "leave"}}), (Json{{"ok", true}}));
  EXPECT_EQ(ask(u, {{"t", "nope"}}), (Json{{"error", "неизвестный запрос «nope»"}, {"code", "unknown_request"}}));
  // Only `second` remains; the guest that left has given up its seat.
  EXPECT_EQ(pass(id).guests.size(), 1u);
}

TEST_F(GatewayTest, DenyClosesTheGuestRevokedAndEndsItsTunnels) {
  // The body never finishes by itself, so the fetch can end only because the gateway ended the
  // tunnel.
  testing::HttpTestServer origin({.endless = true});
  auto [id, u] = admitted_guest(form("Гости"));
  auto t = std::make_shared<Tunnel>(run(open_tunnel(u.conn, "127.0.0.1", origin.port())).value());
  ASSERT_TRUE(t->stream) << t->answer.dump();
  auto fetched = std::async(std::launch::async, [&] { return run(fetch_all(t)); });
  // Waits until the origin has the connection, so that the denial hits a tunnel in use and not one
  // still being set up.
  ASSERT_TRUE(eventually([&] { return origin.active() == 1; }));
  command({{"type", "gw_device"}, {"id", id}, {"dev", u.id()}, {"action", "deny"}});
  const Fetched got = fetched.get();
  // A non-empty text means the stream broke off with an error. A clean end would look to the guest
  // like a complete response.
  EXPECT_FALSE(got.ended.empty());
  // The push waits up to 10 s for its answer on the node's clock before the close.
  ASSERT_TRUE(eventually([&] { return u.conn.close_reason().has_value(); }, 20s, [&] { clock_->advance(1s); }));
  EXPECT_EQ(*u.conn.close_reason(), p2p::CloseReason(p2p::ApplicationClosed{0, "revoked"}));
  EXPECT_TRUE(pass(id).guests.empty());
}

// A pass's speed on the injected clock: 12,500 B at once, then 62,500 B in about 4 s.
TEST_F(GatewayTest, SpeedLimitPacesOnTheClock) {
  Json f = form("Медленно");
  // 100 kbit/s is 12,500 bytes a second, and one second's worth may go at once. Of the 62,500
  // bytes below, 12,500 are covered by that allowance and 50,000 / 12,500 gives the 4 seconds
  // expected.
  f["speed"] = {{"down_kbps", 100}};
  const std::string id = save(f);
  LinkNode& node = *gw_->node;
  EXPECT_EQ(gw::rate_delay(node, id, gw::Dir::kDown, 12500), MonoDuration::zero());
  clock_->advance(2s);  // a full second's worth again
  const MonoTime start = clock_->mono_now();
  uint64_t sent = 0;
  while (sent < 62500) {
    // Pieces of 16,384 bytes, the last one 13,348. A piece may exceed the one-second allowance; it
    // is then delayed, not refused.
    const uint64_t n = std::min<uint64_t>(16384, 62500 - sent);
    clock_->advance(gw::rate_delay(node, id, gw::Dir::kDown, n));
    sent += n;
  }
  EXPECT_NEAR(std::chrono::duration<double>(clock_->mono_now() - start).count(), 4.0, 0.01);
  EXPECT_EQ(gw::rate_delay(node, id, gw::Dir::kUp, 1 << 20), MonoDuration::zero()) << "no up limit";
}

// A small limit and a large one: each direction reads 16 KiB at a time, so both stop
// within two 16 KiB reads past the limit.
class GatewayLimitTest : public GatewayTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(GatewayLimitTest, TrafficLimitStopsTheTunnelAndRefusesTheNext) {
  const uint64_t limit = GetParam();
  // Larger than both limits tested, so the transfer is stopped by the limit and never by the end
  // of the body.
  testing::HttpTestServer origin({.body_bytes = 8'000'000});
  Json f = form("Лимит");
  f["traffic"] = {{"limit_bytes", limit}};
  auto [id, u] = admitted_guest(f);
  auto t = std::make_shared<Tunnel>(run(open_tunnel(u.conn, "127.0.0.1", origin.port())).value());
  ASSERT_TRUE(t->stream) << t->answer.dump();
  const Fetched got = run(fetch_all(t));
  // The limit covers both directions together. The request's 54 bytes count as up, so slightly
  // fewer than `limit` may come down, and 200 leaves room for that. With a limit of 100,000 the
  // accepted range is 99,800 to 132,768 bytes.
  EXPECT_GE(got.bytes.size(), limit - 200);
  EXPECT_LE(got.bytes.size(), limit + 2 * 16384);
  EXPECT_GE(pass(id).used_down + pass(id).used_up, limit);
  const Json next = run(open_tunnel(u.conn, "127.0.0.1", origin.port())).value().answer;
  EXPECT_EQ(next, (Json{{"error", "лимит трафика исчерпан"}, {"denied", true}}));
  EXPECT_EQ(ask(u, {{"t", "status"}})["reason"], "лимит трафика исчерпан");
  // Counted for the guest and shown to the owner.
  gw::tick(*gw_->node, 1);
  command({{"type", "gw_state"}});
  ASSERT_TRUE(eventually([&] { return !answers_->of("gw", "state").empty(); }));
  const Json g = answers_->of("gw", "state").back()["owner"]["passes"][0]["guests"][0];
  // At least, not exactly: bytes are counted at the gateway, and some of those counted may not
  // have reached the guest when the tunnel was cut.
  EXPECT_GE(g["down"].get<uint64_t>(), got.bytes.size());
  EXPECT_EQ(g["online"], true);
}

// At 16 KiB a read, the small limit is reached after about 7 reads and the large one after about
// 184.
INSTANTIATE_TEST_SUITE_P(Limits, GatewayLimitTest, ::testing::Values(uint64_t{100'000}, uint64_t{3'000'000}));

TEST_F(GatewayTest, PauseChangeAndRevokeResetStreamsWithCodeZero) {
  testing::HttpTestServer origin({.endless = true});
  auto [id, u] = admitted_guest(form("Гости"));
  // Applied in this order to one pass and one guest connection. The revoke has to be last, since
  // it removes the pass and closes the connection that the earlier rounds use.
  const std::vector<Json> changes = {
      {{"type", "gw_pass_pause"}, {"id", id}, {"paused", true}},
      {{"type", "gw_pass_save"}, {"pass", [&] {
         Json f = form("Другие");
         f["id"] = id;
         return f;
       }()}},
      {{"type", "gw_pass_revoke"}, {"id", id}},
  };
  for (const Json& change : changes) {
    if (change["type"] == "gw_pass_save") {
      // Undoes the pause of the previous round, as a paused pass would not admit the next tunnel.
      // The loop then waits for the change to show in the pass before opening one.
      command({{"type", "gw_pass_pause"}, {"id", id}, {"paused", false}});
      ASSERT_TRUE(eventually([&] { return !pass(id).paused; }));
    }
    auto t = std::make_shared<Tunnel>(run(open_tunnel(u.conn, "127.0.0.1", origin.port())).value());
    ASSERT_TRUE(t->stream) << change.dump() << " " << t->answer.dump();
    auto fetched = std::async(std::launch::async, [&] { return run(fetch_all(t)); });
    auto held = std::make_shared<std::vector<p2p::BiStream>>();
    std::future<Result<Json>> revoked;
    if (change["type"] == "gw_pass_revoke") {
      // Listens before the revoke is sent. Pushes left from the earlier changes are passed over
      // until "revoked" comes, and keeping it unanswered holds back the close of the connection.
      revoked = std::async(std::launch::async, [&, held] { return run(hold_push(u.conn, "revoked", held)); });
    }
    ASSERT_TRUE(eventually([&] {
      gw::GatewaySection& s = gw::section(*gw_->node);
      std::lock_guard lock(s.usage_mu);
      // Exactly one tunnel means the previous round's has been released, and a non-zero total
      // means data is flowing. Only then does the change meet a running tunnel.
      return s.guest_usage[u.id()].tunnels == 1 && s.guest_usage[u.id()].total[0] > 0;
    }));
    command(change);
    const Fetched got = fetched.get();
    if (!revoked.valid()) {
      // For a pause and a save the connection stays up, so the guest sees the stream itself reset
      // and can read the code. For a revoke it is enough that the fetch returns.
      EXPECT_NE(got.ended.find("(код 0)"), std::string::npos) << change.dump() << ": " << got.ended;
    }
    if (revoked.valid()) {
      auto notice = revoked.get();
      ASSERT_OK(notice);
      EXPECT_EQ(*notice, (Json{{"t", "revoked"}, {"id", id}}));
    }
  }
  // The push waits up to 10 s for its answer on the node's clock before the close.
  ASSERT_TRUE(eventually([&] { return u.conn.close_reason().has_value(); }, 20s, [&] { clock_->advance(1s); }));
  EXPECT_EQ(*u.conn.close_reason(), p2p::CloseReason(p2p::ApplicationClosed{0, "revoked"}));
  EXPECT_EQ(gw::count_bytes(*gw_->node, id, u.id(), gw::Dir::kDown, 1), gw::Count::kCut) << "a revoked pass counts nothing";
  EXPECT_EQ(last_state()["owner"]["passes"], Json::array());
}

// A stop that comes after a tunnel took its signals but before it waits on them still
// ends it (the pause above then left such a tunnel running); tunnels that come after the
// stop take fresh signals, which their own admission decides on.
TEST_F(GatewayTest, AStopBeforeATunnelWaitsStillEndsIt) {
  LinkNode& node = *gw_->node;
  // Taken before the stops, just as a tunnel takes its signals when it is admitted.
  const gw::Kick pass_stop = gw::kick_handle(node, "p");
  const gw::Kick other_pass = gw::kick_handle(node, "q");
  const gw::Kick guest_stop = gw::guest_kick_handle(node, "g");
  gw::kick(node, "p");
  gw::kick_guest(node, "g");
  // The tunnel's wait begins only now.
  EXPECT_TRUE(run(pass_stop->wait()));
  EXPECT_TRUE(run(guest_stop->wait()));
  EXPECT_FALSE(other_pass->is_set());
  // A handle asked for after the stop is a new, unset one. If the old signal were handed out
  // again, every later tunnel of this pass would end immediately.
  EXPECT_FALSE(gw::kick_handle(node, "p")->is_set());
  EXPECT_FALSE(gw::guest_kick_handle(node, "g")->is_set());
  // With no id given the stop reaches every pass, including "q", which the stop of "p" left alone.
  gw::kick(node, std::nullopt);
  EXPECT_TRUE(other_pass->is_set());
}

TEST_F(GatewayTest, SwitchingOffClosesEveryGuest) {
  auto [id, u] = admitted_guest(form("Гости"));
  command({{"type", "gw_enable"}, {"on", false}});
  // The push waits up to 10 s for its answer on the node's clock before the close.
  ASSERT_TRUE(eventually([&] { return u.conn.close_reason().has_value(); }, 20s, [&] { clock_->advance(1s); }));
  EXPECT_EQ(*u.conn.close_reason(), p2p::CloseReason(p2p::ApplicationClosed{0, "gateway off"}));
  // Switching off keeps the passes and only gives a reason why they do not work now, so the key
  // can still be read below.
  EXPECT_EQ(last_state()["owner"]["passes"][0]["reason"], "шлюз выключен");
  // A new connection is still accepted while the gateway is off; the refusal comes as an answer to
  // the activation.
  Guest again = guest();
  EXPECT_EQ(activate(again, pass(id).key).value("error", ""), "шлюз выключен");
}

TEST_F(GatewayTest, LoopbackIsClosedWithoutTheTestSwitch) {
  testing::HttpTestServer origin({.body_bytes = 10});
  auto [id, u] = admitted_guest(form("Гости"));
  // Turned off only after admission, so the refusals below concern the destination and not the
  // guest.
  gw::section(*gw_->node).tunnel_to_loopback = false;
  for (const char* host : {"127.0.0.1", "127.0.0.2", "::1", "::ffff:127.0.0.1", "0.0.0.0", "localhost", ""}) {
    const Json answer = run(open_tunnel(u.conn, host, origin.port())).value().answer;
    // The same answer as for a site that cannot be reached, without "denied", so the guest does
    // not learn that a rule stopped it.
    EXPECT_EQ(answer, (Json{{"error", "сайт недоступен"}})) << host;
  }
  // The origin is running on that port the whole time, so a count of zero shows that no request
  // got to it.
  EXPECT_EQ(origin.served(), 0);
}

// The kernel's readers of joined gateways (route texts, the proxy state) name them by
// the pass's "host_name", else by 10 characters of the host.
TEST_F(GatewayTest, JoinedGatewaysAreNamedForTheKernel) {
  {
    gw::GatewaySection& s = gw::section(*gw_->node);
    // The inner block releases the mutex before the calls below, which may need it themselves.
    std::lock_guard lock(s.joined_mu);
    s.joined.push_back(gw::Joined{.id = "aa", .host = std::string(64, 'b'), .pass = Json{{"host_name", "Дача"}}});
    s.joined.push_back(gw::Joined{.id = "cc", .host = std::string(64, 'd'), .pass = Json{{"host_name", ""}}});
  }
  EXPECT_EQ(joined_gateway_name(*gw_->node, "aa"), "Дача");
  // An empty "host_name" is treated like a missing one: the first ten characters of the host and
  // an ellipsis are used. An unknown id gives nullopt, not a made-up name.
  EXPECT_EQ(joined_gateway_name(*gw_->node, "cc"), std::string(10, 'd') + "…");
  EXPECT_EQ(joined_gateway_name(*gw_->node, "ee"), std::nullopt);
  gw::save_joined(*gw_->node);
  auto back = jrec::from_text<gw::JoinedList>(testing::read_file(gw_->data() / "link_gateways.json"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->items.size(), 2u);
  EXPECT_EQ(gw::state_json(*gw_->node)["joined"][0]["host_name"], "Дача");
  EXPECT_FALSE(gw::state_json(*gw_->node)["joined"][0].contains("key"));
}

// Counting goes to the pass and its guest; the bytes of a device the pass no longer lists
// count for the pass alone and its tunnel goes on; the tick saves what was counted.
TEST_F(GatewayTest, CountsForThePassAndItsListedGuests) {
  auto [id, u] = admitted_guest(form("Гости"));
  // This id is not among the guests, so its 5 bytes reach only the pass. With the 777 that follow,
  // the pass holds 782 and the listed guest 777.
  EXPECT_EQ(gw::count_bytes(*gw_->node, id, std::string(64, 'e'), gw::Dir::kUp, 5), gw::Count::kGoOn);
  EXPECT_EQ(gw::count_bytes(*gw_->node, id, u.id(), gw::Dir::kUp, 777), gw::Count::kGoOn);
  EXPECT_EQ(pass(id).used_up, 782u);
  ASSERT_EQ(pass(id).guests.size(), 1u);
  EXPECT_EQ(pass(id).guests[0].up, 777u);
  gw::tick(*gw_->node, 30);
  const Json saved = Json::parse(testing::read_file(gw_->data() / "link_gateway.json"));
  EXPECT_EQ(saved["passes"][0]["used_up"], 782);
  EXPECT_EQ(saved["passes"][0]["guests"][0]["up"], 777);
  // The mark is cleared once the counters are on disk, so a later tick has nothing to write until
  // more bytes are counted.
  EXPECT_FALSE(gw::section(*gw_->node).usage_dirty.load());
}

// A tick whose save fails keeps the counters marked: the next tick writes them.
TEST_F(GatewayTest, CountsOfAFailedSaveAreWrittenByTheNextTick) {
  auto [id, u] = admitted_guest(form("Гости"));
  const auto file = gw_->data() / "link_gateway.json";
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);  // the rename over it fails
  EXPECT_EQ(gw::count_bytes(*gw_->node, id, u.id(), gw::Dir::kUp, 555), gw::Count::kGoOn);
  gw::tick(*gw_->node, 30);
  EXPECT_TRUE(gw::section(*gw_->node).usage_dirty.load());
  // With the directory gone the save can succeed. No bytes are counted in between, so the 555 read
  // below can only come from the counters kept in memory through the failed save.
  std::filesystem::remove(file);
  gw::tick(*gw_->node, 60);
  EXPECT_FALSE(gw::section(*gw_->node).usage_dirty.load());
  EXPECT_EQ(Json::parse(testing::read_file(file))["passes"][0]["used_up"], 555);
}

}  // namespace
}  // namespace korvel
