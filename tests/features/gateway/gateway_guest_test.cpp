// The guest side between real nodes on loopback: gateway G and guest U (not paired) as
// started devices, U's browser proxy driven by real curl, the owner's and the guest's
// commands through the dispatcher, hostile or silent gateways as bare endpoints speaking
// "korvel/gateway/1", waits on the injected clock.
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/link/device_names.h"
#include "core/link/framed.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/own_devices.h"
#include "core/service/dispatch.h"
#include "core/service/service.h"
#include "features/gateway/gateway.h"
#include "features/gateway/gateway_internal.h"
#include "features/proxy/proxy.h"
#include "platform/p2p/ticket.h"
#include "tests/support/command_state.h"
#include "tests/support/http_server.h"
#include "tests/support/link_harness.h"
#include "tests/support/run_program.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::eventually;
using testing::ProgramRun;
using testing::TestDevice;

std::string expected_body(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = testing::http_body_byte(i);
  return s;
}

// A gateway of a test: answers each request by `answer` (none: never answers) and keeps
// the connections it accepted, so that it can push on them.
class FakeGateway final : public p2p::ProtocolHandler {
 public:
  using Answer = std::function<std::optional<Json>(const Json& request)>;
  explicit FakeGateway(Answer answer) : answer_(std::move(answer)) {}
  std::string debug_name() const override { return "FakeGateway"; }
  asio::awaitable<void> accept(p2p::Connection conn) override {
    {
      std::lock_guard lock(mu_);
      conns_.push_back(conn);
    }
    for (;;) {
      auto bi = co_await conn.accept_bi();
      if (!bi) co_return;
      auto req = co_await recv_json(bi->second);
      if (!req) continue;
      std::optional<Json> a = answer_(*req);
      if (!a) {
        std::lock_guard lock(mu_);
        held_.push_back(std::move(*bi));
        continue;
      }
      (void)co_await send_json_last(bi->first, *a);
    }
  }
  std::vector<p2p::Connection> conns() const {
    std::lock_guard lock(mu_);
    return conns_;
  }
  size_t held() const {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  // Lets the kept connections and held streams go: they keep this handler, and through it
  // its endpoint, alive.
  void release() {
    std::lock_guard lock(mu_);
    conns_.clear();
    held_.clear();
  }

 private:
  Answer answer_;
  mutable std::mutex mu_;
  std::vector<p2p::Connection> conns_;
  std::vector<p2p::BiStream> held_;  // the requests left unanswered
};

asio::awaitable<Result<Json>> push(p2p::Connection conn, Json notice) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return std::unexpected(std::move(bi).error());
  if (Status s = co_await send_json_last(bi->first, notice); !s) co_return std::unexpected(std::move(s).error());
  co_return co_await recv_json(bi->second);
}

class GatewayGuestTest : public testing::LinkHarness {
 protected:
  void SetUp() override {
    LinkHarness::SetUp();
    g_ = &device("Шлюз");
    u_ = &device("Гость");
    g_answers_ = std::make_shared<testing::EventLog>();
    u_answers_ = std::make_shared<testing::EventLog>();
    testing::command_state_for(g_state_, *g_, rt_->executor(), g_answers_);
    testing::command_state_for(u_state_, *u_, rt_->executor(), u_answers_);
    gw::section(*g_->node).tunnel_to_loopback = true;
  }
  void TearDown() override {
    for (const auto& fake : fakes_) fake->release();
    g_state_.link_slot.reset();
    u_state_.link_slot.reset();
    LinkHarness::TearDown();
  }

  void on_g(const Json& c) { service_dispatch(g_state_, c.dump()); }
  void on_u(const Json& c) { service_dispatch(u_state_, c.dump()); }

  // Saves a pass on G (switched on) and returns its id and gateway code.
  std::pair<std::string, std::string> pass_code(Json form) {
    on_g({{"type", "gw_enable"}, {"on", true}});
    const size_t before = g_answers_->of("gw", "saved").size();
    on_g({{"type", "gw_pass_save"}, {"pass", std::move(form)}});
    EXPECT_TRUE(eventually([&] { return g_answers_->of("gw", "saved").size() > before; }));
    const std::string id = g_answers_->of("gw", "saved").back().value("id", "");
    auto code = drive(gw::pass_code(g_->node, id));
    EXPECT_OK(code);
    return {id, code ? code->first : std::string()};
  }
  static Json form(std::string name, bool confirm = false) {
    return Json{{"name", std::move(name)}, {"devices", {{"max", 4}, {"kinds", {"computer"}}, {"confirm", confirm}}}};
  }

  std::optional<gw::Joined> joined(const std::string& id) { return gw::find_joined(*u_->node, id); }
  std::vector<std::string> u_texts(std::string_view type) {
    std::vector<std::string> out;
    for (const Json& e : u_->events->of(type)) out.push_back(e.value("text", ""));
    return out;
  }
  bool u_has(std::string_view type, const std::string& text) {
    for (const std::string& t : u_texts(type)) {
      if (t == text) return true;
    }
    return false;
  }

  // U joins with `code`; the join ends with its toast, its record in `state`.
  void join(const std::string& code, const std::string& id, const std::string& state = "ok") {
    const std::string done = state == "pending" ? "Шлюз «Шлюз»: ждём подтверждения владельца"
                                                : "Шлюз «Шлюз» подключён — выберите его в «Маршруте»";
    auto count = [&] {
      const std::vector<std::string> t = u_texts("toast");
      return std::count(t.begin(), t.end(), done);
    };
    const auto before = count();
    on_u({{"type", "gw_join"}, {"code", code}});
    ASSERT_TRUE(eventually([&] { return count() > before; }, 30s));
    ASSERT_TRUE(joined(id));
    EXPECT_EQ(joined(id)->state, state);
  }
  void route_through(const std::string& id) { ASSERT_OK(set_browser_route(u_->node, "gw:" + id)); }

  // `errors_too`: curl's error text follows the body on the output.
  ProgramRun curl(const std::string& url, bool errors_too = false) {
    const Json p = u_->events->of("proxy").back();
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "--socks5-hostname",
                                     "127.0.0.1:" + std::to_string(p.value("port", 0)), "--proxy-user",
                                     p.value("user", "") + ":" + p.value("pass", ""), "-o", "-"};
    if (errors_too) argv.insert(argv.end(), {"--stderr", "-"});
    argv.push_back(url);
    auto run = testing::run_program_status(argv);
    return run ? *run : ProgramRun{};
  }
  std::string route_gw() { return sec_copy(*u_->node).gw; }
  size_t g_connections() { return run(g_->node->endpoint.test_connection_count()); }

  // A bare endpoint serving "korvel/gateway/1" with `fake`; its gateway code.
  std::string fake_gateway(std::shared_ptr<FakeGateway> fake) {
    fakes_.push_back(fake);
    Link node = bare_node(false);
    auto router = p2p::Router::builder(node->endpoint, rt_->executor()).accept(std::string(gw::kAlpn), fake).spawn();
    EXPECT_OK(router);
    {
      std::lock_guard lock(node->router_mu);
      node->router.emplace(std::move(*router));
    }
    return p2p::Ticket::format(node->endpoint.node_addr()) + "?gw=" + std::string(32, 'a');
  }

  std::vector<std::shared_ptr<FakeGateway>> fakes_;
  TestDevice* g_ = nullptr;
  TestDevice* u_ = nullptr;
  ServiceState g_state_, u_state_;
  std::shared_ptr<testing::EventLog> g_answers_, u_answers_;
};

TEST_F(GatewayGuestTest, JoinConfirmBrowseAndShareOneConnection) {
  auto [id, code] = pass_code(form("Соседи", true));
  const size_t at = code.find("?gw=");
  std::string upper = code;
  for (size_t i = at + 4; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  join("  " + upper + " \n", id, "pending");
  const gw::Joined j = *joined(id);
  EXPECT_EQ(j.key, code.substr(at + 4)) << "the key is kept in small letters";
  EXPECT_EQ(j.host, own_id(*g_->node));
  EXPECT_EQ(set_browser_route(u_->node, "gw:" + id).error().message(), "шлюз «Шлюз» ждёт подтверждения владельца");
  EXPECT_EQ(set_browser_route(u_->node, "gw:nope").error().message(), "такого шлюза нет");

  on_g({{"type", "gw_device"}, {"id", id}, {"dev", own_id(*u_->node)}, {"action", "approve"}});
  ASSERT_TRUE(eventually([&] { return joined(id)->state == "ok" && joined(id)->allowed_now; }));
  EXPECT_TRUE(u_has("toast", "Шлюз «Шлюз»: условия пропуска изменились"));
  // The browser hears of the route before the gateways' view shows it, so that a tab opened
  // as soon as the page says so goes through the gateway. The approval's own view goes out
  // first: a view another task sends in the same moment marks the route too.
  ASSERT_TRUE(eventually([&] {
    const std::vector<Json> views = u_->events->of("gw", "state");
    return std::any_of(views.begin(), views.end(), [&](const Json& v) {
      return std::any_of(v["joined"].begin(), v["joined"].end(),
                         [&](const Json& j) { return j.value("id", "") == id && j.value("allowed_now", false); });
    });
  }));
  // Where, from event `since` on, the browser first hears of route `mode` and the
  // gateways' view first marks a route (`marked`) or marks none.
  auto told_and_shown = [&](size_t since, std::string_view mode, bool marked) {
    const std::vector<std::string> texts = u_->events->texts();
    std::optional<size_t> told, shown;
    for (size_t i = since; i < texts.size(); ++i) {
      const Json e = Json::parse(texts[i], nullptr, false);
      if (!told && e.value("type", "") == "proxy" && e.value("mode", "") == mode) told = i;
      if (!shown && e.value("type", "") == "gw" && e.value("kind", "") == "state" &&
          std::any_of(e["joined"].begin(), e["joined"].end(), [](const Json& j) { return j.value("route", false); }) == marked) {
        shown = i;
      }
    }
    return std::make_pair(told, shown);
  };
  const size_t seen = u_->events->texts().size();
  route_through(id);
  EXPECT_EQ(u_->events->of("proxy").back()["mode"], "gateway");
  {
    auto [told, shown] = told_and_shown(seen, "gateway", true);
    ASSERT_TRUE(told && shown);
    EXPECT_LT(*told, *shown);
  }

  const std::size_t size = 300'000;
  testing::HttpTestServer origin({.body_bytes = size});
  ProgramRun page = curl(origin.url());
  ASSERT_EQ(page.status, 0);
  EXPECT_TRUE(page.out == expected_body(size));
  on_g({{"type", "gw_state"}});
  ASSERT_TRUE(eventually([&] { return !g_answers_->of("gw", "state").empty(); }));
  const Json guest = g_answers_->of("gw", "state").back()["owner"]["passes"][0]["guests"][0];
  EXPECT_GE(guest["down"].get<uint64_t>(), size);
  EXPECT_EQ(guest["id"], own_id(*u_->node));

  // Ten browser connections at once go over the one cached connection.
  std::optional<p2p::Connection> before;
  {
    gw::GatewaySection& s = gw::section(*u_->node);
    std::lock_guard lock(s.gateway_conns_mu);
    ASSERT_EQ(s.gateway_conns.size(), 1u);
    before = s.gateway_conns.begin()->second;
  }
  std::vector<std::future<ProgramRun>> runs;
  for (int i = 0; i < 10; ++i) runs.push_back(std::async(std::launch::async, [&] { return curl(origin.url()); }));
  for (auto& r : runs) {
    const ProgramRun got = r.get();
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out.size(), size);
  }
  {
    gw::GatewaySection& s = gw::section(*u_->node);
    std::lock_guard lock(s.gateway_conns_mu);
    ASSERT_EQ(s.gateway_conns.size(), 1u);
    EXPECT_TRUE(s.gateway_conns.begin()->second == *before);
  }
  EXPECT_EQ(g_connections(), 1u);
  EXPECT_EQ(origin.served(), 11);

  // Nothing secret reaches an event; the file is 0600.
  for (const std::string& text : u_->events->texts()) EXPECT_EQ(text.find(j.key), std::string::npos) << text;
  const auto file = u_->data() / "link_gateways.json";
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(Json::parse(testing::read_file(file))[0]["id"], id);

  // Back to direct: the gateways' view, no longer marking the route, goes before the
  // browser hears of it.
  const size_t routed = u_->events->texts().size();
  ASSERT_OK(set_browser_route(u_->node, ""));
  {
    auto [told, shown] = told_and_shown(routed, "direct", false);
    ASSERT_TRUE(told && shown);
    EXPECT_LT(*shown, *told);
  }
}

// A pass that stops admitting traffic: the next browser connection is refused (SOCKS reply
// 5), the refusal brings a status check, and the route falls back to direct with a toast.
TEST_F(GatewayGuestTest, PassThatStopsAdmittingFallsBackToDirect) {
  struct Case {
    std::string name;
    std::string reason;
  };
  const std::vector<Case> cases = {{"limit", "лимит трафика исчерпан"},
                                   {"hours", "вне расписания"},
                                   {"end", "срок пропуска истёк"}};
  testing::HttpTestServer origin({.body_bytes = 1'000'000});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json f = form("Пропуск " + c.name);
    if (c.name == "limit") f["traffic"] = {{"limit_bytes", 100000}};
    auto [id, code] = pass_code(f);
    join(code, id);
    route_through(id);
    if (c.name == "limit") {
      const ProgramRun cut = curl(origin.url());
      EXPECT_NE(cut.status, 0);
      EXPECT_GE(cut.out.size(), 100000u - 16384);
      EXPECT_LE(cut.out.size(), 100000u + 2 * 16384);
    } else {
      // Hours: a slot that starts an hour from now; end: the pass ends now.
      const uint64_t now = link_now_ms(*g_->node);
      const int minute = gw::local_time(now).minute;
      auto hhmm = [](int m) { return fmt::format("{:02}:{:02}", (m / 60) % 24, m % 60); };
      gw::GatewaySection& s = gw::section(*g_->node);
      std::lock_guard lock(s.owner_mu);
      for (gw::Pass& p : s.owner.passes) {
        if (p.id != id) continue;
        if (c.name == "hours") p.schedule = {gw::Slot{{1, 2, 3, 4, 5, 6, 7}, hhmm(minute + 60), hhmm(minute + 120)}};
        if (c.name == "end") p.valid.to = now;
      }
    }
    const ProgramRun refused = curl(origin.url(), true);
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.out.find("(5)"), std::string::npos) << refused.out.substr(refused.out.size() > 300 ? refused.out.size() - 300 : 0);
    ASSERT_TRUE(eventually([&] {
      return route_gw().empty() && u_has("toast", fmt::format("Шлюз «Шлюз»: {} — интернет напрямую", c.reason));
    }));
    EXPECT_EQ(joined(id)->reason, c.reason);
    EXPECT_FALSE(joined(id)->allowed_now);
    EXPECT_TRUE(u_has("toast", fmt::format("Шлюз «Шлюз»: {} — интернет напрямую", c.reason)));
    EXPECT_EQ(set_browser_route(u_->node, "gw:" + id).error().message(),
              fmt::format("шлюз «Шлюз»: {} — нажмите «Обновить» в «Шлюзах», если это уже не так", c.reason));
    // Direct again: the page comes without the gateway. A device holds one pass of a
    // gateway at a time, so it leaves this one before the next case.
    EXPECT_EQ(curl(origin.url()).status, 0);
    on_u({{"type", "gw_leave"}, {"id", id}});
    ASSERT_TRUE(eventually([&] { return !joined(id); }));
  }
}

TEST_F(GatewayGuestTest, RevokeCutsTheDownloadAndLeaveClosesOnlyWithTheLastRecord) {
  auto [id, code] = pass_code(form("Гости"));
  join(code, id);
  route_through(id);
  testing::HttpTestServer endless({.endless = true});
  auto download = std::async(std::launch::async, [&] { return curl(endless.url()); });
  ASSERT_TRUE(eventually([&] { return endless.active() == 1; }));
  // The owner sees the running stream and the bytes so far.
  ASSERT_TRUE(eventually([&] {
    on_g({{"type", "gw_state"}});
    auto states = g_answers_->of("gw", "state");
    if (states.empty()) return false;
    const Json p = states.back()["owner"]["passes"][0];
    return p["guests"][0]["streams"] == 1 && p["used_down"].get<uint64_t>() > 0;
  }));
  on_g({{"type", "gw_pass_revoke"}, {"id", id}});
  ASSERT_EQ(download.wait_for(testing::scaled(30s)), std::future_status::ready);
  EXPECT_NE(download.get().status, 0);
  ASSERT_TRUE(eventually([&] {
    return joined(id)->state == "revoked" && route_gw().empty() && u_has("toast", "Пропуск на шлюз «Шлюз» отозван владельцем");
  }));
  const std::vector<std::string> toasts = u_texts("toast");
  auto at = [&](const std::string& t) { return std::find(toasts.begin(), toasts.end(), t) - toasts.begin(); };
  const auto fallback = at("Шлюз «Шлюз»: пропуск отозван — интернет напрямую");
  const auto revoked = at("Пропуск на шлюз «Шлюз» отозван владельцем");
  ASSERT_LT(revoked, static_cast<long>(toasts.size()));
  EXPECT_LT(fallback, revoked);
  EXPECT_EQ(set_browser_route(u_->node, "gw:" + id).error().message(), "пропуск на шлюз «Шлюз» отозван");

  // A revoked gateway gets no "leave": no new connection is made for it.
  ASSERT_TRUE(eventually([&] { return g_connections() == 0; }, 30s, [&] { clock_->advance(1s); }));
  on_u({{"type", "gw_leave"}, {"id", id}});
  ASSERT_TRUE(eventually([&] { return !joined(id); }));
  EXPECT_EQ(g_connections(), 0u);

  // Two passes on one gateway share the connection: leaving one keeps it open, leaving the
  // last closes it with "leave".
  auto [a, code_a] = pass_code(form("Первый"));
  auto [b, code_b] = pass_code(form("Второй"));
  join(code_a, a);
  join(code_b, b);
  // The gateway files the guest's connection once it answered the activation: wait for it.
  auto entry = [](std::mutex& mu, const auto& map, const std::string& key) {
    std::optional<p2p::Connection> out;
    (void)eventually([&] {
      std::lock_guard lock(mu);
      if (auto it = map.find(key); it != map.end()) out = it->second;
      return out.has_value();
    });
    return out;
  };
  gw::GatewaySection& us = gw::section(*u_->node);
  gw::GatewaySection& gs = gw::section(*g_->node);
  std::optional<p2p::Connection> shared = entry(us.gateway_conns_mu, us.gateway_conns, own_id(*g_->node));
  std::optional<p2p::Connection> at_gateway = entry(gs.conns_mu, gs.guest_conns, own_id(*u_->node));
  ASSERT_TRUE(shared && at_gateway);
  on_u({{"type", "gw_leave"}, {"id", a}});
  ASSERT_TRUE(eventually([&] { return !joined(a); }));
  EXPECT_FALSE(shared->close_reason().has_value());
  EXPECT_FALSE(at_gateway->close_reason().has_value());
  // The gateway dropped this device from every pass on its "leave": the other record is
  // found revoked, so its leave sends nothing and only closes the connection.
  on_u({{"type", "gw_refresh"}});
  ASSERT_TRUE(eventually([&] { return joined(b)->state == "revoked"; }));
  std::optional<p2p::Connection> last;
  {
    std::lock_guard lock(us.gateway_conns_mu);
    if (auto it = us.gateway_conns.find(own_id(*g_->node)); it != us.gateway_conns.end()) last = it->second;
  }
  on_u({{"type", "gw_leave"}, {"id", b}});
  if (!last) {
    // The refresh that found the pass revoked may already have dropped the cached
    // connection: the leave then only removes the record.
    ASSERT_TRUE(eventually([&] { return !joined(b); }));
    std::lock_guard lock(us.gateway_conns_mu);
    EXPECT_TRUE(us.gateway_conns.empty());
    return;
  }
  ASSERT_TRUE(eventually([&] { return !joined(b) && last->close_reason().has_value(); }));
  EXPECT_EQ(*last->close_reason(), p2p::CloseReason(p2p::LocallyClosed{}));
  // Where the endpoint carried both over the one connection, the gateway reads the reason.
  if (*last == *shared) {
    ASSERT_TRUE(eventually([&] { return at_gateway->close_reason().has_value(); }));
    EXPECT_EQ(*at_gateway->close_reason(), p2p::CloseReason(p2p::ApplicationClosed{0, "leave"}));
  }
  EXPECT_TRUE(gw::section(*u_->node).gateway_conns.empty());
}

// One connection carries all passes of a guest device: when the owner ends its access to
// one pass (revokes the pass, or removes the device from it), the connection stays for the
// other pass and its tunnels; ending the last one closes it "revoked".
TEST_F(GatewayGuestTest, EndingOnePassKeepsTheConnectionForTheOther) {
  const std::size_t size = 100'000;
  testing::HttpTestServer origin({.body_bytes = size});
  gw::GatewaySection& us = gw::section(*u_->node);
  gw::GatewaySection& gs = gw::section(*g_->node);
  const std::string me = own_id(*u_->node), gateway = own_id(*g_->node);
  auto entry = [](std::mutex& mu, const auto& map, const std::string& key) {
    std::lock_guard lock(mu);
    auto it = map.find(key);
    return it == map.end() ? std::optional<p2p::Connection>() : std::optional<p2p::Connection>(it->second);
  };
  for (const std::string how : {"revoke", "remove"}) {
    SCOPED_TRACE(how);
    auto [a, code_a] = pass_code(form("Первый"));
    auto [b, code_b] = pass_code(form("Второй"));
    join(code_a, a);
    join(code_b, b);
    std::optional<p2p::Connection> at_gateway, at_guest;
    ASSERT_TRUE(eventually([&] {
      at_gateway = entry(gs.conns_mu, gs.guest_conns, me);
      at_guest = entry(us.gateway_conns_mu, us.gateway_conns, gateway);
      return at_gateway && at_guest;
    }, 30s));
    if (how == "revoke") {
      on_g({{"type", "gw_pass_revoke"}, {"id", a}});
    } else {
      on_g({{"type", "gw_device"}, {"id", a}, {"dev", me}, {"action", "remove"}});
    }
    ASSERT_TRUE(eventually([&] { return joined(a)->state == "revoked"; }, 30s));
    EXPECT_TRUE(entry(gs.conns_mu, gs.guest_conns, me) == at_gateway);
    route_through(b);
    const ProgramRun page = curl(origin.url());
    EXPECT_EQ(page.status, 0);
    EXPECT_EQ(page.out.size(), size);
    EXPECT_FALSE(at_guest->close_reason().has_value());
    EXPECT_FALSE(at_gateway->close_reason().has_value());
    EXPECT_TRUE(entry(us.gateway_conns_mu, us.gateway_conns, gateway) == at_guest);

    on_g({{"type", "gw_pass_revoke"}, {"id", b}});
    ASSERT_TRUE(eventually([&] { return at_guest->close_reason().has_value(); }, 30s));
    EXPECT_EQ(*at_guest->close_reason(), p2p::CloseReason(p2p::ApplicationClosed{0, "revoked"}));
    EXPECT_FALSE(entry(gs.conns_mu, gs.guest_conns, me));
    ASSERT_TRUE(eventually([&] { return joined(b)->state == "revoked" && route_gw().empty(); }, 30s));
  }
}

// Another gateway can neither take over G's pass id nor revoke it.
TEST_F(GatewayGuestTest, HostileGatewayChangesNothingOfAnother) {
  auto [id, code] = pass_code(form("Гости"));
  join(code, id);
  route_through(id);
  const gw::Joined before = *joined(id);
  auto fake = std::make_shared<FakeGateway>([id = id](const Json& req) -> std::optional<Json> {
    if (req.value("t", "") == "activate") return Json{{"ok", true}, {"pass", {{"id", id}, {"host_name", "Чужой"}}}};
    return Json{{"error", "revoked"}};
  });
  const std::string code2 = fake_gateway(fake);
  on_u({{"type", "gw_join"}, {"code", code2}});
  ASSERT_TRUE(eventually([&] { return !u_->events->of("error").empty(); }));
  EXPECT_EQ(u_->events->of("error").back()["text"], "Шлюз: этот пропуск уже принадлежит другому шлюзу");
  ASSERT_EQ(fake->conns().size(), 1u);
  for (const char* t : {"revoked", "device_removed"}) {
    EXPECT_EQ(run(push(fake->conns()[0], Json{{"t", t}, {"id", id}})).value(), (Json{{"ok", true}}));
  }
  // A later push on the same listener shows that the earlier ones were handled.
  EXPECT_EQ(run(push(fake->conns()[0], Json{{"t", "changed"}, {"id", id}})).value(), (Json{{"ok", true}}));
  testing::JournalLog journal;
  const uint64_t at = link_now_ms(*u_->node) + 90'000;
  EXPECT_EQ(run(push(fake->conns()[0], Json{{"t", "notice"}, {"kind", "update"}, {"at_ms", at}})).value(), (Json{{"ok", true}}));
  ASSERT_TRUE(eventually([&] { return !u_->events->of("gw_notice").empty(); }));
  EXPECT_EQ(*joined(id), before);
  EXPECT_EQ(route_gw(), id);
  EXPECT_FALSE(u_has("toast", "Пропуск на шлюз «Шлюз» отозван владельцем"));
  const std::string host = p2p::Ticket::parse(code2.substr(0, code2.find("?gw="))).value().id.to_hex();
  const std::string name = host.substr(0, 10) + "…";
  EXPECT_EQ(journal.count(fmt::format("Шлюз «{}» обновится через 90 с", name)), 1);
  EXPECT_EQ(u_->events->of("gw_notice").back(), (Json{{"type", "gw_notice"}, {"host", host}, {"name", name},
                                                     {"kind", "update"}, {"at_ms", at}, {"text", "шлюз обновляется"}}));
}

TEST_F(GatewayGuestTest, CodesThatJoinNothing) {
  auto [id, code] = pass_code(form("Гости"));
  const std::string ticket = code.substr(0, code.find("?gw="));
  const std::string key = code.substr(code.find("?gw=") + 4);
  TestDevice& own = device("Ноутбук");
  testing::pair_in_memory(*u_, own);
  const std::string own_code = p2p::Ticket::format(own.node->endpoint.node_addr()) + "?gw=" + key;
  const std::string self_code = p2p::Ticket::format(u_->node->endpoint.node_addr()) + "?gw=" + key;
  const std::vector<std::pair<std::string, std::string>> cases = {
      // gw_join routes any code as the other code commands do: the code decides.
      {"hello", "это не QR устройства Korvel («Система» → «Добавить»)"},
      {"endpointzz", "QR повреждён"},
      {ticket + "?gw=" + key.substr(1), "Шлюз: код шлюза повреждён"},
      {ticket + "?gw=" + key + "a", "Шлюз: код шлюза повреждён"},
      {ticket + "?gw=g" + key.substr(1), "Шлюз: код шлюза повреждён"},
      {"endpointzz?gw=" + key, "Шлюз: код шлюза повреждён"},
      {"garbage?gw=" + key, "это не QR устройства Korvel («Система» → «Добавить»)"},
      {" \n?gw=" + key, "это не QR устройства Korvel («Система» → «Добавить»)"},
      {self_code, "Шлюз: это код шлюза этого же устройства"},
      {own_code, "Шлюз: это ваше устройство — выберите его в «Маршруте»"},
  };
  for (const auto& [text, error] : cases) {
    const size_t before = u_answers_->of("error").size() + u_->events->of("error").size();
    on_u({{"type", "gw_join"}, {"code", text}});
    std::string got;
    ASSERT_TRUE(eventually([&] {
      auto errors = u_answers_->of("error");
      auto more = u_->events->of("error");
      errors.insert(errors.end(), more.begin(), more.end());
      if (errors.size() <= before) return false;
      got = errors.back().value("text", "");
      return true;
    })) << text;
    EXPECT_EQ(got, error) << text;
  }
  EXPECT_TRUE(gw::section(*u_->node).joined.empty());

  // A gateway that never answers: «шлюз не ответил» after 20 s, and a new connection the
  // next time.
  auto silent = std::make_shared<FakeGateway>([](const Json&) { return std::nullopt; });
  const std::string silent_code = fake_gateway(silent);
  auto code_of = gw::code_parse(silent_code);
  ASSERT_OK(code_of);
  for (size_t attempt = 1; attempt <= 2; ++attempt) {
    Status joined_now = drive(gw::join(u_->node, *code_of));
    ASSERT_FALSE(joined_now.has_value());
    EXPECT_EQ(joined_now.error().message(), "шлюз не ответил");
    EXPECT_EQ(silent->conns().size(), attempt);
  }
}

// The proxy's side of a gateway: a guest's traffic through it stays out of this device's
// totals (the gateway counts it against the pass), and a gateway that takes a tunnel
// request and never answers is a refused connection (SOCKS reply 5), not an unreachable host.
TEST_F(GatewayGuestTest, GatewayTunnelsAreUncountedAndASilentOneIsRefused) {
  auto [id, code] = pass_code(form("Соседи"));
  join(code, id);
  route_through(id);
  NetStats& stats = *u_->node->stats;
  auto sums = [&] {
    uint64_t total = 0;
    for (size_t i = 0; i < kNetCategories; ++i) total += stats.up[i].load() + stats.down[i].load();
    return total;
  };
  const uint64_t before = sums();
  testing::HttpTestServer origin({.body_bytes = 200'000});
  const ProgramRun page = curl(origin.url());
  ASSERT_EQ(page.status, 0);
  EXPECT_TRUE(page.out == expected_body(200'000));
  EXPECT_EQ(sums(), before);

  auto silent = std::make_shared<FakeGateway>([](const Json& req) -> std::optional<Json> {
    const std::string t = req.value("t", "");
    if (t == "activate") return Json{{"ok", true}, {"pass", {{"id", "tihiy"}}}};
    if (t == "status") return Json{{"allowed_now", true}};
    return std::nullopt;
  });
  on_u({{"type", "gw_join"}, {"code", fake_gateway(silent)}});
  ASSERT_TRUE(eventually([&] { return joined("tihiy") && joined("tihiy")->allowed_now; }, 30s));
  route_through("tihiy");
  auto attempt = std::async(std::launch::async, [&] { return curl(origin.url(), true); });
  ASSERT_TRUE(eventually([&] { return silent->held() > 0; }));
  ASSERT_TRUE(eventually([&] { return attempt.wait_for(0s) == std::future_status::ready; }, 60s,
                         [&] { clock_->advance(1s); }));
  const ProgramRun refused = attempt.get();
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.out.find("(5)"), std::string::npos) << refused.out;
  EXPECT_EQ(sums(), before);
}

}  // namespace
}  // namespace korvel
