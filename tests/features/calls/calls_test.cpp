// Calls between real nodes in one process over the endpoint on 127.0.0.1: A («Алик»)
// and B («Борис») are contacts, and so are B and C («Вера»); S is a stranger. Sound comes
// from generated tones and goes into WAV files; timers run on the harness's clock.
#include <algorithm>
#include <fstream>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "core/diag.h"
#include "core/link/device_names.h"
#include "core/link/framed.h"
#include "features/calls/calls.h"
#include "features/calls/calls_internal.h"
#include "features/chat/chat.h"
#include "features/contacts/contacts.h"
#include "features/devices/devices.h"
#include "platform/audio/audio_io.h"
#include "tests/features/devices/devices_test_util.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using testing::TestDevice;
using namespace std::chrono_literals;

bool diag_has(std::string_view text) {
  auto lines = diag_lines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// The samples a WAV output holds so far (its header is written last).
std::vector<int16_t> recorded(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> out;
  for (size_t i = 44; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
  }
  return out;
}

// The level of `hz` in the last `ms` milliseconds of a recording.
double recent_level(const std::filesystem::path& path, double hz, int ms = 300) {
  auto s = recorded(path);
  size_t n = static_cast<size_t>(ms) * 48;
  if (s.size() < n) return 0;
  return audio::tone_level(std::span<const int16_t>(s).last(n), hz);
}

class CallsTest : public testing::LinkHarness {
 protected:
  void SetUp() override {
    LinkHarness::SetUp();
    // The device reports of A and B list sound devices from memory, not the machine's.
    a_ = &device("a", testing::devices_options(mem_a_.options()));
    b_ = &device("b", testing::devices_options(mem_b_.options()));
    c_ = &device("c");
    s_ = &device("s");
    befriend(*a_, *b_, "boris", "Борис", "ab");
    befriend(*b_, *a_, "alik", "Алик", "ab");
    befriend(*b_, *c_, "vera", "Вера", "bc");
    befriend(*c_, *b_, "boris", "Борис", "bc");
    sound(*a_, "tone:440");
    sound(*b_, "tone:660");
    sound(*c_, "tone:880");
    diag_clear();
  }

  static std::string id_of(TestDevice& d) { return own_id(*d.node); }
  // `other` becomes the active contact `id` of `on`, reached through its ticket.
  void befriend(TestDevice& on, TestDevice& other, const std::string& id, const std::string& nick,
                const std::string& key) {
    auto list = contacts_load(*on.node);
    ASSERT_OK(list);
    const std::string dev = id_of(other);
    list->push_back(Json{{"id", id},
                         {"key", std::string(32, key[0]) + key},
                         {"nick", nick},
                         {"state", "active"},
                         {"endpoint", dev},
                         {"ticket", p2p::Ticket::format(other.node->endpoint.node_addr())},
                         {"devices", Json::array({Json{{"id", dev}, {"app", "veko"}, {"kind", "desktop"}}})},
                         {"ts", 1}});
    ASSERT_OK(contacts_save(*on.node, *list));
  }
  static std::filesystem::path wav(TestDevice& d) { return d.dir.path() / "played.wav"; }
  static void sound(TestDevice& d, std::string input, std::string output = {}) {
    calls_state(*d.node).audio = {std::move(input), output.empty() ? "wav:" + wav(d).string() : output};
  }

  void run(asio::awaitable<void> task) { LinkHarness::run(std::move(task), std::chrono::seconds(20)); }
  Result<Json> send(TestDevice& from, TestDevice& to, Json request) {
    Result<Json> out = fail(ErrorKind::kOther, "не запущено");
    auto task = [](Link n, p2p::NodeAddr a, Json r, Result<Json>* o) -> asio::awaitable<void> {
      *o = co_await call_send(n, a, std::move(r));
    };
    run(task(from.node, to.node->endpoint.node_addr(), std::move(request), &out));
    return out;
  }

  static std::vector<Json> calls_of(TestDevice& d) { return d.events->of("call"); }
  static bool saw(TestDevice& d, std::string_view state, std::string_view reason = {}) {
    auto list = calls_of(d);
    return std::any_of(list.begin(), list.end(), [&](const Json& e) {
      return e.value("state", "") == state && (reason.empty() || e.value("reason", "") == reason);
    });
  }
  static bool wait_for(TestDevice& d, std::string_view state, std::string_view reason = {}) {
    return testing::eventually([&] { return saw(d, state, reason); }, 15s);
  }
  static int count_of(TestDevice& d, std::string_view state) {
    auto list = calls_of(d);
    return static_cast<int>(std::count_if(list.begin(), list.end(), [&](const Json& e) { return e.value("state", "") == state; }));
  }
  static std::optional<Call> current(TestDevice& d) {
    CallsState& s = calls_state(*d.node);
    std::lock_guard lock(s.mu);
    if (!s.call) return std::nullopt;
    Call c = *s.call;
    return c;
  }
  static Json chat_doc(TestDevice& d, const std::string& contact) {
    auto doc = chat_load(*chat_of(*d.node), contact);
    return doc ? *doc : Json();
  }
  static Json last_line(TestDevice& d, const std::string& contact) {
    Json doc = chat_doc(d, contact);
    return doc.is_object() && !doc["messages"].empty() ? doc["messages"].back() : Json();
  }
  static bool has_toast(TestDevice& d, std::string_view text) {
    auto toasts = d.events->of("toast");
    return std::any_of(toasts.begin(), toasts.end(), [&](const Json& t) { return t.value("text", "") == text; });
  }
  static bool has_error(TestDevice& d, std::string_view text) {
    auto errors = d.events->of("error");
    return std::any_of(errors.begin(), errors.end(), [&](const Json& t) { return t.value("text", "") == text; });
  }
  // A rings B and B's device rings.
  void ring_b_from_a() {
    run(call_start(a_->node, "boris"));
    ASSERT_TRUE(wait_for(*b_, "ringing"));
    ASSERT_TRUE(saw(*a_, "ringing"));
  }
  // A rings B, B accepts, both become active.
  void active_call() {
    ring_b_from_a();
    run(call_cmd_answer(b_->node, true));
    ASSERT_TRUE(wait_for(*a_, "active"));
    ASSERT_TRUE(wait_for(*b_, "active"));
  }
  void advance(std::chrono::seconds d) { clock_->advance(d); }

  testing::JournalLog journal_;
  testing::MemoryDevices mem_a_, mem_b_;
  TestDevice* a_ = nullptr;
  TestDevice* b_ = nullptr;
  TestDevice* c_ = nullptr;
  TestDevice* s_ = nullptr;
};

TEST_F(CallsTest, AnsweredCallCarriesBothTonesMutesAndEndsOnHangup) {
  ring_b_from_a();
  Json ringing = calls_of(*b_).back();
  EXPECT_EQ(ringing["out"], false);
  EXPECT_EQ(ringing["nick"], "Алик");
  EXPECT_EQ(ringing["contact"], "alik");
  EXPECT_EQ(ringing["muted"], false);
  EXPECT_EQ(ringing["id"].get<std::string>().size(), 24u);
  EXPECT_TRUE(has_toast(*b_, "Входящий звонок от «Алик» — Коммуникатор"));
  EXPECT_EQ(journal_.count("Звонок «Борис»"), 1);

  run(call_cmd_answer(b_->node, true));
  ASSERT_TRUE(wait_for(*a_, "active"));
  ASSERT_TRUE(wait_for(*b_, "active"));
  EXPECT_TRUE(saw(*a_, "connecting"));
  EXPECT_TRUE(saw(*b_, "connecting"));
  EXPECT_TRUE(diag_has("call: эхоподавление включено"));

  // Each side hears the other's tone, not its own.
  ASSERT_TRUE(testing::eventually([&] { return recent_level(wav(*b_), 440) > 0.05; }, 10s));
  ASSERT_TRUE(testing::eventually([&] { return recent_level(wav(*a_), 660) > 0.05; }, 10s));
  EXPECT_LT(recent_level(wav(*b_), 660), 0.02);

  call_cmd_mute(*a_->node, true);
  EXPECT_EQ(calls_of(*a_).back()["muted"], true);
  ASSERT_TRUE(testing::eventually([&] { return recent_level(wav(*b_), 440) < 0.01; }, 10s));
  // Still heard while muted; a moment's underrun on a loaded machine is no silence.
  EXPECT_TRUE(testing::eventually([&] { return recent_level(wav(*a_), 660) > 0.05; }, 10s))
      << "only A's microphone is muted";
  call_cmd_mute(*a_->node, false);
  ASSERT_TRUE(testing::eventually([&] { return recent_level(wav(*b_), 440) > 0.05; }, 10s));

  advance(61s);
  call_cmd_hangup(a_->node);
  ASSERT_TRUE(wait_for(*a_, "idle", "done"));
  ASSERT_TRUE(wait_for(*b_, "idle", "done"));
  ASSERT_TRUE(testing::eventually([&] { return journal_.count("Звонок «Борис» завершён: 61 с") == 1; }));
  ASSERT_TRUE(testing::eventually([&] { return journal_.count("Звонок «Алик» завершён: 61 с") == 1; }));
  Json line = last_line(*a_, "boris");
  EXPECT_EQ(line["kind"], "call");
  EXPECT_EQ(line["result"], "done");
  EXPECT_EQ(line["dur"], 61);
  EXPECT_EQ(line["out"], true);
  EXPECT_EQ(last_line(*b_, "alik")["out"], false);
  EXPECT_FALSE(current(*a_));
  EXPECT_FALSE(current(*b_));
}

// The device report's call line follows the current call: none, ringing (no sound yet,
// so no echo canceller), active through the canceller, muted, and over.
// The caller's bar first waits for the callee's device, then knows that it rings there.
TEST_F(CallsTest, TheCallerHearsWhenTheCalleesDeviceRings) {
  ring_b_from_a();
  std::vector<Json> ringing;
  for (const Json& e : calls_of(*a_)) {
    if (e.value("state", "") == "ringing") ringing.push_back(e);
  }
  ASSERT_GE(ringing.size(), 2u);
  EXPECT_EQ(ringing.front()["reached"], false);
  EXPECT_EQ(ringing.back()["reached"], true);
  EXPECT_EQ(ringing.back()["out"], true);
}

TEST_F(CallsTest, DeviceReportTellsTheCurrentCall) {
  auto reports = [&](TestDevice& d, const std::string& line) {
    return testing::eventually([&] { return drive(devlog_report(d.node)).find("\n" + line + "\n") != std::string::npos; },
                               10s);
  };
  EXPECT_TRUE(reports(*b_, "звонка сейчас нет"));
  ring_b_from_a();
  EXPECT_TRUE(reports(*b_, "звонок идёт; эхоподавление: недоступно; микрофон включён"));
  run(call_cmd_answer(b_->node, true));
  ASSERT_TRUE(wait_for(*a_, "active"));
  EXPECT_TRUE(reports(*a_, "звонок идёт; эхоподавление: включено; микрофон включён"));
  call_cmd_mute(*a_->node, true);
  EXPECT_TRUE(reports(*a_, "звонок идёт; эхоподавление: включено; микрофон выключен"));
  EXPECT_TRUE(reports(*b_, "звонок идёт; эхоподавление: включено; микрофон включён"));
  call_cmd_hangup(a_->node);
  ASSERT_TRUE(wait_for(*a_, "idle", "done"));
  EXPECT_TRUE(reports(*a_, "звонка сейчас нет"));
}

TEST_F(CallsTest, UnansweredCallIsNoAnswerForTheCallerAndMissedForTheCallee) {
  ring_b_from_a();
  advance(44s);
  EXPECT_TRUE(current(*a_));
  advance(2s);
  ASSERT_TRUE(wait_for(*a_, "idle", "no_answer"));
  ASSERT_TRUE(wait_for(*b_, "idle", "missed"));
  ASSERT_TRUE(testing::eventually([&] { return has_toast(*b_, "Пропущенный звонок от «Алик»"); }));
  ASSERT_TRUE(testing::eventually([&] { return last_line(*b_, "alik").value("result", "") == "missed"; }));
  EXPECT_EQ(chat_doc(*b_, "alik")["unread"], 1);
  Json out = last_line(*a_, "boris");
  EXPECT_EQ(out["result"], "no_answer");
  EXPECT_EQ(out["dur"], 0);
  EXPECT_EQ(chat_doc(*a_, "boris")["unread"], 0);
  // The callee's own 50 s timer finds no call and does nothing.
  advance(10s);
  EXPECT_EQ(count_of(*b_, "idle"), 1);
}

TEST_F(CallsTest, EndingsWhileRinging) {
  struct Case {
    const char* name;
    std::function<void()> act;
    const char* a_reason;
    const char* b_reason;
  };
  const Case cases[] = {
      {"callee declines", [this] { run(call_cmd_answer(b_->node, false)); }, "declined", "declined"},
      {"caller cancels", [this] { call_cmd_hangup(a_->node); }, "canceled", "missed"},
      {"callee hangs up", [this] { call_cmd_hangup(b_->node); }, "declined", "declined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a_->events->clear();
    b_->events->clear();
    ring_b_from_a();
    c.act();
    ASSERT_TRUE(wait_for(*a_, "idle", c.a_reason));
    ASSERT_TRUE(wait_for(*b_, "idle", c.b_reason));
    EXPECT_TRUE(testing::eventually([&] { return !current(*a_) && !current(*b_); }));
    ASSERT_TRUE(testing::eventually([&] { return last_line(*b_, "alik").value("result", "") == c.b_reason; }));
  }
  // Only the cancelled call counts as missed on B.
  EXPECT_EQ(chat_doc(*b_, "alik")["unread"], 1);
}

TEST_F(CallsTest, BusyCalleeAndSecondCallAreRefused) {
  ring_b_from_a();
  // C rings B while B rings: busy, no error.
  run(call_start(c_->node, "boris"));
  ASSERT_TRUE(wait_for(*c_, "idle", "busy"));
  EXPECT_TRUE(c_->events->of("error").empty());
  EXPECT_EQ(last_line(*c_, "boris")["result"], "busy");
  EXPECT_EQ(current(*b_)->peer, id_of(*a_));
  // A second call of A while its first rings.
  run(call_start(a_->node, "boris"));
  EXPECT_TRUE(has_error(*a_, "Звонок не удался: уже идёт звонок — сначала завершите его"));
  EXPECT_TRUE(current(*a_));
}

TEST_F(CallsTest, CalleeWhoseCallerNeverOpensMediaFailsAfterThirtySeconds) {
  // C plays a caller by hand: it rings B over the protocol but keeps no call itself, so
  // no media session ever comes.
  const std::string id = "0123456789abcdef01234567";
  auto ring = send(*c_, *b_, Json{{"t", "ring"}, {"call", id}, {"video", false}});
  ASSERT_OK(ring);
  EXPECT_EQ(*ring, (Json{{"ok", true}}));
  ASSERT_TRUE(wait_for(*b_, "ringing"));
  run(call_cmd_answer(b_->node, true));
  ASSERT_TRUE(wait_for(*b_, "connecting"));
  advance(29s);
  EXPECT_TRUE(call_is(*b_->node, id, "connecting"));
  advance(2s);
  ASSERT_TRUE(wait_for(*b_, "idle", "failed"));
  ASSERT_TRUE(testing::eventually([&] { return last_line(*b_, "vera").value("result", "") == "failed"; }));
}

TEST_F(CallsTest, ClosedSessionOfAnActiveCallIsLost) {
  active_call();
  std::shared_ptr<moq::Session> session;
  {
    CallsState& s = calls_state(*a_->node);
    std::lock_guard lock(s.mu);
    session = s.call->media.session;
  }
  ASSERT_TRUE(session);
  session->close(0, "cut");
  // Both watchers give the connection 2 s of the clock, which stands still here.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(current(*a_));
  EXPECT_TRUE(current(*b_));
  ASSERT_TRUE(testing::eventually([&] { return saw(*a_, "idle", "lost") && saw(*b_, "idle", "lost"); }, 15s,
                                  [&] { advance(1s); }));
  EXPECT_TRUE(diag_has("call: соединение закрыто"));
  ASSERT_TRUE(testing::eventually([&] { return last_line(*a_, "boris").value("result", "") == "done"; }));
}

TEST_F(CallsTest, RacingHangupsGiveOneRecordAndOneIdleEventEachSide) {
  active_call();
  std::thread other([&] { call_cmd_hangup(b_->node); });
  call_cmd_hangup(a_->node);
  other.join();
  ASSERT_TRUE(wait_for(*a_, "idle"));
  ASSERT_TRUE(wait_for(*b_, "idle"));
  // The late "hangup" of the other side finds no call; let it arrive.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count_of(*a_, "idle"), 1);
  EXPECT_EQ(count_of(*b_, "idle"), 1);
  auto calls_in = [](const Json& doc) {
    int n = 0;
    for (const auto& m : doc["messages"]) n += m.value("kind", "") == "call";
    return n;
  };
  EXPECT_EQ(calls_in(chat_doc(*a_, "boris")), 1);
  EXPECT_EQ(calls_in(chat_doc(*b_, "alik")), 1);
}

TEST_F(CallsTest, StrangersThirdContactsAndBadAddressesChangeNothing) {
  // A stranger is told it is no contact.
  auto stranger = send(*s_, *b_, Json{{"t", "ring"}, {"call", "abc"}, {"video", false}});
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().message(), "вы не в контактах");
  EXPECT_FALSE(current(*b_));

  // B rings A; C, a contact of B's, knows the id: its "answer" and "hangup" do nothing.
  run(call_start(b_->node, "alik"));
  ASSERT_TRUE(wait_for(*a_, "ringing"));
  const std::string id = current(*b_)->id;
  for (const Json& request : {Json{{"t", "answer"}, {"call", id}, {"accept", true}},
                              Json{{"t", "hangup"}, {"call", id}, {"reason", "done"}}}) {
    auto answer = send(*c_, *b_, request);
    ASSERT_OK(answer);
    EXPECT_EQ(*answer, (Json{{"ok", true}}));
  }
  EXPECT_TRUE(call_is(*b_->node, id, "ringing"));
  EXPECT_TRUE(call_is(*a_->node, id, "ringing"));

  // Requests that are not understood.
  auto no_id = send(*c_, *b_, Json{{"t", "ring"}, {"call", "-_-"}});
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message(), "звонок без id");
  auto odd = send(*c_, *b_, Json{{"t", "ping"}, {"call", id}});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "неизвестный запрос «ping»");

  // A contact whose ticket does not parse has no address.
  auto list = contacts_load(*c_->node);
  ASSERT_OK(list);
  (*list)[0]["ticket"] = "endpointzzz";
  ASSERT_OK(contacts_save(*c_->node, *list));
  run(call_start(c_->node, "boris"));
  EXPECT_TRUE(has_error(*c_, "Звонок не удался: у контакта нет адреса"));
  EXPECT_FALSE(current(*c_));
}

// A connection carries one exchange: a second request on it is dropped unanswered, and
// changes nothing, while a new connection is served as before.
TEST_F(CallsTest, AConnectionIsServedOneRequest) {
  ring_b_from_a();
  const std::string id = current(*b_)->id;
  Result<Json> first = fail(ErrorKind::kOther, "не запущено");
  Result<Json> second = fail(ErrorKind::kOther, "не запущено");
  // Built outside the coroutine: a braced list inside one trips the compiler.
  const Json ring{{"t", "ring"}, {"call", id}, {"video", false}};
  const Json hangup{{"t", "hangup"}, {"call", id}, {"reason", "done"}};
  auto exchange = [&]() -> asio::awaitable<void> {
    p2p::Endpoint endpoint = a_->node->endpoint;
    auto conn = co_await endpoint.connect(b_->node->endpoint.node_addr(), std::string(kCallAlpn));
    if (!conn) co_return;
    first = co_await request_on_stream(*conn, ring);
    second = co_await request_on_stream(*conn, hangup);
    conn->close(0, "done");
  };
  run(exchange());
  ASSERT_OK(first);
  EXPECT_EQ(*first, (Json{{"ok", true}}));
  EXPECT_FALSE(second) << second->dump();
  EXPECT_TRUE(call_is(*b_->node, id, "ringing"));

  auto again = send(*a_, *b_, hangup);
  ASSERT_OK(again);
  EXPECT_TRUE(wait_for(*b_, "idle"));
}

TEST_F(CallsTest, MediaSessionFromAnotherDeviceIsClosedNoCall) {
  active_call();
  auto close_of = [](Link from, p2p::NodeAddr to) -> asio::awaitable<p2p::CloseReason> {
    p2p::Endpoint endpoint = from->endpoint;
    auto conn = co_await endpoint.connect(std::move(to), std::string(moq::kAlpn));
    if (!conn) co_return p2p::CloseReason{p2p::LocallyClosed{}};
    co_return co_await conn->closed();
  };
  p2p::CloseReason why{p2p::LocallyClosed{}};
  auto task = [&]() -> asio::awaitable<void> { why = co_await close_of(c_->node, b_->node->endpoint.node_addr()); };
  run(task());
  EXPECT_EQ(why, (p2p::CloseReason{p2p::ApplicationClosed{1, "no call"}}));
  EXPECT_TRUE(call_is(*b_->node, current(*b_)->id, "active"));
  // Ended while the runtime runs: a live call's media session must not outlive it.
  call_cmd_hangup(b_->node);
  ASSERT_TRUE(wait_for(*a_, "idle", "done"));
}

TEST_F(CallsTest, StealthDialsNothing) {
  {
    std::lock_guard lock(a_->node->sec_mu);
    a_->node->sec.stealth = Stealth{.since = 1};
  }
  run(call_start(a_->node, "boris"));
  EXPECT_TRUE(has_error(*a_, "Звонок не удался: режим невидимки — связи с устройствами нет"));
  EXPECT_TRUE(wait_for(*a_, "idle", "failed"));
  EXPECT_FALSE(current(*b_));
}

// In stealth mode even the current call's peer opens no media session, and the call
// ends when the mode comes on; the peer, not told, sees its session go.
TEST_F(CallsTest, StealthRefusesTheCallsMediaAndEndsTheCall) {
  active_call();
  {
    std::lock_guard lock(b_->node->sec_mu);
    b_->node->sec.stealth = Stealth{.since = 1};
  }
  std::optional<p2p::Connection> conn;
  auto dial = [&]() -> asio::awaitable<void> {
    p2p::Endpoint endpoint = a_->node->endpoint;
    auto c = co_await endpoint.connect(b_->node->endpoint.node_addr(), std::string(moq::kAlpn));
    if (c) conn = std::move(*c);
  };
  run(dial());
  ASSERT_TRUE(conn);
  EXPECT_TRUE(testing::eventually([&] { return conn->is_closed(); }, 10s));
  EXPECT_EQ(conn->close_reason(), (std::optional<p2p::CloseReason>{p2p::ApplicationClosed{1, "stealth"}}));
  conn->close(0, "done");

  stealth_changed(b_->node, true);
  ASSERT_TRUE(wait_for(*b_, "idle", "done"));
  EXPECT_FALSE(current(*b_));
  ASSERT_TRUE(testing::eventually([&] { return saw(*a_, "idle", "lost"); }, 15s, [&] { advance(1s); }));
}

TEST_F(CallsTest, WithoutSoundOutputTheCallStillBecomesActive) {
  sound(*b_, "tone:660", "none");
  active_call();
  EXPECT_TRUE(diag_has("call: звук собеседника не открылся (нет вывода звука?)"));
  call_cmd_hangup(b_->node);
  ASSERT_TRUE(wait_for(*a_, "idle", "done"));
}

TEST_F(CallsTest, MicrophoneThatDoesNotOpenFailsTheAnswer) {
  sound(*b_, "none");
  ring_b_from_a();
  run(call_cmd_answer(b_->node, true));
  EXPECT_TRUE(has_error(*b_, "Звонок: микрофон не открылся: микрофона нет"));
  ASSERT_TRUE(wait_for(*b_, "idle", "failed"));
  // The caller was told before B recorded the end; its idle event says why by a code
  // beside the reason, and no error of a text of its own follows.
  ASSERT_TRUE(wait_for(*a_, "idle", "failed"));
  const auto idle = calls_of(*a_).back();
  EXPECT_EQ(idle, (Json{{"type", "call"}, {"state", "idle"}, {"reason", "failed"}, {"code", "peer_mic"}}));
  EXPECT_TRUE(a_->events->of("error").empty()) << Json(a_->events->of("error")).dump();
}

// A ring that fails is told with the texts of the call exchange, "Звонок не удался: …",
// and where a person needs the reason the page cannot see, with its code beside: the
// limit that passes before the device is reached, and a connection that fails at once.
TEST_F(CallsTest, AFailedRingIsToldByTheExchangesTextsWithTheReasonsCodeBeside) {
  // A UDP port that takes packets and answers none: the device of a ticket there is
  // never reached.
  asio::io_context quiet_io;
  asio::ip::udp::socket quiet(quiet_io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  p2p::NodeAddr silent{s_->node->endpoint.node_addr().id, std::nullopt, {quiet.local_endpoint()}};
  // B's addresses under C's key: the handshake fails at once.
  p2p::NodeAddr wrong_key = b_->node->endpoint.node_addr();
  wrong_key.id = c_->node->endpoint.node_addr().id;
  struct Case {
    const char* name;
    p2p::NodeAddr address;
    bool clock_moves;
    std::string text;  // whole, or its start when `starts` is set
    bool starts;
    std::string code;  // none when empty
  } cases[] = {
      {"never reached", silent, true, "Звонок не удался: собеседник не ответил за 15 с", false, "unreachable"},
      {"refused at once", wrong_key, false,
       "Звонок не удался: собеседник не на связи или у него старая версия Korvel (", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = contacts_load(*a_->node);
    ASSERT_OK(list);
    list->erase(std::remove_if(list->begin(), list->end(), [](const Json& r) { return r.value("id", "") == "ghost"; }),
                list->end());
    list->push_back(Json{{"id", "ghost"}, {"key", std::string(34, 'g')}, {"nick", "Гость"}, {"state", "active"},
                         {"ticket", p2p::Ticket::format(c.address)}, {"ts", 1}});
    ASSERT_OK(contacts_save(*a_->node, *list));
    a_->events->clear();
    if (c.clock_moves) {
      drive(call_start(a_->node, "ghost"));
    } else {
      run(call_start(a_->node, "ghost"));
    }
    const auto errors = a_->events->of("error");
    ASSERT_EQ(errors.size(), 1u) << Json(errors).dump();
    const Json& e = errors[0];
    const std::string text = e.value("text", "");
    if (c.starts) {
      EXPECT_TRUE(text.starts_with(c.text) && text.ends_with(")")) << text;
    } else {
      EXPECT_EQ(text, c.text);
    }
    EXPECT_EQ(e.value("about", ""), "call");
    if (c.code.empty()) {
      EXPECT_FALSE(e.contains("code")) << e.dump();
    } else {
      EXPECT_EQ(e.value("code", ""), c.code) << e.dump();
    }
    EXPECT_TRUE(wait_for(*a_, "idle", "failed"));
  }
}

TEST(CallFilterIdTest, KeepsAsciiLettersAndDigits) {
  struct Case {
    Json call;
    std::string want;
  };
  const Case cases[] = {
      {"ab-12_CD", "ab12CD"},
      {std::string(100, 'x'), std::string(64, 'x')},
      {"-_-!", ""},
      {"звонок", ""},
      {42, ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(call_filter_id(Json{{"call", c.call}}), c.want) << c.call.dump();
}

}  // namespace
}  // namespace korvel
