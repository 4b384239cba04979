// The terminal between two real nodes on loopback: the access switch and its file, the
// admission refusals, and a real shell in a pty over SSH on the link stream.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "core/environment.h"
#include "core/link/device_names.h"
#include "core/link/devices.h"
#include "core/link/feature.h"
#include "core/link/framed.h"
#include "core/link/node.h"
#include "core/link/own_record.h"
#include "features/terminal/terminal_internal.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_sshd.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using testing::TestDevice;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(TermAccessFileTest, ReadsTheFourSwitchesOrNothing) {
  struct Case {
    std::string_view text;
    Access want;
  };
  const Case cases[] = {
      {R"({"ssh": true})", Access{true, false, false, false}},
      {R"({"ssh": true, "other": 5})", Access{true, false, false, false}},
      {R"({"ssh": true, "ssh": true})", Access{}},
      {R"({"ssh": "true"})", Access{}},
      {R"({"ssh": true, "rdp": true, "vnc": false, "web": true})", Access{true, true, false, true}},
      {"not json", Access{}},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    testing::write_file(dir.path() / "link_term.json", std::string(c.text));
    EXPECT_EQ(term_access_load(dir.path() / "link_term.json"), c.want) << c.text;
    // Nothing is reported: the file stays as it was, and nothing is put beside it.
    EXPECT_EQ(testing::read_file(dir.path() / "link_term.json"), c.text);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << c.text;
  }
  testing::TempDir empty;
  EXPECT_EQ(term_access_load(empty.path() / "link_term.json"), Access{});
}

class TerminalTest : public testing::LinkHarness {
 protected:
  void SetUp() override {
    LinkHarness::SetUp();
    server_ = &device("Сервер");
    client_ = &device("Клиент");
    testing::pair_in_memory(*server_, *client_, true);
  }

  std::string server_id() const { return own_id(*server_->node); }

  // The events of one session of `d`, of `kind`.
  std::vector<Json> session_events(TestDevice& d, const std::string& sid, std::string_view kind) {
    std::vector<Json> out;
    for (const Json& e : d.events->of("term", kind)) {
      if (e.value("sid", "") == sid) out.push_back(e);
    }
    return out;
  }

  // All output of a session so far, decoded.
  std::string output(TestDevice& d, const std::string& sid) {
    std::string out;
    for (const Json& e : session_events(d, sid, "data")) {
      auto bytes = base64_decode(e.value("data", ""));
      if (bytes) out.append(bytes->begin(), bytes->end());
    }
    return out;
  }

  bool wait_output(TestDevice& d, const std::string& sid, std::string_view text) {
    return testing::eventually([&] { return output(d, sid).find(text) != std::string::npos; }, 20s);
  }

  std::string closed_error(TestDevice& d, const std::string& sid) {
    auto closed = session_events(d, sid, "closed");
    return closed.empty() ? std::string("<open>") : closed.front().value("error", "<none>");
  }

  bool wait_closed(TestDevice& d, const std::string& sid) {
    return testing::eventually([&] { return !session_events(d, sid, "closed").empty(); }, 30s);
  }

  void type(const std::string& sid, std::string_view text) {
    EXPECT_OK(term_cmd_input(*client_->node, sid, base64_encode(text)));
  }

  std::string open_session() {
    auto sid = term_cmd_open(client_->node, server_id(), 80, 24);
    EXPECT_OK(sid);
    return sid ? *sid : std::string();
  }

  // `d`'s device tree says that the browser of `id` is locked.
  static void mark_locked(TestDevice& d, const std::string& id) {
    std::lock_guard lock(d.node->topo_mu);
    DevRec& rec = d.node->topo[id];
    rec.id = id;
    rec.locked = true;
  }

  bool wait_open(TestDevice& d, const std::string& sid) {
    return testing::eventually([&] { return !session_events(d, sid, "open").empty(); }, 20s);
  }

  TestDevice* server_ = nullptr;
  TestDevice* client_ = nullptr;
};

// The lock keeps a device from getting shells elsewhere, not from being reached: a
// shell on an own device whose browser is locked opens as on any other.
TEST_F(TerminalTest, AShellOpensOnAnOwnDeviceWhoseBrowserIsLocked) {
  ASSERT_OK(term_cmd_enable(server_->node, "ssh", true, true));
  mark_locked(*client_, server_id());
  const std::string sid = open_session();
  ASSERT_TRUE(wait_open(*client_, sid)) << closed_error(*client_, sid);
  type(sid, "exit 0\n");
  ASSERT_TRUE(wait_closed(*client_, sid));
  EXPECT_EQ(closed_error(*client_, sid), "");
}

TEST_F(TerminalTest, EnableChecksInOrderAndKeepsTheSwitchInItsFile) {
  struct Case {
    std::string proto;
    bool on;
    bool ack;
    std::string error;
  };
  const Case refused[] = {
      {"SSH", true, true, "неизвестный протокол «SSH»"},
      {"", false, false, "неизвестный протокол «»"},
      {"rdp", true, true, "RDP — следующим шагом, пока доступен только SSH"},
      {"ssh", true, false, "нужно подтверждение «Понимаю…»"},
  };
  for (const Case& c : refused) {
    Status s = term_cmd_enable(server_->node, c.proto, c.on, c.ack);
    ASSERT_FALSE(s) << c.proto;
    EXPECT_EQ(s.error().message(), c.error);
  }
  EXPECT_FALSE(fs::exists(server_->data() / "link_term.json"));

  testing::JournalLog journal;
  ASSERT_OK(term_cmd_enable(server_->node, "ssh", true, true));
  EXPECT_EQ(testing::read_file(server_->data() / "link_term.json"),
            "{\n  \"ssh\": true,\n  \"rdp\": false,\n  \"vnc\": false,\n  \"web\": false\n}");
  EXPECT_EQ(journal.count("Терминал: входящий доступ по SSH включён"), 1);
  auto states = server_->events->of("term", "state");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back()["access"]["ssh"], true);
  EXPECT_EQ(states.back()["accept"], true);

  // A file that cannot be written: the error is the operating system's own text, the
  // switch takes its new value all the same, and nothing is journaled or published.
  fs::remove(server_->data() / "link_term.json");
  fs::create_directory(server_->data() / "link_term.json");
  const size_t published = server_->events->of("term", "state").size();
  Status unsaved = term_cmd_enable(server_->node, "ssh", false, false);
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().message(), errno_text(EISDIR));
  EXPECT_EQ(term_state_json(*server_->node)["access"]["ssh"], false);
  EXPECT_EQ(journal.count("Терминал: входящий доступ по SSH выключен"), 0);
  EXPECT_EQ(server_->events->of("term", "state").size(), published);
}

TEST_F(TerminalTest, ShellOnAnOwnDeviceRunsInputResizeAndExit) {
  ASSERT_OK(term_cmd_enable(server_->node, "ssh", true, true));
  const std::string sid = open_session();
  ASSERT_EQ(session_events(*client_, sid, "connecting").size(), 1u);
  EXPECT_EQ(session_events(*client_, sid, "connecting")[0]["info"]["node"], server_id());
  // Typed before the shell is open: queued, not refused.
  type(sid, "echo h''i\n");
  ASSERT_TRUE(testing::eventually([&] { return !session_events(*client_, sid, "open").empty(); }, 20s))
      << closed_error(*client_, sid);
  ASSERT_TRUE(wait_output(*client_, sid, "hi\r\n")) << output(*client_, sid);

  // The serving device lists the session, and its record on the client says so too.
  ASSERT_TRUE(testing::eventually([&] { return term_in_sessions(*server_->node).size() == 1; }, 10s));
  EXPECT_EQ(term_in_sessions(*server_->node)[0].peer, own_id(*client_->node));
  auto listed = term_sessions_json(*client_->node)["sessions"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["dir"], "out");
  const auto server_record_lists = [&](size_t count) {
    std::lock_guard lock(server_->node->topo_mu);
    const DevRec& rec = server_->node->topo.at(server_id());
    return count == 0 ? !rec.term.has_value() : rec.term.has_value() && rec.term->sessions.size() == count;
  };
  EXPECT_TRUE(testing::eventually([&] { return server_record_lists(1); }, 10s));

  type(sid, "echo TERM=$TERM\n");
  EXPECT_TRUE(wait_output(*client_, sid, "TERM=xterm-256color")) << output(*client_, sid);
  ASSERT_OK(term_send_control(*client_->node, sid, TermControl{TermControl::Kind::kResize, {}, 0, 5000}));
  type(sid, "stty size\n");
  EXPECT_TRUE(wait_output(*client_, sid, "1000 1\r\n")) << output(*client_, sid);
  ASSERT_OK(term_send_control(*client_->node, sid, TermControl{TermControl::Kind::kResize, {}, 132, 43}));
  type(sid, "stty size\n");
  EXPECT_TRUE(wait_output(*client_, sid, "43 132\r\n")) << output(*client_, sid);

  type(sid, "exit 3\n");
  ASSERT_TRUE(wait_closed(*client_, sid)) << session_events(*client_, sid, "exit").size() << output(*client_, sid);
  auto exits = session_events(*client_, sid, "exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0]["code"], 3);
  EXPECT_EQ(closed_error(*client_, sid), "");
  EXPECT_TRUE(testing::eventually([&] { return term_in_sessions(*server_->node).empty(); }, 10s));
  EXPECT_TRUE(testing::eventually([&] { return server_record_lists(0); }, 10s));
  EXPECT_EQ(term_send_control(*client_->node, sid, TermControl{}).error().message(), kTermClosed);
}

// While another device has a shell here, the session list (which names the peers) and
// the refresh of the own record (which lists the sessions) run on different threads
// at once; neither may wait for the other's lock for ever.
TEST_F(TerminalTest, TheSessionListAndTheOwnRecordNeverWaitForEachOther) {
  ASSERT_OK(term_cmd_enable(server_->node, "ssh", true, true));
  const std::string sid = open_session();
  ASSERT_TRUE(testing::eventually([&] { return term_in_sessions(*server_->node).size() == 1; }, 20s))
      << closed_error(*client_, sid);
  Link node = server_->node;
  std::atomic<bool> stop{false};
  auto list = std::async(std::launch::async, [&] {
    int n = 0;
    for (; !stop; ++n) (void)term_sessions_json(*node);
    return n;
  });
  auto refresh = std::async(std::launch::async, [&] {
    int n = 0;
    for (; !stop; ++n) refresh_own_record(node);
    return n;
  });
  std::this_thread::sleep_for(2s);
  stop = true;
  const auto limit = testing::scaled(10s);
  if (list.wait_for(limit) != std::future_status::ready || refresh.wait_for(limit) != std::future_status::ready) {
    // The two threads hold each other's lock: the program cannot end in order.
    ADD_FAILURE() << "the session list and the own record wait for each other";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  EXPECT_GT(list.get(), 0);
  EXPECT_GT(refresh.get(), 0);
  type(sid, "exit 0\n");
  EXPECT_TRUE(wait_closed(*client_, sid));
}

// Output larger than the client's channel window: every byte once and in order, each
// "data" event one message of the channel (libssh's client takes packets of at most 32 KiB)
// in the form any other event has, the exit after the output.
TEST_F(TerminalTest, BulkOutputArrivesWholeInOrderAndBeforeTheExit) {
  ASSERT_OK(term_cmd_enable(server_->node, "ssh", true, true));
  const std::string sid = open_session();
  ASSERT_TRUE(testing::eventually([&] { return !session_events(*client_, sid, "open").empty(); }, 20s))
      << closed_error(*client_, sid);
  constexpr int kLines = 300000;  // about 2 MB through the pty
  type(sid, "seq 1 " + std::to_string(kLines) + "; echo EN''D; exit 0\n");
  ASSERT_TRUE(wait_closed(*client_, sid)) << output(*client_, sid).size();
  std::string want;
  for (int i = 1; i <= kLines; ++i) want += std::to_string(i) + "\r\n";
  want += "END\r\n";
  const std::string got = output(*client_, sid);
  EXPECT_NE(got.find(want), std::string::npos) << got.size();

  int last_data = -1;
  int exit_at = -1;
  const auto texts = client_->events->texts();
  for (int i = 0; i < static_cast<int>(texts.size()); ++i) {
    auto e = Json::parse(texts[i], nullptr, false);
    if (e.is_discarded() || e.value("type", "") != "term" || e.value("sid", "") != sid) continue;
    if (e.value("kind", "") == "data") {
      EXPECT_EQ(texts[i], e.dump()) << texts[i].substr(0, 80);
      auto bytes = base64_decode(e.value("data", ""));
      ASSERT_TRUE(bytes);
      EXPECT_LE(bytes->size(), 32768u);
      last_data = i;
    } else if (e.value("kind", "") == "exit") {
      exit_at = i;
    }
  }
  EXPECT_GE(last_data, 0);
  EXPECT_GT(exit_at, last_data);
  EXPECT_EQ(session_events(*client_, sid, "exit").at(0)["code"], 0);
}

TEST_F(TerminalTest, RefusalsReachTheClientAsTheClosedError) {
  // Access off: the serving device's own text.
  std::string sid = open_session();
  ASSERT_TRUE(wait_closed(*client_, sid));
  EXPECT_EQ(closed_error(*client_, sid), connect_refusal_text("disabled"));
  EXPECT_TRUE(session_events(*client_, sid, "open").empty());

  // A device whose browser is locked gets no shell here: refused as not its own.
  ASSERT_OK(term_cmd_enable(server_->node, "ssh", true, true));
  mark_locked(*server_, own_id(*client_->node));
  sid = open_session();
  ASSERT_TRUE(wait_closed(*client_, sid));
  EXPECT_EQ(closed_error(*client_, sid), connect_refusal_text("not_own"));
  EXPECT_TRUE(session_events(*client_, sid, "open").empty());
  EXPECT_TRUE(term_in_sessions(*server_->node).empty());

  // Not paired on the client's side: refused before anything is sent.
  auto stranger = term_cmd_open(client_->node, std::string(64, 'a'), 80, 24);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().message(), "устройство не добавлено");
}

TEST_F(TerminalTest, SwitchingAccessOffClosesTheRunningSession) {
  ASSERT_OK(term_cmd_enable(server_->node, "ssh", true, true));
  const std::string sid = open_session();
  ASSERT_TRUE(testing::eventually([&] { return term_in_sessions(*server_->node).size() == 1; }, 20s));
  ASSERT_OK(term_cmd_enable(server_->node, "ssh", false, false));
  EXPECT_TRUE(term_in_sessions(*server_->node).empty());
  ASSERT_TRUE(wait_closed(*client_, sid));
}

TEST_F(TerminalTest, InputMustBeCanonicalBase64AndReachAnOpenSession) {
  const std::string sid = open_session();
  Status bad = term_cmd_input(*client_->node, sid, "aGk");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("ввод: ")) << bad.error().message();
  EXPECT_EQ(term_cmd_input(*client_->node, "0123456789abcdef", "aGk=").error().message(), kTermClosed);
  ASSERT_TRUE(wait_closed(*client_, sid));
  EXPECT_EQ(term_cmd_input(*client_->node, sid, "aGk=").error().message(), kTermClosed);
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

TEST_F(TerminalTest, HeadlessDeviceNeverServesAShell) {
  auto env = std::make_shared<MemoryEnvironment>(clock_);
  env->set_headless(true);
  LinkStartOptions options = TestDevice::loopback_options();
  options.env = env;
  TestDevice& headless = device("Сервер без экрана", options);
  testing::pair_in_memory(headless, *client_, true);
  Status on = term_cmd_enable(headless.node, "rdp", true, true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().message(), "это устройство подключения Терминала не принимает");
  EXPECT_EQ(term_state_json(*headless.node)["accept"], false);

  auto sid = term_cmd_open(client_->node, own_id(*headless.node), 80, 24);
  ASSERT_OK(sid);
  ASSERT_TRUE(wait_closed(*client_, *sid));
  EXPECT_EQ(closed_error(*client_, *sid), connect_refusal_text("unsupported"));
}

TEST_F(TerminalTest, ForgettingTheClientEndsItsSessions) {
  ASSERT_OK(term_cmd_enable(server_->node, "ssh", true, true));
  const std::string sid = open_session();
  ASSERT_TRUE(testing::eventually([&] { return term_in_sessions(*server_->node).size() == 1; }, 20s));
  testing::JournalLog journal;
  peer_forget(server_->node, own_id(*client_->node));
  EXPECT_TRUE(term_in_sessions(*server_->node).empty());
  EXPECT_EQ(journal.count("Терминал: сессии отозванного устройства закрыты"), 1);
  ASSERT_TRUE(wait_closed(*client_, sid));
  // A forgotten device is no longer let in.
  const std::string again = open_session();
  ASSERT_TRUE(wait_closed(*client_, again));
  EXPECT_NE(closed_error(*client_, again), "");
  EXPECT_TRUE(session_events(*client_, again, "open").empty());
}


// Stealth mode coming on (or this device removed elsewhere) ends every terminal session,
// the one to an SSH host as well as the one to an own device.
TEST_F(TerminalTest, EndingEverySessionClosesThoseWithSshHostsToo) {
  if (!testing::TestSshd::possible()) GTEST_SKIP() << "needs root and sshd";
  testing::TestSshd sshd("korveltc" + std::to_string(::getpid()));
  ASSERT_TRUE(sshd.make_user());
  ASSERT_TRUE(sshd.start("key1")) << sshd.log();
  ASSERT_OK(term_cmd_enable(server_->node, "ssh", true, true));
  const std::string own = open_session();
  auto host = term_cmd_connect(client_->node, "127.0.0.1", sshd.port(), sshd.user(), sshd.password(), 80, 24);
  ASSERT_OK(host);
  // The user accepts the key the host shows.
  ASSERT_TRUE(testing::eventually([&] { return !session_events(*client_, *host, "hostkey").empty(); }, 20s))
      << closed_error(*client_, *host);
  ASSERT_OK(term_send_control(*client_->node, *host, TermControl{TermControl::Kind::kTrust, {}, 0, 0}));
  ASSERT_TRUE(wait_open(*client_, own)) << closed_error(*client_, own);
  ASSERT_TRUE(wait_open(*client_, *host)) << closed_error(*client_, *host);

  close_device_sessions(*client_->node);
  ASSERT_TRUE(wait_closed(*client_, own));
  ASSERT_TRUE(wait_closed(*client_, *host));
  EXPECT_EQ(closed_error(*client_, own), "");
  EXPECT_EQ(closed_error(*client_, *host), "");
  EXPECT_TRUE(term_sessions_json(*client_->node)["sessions"].empty());
}

// A "korvel/term/1" server of the test's own: it admits the session, then finishes the
// stream instead of speaking SSH, and keeps how its connection ended.
class NoSshServer final : public p2p::ProtocolHandler {
 public:
  std::string debug_name() const override { return "NoSshServer"; }
  asio::awaitable<void> accept(p2p::Connection conn) override {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    auto request = co_await recv_json(bi->second);
    if (!request) co_return;
    const Json answer{{"ok", true}, {"sid", "0000000000000000"}};
    (void)co_await send_json_last(bi->first, answer);
    p2p::CloseReason why = co_await conn.closed();
    std::lock_guard lock(mu_);
    end_ = why;
  }
  std::optional<p2p::CloseReason> end() const {
    std::lock_guard lock(mu_);
    return end_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<p2p::CloseReason> end_;
};

class NoSshFeature final : public Feature {
 public:
  explicit NoSshFeature(std::shared_ptr<NoSshServer> server) : server_(std::move(server)) {}
  std::string_view name() const override { return "no_ssh"; }
  Status attach(FeatureSetup& setup) const override {
    setup.add_protocol(FeatureProtocol{std::string(kTermAlpn), true, [server = server_](const Link&) {
                                         return std::static_pointer_cast<p2p::ProtocolHandler>(server);
                                       }});
    return {};
  }

 private:
  std::shared_ptr<NoSshServer> server_;
};

// A run that ends before the SSH login (here in the handshake) drops its link connection
// without the "done" close that only a session that ran gets.
TEST_F(TerminalTest, ARunEndingBeforeTheLoginDropsTheConnectionWithoutDone) {
  auto fake = std::make_shared<NoSshServer>();
  LinkStartOptions options = TestDevice::loopback_options();
  std::erase_if(options.features, [](const auto& f) { return f->name() == "terminal"; });
  options.features.push_back(std::make_shared<NoSshFeature>(fake));
  TestDevice& other = device("Не SSH", options);
  testing::pair_in_memory(other, *client_, true);
  auto sid = term_cmd_open(client_->node, own_id(*other.node), 80, 24);
  ASSERT_OK(sid);
  ASSERT_TRUE(wait_closed(*client_, *sid));
  EXPECT_NE(closed_error(*client_, *sid), "");
  EXPECT_TRUE(session_events(*client_, *sid, "open").empty());
  ASSERT_TRUE(testing::eventually([&] { return fake->end().has_value(); }, 20s));
  EXPECT_EQ(*fake->end(), p2p::CloseReason(p2p::ApplicationClosed{0, ""}));
}

}  // namespace
}  // namespace korvel
