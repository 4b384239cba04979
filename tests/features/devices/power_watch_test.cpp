#include "platform/os/power_watch.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include <gtest/gtest.h>

#include "core/link/device_names.h"
#include "features/devices/devices.h"
#include "platform/p2p/ticket.h"
#include "tests/features/devices/devices_test_util.h"
#include "tests/support/run_program.h"

extern char** environ;

namespace korvel {
namespace {

using Json = nlohmann::json;
using testing::eventually;

// A child program that runs until the test ends.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    std::vector<std::string> env(extra_env);
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// logind as python-dbusmock plays it, on a bus of the test's own.
class MockLogind {
 public:
  MockLogind()
      : address_("unix:path=" + (dir_.path() / "bus").string()),
        bus_({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_}, {}),
        mock_(make_mock()) {}

  const std::string& address() const { return address_; }
  bool ready() {
    return eventually([&] { return inhibitors().has_value(); }, std::chrono::seconds(30));
  }
  // The text of ListInhibitors, or none while logind does not answer.
  std::optional<std::string> inhibitors() const {
    return testing::run_program({"gdbus", "call", "--address", address_, "--dest", "org.freedesktop.login1",
                                 "--object-path", "/org/freedesktop/login1", "--method",
                                 "org.freedesktop.login1.Manager.ListInhibitors"});
  }
  bool korvel_holds_delay() const {
    auto text = inhibitors();
    return text && text->find("'Korvel'") != std::string::npos && text->find("'delay'") != std::string::npos;
  }
  bool prepare_for_sleep(bool start) const {
    return testing::run_program({"gdbus", "call", "--address", address_, "--dest", "org.freedesktop.login1",
                                 "--object-path", "/org/freedesktop/login1", "--method",
                                 "org.freedesktop.DBus.Mock.EmitSignal", "org.freedesktop.login1.Manager",
                                 "PrepareForSleep", "b", start ? "[<true>]" : "[<false>]"})
        .has_value();
  }

 private:
  std::unique_ptr<Child> make_mock() {
    // The daemon makes its socket first.
    (void)eventually([&] { return std::filesystem::exists(dir_.path() / "bus"); }, std::chrono::seconds(20));
    return std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--session",
                                                            "--template", "logind"},
                                   std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + address_});
  }

  testing::TempDir dir_;
  std::string address_;
  Child bus_;
  std::unique_ptr<Child> mock_;
};

class PowerWatchTest : public testing::LinkHarness {};

TEST_F(PowerWatchTest, SleepReachesAnOwnDeviceBeforeTheInhibitorGoes) {
  MockLogind logind;
  ASSERT_TRUE(logind.ready()) << "python3-dbusmock did not come up";

  testing::MemoryDevices mem;
  mem.facts->set({false, std::nullopt, false}, 0, "wired");
  DevicesOptions o = mem.options();
  const std::string address = logind.address();
  o.power_watch = [address] { return std::make_unique<LogindPowerWatch>(address); };
  testing::TestDevice& a = device("Ноутбук", testing::devices_options(o));
  ASSERT_TRUE(eventually([&] { return logind.korvel_holds_delay(); }, std::chrono::seconds(20)));

  // The other device records each live event and whether the inhibitor was still held.
  struct Seen {
    std::string ev;
    bool held = false;
  };
  auto mu = std::make_shared<std::mutex>();
  auto seen = std::make_shared<std::vector<Seen>>();
  Link other = bare_node();
  auto serve = [mu, seen, &logind](LinkRequest& r) -> asio::awaitable<Result<Json>> {
    std::string ev = r.req.is_object() ? r.req.value("ev", "") : "";
    bool held = ev == "sleep" && logind.korvel_holds_delay();
    std::lock_guard lock(*mu);
    seen->push_back({ev, held});
    co_return Json{{"ok", true}};
  };
  // Served by the rule the devices feature declares for "live".
  (void)other->kinds.add(LinkKind{"live", KindSender::kOwn, false, serve});
  {
    std::lock_guard lock(other->peers_mu);
    other->peers.push_back(Peer{own_id(*a.node), "Ноутбук", "Linux", p2p::Ticket::format(a.node->endpoint.node_addr())});
  }
  {
    std::lock_guard lock(a.node->peers_mu);
    a.node->peers.push_back(Peer{own_id(*other), "Стол", "Linux", p2p::Ticket::format(other->endpoint.node_addr())});
  }
  DevRec rec;
  rec.id = own_id(*other);
  rec.name = "Стол";
  rec.kind = "desktop";
  rec.platform = "Linux";
  rec.ver = 1;
  {
    std::lock_guard lock(a.node->topo_mu);
    a.node->topo[rec.id] = rec;
  }
  auto events = [&] {
    std::lock_guard lock(*mu);
    return *seen;
  };
  auto has = [&](const std::string& ev) {
    for (const auto& s : events()) {
      if (s.ev == ev) return true;
    }
    return false;
  };

  ASSERT_TRUE(logind.prepare_for_sleep(true));
  ASSERT_TRUE(eventually([&] { return has("sleep"); }, std::chrono::seconds(20)));
  for (const auto& s : events()) {
    if (s.ev == "sleep") {
      EXPECT_TRUE(s.held) << "the inhibitor went before the event was announced";
    }
  }
  EXPECT_TRUE(eventually([&] { return !logind.korvel_holds_delay(); }, std::chrono::seconds(20)));
  EXPECT_EQ(live_status(*a.node)["use"], "sleep");

  ASSERT_TRUE(logind.prepare_for_sleep(false));
  ASSERT_TRUE(eventually([&] { return has("wake"); }, std::chrono::seconds(20)));
  EXPECT_TRUE(eventually([&] { return logind.korvel_holds_delay(); }, std::chrono::seconds(20)));
  EXPECT_NE(live_status(*a.node)["use"], "sleep");
}

TEST(MemoryPowerWatchTest, RaiseWaitsForDoneAtMostThreeSeconds) {
  MemoryPowerWatch w;
  EXPECT_FALSE(w.raise(PowerSignal::kSleep));
  std::vector<std::string> got;
  ASSERT_OK(w.start([&](PowerSignal s, std::function<void()> done) {
    got.push_back(power_signal_name(s));
    if (s != PowerSignal::kShutdown) done();
  }));
  EXPECT_TRUE(w.raise(PowerSignal::kSleep));
  EXPECT_TRUE(w.raise(PowerSignal::kWake));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(w.raise(PowerSignal::kShutdown));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2900));
  EXPECT_EQ(got, (std::vector<std::string>{"sleep", "wake", "shutdown"}));
}

}  // namespace
}  // namespace korvel
