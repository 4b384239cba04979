/*
 * Drives the HTTP bridge at tarni.dht from outside, through a real node's own SOCKS5 browser
 * proxy, and checks the replies, events and journal lines it leaves. Requests go out either
 * through the curl program or as exact bytes over a socket, and both ways end in a Reply that
 * splits the raw text. Site commands take another path: they are dispatched into a ServiceState,
 * whose output is logged apart from the node's events. A second fixture pairs two nodes to show
 * which traffic leaves the first one. The last test calls the route function directly, with no
 * node at all.
 */
#include <future>
#include <string>
#include <vector>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "core/link/device_names.h"
#include "core/service/dispatch.h"
#include "core/service/service.h"
#include "features/proxy/proxy.h"
#include "features/sites/sites.h"
#include "features/sites/sites_internal.h"
#include "tests/support/command_index.h"
#include "tests/support/http_server.h"
#include "tests/support/link_harness.h"
#include "tests/support/run_program.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using asio::ip::tcp;
using testing::eventually;

// A subdomain is used on purpose: the replies name the site home.dht, so access and objects are
// kept under that name and shared by its subdomains.
constexpr const char* kOrigin = "http://docs.home.dht";

// What came back over one connection: the status line, the head and the body.
struct Reply {
  std::string text;
  // "HTTP/1.1 " takes 9 characters, so the three digits start at index 9. A connection that closed
  // without an answer gives 0 instead of an exception.
  int status() const { return text.size() > 12 ? std::stoi(text.substr(9, 3)) : 0; }
  // The blank line stays in the head, so the last header also ends in CRLF and has() can match it
  // like the others.
  std::string head() const { return text.substr(0, text.find("\r\n\r\n") + 4); }
  std::string body() const {
    auto at = text.find("\r\n\r\n");
    return at == std::string::npos ? "" : text.substr(at + 4);
  }
  // Parsing runs with exceptions off: a body that is not JSON gives a discarded value, and the
  // comparison in the test fails instead of the program.
  Json json() const { return Json::parse(body(), nullptr, false); }
  // The added CRLF pins the end of the line, so "Content-Length: 0" does not match
  // "Content-Length: 05". The match is case-sensitive and takes the status line too.
  bool has(std::string_view line) const { return head().find(std::string(line) + "\r\n") != std::string::npos; }
};

// The browser proxy as the browser learns it from the node's last "proxy" event.
struct ProxyLogin {
  // 0 means that no "proxy" event has come yet; the fixtures poll until it changes.
  uint16_t port = 0;
  std::string user, pass;
};

ProxyLogin proxy_login(const testing::TestDevice& dev) {
  auto events = dev.events->of("proxy");
  if (events.empty()) return {};
  const Json& e = events.back();
  return {e.value("port", uint16_t(0)), e.value("user", ""), e.value("pass", "")};
}

// curl through the node's browser proxy; nothing when curl fails.
std::optional<Reply> curl_via(const ProxyLogin& proxy, std::vector<std::string> args, const std::string& url) {
  // With -i the head is part of the output, which Reply needs. --socks5-hostname passes the name
  // to the proxy unresolved, so the system's resolver is not asked about .dht names.
  std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "60", "--socks5-hostname",
                                   "127.0.0.1:" + std::to_string(proxy.port), "--proxy-user",
                                   proxy.user + ":" + proxy.pass};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  // Without -f curl counts an HTTP error such as 404 as success, so an empty result means that no
  // HTTP reply came through, for example after a refused proxy login.
  auto out = testing::run_program(argv);
  if (!out) return std::nullopt;
  return Reply{*out};
}

// The Origin header is how the bridge learns which site is asking; plain curl_via sends none
// unless the caller adds it.
std::optional<Reply> curl_bridge(const ProxyLogin& proxy, std::vector<std::string> args, const std::string& path) {
  args.insert(args.begin(), {"-H", std::string("Origin: ") + kOrigin});
  return curl_via(proxy, args, "http://tarni.dht" + path);
}

// A started node with every host feature, its bridge reached through its own browser
// proxy on 127.0.0.1, driven by the real curl and by raw sockets; commands dispatched as
// the service does.
class BridgeTest : public ::testing::Test {
 protected:
  // The order matters: the proxy's port and login are known only from an event after the start, so
  // they are read after the wait. The service state is then wired to the same node, so that a
  // dispatched command and an HTTP request act on the same sites.
  void SetUp() override {
    ASSERT_OK(testing::start_device(dev_, rt_.runtime()));
    node_ = dev_.node;
    ASSERT_TRUE(vault_is_open(*node_->vault));
    ASSERT_TRUE(eventually([&] { return proxy_login(dev_).port != 0; }));
    proxy_ = proxy_login(dev_);
    state_.data_dir = dev_.dir.path() / "core";
    // The sink holds its own reference to the log, so it stays valid for as long as any copy of
    // the sink does.
    state_.output = make_sink([log = answers_](std::string text) { log->add(std::move(text)); });
    state_.link_slot = std::make_shared<LinkSlot>();
    state_.link_slot->set(node_);
    state_.name_cell = dev_.name;
    state_.tasks = rt_.runtime().executor();
    state_.commands = testing::host_command_index();
  }
  void TearDown() override { state_.link_slot.reset(); }

  std::optional<Reply> curl(std::vector<std::string> args, const std::string& url) {
    return curl_via(proxy_, std::move(args), url);
  }
  std::optional<Reply> curl_origin(std::vector<std::string> args, const std::string& path) {
    return curl_bridge(proxy_, std::move(args), path);
  }

  // One connection through the proxy: the SOCKS5 login and CONNECT, then `bytes`; reads
  // to the end.
  Reply raw(const std::string& bytes, const std::string& host = "tarni.dht", bool close_send = false) {
    // The calls are all blocking, so this context is never run. A SOCKS5 step that goes wrong
    // shows up here as a failed expectation or an exception, before any HTTP byte is sent.
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::address_v4::loopback(), proxy_.port});
    // SOCKS5 greeting: version 5, one method offered, method 2, which is user name and password.
    // The proxy must choose that same method.
    asio::write(s, asio::buffer(std::string("\x05\x01\x02", 3)));
    std::array<char, 2> method{};
    asio::read(s, asio::buffer(method));
    EXPECT_EQ(method[1], 2);
    // The login has its own version byte, 1, and puts a one-byte length before the name and before
    // the password, so each may have at most 255 bytes.
    std::string login("\x01", 1);
    login.push_back(static_cast<char>(proxy_.user.size()));
    login += proxy_.user;
    login.push_back(static_cast<char>(proxy_.pass.size()));
    login += proxy_.pass;
    asio::write(s, asio::buffer(login));
    std::array<char, 2> verdict{};
    asio::read(s, asio::buffer(verdict));
    EXPECT_EQ(verdict[1], 0);
    // CONNECT with address type 3, a host name after its length byte. The explicit size 4 is
    // needed because the literal holds a zero byte, at which a plain C string would end.
    std::string req("\x05\x01\x00\x03", 4);
    req.push_back(static_cast<char>(host.size()));
    req += host;
    // Port 80 in network byte order: 0x0050.
    req += std::string("\x00\x50", 2);
    asio::write(s, asio::buffer(req));
    // Ten bytes are a reply with an IPv4 address: 4 of head, 4 of address and 2 of port. Bytes
    // left unread here would turn up at the front of the HTTP text.
    std::array<char, 10> rep{};
    asio::read(s, asio::buffer(rep));
    EXPECT_EQ(rep[1], 0) << host;
    asio::write(s, asio::buffer(bytes));
    // Closes the sending half alone: the bridge sees the end of the request, while its answer can
    // still be read.
    if (close_send) s.shutdown(tcp::socket::shutdown_send);
    std::string out;
    // The end of the stream arrives as an error code, which is the normal finish here, as the
    // replies carry "Connection: close". What was read before it stays in `out`.
    asio::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    return Reply{out};
  }
  // `extra` must be whole header lines, each with its own CRLF, because the last "\r\n" here is
  // the blank line that ends the head.
  static std::string get_head(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: tarni.dht\r\nOrigin: " + kOrigin + "\r\n" + extra + "\r\n";
  }

  // Grants access directly, without a question, for tests that are about something else.
  void allow() { tarni_site_set_access(*node_, "home.dht", true); }
  void dispatch(const Json& command) { service_dispatch(state_, command.dump()); }
  // Gives the id of the latest question once at least `n` were asked, or 0 after a failed wait.
  uint64_t wait_ask(size_t n = 1) {
    EXPECT_TRUE(eventually([&] { return dev_.events->of("site_ask").size() >= n; }));
    auto asks = dev_.events->of("site_ask");
    return asks.empty() ? 0 : asks.back()["id"].get<uint64_t>();
  }
  // The request blocks until its question is settled, so it needs a thread of its own. The future
  // of std::async also waits in its destructor: a test that leaves early still waits for curl to
  // end.
  std::future<std::optional<Reply>> ask_async() {
    return std::async(std::launch::async, [this] { return curl_origin({"-X", "POST"}, "/v1/permission"); });
  }

  // Members are destroyed in reverse order, so the journal outlives the runtime and the device
  // that may still write to it.
  testing::JournalLog journal_;
  testing::LinkTestRuntime rt_;
  testing::TestDevice dev_;
  Link node_;
  ProxyLogin proxy_;
  std::shared_ptr<testing::EventLog> answers_ = std::make_shared<testing::EventLog>();
  ServiceState state_;
};

TEST_F(BridgeTest, InfoAndAccessAsCurlSeesThem) {
  auto info = curl_origin({}, "/v1");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status(), 200);
  // Before access the reply has no "used" field; it appears once the site is allowed. The limits
  // are 8 MiB for an object (8 * 1024 * 1024 = 8388608) and 512 MiB for the site.
  EXPECT_EQ(info->body(), R"({"allowed":false,"max_object":8388608,"quota":536870912,"site":"home.dht"})");
  EXPECT_TRUE(info->has(std::string("Access-Control-Allow-Origin: ") + kOrigin));
  auto list = curl_origin({}, "/v1/o/");
  EXPECT_EQ(list->status(), 403);
  EXPECT_EQ(list->body(), R"({"error":"permission"})");

  allow();
  EXPECT_EQ(curl_origin({}, "/v1/")->body(),
            R"({"allowed":true,"max_object":8388608,"quota":536870912,"site":"home.dht","used":0})");
  auto sites = dev_.events->of("tarni_sites");
  ASSERT_FALSE(sites.empty());
  EXPECT_EQ(sites.back().dump(),
            R"({"items":[{"allowed":true,"bytes":0,"count":0,"site":"home.dht"}],"quota":536870912,"type":"tarni_sites"})");
}

TEST_F(BridgeTest, PermissionAllowedThroughSiteAnswerAnswersEveryWaiter) {
  auto first = ask_async();
  // The first question must be open before the second request starts; otherwise the two could
  // arrive in either order and `id` would not surely belong to a known request.
  const uint64_t id = wait_ask();
  auto second = ask_async();
  // The second request joins the open question.
  ASSERT_TRUE(eventually([&] {
    // The map belongs to the node's threads, so it is read under its mutex. Answering before both
    // waiters are counted could let the second request come after the decision and prove nothing
    // about joining.
    SitesState& state = sites_state(*node_);
    std::lock_guard lock(state.asks_mu);
    auto it = state.asks.find("home.dht");
    return it != state.asks.end() && it->second.waiters == 2;
  }));
  dispatch({{"type", "site_answer"}, {"id", id + 100}, {"allow", true}});  // no such question
  // The answer with a foreign id must leave the question open: the request is still waiting 200 ms
  // later.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  dispatch({{"type", "site_answer"}, {"id", id}, {"allow", true}});
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status(), 200);
  EXPECT_EQ(a->body(), R"({"allowed":true})");
  EXPECT_EQ(b->body(), R"({"allowed":true})");
  EXPECT_EQ(dev_.events->of("site_ask").size(), 1u);
  EXPECT_EQ(dev_.events->of("site_ask")[0].dump(), R"({"id":1,"kind":"tarni","site":"home.dht","type":"site_ask"})");
  EXPECT_TRUE(tarni_site_allowed(*node_, "home.dht"));
  EXPECT_EQ(journal_.find("home.dht: разрешён доступ к Облаку")["detail"], "мост «сайт ↔ Облако»");
  // Nobody answers this request, so the reply shows that an allowed site is served without a new
  // question.
  EXPECT_EQ(curl_origin({"-X", "POST"}, "/v1/permission")->body(), R"({"allowed":true})");
}

TEST_F(BridgeTest, DeniedSiteIsRefusedAtOnceAfterwards) {
  auto asked = ask_async();
  const uint64_t id = wait_ask();
  dispatch({{"type", "site_answer"}, {"id", id}, {"allow", false}});  // no "dismissed": a refusal
  auto a = asked.get();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status(), 403);
  EXPECT_EQ(a->body(), R"({"error":"permission"})");
  EXPECT_EQ(journal_.count("home.dht: доступ к Облаку не разрешён"), 1);
  // The refusal is remembered: this request gets 403 with nobody answering, and the count of
  // questions stays at one.
  auto again = curl_origin({"-X", "POST"}, "/v1/permission");
  EXPECT_EQ(again->status(), 403);
  EXPECT_EQ(dev_.events->of("site_ask").size(), 1u);
}

TEST_F(BridgeTest, UnansweredQuestionTimesOutAndIsCancelled) {
  // Must be set before the request, so that the question is opened with the short wait.
  sites_limits(*node_).answer_wait = std::chrono::milliseconds(500);
  auto a = curl_origin({"-X", "POST"}, "/v1/permission");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status(), 408);
  EXPECT_TRUE(a->has("HTTP/1.1 408 Request Timeout"));
  EXPECT_EQ(a->body(), R"({"error":"timeout"})");
  auto cancels = dev_.events->of("site_ask_cancel");
  ASSERT_EQ(cancels.size(), 1u);
  // The cancel carries the id of the question, which is what lets a listener close the right one.
  EXPECT_EQ(cancels[0]["id"], dev_.events->of("site_ask")[0]["id"]);
  {
    std::lock_guard lock(sites_state(*node_).asks_mu);
    EXPECT_TRUE(sites_state(*node_).asks.empty());
  }
  // A timeout grants nothing, and the entry is gone from the map.
  EXPECT_FALSE(tarni_site_allowed(*node_, "home.dht"));
}

TEST_F(BridgeTest, ObjectsAsCurlSeesThem) {
  allow();
  const testing::TempDir tmp;
  testing::write_file(tmp.path() / "small.txt", "hello site");
  // The key is sent with an escaped slash and read back below with a plain one: both name the
  // object notes/a/b.
  auto put = curl_origin({"-X", "PUT", "-H", "Content-Type: text/plain", "--data-binary", "@" + (tmp.path() / "small.txt").string()},
                         "/v1/o/notes/a%2Fb");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status(), 200);
  const Json stored = put->json();
  EXPECT_EQ(stored["ok"], true);
  EXPECT_EQ(stored["size"], 10);

  auto got = curl_origin({}, "/v1/o/notes/a/b");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status(), 200);
  EXPECT_EQ(got->body(), "hello site");
  EXPECT_TRUE(got->has("Content-Type: text/plain"));
  // The time the PUT returned and the header of a later GET must be the same number.
  EXPECT_TRUE(got->has("X-Tarni-Modified: " + std::to_string(stored["at"].get<uint64_t>())));

  // An empty "Content-Type:" makes curl drop the form type it adds to --data by itself, so the
  // bridge has to fill in its default.
  ASSERT_EQ(curl_origin({"-X", "PUT", "--data-binary", "x", "-H", "Content-Type:"}, "/v1/o/other")->status(), 200);
  EXPECT_TRUE(curl_origin({}, "/v1/o/other")->has("Content-Type: application/octet-stream"));
  auto listed = curl_origin({}, "/v1/o/?prefix=notes")->json();
  ASSERT_EQ(listed["items"].size(), 1u);
  EXPECT_EQ(listed["items"][0]["key"], "notes/a/b");
  EXPECT_EQ(listed["truncated"], false);
  EXPECT_EQ(curl_origin({}, "/v1/o/")->json()["items"].size(), 2u);

  EXPECT_EQ(curl_origin({"-X", "DELETE"}, "/v1/o/notes/a/b")->body(), R"({"ok":true})");
  EXPECT_EQ(curl_origin({"-X", "DELETE"}, "/v1/o/notes/a/b")->body(), R"({"error":"not_found"})");
  EXPECT_EQ(curl_origin({}, "/v1/o/notes/a/b")->status(), 404);

  // The largest object is taken whole; a transfer encoding is refused.
  testing::write_file(tmp.path() / "max.bin", std::string(kSiteMaxObject, 'm'));
  // The empty "Expect:" stops curl from asking for a 100 Continue before a large body, so the 8
  // MiB follow the head at once.
  auto max = curl_origin({"-X", "PUT", "-H", "Expect:", "--data-binary", "@" + (tmp.path() / "max.bin").string()},
                         "/v1/o/max");
  EXPECT_EQ(max->json()["size"], kSiteMaxObject);
  // With this header curl sends chunks and no Content-Length, which is what the 411 is about.
  auto chunked = curl_origin({"-X", "PUT", "-H", "Transfer-Encoding: chunked", "--data-binary", "abc"}, "/v1/o/c");
  EXPECT_EQ(chunked->status(), 411);
  EXPECT_EQ(chunked->body(), R"({"error":"length_required"})");
}

TEST_F(BridgeTest, BodyLimitsAreJudgedBeforeTheBodyIsRead) {
  allow();
  const std::string put = "PUT /v1/o/big HTTP/1.1\r\nHost: tarni.dht\r\nOrigin: " + std::string(kOrigin) + "\r\n";
  // No body byte is ever sent: the refusal must come from the length alone.
  Reply big = raw(put + "Content-Length: 8388609\r\n\r\n");
  // 8388609 is one byte over the largest object.
  EXPECT_EQ(big.status(), 413);
  EXPECT_EQ(big.body(), R"({"error":"too_large"})");
  // A length must be plain digits that fit 64 bits: a sign, an inner space, an empty value and a
  // hex form are refused, and so is 18446744073709551616, which is 2^64 and would wrap to 0.
  for (const char* bad : {"+5", "5 5", "18446744073709551616", "", "0x5"}) {
    Reply r = raw(put + "Content-Length: " + bad + "\r\n\r\n");
    EXPECT_EQ(r.body(), R"({"error":"length_required"})") << bad;
  }
  EXPECT_EQ(raw(put + "\r\n").body(), R"({"error":"length_required"})");
  // A body that stops short: the client closes, the answer comes at once.
  Reply cut = raw(put + "Content-Length: 10\r\n\r\nabc", "tarni.dht", /*close_send=*/true);
  EXPECT_EQ(cut.body(), R"({"error":"body"})");
  // None of the refused or broken uploads left an object behind.
  EXPECT_EQ(curl_origin({}, "/v1/o/big")->status(), 404);
}

TEST_F(BridgeTest, NotificationsAndTheirHourlyLimit) {
  allow();
  // Sent without a Host header: the bridge was already chosen by the name in the CONNECT.
  auto notify = [&](const std::string& body) {
    return raw("POST /v1/notify HTTP/1.1\r\nOrigin: " + std::string(kOrigin) +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  EXPECT_EQ(notify("not json").body(), R"({"error":"json"})");
  EXPECT_EQ(notify(R"({"title":"   "})").body(), R"({"error":"title"})");
  EXPECT_EQ(notify(R"({"title":"t","path":"a b"})").body(), R"({"error":"path"})");
  // The path is 1002 characters long, the slash and 1001 letters.
  EXPECT_EQ(notify(R"({"title":"t","path":"/)" + std::string(1001, 'a') + R"("})").body(), R"({"error":"path"})");
  // All 30 pass although four bad requests came before, so a refused notification does not use up
  // the limit. "devices" is 0 because no other device is paired.
  for (int i = 0; i < 30; ++i) {
    Reply ok = notify(R"({"title":"Новое","body":"b","path":"//p?q=1#f"})");
    ASSERT_EQ(ok.body(), R"({"devices":0,"ok":true})") << i;
  }
  auto over = curl_origin({"-X", "POST", "--data-binary", R"({"title":"t"})"}, "/v1/notify");
  EXPECT_EQ(over->status(), 429);
  EXPECT_EQ(over->body(), R"({"error":"rate_limit"})");
}

TEST_F(BridgeTest, NotificationWindowCountsOnlyAcceptedOnes) {
  const MonoTime t0 = node_->clock->mono_now();
  // The times are passed in, so an hour goes by without waiting. The window now holds 30 entries,
  // from t0 to t0 + 29 s.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(notify_rate_check(*node_, "a.dht", t0 + std::chrono::seconds(i)));
  EXPECT_FALSE(notify_rate_check(*node_, "a.dht", t0 + std::chrono::seconds(100)));
  EXPECT_TRUE(notify_rate_check(*node_, "b.dht", t0));
  EXPECT_FALSE(notify_rate_check(*node_, "a.dht", t0 + std::chrono::seconds(3599)));
  // At 3600 s the entry of t0 falls out and frees one place. Had the refusals at 100 s and 3599 s
  // been counted, the window would still be full.
  EXPECT_TRUE(notify_rate_check(*node_, "a.dht", t0 + std::chrono::seconds(3600)));
  // The call above took the free place, and the next oldest entry, t0 + 1 s, is 3599 s old and
  // still counts.
  EXPECT_FALSE(notify_rate_check(*node_, "a.dht", t0 + std::chrono::seconds(3600)));
  // Outer spaces are cut and the leading slashes fold into one; the query and the fragment stay.
  EXPECT_EQ(notify_site_link("home.dht", " //p?q#f "), "http://home.dht/p?q#f");
  EXPECT_FALSE(notify_site_link("home.dht", "a\\b"));
  EXPECT_EQ(notify_site_link("home.dht", ""), "http://home.dht/");
}

TEST_F(BridgeTest, OptionsPassWhileLockedEverythingElseIsLocked) {
  {
    // Sets the flag that requests check, under the mutex that guards it; the vault itself is not
    // touched.
    std::lock_guard lock(node_->sec_mu);
    node_->sec.locked = true;
  }
  // A browser sends this preflight before some cross-origin requests and drops the real one if it
  // fails, so it must pass for a page to see the 423.
  Reply pre = raw("OPTIONS /anything HTTP/1.1\r\nOrigin: " + std::string(kOrigin) + "\r\n\r\n");
  EXPECT_EQ(pre.status(), 204);
  EXPECT_TRUE(pre.has("Access-Control-Max-Age: 600"));
  EXPECT_EQ(pre.body(), "");
  EXPECT_TRUE(pre.has("Content-Length: 0"));
  EXPECT_EQ(raw("OPTIONS /v1 HTTP/1.1\r\n\r\n").body(), R"({"error":"origin"})");
  auto locked = curl_origin({}, "/v1");
  EXPECT_EQ(locked->status(), 423);
  EXPECT_EQ(locked->body(), R"({"error":"locked"})");
}

TEST_F(BridgeTest, HeadLimitsAndRepeatedHeaders) {
  const std::string start = get_head("/v1");
  // Cuts off the blank line (2 characters) to go on with one more header.
  const std::string pad_start = start.substr(0, start.size() - 2) + "X-Pad: ";
  // The 4 stands for the closing "\r\n\r\n", which counts towards the limit: the head is exactly
  // kHttpHeadMax bytes and still passes.
  const std::string exact = pad_start + std::string(kHttpHeadMax - pad_start.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), kHttpHeadMax);
  EXPECT_EQ(raw(exact).status(), 200);
  Reply over = raw(pad_start + std::string(kHttpHeadMax, 'p') + "\r\n\r\n");
  EXPECT_EQ(over.body(), R"({"error":"request"})");
  EXPECT_FALSE(over.has("Vary: Origin"));
  // get_head already wrote both headers, so each of these is a second one. The lower-case "origin"
  // shows that names are compared without regard to case.
  for (const char* twice : {"Host: tarni.dht\r\n", "origin: http://a.dht\r\n"}) {
    Reply r = raw(get_head("/v1", twice));
    EXPECT_EQ(r.status(), 400) << twice;
    EXPECT_EQ(r.body(), R"({"error":"request"})");
  }
  EXPECT_EQ(raw(get_head("/v1", "Accept: a\r\nAccept: b\r\n")).status(), 200);
}

TEST_F(BridgeTest, ReplyHeadsByteForByte) {
  Reply info = raw(get_head("/v1"));
  EXPECT_EQ(info.text,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 74\r\n"
            "Connection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
            "Content-Security-Policy: sandbox; default-src 'none'\r\n"
            "Access-Control-Allow-Origin: http://docs.home.dht\r\nVary: Origin\r\n"
            "Access-Control-Allow-Methods: GET, PUT, DELETE, POST, OPTIONS\r\n"
            "Access-Control-Allow-Headers: Content-Type\r\nAccess-Control-Expose-Headers: X-Tarni-Modified\r\n"
            "Access-Control-Max-Age: 600\r\n\r\n"
            R"({"allowed":false,"max_object":8388608,"quota":536870912,"site":"home.dht"})");
  // The Host header still says tarni.dht; the name in the CONNECT alone makes this a 404, and one
  // without cross-origin lines.
  EXPECT_EQ(raw(get_head("/v1"), "sub.tarni.dht").text,
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 21\r\n"
            "Connection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
            "Content-Security-Policy: sandbox; default-src 'none'\r\n\r\n"
            R"({"error":"not_found"})");
  // Case and a final dot do not matter in the host name.
  EXPECT_EQ(raw(get_head("/v1"), "TARNI.DHT.").status(), 200);
  Reply other = raw(get_head("/elsewhere"));
  EXPECT_EQ(other.status(), 404);
  EXPECT_TRUE(other.has(std::string("Access-Control-Allow-Origin: ") + kOrigin));
  EXPECT_EQ(raw(get_head("/v1/o/%zz")).body(), R"({"error":"path"})");
  // The bridge's own host is not accepted as a site.
  EXPECT_EQ(raw("GET /v1 HTTP/1.1\r\nOrigin: http://tarni.dht\r\n\r\n").body(), R"({"error":"origin"})");
}

TEST_F(BridgeTest, HttpsToTheBridgeHostGetsThePlainRefusal) {
  // A TLS hello brings no blank line to end a head, so the wait for one is shortened here.
  sites_limits(*node_).head = std::chrono::milliseconds(1500);
  // curl speaks TLS and never sees a head of ours as TLS: it fails.
  EXPECT_FALSE(curl({"-H", std::string("Origin: ") + kOrigin}, "https://tarni.dht/v1"));
  // The bytes of a TLS hello get the head refusal, without cross-origin lines.
  const std::string hello("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03\xfe\xed", 13);
  Reply r = raw(hello);
  EXPECT_EQ(r.status(), 400);
  EXPECT_EQ(r.body(), R"({"error":"request"})");
  EXPECT_FALSE(r.has("Vary: Origin"));
}

TEST_F(BridgeTest, SiteCommandsRevokeEraseAndList) {
  allow();
  ASSERT_EQ(curl_origin({"-X", "PUT", "--data-binary", "abc"}, "/v1/o/k")->status(), 200);
  // Naming a subdomain revokes the access of the whole site home.dht.
  dispatch({{"type", "tarni_site_revoke"}, {"site", "x.home.dht"}});
  EXPECT_FALSE(tarni_site_allowed(*node_, "home.dht"));
  EXPECT_EQ(journal_.count("home.dht: доступ к Облаку отозван"), 1);
  tarni_site_set_access(*node_, "fresh.dht", true);

  answers_->clear();
  dispatch({{"type", "tarni_sites"}});
  auto lists = answers_->of("tarni_sites");
  ASSERT_EQ(lists.size(), 1u);
  // A site is listed for its access or for its data: fresh.dht has no objects, while home.dht lost
  // its access but still keeps 3 bytes.
  EXPECT_EQ(lists[0]["items"].dump(),
            R"([{"allowed":true,"bytes":0,"count":0,"site":"fresh.dht"},{"allowed":false,"bytes":3,"count":1,"site":"home.dht"}])");

  answers_->clear();
  // A capital letter, the bridge's own host, a port and a path: each must be refused as a site
  // name, with one error apiece.
  for (const char* bad : {"Home.dht", "tarni.dht", "home.dht:80", "home.dht/x"}) {
    dispatch({{"type", "tarni_site_clear"}, {"site", bad}});
  }
  EXPECT_EQ(answers_->of("error").size(), 4u);
  EXPECT_EQ(answers_->of("error")[0]["text"], kNotDhtSiteText);
  dispatch({{"type", "tarni_site_clear"}, {"site", "home.dht"}});
  EXPECT_EQ(journal_.find("home.dht: данные сайта в Облаке удалены")["detail"], "объектов: 1");
  EXPECT_TRUE(vault_areas_list(*node_->vault).empty());

  // A revoke of a site that never had access still creates its entry and journals.
  ASSERT_OK(tarni_site_revoke(*node_, "never.dht"));
  EXPECT_EQ(journal_.count("never.dht: доступ к Облаку отозван"), 1);
  // The sites map is read under its mutex, held to the end of the test; a call that takes the same
  // lock must not follow.
  std::lock_guard lock(node_->tarni_mu);
  EXPECT_TRUE(node_->tarni.sites.contains("never.dht"));
}

TEST_F(BridgeTest, ClosedCloudListsOnlyAllowedSitesWithoutBytes) {
  tarni_site_set_access(*node_, "open.dht", true);
  // Stored straight into the vault, so data.dht has an object but no access entry.
  ASSERT_OK(vault_site_put(*node_->vault, "data.dht", "k", "", "abc", kSiteAreaQuota, kSiteAreaMaxObjects));
  vault_lock(*node_->vault);
  // With the vault closed, stored data cannot be counted: data.dht drops out of the list, and
  // "bytes" is null, not 0, for the allowed site.
  EXPECT_EQ(sites_list_json(*node_)["items"].dump(), R"([{"allowed":true,"bytes":null,"count":0,"site":"open.dht"}])");
  dispatch({{"type", "tarni_site_clear"}, {"site", "data.dht"}});
  EXPECT_EQ(answers_->of("error").back()["text"], kVaultClosedText);
}

// A laptop whose browser goes out through its desktop, both real nodes on 127.0.0.1: the
// bridge host is still served by the laptop itself, the rest takes the exit.
class BridgeExitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (testing::TestDevice* d : {&laptop_, &desktop_}) {
      ASSERT_OK(testing::start_device(*d, rt_.runtime()));
      ASSERT_TRUE(eventually([&] { return proxy_login(*d).port != 0; }));
    }
    // The laptop must hold the desktop's record before the browser route can name it, hence
    // pairing, then the record, then the route.
    testing::pair_in_memory(laptop_, desktop_, true);
    ASSERT_TRUE(eventually([&] { return testing::learn_own_record(laptop_, desktop_); }));
    ASSERT_OK(set_browser_route(laptop_.node, own_id(*desktop_.node)));
    // The test's server listens on the desktop's loopback.
    proxy_set_limits(*desktop_.node, ProxyLimits{.exit_to_own_addresses = true});
  }
  // Bytes the desktop has counted as received for its exit; the test compares differences, not
  // absolute values.
  uint64_t exit_down() const { return desktop_.node->stats->down[kNetExit].load(); }

  testing::JournalLog journal_;
  testing::LinkTestRuntime rt_;
  testing::TestDevice laptop_, desktop_;
};

TEST_F(BridgeExitTest, BridgeStaysOnThisDeviceWhileThePageTakesTheExit) {
  const ProxyLogin proxy = proxy_login(laptop_);
  // Both devices allow the site, so the desktop's 404 below means that the object is absent there;
  // without access it would be 403.
  tarni_site_set_access(*laptop_.node, "home.dht", true);
  tarni_site_set_access(*desktop_.node, "home.dht", true);
  const uint64_t exit0 = exit_down();

  auto put = curl_bridge(proxy, {"-X", "PUT", "--data-binary", "laptop only"}, "/v1/o/k");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status(), 200);
  auto got = curl_bridge(proxy, {}, "/v1/o/k");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body(), "laptop only");
  EXPECT_EQ(curl_bridge(proxy_login(desktop_), {}, "/v1/o/k")->status(), 404);
  EXPECT_EQ(exit_down(), exit0);

  const std::size_t size = 200'000;
  testing::HttpTestServer server({.body_bytes = size});
  auto page = curl_via(proxy, {}, server.url());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status(), 200);
  EXPECT_EQ(page->body().size(), size);
  // The counter may lag behind curl's end, so it is polled until it equals everything the server
  // sent, the head included.
  EXPECT_TRUE(eventually([&] { return exit_down() - exit0 == server.bytes_out(); }));

  // A wrong password reaches neither the bridge nor the exit.
  ProxyLogin wrong = proxy;
  wrong.pass = std::string(32, '0');
  EXPECT_FALSE(curl_bridge(wrong, {}, "/v1/o/k"));
  EXPECT_FALSE(curl_via(wrong, {}, server.url()));
  // Still the one page fetched above: the request with the wrong password did not reach the
  // server.
  EXPECT_EQ(server.served(), 1);
}

TEST(BridgeRouteTest, RoutesAndRefusals) {
  // Turns either result into text: "status body" for a refusal, "kind:argument" for a route. The
  // kind is the enum's number, so reordering the enum changes the expected strings.
  auto route = [](std::string method, std::string target) -> std::string {
    auto head = http_read_head(method + " " + target + " HTTP/1.1");
    if (!head || !head->path) return "<no path>";
    auto r = tarni_bridge_route(*head);
    if (auto* a = std::get_if<BridgeAnswer>(&r)) return std::to_string(a->status) + " " + a->body;
    auto& b = std::get<BridgeRoute>(r);
    return std::to_string(static_cast<int>(b.kind)) + ":" + b.arg;
  };
  EXPECT_EQ(route("GET", "/v1"), "0:");
  EXPECT_EQ(route("GET", "/v1/"), "0:");
  EXPECT_EQ(route("POST", "/v1/permission"), "1:");
  // The first of two equal parameters wins, and "+" is read as a space.
  EXPECT_EQ(route("GET", "/v1/o/?prefix=a+b&prefix=c"), "2:a b");
  // A broken escape in the query gives an empty prefix, not an error.
  EXPECT_EQ(route("GET", "/v1/o/?prefix=%zz"), "2:");
  EXPECT_EQ(route("GET", "/v1/o/a%2Fb"), "3:a/b");
  EXPECT_EQ(route("PUT", "/v1/o/k"), "4:k");
  EXPECT_EQ(route("DELETE", "/v1/o/k"), "5:k");
  EXPECT_EQ(route("POST", "/v1/notify"), "6:");
  EXPECT_EQ(route("PATCH", "/v1/o/k"), R"(405 {"error":"method"})");
  EXPECT_EQ(route("PUT", "/v1/o/"), R"(400 {"error":"key_length"})");
  EXPECT_EQ(route("PUT", "/v1/o/a/../b"), R"(400 {"error":"key_path"})");
  // The escape is decoded before the key is judged: "a/" ends in a slash and is refused.
  EXPECT_EQ(route("GET", "/v1/o/a%2F"), R"(400 {"error":"key_path"})");
  EXPECT_EQ(route("GET", "/v1/o/a%5Cb"), R"(400 {"error":"key_chars"})");
  EXPECT_EQ(route("GET", "/v1/permission"), R"(405 {"error":"method"})");
  EXPECT_EQ(route("GET", "/v1/notify"), R"(405 {"error":"method"})");
  EXPECT_EQ(route("POST", "/v1"), R"(405 {"error":"method"})");
  // The slash after "o" is required here, although "/v1" and "/v1/" are the same.
  EXPECT_EQ(route("GET", "/v1/o"), R"(404 {"error":"not_found"})");
  EXPECT_EQ(route("GET", "/v1/other"), R"(404 {"error":"not_found"})");
  // Methods are case-sensitive, so "get" is an unknown method on a known path.
  EXPECT_EQ(route("get", "/v1"), R"(405 {"error":"method"})");
}

}  // namespace
}  // namespace korvel
