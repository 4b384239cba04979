// The moment right after a pairing, with real link nodes on 127.0.0.1: the showing side
// asks the new device before the scanner has stored the pairing, both sides dial each
// other at once, one side drops its connection while the other asks on its own; every
// request either way is answered and both sides show each other on line.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/environment.h"
#include "core/link/device_items.h"
#include "core/link/device_names.h"
#include "core/link/devices.h"
#include "core/link/link_conn.h"
#include "core/link/own_devices.h"
#include "core/link/own_request.h"
#include "core/link/pairing.h"
#include "core/link/send_file.h"
#include "platform/p2p/ticket.h"
#include "tests/support/link_harness.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TestDevice;

// The scanner stores the answer only once `until` holds (at most 10 s), as a slow machine
// may: the showing side's first check and tree push reach it before it knows the pairing.
class SlowStore final : public PairingPeerSummary {
 public:
  std::function<bool()> until;
  json summary(LinkNode&) const override { return json{{"none", true}}; }
  Result<bool> check(LinkNode&, const json&) const override {
    if (until) (void)testing::eventually(until, 10s);
    return false;
  }
  void ask_choice(LinkNode&, std::string_view, std::string_view, const json&) const override {}
};

class PairingMomentTest : public testing::LinkHarness {
 protected:
  std::string show_qr(TestDevice& d) {
    d.events->clear();
    drive(pair_qr_task(d.node));
    auto tickets = d.events->of("link", "ticket");
    return tickets.empty() ? std::string() : tickets.back().value("ticket", "");
  }
  static std::string id_of(const TestDevice& d) { return own_id(*d.node); }
  static std::string id_of(const Link& n) { return n->endpoint.node_id().to_hex(); }
  static std::optional<LinkCheckView> check_of(const TestDevice& on, const std::string& id) {
    std::lock_guard lock(on.node->status_mu);
    auto it = on.node->status.find(id);
    if (it == on.node->status.end()) return std::nullopt;
    return it->second;
  }
  // Waits until `done` holds with the clock moving on by 0.2 s per 0.1 s of real time, so
  // that at most `clock_limit` of the node's time goes by.
  bool within(const std::function<bool()>& done, std::chrono::seconds clock_limit) {
    const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(clock_limit) / 2;
    return testing::eventually(done, real, [this] { clock_->advance(200ms); });
  }
};

TEST_F(PairingMomentTest, TheShowingSideRefusedWhileTheScannerStoredSeesItOnLineAtOnce) {
  for (int round = 0; round < 4; ++round) {
    auto env = std::make_shared<MemoryEnvironment>(clock_);
    env->set_headless(true);
    auto slow = std::make_shared<SlowStore>();
    TestDevice& desktop = device(fmt::format("Компьютер {}", round));
    TestDevice& server = device(fmt::format("Сервер {}", round),
                                testing::with_stand_in<PairingPeerSummary>(slow, TestDevice::loopback_options(env)));
    const std::string desktop_id = id_of(desktop), server_id = id_of(server);
    // What the desktop's check said while the server had not stored the pairing yet; read
    // there, since the desktop checks again at once when the server is heard from.
    std::mutex seen_mu;
    std::optional<std::string> seen;
    slow->until = [&] {
      auto check = check_of(desktop, server_id);
      if (!check || !check->checked_at) return false;
      std::lock_guard lock(seen_mu);
      seen = check->error;
      return true;
    };
    drive(pair_by_ticket(server.node, show_qr(desktop)));
    ASSERT_TRUE(is_own_device(*server.node, desktop_id));
    {
      std::lock_guard lock(seen_mu);
      ASSERT_TRUE(seen.has_value()) << "round " << round << ": no check of the desktop came before the server stored it";
      EXPECT_NE(seen->find("устройство не добавлено"), std::string::npos)
          << "round " << round << ": the window was not open: " << *seen;
    }

    // Requests either way are answered, the tree's too (served on the blocking pool).
    for (auto [from, to] : {std::pair{&server, &desktop}, std::pair{&desktop, &server}}) {
      for (const json& request : {json{{"t", "ping"}}, topo_request_json({})}) {
        auto answer = drive(own_device_request_within(from->node, id_of(*to), request, 20s));
        EXPECT_OK(answer) << "round " << round << ", " << request.dump();
      }
    }
    // Heard from as its own device a moment later, the server shows on line on the
    // desktop within seconds, not at the check a minute later.
    EXPECT_TRUE(within([&] { return check_of(desktop, server_id)->online; }, 10s))
        << "round " << round << ": " << check_of(desktop, server_id)->error;
    EXPECT_TRUE(check_of(server, desktop_id) && check_of(server, desktop_id)->online) << "round " << round;
  }
}

// Two nodes that list each other dial each other at the same moment, with small requests
// and requests of many packets; then one side drops its connection, as its refused check
// does, while both ask again at once.
TEST_F(PairingMomentTest, ConnectionsDialledByBothSidesAtOnceAndOneDroppedAllAnswer) {
  auto add_peer = [](const Link& a, const Link& b) {
    std::lock_guard lock(a->peers_mu);
    a->peers.push_back(Peer{id_of(b), "dev", "Linux", p2p::Ticket::format(b->endpoint.node_addr())});
  };
  const json small = {{"t", "ping"}}, big = {{"t", "ping"}, {"pad", std::string(200000, 'x')}};
  for (int round = 0; round < 20; ++round) {
    Link a = bare_node(), b = bare_node();
    add_peer(a, b);
    add_peer(b, a);
    for (int phase = 0; phase < 2; ++phase) {
      for (const json& request : {small, big}) {
        // Both directions at once; in the first phase each dials the other then.
        auto [there, back] = run(both_of(send_file(a, id_of(b), request), send_file(b, id_of(a), request)), 10s);
        EXPECT_OK(there) << "round " << round << ", phase " << phase;
        EXPECT_OK(back) << "round " << round << ", phase " << phase;
      }
      if (phase == 0) rt_->block_on(conn_forget(round % 2 ? a : b, id_of(round % 2 ? b : a)));
    }
  }
}

}  // namespace
}  // namespace korvel
