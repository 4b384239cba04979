// The request edge of every peer server, between real nodes on 127.0.0.1: B serves with
// every feature of the host; S is a stranger to it, A its paired own device (for the
// servers that close a stranger's connection at once, and for the own-device bounds of
// "korvel/link/1"). The listeners of the notices a node pushes back on a connection a
// device opened stand on P, each under its own test ALPN. Each server meets an oversized
// frame, a request that never comes whole and more streams than it serves at once, and
// the servers a peer's request can make fail on a file of B answer B's own devices with
// the whole chain and everyone else without B's paths.
#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/diag.h"
#include "core/link/device_names.h"
#include "core/link/framed.h"
#include "core/link/node.h"
#include "core/link/peer_edge.h"
#include "core/picture.h"
#include "features/contacts/contacts.h"
#include "features/famcloud/famcloud_internal.h"
#include "features/gateway/gateway_internal.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::TestDevice;

struct EdgeRow {
  std::string_view alpn;
  std::string_view name;  // the prefix of the server's log lines
  bool own;               // asked from the own device A, else from the stranger S
  std::size_t frame_max;  // the largest request frame that peer may send
  std::size_t streams;    // its requests served at once on one connection
  std::chrono::seconds read_limit;
  // What its log lines say before the peer, and the failure of a request that did not come
  // in time (empty: «запрос не пришёл за <read_limit> с»).
  std::string_view what = "запрос от";
  std::string_view no_request = {};
  // Whether a stream's failure leaves a log line; a protocol open to anyone drops them.
  bool logs = true;
  // Whether a connection is served one request only, any later stream dropped unread.
  bool one_request = false;

  std::string log_prefix() const { return std::string(name) + ": " + std::string(what); }
  std::string timeout_text() const {
    if (!no_request.empty()) return std::string(no_request);
    return "запрос не пришёл за " + std::to_string(read_limit.count()) + " с";
  }
};

constexpr std::size_t kMiB = 1024 * 1024;

// The bounds each server declares beside its wire form.
constexpr EdgeRow kRows[] = {
    {"korvel/link/1", "link", false, 256 * 1024, 4, 20s},
    {"korvel/link/1", "link", true, 8 * kMiB, 100, 120s},
    {"korvel/chat/1", "chat", false, 64 * 1024, 16, 30s},
    {"korvel/chatfile/1", "chatfile", false, 4096, 1, 30s},
    {"korvel/box/1", "box", false, kMiB, 16, 30s},
    {"korvel/call/1", "call", false, 4096, 1, 15s, "запрос от", {}, true, true},
    {"korvel/contact/1", "contact", false, 256 * 1024, 4, 20s},
    {"korvel/famcloud/1", "famcloud", false, 8 * kMiB, 16, 30s},
    {"korvel/family/1", "family", false, 320 * 1024, 4, 20s},
    {"korvel/gateway/1", "gateway", false, 64 * 1024, 64, 20s},
    {"korvel/group/1", "group", false, 8 * kMiB, 8, 30s},
    {"korvel/home/1", "home", false, 64 * 1024, 4, 30s},
    {"korvel/tabs/2", "tabs", false, 256 * 1024, 4, 30s},
    {"korvel/tabs/1", "tabs", false, 256 * 1024, 4, 30s},
    {"korvel/svc/1", "svc", false, 4096, 32, 20s, "запрос от", {}, false},
    {"korvel/media/1", "media", true, 8 * kMiB, 16, 30s, "поток с", "нет запроса"},
    {"korvel/term/1", "term", true, 64 * 1024, 16, 20s, "сессия с", "нет запроса"},
    // The pushes of a family-Cloud storage node and of a gateway, one at a time.
    {"test/push/famcloud", "famcloud push", false, 64 * 1024, 1, 10s},
    {"test/push/gateway", "gateway push", false, 64 * 1024, 1, 10s},
};

struct PushRow {
  std::string_view alpn;
  std::string_view name;
  PushBounds bounds;
};
const PushRow kPushRows[] = {
    {"test/push/famcloud", "famcloud push", famcloud::kNoticeBounds},
    {"test/push/gateway", "gateway push", gw::kPushNoticeBounds},
};

// A protocol of P whose every request fails on a file of P, as an ordinary kind ("plain")
// and as one that takes its stream over ("stream"); A is P's own device.
constexpr std::string_view kFailingAlpn = "test/failing/1";
Error failing_error() {
  return Error(ErrorKind::kIo, "не сохранить файл на устройстве").with_cause(Error(ErrorKind::kIo, "/srv/p/state.json: нет места"));
}
PeerEdge failing_edge() {
  PeerEdge edge{"failing", "FailingHandler", EdgeBounds{}};
  edge.answer = [](LinkNode&, const EdgeRequest&) -> Result<Json> { return std::unexpected(failing_error()); };
  edge.stream_kinds = {"stream"};
  edge.serve_stream = [](EdgeStream& s) -> asio::awaitable<EdgeStreamResult> {
    co_return std::optional<Json>(s.refusal(failing_error()));
  };
  return edge;
}

// Serves the pushes of whoever connects as the listener of a device that opened the
// connection would; the notices themselves are dropped.
class PushListener final : public p2p::ProtocolHandler {
 public:
  PushListener(const Link& node, PushRow row) : node_(node), row_(row) {}
  std::string debug_name() const override { return "PushListener"; }
  asio::awaitable<void> accept(p2p::Connection connection) override {
    const std::string host = connection.remote_node_id().to_hex();
    PushHandler dropped = [](const Link&, const std::string&, const Json&) {};
    co_await serve_pushes(node_, std::move(connection), host, row_.bounds, std::move(dropped), std::string(row_.name));
  }

 private:
  std::weak_ptr<LinkNode> node_;
  PushRow row_;
};

std::array<uint8_t, 4> header_of(uint32_t n) {
  return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
}

bool diag_has(std::string_view a, std::string_view b) {
  auto lines = diag_lines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(a) != std::string::npos && l.find(b) != std::string::npos;
  });
}

// The failure `text` of a stream of `row` is in the log, or, for a protocol that drops its
// failures unlogged, nothing of that protocol is: a line is written before the stream is
// dropped, which the peer has seen by now.
void expect_logged(const EdgeRow& row, std::string_view text) {
  if (row.logs) {
    EXPECT_TRUE(testing::eventually([&] { return diag_has(row.log_prefix(), text); }));
  } else {
    EXPECT_FALSE(diag_has(row.log_prefix(), "")) << fmt::format("{}", fmt::join(diag_lines(), "\n"));
  }
}

// What a peer got on one stream, and when by the node's clock.
struct Outcome {
  Result<Json> answer = fail(ErrorKind::kOther, "нет");
  MonoDuration took{};
};

class PeerEdgeTest : public testing::LinkHarness {
 protected:
  void SetUp() override {
    LinkHarness::SetUp();
    b_ = &device("b");
    a_ = &device("a");
    s_ = &device("s");
    testing::pair_in_memory(*b_, *a_, true);
    BareOptions bare;
    bare.serve = false;
    bare.peers = {Peer{own_id(*a_->node), "a", "Linux", ""}};
    p_ = bare_node(std::move(bare));
    auto builder = p2p::Router::builder(p_->endpoint, rt_->executor());
    for (const PushRow& row : kPushRows) builder.accept(std::string(row.alpn), std::make_shared<PushListener>(p_, row));
    builder.accept(std::string(kFailingAlpn), make_edge_handler(p_, failing_edge()));
    auto router = builder.spawn();
    ASSERT_OK(router);
    {
      std::lock_guard lock(p_->router_mu);
      p_->router.emplace(std::move(*router));
    }
    diag_clear();
  }
  TestDevice& from(const EdgeRow& row) { return row.own ? *a_ : *s_; }
  p2p::NodeAddr target(const EdgeRow& row) {
    return (row.alpn.starts_with("test/") ? p_->endpoint : b_->node->endpoint).node_addr();
  }

  // Sends `head` (a frame header, or part of one) on each of `stalled` streams, then
  // `last` on one more; the outcome of the last stream. The clock stands still, so however
  // long the machine takes to bring the streams to the server no bound of it runs; once
  // `armed` streams wait there for their request, it moves by the read limit at once.
  Outcome ask(const EdgeRow& row, std::size_t stalled, std::vector<uint8_t> last, std::size_t armed = 0) {
    auto task = [](Link from, std::shared_ptr<ManualClock> clock, p2p::NodeAddr to, std::string alpn,
                   std::size_t stalled, std::vector<uint8_t> last, MonoDuration wait,
                   bool armed, bool one_request) -> asio::awaitable<Outcome> {
      Outcome out;
      p2p::Endpoint endpoint = from->endpoint;
      auto conn = co_await endpoint.connect(std::move(to), std::move(alpn));
      if (!conn) {
        out.answer = fail(std::move(conn).error());
        co_return out;
      }
      if (armed && !one_request) {
        // Once a first request is answered, the waits the server began for the connection
        // are under way; then a nanosecond on, so that none of them, nor any other begun on
        // a whole second, ends together with the server's for the request.
        {
          auto first = co_await conn->open_bi();
          if (!first) {
            out.answer = fail(std::move(first).error());
            co_return out;
          }
          const std::string ping = frame_bytes(Json{{"t", "ping"}});
          (void)co_await first->first.write_all(
              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ping.data()), ping.size()));
          // Taken to its end, so that the server's wait for its answer to be taken ends
          // without the clock and the stream's place is free.
          (void)co_await first->second.read_to_end(kUnpairedFrameMax);
        }
      }
      // A server of one request a connection takes no first request: its stream is the one.
      if (armed) clock->advance(1ns);
      const MonoTime start = clock->mono_now();
      std::vector<p2p::BiStream> held;
      const std::array<uint8_t, 1> one{0};
      for (std::size_t i = 0; i < stalled; ++i) {
        auto bi = co_await conn->open_bi();
        if (!bi) {
          out.answer = fail(std::move(bi).error());
          co_return out;
        }
        (void)co_await bi->first.write_all(std::span<const uint8_t>(one));
        held.push_back(std::move(*bi));
      }
      auto bi = co_await conn->open_bi();
      if (!bi) {
        out.answer = fail(std::move(bi).error());
        co_return out;
      }
      (void)co_await bi->first.write_all(std::span<const uint8_t>(last));
      out.answer = co_await with_timeout(recv_json(bi->second), wait);
      out.took = clock->mono_now() - start;
      conn->close(0, "done");
      co_return out;
    };
    const MonoTime deadline = clock_->mono_now() + (armed > 0 ? 1ns : 0ns) + row.read_limit;
    auto done = std::make_shared<std::promise<Outcome>>();
    auto outcome = done->get_future();
    // The peer's own wait is past every deadline the clock reaches here: at most two read
    // limits on, when the server began its wait only after the first move.
    spawn(
        rt_->executor(),
        [](asio::awaitable<Outcome> t, std::shared_ptr<std::promise<Outcome>> p) -> asio::awaitable<void> {
          p->set_value(co_await std::move(t));
        }(task(from(row).node, clock_, target(row), std::string(row.alpn), stalled, std::move(last),
               2 * row.read_limit + 60s, armed > 0, row.one_request),
          done),
        "test ask");
    // Where the server's waits for the requests end. Another wait of the nodes begun at the
    // same moment for as long (the own devices' sync on a new connection) may be seen there
    // before the server's own: then the server began only once the clock had moved there,
    // and its waits end one read limit later.
    MonoTime ends = deadline;
    for (int round = 0; armed > 0 && round < 2; ++round) {
      if (!clock_->wait_for_deadline(ends, testing::scaled(60s), armed)) {
        ADD_FAILURE() << "fewer than " << armed << " streams waited for their request";
        break;
      }
      EXPECT_NE(outcome.wait_for(0s), std::future_status::ready) << "the last stream did not wait";
      clock_->advance(ends - clock_->mono_now());
      if (outcome.wait_for(testing::scaled(5s)) == std::future_status::ready) break;
      ends += row.read_limit;
    }
    if (outcome.wait_for(testing::scaled(60s)) != std::future_status::ready) {
      ADD_FAILURE() << "the last stream had no outcome within " << testing::scaled(60s).count() << " ms";
      return Outcome{};
    }
    Outcome got = outcome.get();
    got.took -= ends - deadline;  // counted from when the server began to wait
    return got;
  }

  static std::vector<uint8_t> whole(const Json& request) {
    const std::string frame = frame_bytes(request);
    return std::vector<uint8_t>(frame.begin(), frame.end());
  }

  TestDevice* b_ = nullptr;
  TestDevice* a_ = nullptr;
  TestDevice* s_ = nullptr;
  Link p_;
};

TEST_F(PeerEdgeTest, AFrameAboveTheCapIsRefusedBeforeItsBody) {
  for (const EdgeRow& row : kRows) {
    SCOPED_TRACE(std::string(row.alpn));
    diag_clear();
    const auto head = header_of(static_cast<uint32_t>(row.frame_max + 1));
    Outcome got = ask(row, 0, std::vector<uint8_t>(head.begin(), head.end()));
    // Dropped unanswered at once: no answer and no wait for a body that never comes.
    ASSERT_FALSE(got.answer) << got.answer->dump();
    EXPECT_FALSE(got.answer.error().is(ErrorKind::kTimeout)) << got.answer.error().long_text();
    expect_logged(row, "слишком длинный заголовок");
  }
}

TEST_F(PeerEdgeTest, AFrameAtTheCapIsRead) {
  // The header of a frame of exactly the cap passes: the server waits for its body.
  for (const EdgeRow& row : kRows) {
    if (row.frame_max > kMiB) continue;  // the 8 MiB frames are the framing's own cap
    SCOPED_TRACE(std::string(row.alpn));
    diag_clear();
    const auto head = header_of(static_cast<uint32_t>(row.frame_max));
    Outcome got = ask(row, 0, std::vector<uint8_t>(head.begin(), head.end()), 1);
    expect_logged(row, row.timeout_text());
    EXPECT_FALSE(diag_has(row.log_prefix(), "слишком длинный заголовок"));
    EXPECT_EQ(got.took, row.read_limit);
  }
}

TEST_F(PeerEdgeTest, ARequestThatNeverComesWholeIsDroppedAtTheReadLimit) {
  for (const EdgeRow& row : kRows) {
    SCOPED_TRACE(std::string(row.alpn));
    diag_clear();
    Outcome got = ask(row, 0, {0, 0}, 1);
    ASSERT_FALSE(got.answer) << got.answer->dump();
    EXPECT_FALSE(got.answer.error().is(ErrorKind::kTimeout)) << "the server kept the stream past its limit";
    EXPECT_EQ(got.took, row.read_limit);
    expect_logged(row, row.timeout_text());
  }
}

TEST_F(PeerEdgeTest, StreamsBeyondTheBoundWaitUntilOneIsFree) {
  const Json request{{"t", "ping"}};
  for (const EdgeRow& row : kRows) {
    SCOPED_TRACE(std::string(row.alpn));
    // One place is still free: the request is answered at once.
    Outcome fits = ask(row, row.streams - 1, whole(request));
    ASSERT_TRUE(fits.answer) << fits.answer.error().long_text();
    EXPECT_LT(fits.took, row.read_limit);
    if (row.one_request) continue;  // a second stream is dropped, not kept waiting
    // Every place is taken by a stalled stream: it waits for the first of them to be dropped.
    Outcome waits = ask(row, row.streams, whole(request), row.streams);
    ASSERT_TRUE(waits.answer) << waits.answer.error().long_text();
    EXPECT_GE(waits.took, row.read_limit);
  }
}

// The same person's device is told why a request failed, whichever way the kind is served;
// anyone else only what failed, the rest going to the log.
TEST_F(PeerEdgeTest, AFailureShowsItsWholeCauseOnlyToOwnDevices) {
  const Json chain{{"error", "не сохранить файл на устройстве: /srv/p/state.json: нет места"}};
  const Json top{{"error", "не сохранить файл на устройстве"}};
  struct Case {
    bool own;
    std::string_view kind;
    Json answer;
  };
  const Case cases[] = {{true, "plain", chain}, {true, "stream", chain}, {false, "plain", top}, {false, "stream", top}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("own={} kind={}", c.own, c.kind));
    diag_clear();
    const EdgeRow row{kFailingAlpn, "failing", c.own, 0, 0, 30s};
    Outcome got = ask(row, 0, whole(Json{{"t", c.kind}}));
    ASSERT_TRUE(got.answer) << got.answer.error().long_text();
    EXPECT_EQ(*got.answer, c.answer);
    if (c.own) {
      EXPECT_FALSE(diag_has("failing: запрос от", "/srv/p/state.json"));
    } else {
      EXPECT_TRUE(testing::eventually([&] { return diag_has("failing: запрос от", "/srv/p/state.json"); }));
    }
  }
}

// One server's request that a file of B makes fail: `arrange` readies B (its first
// request is answered as usual) and breaks the file, `mend` puts it back.
struct FileFaultRow {
  std::string_view alpn;
  bool own;
  std::string_view log_prefix;  // of B's log line with the whole chain
  std::function<void()> arrange;
  Json request;
  Json answer;  // a stranger's; an own device's begins with its text
  std::function<void()> mend;
  // The protocol tells every peer the whole chain, and logs nothing of it.
  bool whole_to_all = false;
};

// Another person's device is told the top line, and B's log keeps the chain with B's
// paths; B's own device, the same person, is told the whole chain. The family protocol,
// whose peers are told apart per request, tells everyone the whole chain and logs none.
TEST_F(PeerEdgeTest, AFileThatFailsShowsItsPathOnlyToOwnDevices) {
  namespace fs = std::filesystem;
  LinkNode& b = *b_->node;
  const fs::path data = b_->data();
  const auto ask_b = [&](std::string_view alpn, bool own, const Json& request) {
    const EdgeRow row{alpn, "", own, 0, 0, 30s};
    Outcome got = ask(row, 0, whole(request));
    return got.answer ? *got.answer : Json{{"transport", got.answer.error().long_text()}};
  };

  // S is B's contact: its chat message is stored in B's local Cloud.
  ASSERT_OK(comm_profile_put(b, Json{{"id", "boris"}, {"nick", "Борис"}, {"gender", "m"}, {"age", 40}}));
  const std::string s_id = own_id(*s_->node);
  ASSERT_OK(contacts_save(b, {Json{{"id", "sima"}, {"key", std::string(32, 'k')}, {"nick", "Сима"}, {"state", "active"},
                                   {"endpoint", s_id}, {"devices", Json::array({Json{{"id", s_id}, {"app", "veko"}}})},
                                   {"ts", 1}}}));
  const auto message = [](std::string id) {
    return Json{{"t", "msg"}, {"msg", Json{{"id", std::move(id)}, {"kind", "text"}, {"text", "Привет"}, {"ts", 1000}}}};
  };
  // A file where the vault's folder is, swapped in at once so that no write of B's own
  // meanwhile makes the folder again; what was written stays in memory.
  const fs::path vault = b.vault->root();
  const fs::path swapped = vault.string() + ".swapped";
  testing::write_file(swapped, "kein Ordner");
  const auto swap_vault = [&] {
    ASSERT_EQ(::renameat2(AT_FDCWD, vault.c_str(), AT_FDCWD, swapped.c_str(), RENAME_EXCHANGE), 0) << errno_text(errno);
  };
  const Json vault_failed{{"error", "не сохранить данные локального Облака на устройстве"}};
  // A copy left by A on B: the list of held copies is a state file.
  const auto deposit = [&](std::string id) {
    return Json{{"t", "box_put"}, {"id", std::move(id)}, {"tag", "t1"}, {"from", "alik"}, {"body", "00ff"},
                {"to", Json::array({Json{{"id", s_id}}})}};
  };
  Picture black{8, 8, std::vector<uint8_t>(8 * 8 * 3, 0)};
  auto jpeg = encode_jpeg(black, 80);
  ASSERT_OK(jpeg);

  const std::vector<FileFaultRow> rows = {
      // S withdraws from the contact: the list is a document of the local Cloud.
      {"korvel/contact/1", false, "contact: запрос от", swap_vault,
       Json{{"t", "answer"}, {"key", std::string(32, 'k')}, {"accept", false}}, vault_failed, swap_vault},
      {"korvel/chat/1", false, "chat: запрос от",
       [&] {
         ASSERT_EQ(ask_b("korvel/chat/1", false, message("m1")), (Json{{"ok", true}}));
         ASSERT_TRUE(testing::eventually([&] { return !b_->events->of("comm_msg").empty(); }));
         swap_vault();
       },
       message("m2"), vault_failed, swap_vault},
      {"korvel/box/1", true, "box: запрос от",
       [&] {
         testing::write_file(data / "box_cfg.json", R"({"on":true,"pct":10})");
         // The (empty) list is read once, then a folder takes the place of its file.
         ASSERT_EQ(ask_b("korvel/box/1", true, Json{{"t", "box_got"}, {"id", "m0"}}), (Json{{"ok", true}}));
         fs::create_directories(data / "box.json" / "kept");
       },
       deposit("m1"), Json{{"error", "не сохранить файл box.json на устройстве"}},
       [&] { fs::remove_all(data / "box.json"); }},
      {"korvel/tabs/2", true, "tabs: запрос от",
       [&] {
         // The pictures' folder leads where nobody may create a file.
         fs::create_directory_symlink("/proc", data / "tabs_blobs");
       },
       Json{{"t", "blob_put"}, {"kind", "snapshot"}, {"data", base64_encode(*jpeg)}},
       Json{{"error", "файл не принят: не сохранить файл на устройстве"}}, [&] { fs::remove(data / "tabs_blobs"); }},
      // The family QR's check reads this user's profile from the local Cloud.
      {"korvel/family/1", false, "family: запрос от", swap_vault,
       Json{{"t", "check"}, {"key", std::string(32, 'f')}, {"step", 1}}, Json(), swap_vault, true},
  };
  std::vector<std::string> hidden = {path_to_text(b_->dir.path())};
  if (const char* home = std::getenv("HOME"); home && std::string_view(home).size() > 1) hidden.push_back(home);
  for (const FileFaultRow& row : rows) {
    SCOPED_TRACE(std::string(row.alpn));
    row.arrange();
    diag_clear();
    const Json answer = ask_b(row.alpn, row.own, row.request);
    row.mend();
    if (row.whole_to_all) {
      EXPECT_NE(answer.value("error", "").find(path_to_text(data)), std::string::npos) << answer.dump();
      EXPECT_FALSE(diag_has(row.log_prefix, "")) << fmt::format("{}", fmt::join(diag_lines(), "\n"));
      continue;
    }
    if (row.own) {
      const std::string text = answer.value("error", "");
      EXPECT_TRUE(text.starts_with(row.answer.value("error", "") + ": ")) << answer.dump();
      EXPECT_NE(text.find(path_to_text(data)), std::string::npos) << answer.dump();
      continue;
    }
    EXPECT_EQ(answer, row.answer);
    for (const std::string& path : hidden) EXPECT_EQ(answer.dump().find(path), std::string::npos) << answer.dump();
    // The whole chain, with the path, is the log's.
    EXPECT_TRUE(diag_has(row.log_prefix, path_to_text(data))) << fmt::format("{}", fmt::join(diag_lines(), "\n"));
  }
}

}  // namespace
}  // namespace korvel
