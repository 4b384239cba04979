// Zone sites between real link nodes on loopback: publishing from another own device, the
// pages fetched by curl through the browser proxy over "korvel/svc/1", the server's table
// of refusals, and local sites carried by "site_http".
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "core/diag.h"
#include "core/link/device_names.h"
#include "core/link/framed.h"
#include "core/link/link_conn.h"
#include "core/link/node.h"
#include "features/zone/sites_internal.h"
#include "features/zone/zone_internal.h"
#include "features/zone/zone_table.h"
#include "tests/support/http_server.h"
#include "tests/support/link_harness.h"
#include "tests/support/run_program.h"
#include "tests/support/test_util.h"
#include "tests/support/wake_service.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using testing::TestDevice;
namespace fs = std::filesystem;

struct Fetched {
  int exit = -1;
  int status = 0;
  std::string head;
  std::string body;
};

// curl through the device's proxy, as the branded browser goes: the status, head and body.
Fetched curl(const TestDevice& dev, const std::string& url, std::vector<std::string> extra = {}) {
  auto events = dev.events->of("proxy");
  EXPECT_FALSE(events.empty());
  const Json& e = events.back();
  std::vector<std::string> argv{"curl", "-sS", "--max-time", "30", "-H", "Expect:", "--socks5-hostname",
                                fmt::format("127.0.0.1:{}", e.value("port", 0)), "--proxy-user",
                                e.value("user", "") + ":" + e.value("pass", ""), "-o", "-"};
  // A HEAD request prints its head as the output; any other gets it in front of the body.
  if (std::find(extra.begin(), extra.end(), "-I") == extra.end()) argv.insert(argv.end(), {"-D", "-"});
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  Fetched f;
  auto run = testing::run_program_status(argv);
  if (!run) return f;
  f.exit = run->status;
  const auto end = run->out.find("\r\n\r\n");
  if (end == std::string::npos) return f;
  f.head = run->out.substr(0, end + 4);
  f.body = run->out.substr(end + 4);
  if (f.head.size() > 12) f.status = std::atoi(f.head.substr(9, 3).c_str());
  return f;
}

class ZoneSitesTest : public testing::LinkHarness {
 protected:
  void SetUp() override {
    LinkHarness::SetUp();
    diag_clear();
  }
  static std::string id(TestDevice& d) { return own_id(*d.node); }
  static void own_pair(TestDevice& a, TestDevice& b) {
    testing::pair_in_memory(a, b, true);
    ASSERT_TRUE(testing::learn_own_record(a, b));
    ASSERT_TRUE(testing::learn_own_record(b, a));
  }
  // A zone created on `a` with shop.dht hosted by `host`.
  static void zone_on(TestDevice& a, TestDevice& host) {
    ASSERT_OK(cmd_zone_create(a.node));
    ASSERT_OK(cmd_zone_name_set(a.node, "shop.dht", id(host), "Магазин", 0));
  }
  static void copy_table(TestDevice& to, TestDevice& from) {
    zone::Table t;
    {
      ZoneState& st = zone_state(*from.node);
      std::lock_guard lock(st.table_mu);
      t = st.table;
    }
    ZoneState& st = zone_state(*to.node);
    std::lock_guard lock(st.table_mu);
    st.table = t;
  }
  static fs::path sites(TestDevice& d) { return zonesite_dir(*d.node); }
  // Two own devices: shop.dht in a zone on the first, which hosts it, and the zone's
  // table on the second, which publishes there.
  std::pair<TestDevice&, TestDevice&> host_and_publisher() {
    TestDevice& a = device("Компьютер");
    TestDevice& b = device("Второй");
    own_pair(a, b);
    zone_on(a, a);
    copy_table(b, a);
    return {a, b};
  }
};

TEST_F(ZoneSitesTest, PublishChecksEveryFileBeforeAnyWrite) {
  TestDevice& a = device("Компьютер");
  zone_on(a, a);
  LinkNode& n = *a.node;
  const fs::path site = sites(a) / "shop.dht";

  Json files = Json::object();
  for (int i = 0; i < 65; ++i) files[fmt::format("p{}.html", i)] = "x";
  EXPECT_EQ(zonesite_publish(n, "shop.dht", files).error().message(), "за один раз — не больше 64 файлов");
  EXPECT_FALSE(fs::exists(site));
  files.erase("p64.html");
  ASSERT_OK(zonesite_publish(n, "Shop.DHT.", files));
  EXPECT_EQ(site_dir_summary(site).files, 64u);
  EXPECT_EQ(a.events->of("web").back()["published"], "shop.dht");

  const std::string four(kPublishBytesMax - 1, 'a');
  EXPECT_EQ(zonesite_publish(n, "shop.dht", Json{{"big.txt", four + "ab"}}).error().message(),
            "страницы сайта больше 4 МБ");
  EXPECT_FALSE(fs::exists(site / "big.txt"));
  ASSERT_OK(zonesite_publish(n, "shop.dht", Json{{"big.txt", four + "a"}}));
  EXPECT_EQ(fs::file_size(site / "big.txt"), kPublishBytesMax);

  for (const char* bad : {"../x", ".hidden", "a/.b", "a\\b", "c:x", "/", "x/.site.json"}) {
    EXPECT_EQ(zonesite_publish(n, "shop.dht", Json{{bad, "t"}}).error().message(), fmt::format("{}: недопустимое имя файла", bad));
  }
  EXPECT_EQ(zonesite_publish(n, "shop.dht", Json{{"b.html", "t"}, {"a.html", 5}}).error().message(),
            "a.html: файл должен быть текстом");
  EXPECT_FALSE(fs::exists(site / "b.html"));
  EXPECT_EQ(zonesite_publish(n, "shop.dht", Json::object()).error().message(), "нет файлов для публикации");
  EXPECT_EQ(zonesite_publish(n, "blog.dht", Json{{"a", "t"}}).error().message(), "домен blog.dht не записан на это устройство");

  // A real file named like the old temporary name survives; temporary files never stay.
  testing::write_file(site / "index.part", "keep");
  ASSERT_OK(zonesite_publish(n, "shop.dht", Json{{"a//b/", "ab"}, {".site.json", R"({"d":1})"}, {"index.html", "<h1>"}}));
  EXPECT_EQ(testing::read_file(site / "a" / "b"), "ab");
  EXPECT_EQ(testing::read_file(site / "index.part"), "keep");
  for (const auto& e : fs::directory_iterator(site)) EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos);
  Json ev = zonesite_state(n);
  ASSERT_EQ(ev["sites"].size(), 1u);
  EXPECT_EQ(ev["sites"][0]["draft"], (Json{{"d", 1}}));
  EXPECT_EQ(ev["sites"][0]["index"], true);
  EXPECT_EQ(ev["sites"][0]["here"], true);

  // A folder on the way that is a link is refused: nothing lands outside the site.
  testing::TempDir outside;
  fs::create_symlink(outside.path(), site / "docs");
  EXPECT_FALSE(zonesite_publish(n, "shop.dht", Json{{"docs/x.html", "t"}}));
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(ZoneSitesTest, FindServesOnlyAFolderInsideTheSitesFolder) {
  TestDevice& a = device("Компьютер");
  fs::create_directories(sites(a) / "blog.dht");
  fs::create_directories(sites(a) / "secret" / "x.shop.dht");
  fs::create_directories(sites(a) / "news.blog.dht");
  EXPECT_EQ(zonesite_find(*a.node, "News.Blog.dht."), sites(a) / "news.blog.dht");
  EXPECT_EQ(zonesite_find(*a.node, "other.blog.dht"), sites(a) / "blog.dht");
  EXPECT_EQ(zonesite_find(*a.node, "secret/x.shop.dht"), sites(a) / "secret" / "x.shop.dht");
  EXPECT_FALSE(zonesite_find(*a.node, "../blog.dht"));
  EXPECT_FALSE(zonesite_find(*a.node, "registrar.dht"));
  EXPECT_FALSE(zonesite_find(*a.node, ""));
  // A link on the way, to a folder or inside it, leads nowhere.
  testing::TempDir outside;
  fs::create_directories(outside.path() / "docs");
  fs::create_symlink(outside.path(), sites(a) / "home");
  fs::create_symlink(outside.path() / "docs", sites(a) / "blog.dht" / "docs");
  EXPECT_FALSE(zonesite_find(*a.node, "home"));
  EXPECT_FALSE(zonesite_find(*a.node, "home/docs"));
  EXPECT_FALSE(zonesite_find(*a.node, "blog.dht/docs"));
  // A host that is no DNS name still finds its zone domain.
  fs::create_directories(sites(a) / "shop.dht");
  EXPECT_EQ(zonesite_find(*a.node, "my_blog.shop.dht"), sites(a) / "shop.dht");
  EXPECT_EQ(zonesite_find(*a.node, "x:y.blog.dht"), sites(a) / "blog.dht");

  testing::JournalLog journal;
  ASSERT_OK(cmd_web_enable(*a.node, false));  // no marker: still fine, still journaled
  EXPECT_EQ(journal.count("Веб-сервер выключен"), 1);
  ASSERT_OK(cmd_web_enable(*a.node, true));
  EXPECT_TRUE(zonesite_web_on(*a.node));
  EXPECT_EQ(journal.count("Веб-сервер включён"), 1);
  EXPECT_EQ(a.events->of("web").back()["on"], true);
}

TEST_F(ZoneSitesTest, PublishedSiteOpensThroughTheOtherDevicesProxy) {
  testing::WakeServiceStandIn stand_in(*rt_);
  testing::HttpTestServer fixed({.body_bytes = 7});
  stand_in.relay_sites_to(fixed.port());
  stand_in.start();
  auto [a, b] = host_and_publisher();
  ASSERT_OK(cmd_web_enable(*a.node, true));

  const std::string index = "<h1>Магазин</h1>\n" + std::string(20'000, 'z');
  Status published = run(cmd_web_publish(b.node, "shop.dht", Json{{"index.html", index}, {"404.html", "нет такой"}}));
  ASSERT_OK(published);
  EXPECT_EQ(b.events->of("web").back()["published"], "shop.dht");
  EXPECT_EQ(testing::read_file(sites(a) / "shop.dht" / "index.html"), index);

  Fetched page = curl(b, "http://shop.dht/");
  EXPECT_EQ(page.status, 200) << page.head;
  EXPECT_EQ(page.body, index);
  EXPECT_NE(page.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  Fetched missing = curl(b, "http://shop.dht/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "нет такой");
  Fetched head = curl(b, "http://shop.dht/", {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.head.find(fmt::format("Content-Length: {}", index.size())), std::string::npos);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(zone_state(*a.node).web_bytes.load(), index.size() + std::string("нет такой").size());

  // A's own proxy serves the folder itself.
  Fetched own = curl(a, "http://Shop.DHT./");
  EXPECT_EQ(own.body, index);
  Fetched deleted = curl(a, "http://shop.dht/", {"-X", "DELETE"});
  EXPECT_EQ(deleted.status, 405);
  EXPECT_EQ(deleted.body, "Method Not Allowed");
  EXPECT_NE(deleted.head.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);

  // Hosts the zone sends to the default node, and hosts it does not know.
  for (const char* host : {"http://mirta.dht/", "http://nobody.dht/"}) {
    Fetched far = curl(b, host);
    EXPECT_EQ(far.status, 200) << host;
    EXPECT_EQ(far.body, "abcdefg") << host;
  }

  ASSERT_OK(cmd_web_enable(*a.node, false));
  Fetched off = curl(a, "http://shop.dht/", {"--data-binary", "x"});
  EXPECT_EQ(off.status, 503);
  EXPECT_NE(off.body.find("Веб-сервер выключен"), std::string::npos);
  Fetched refused = curl(b, "http://shop.dht/");
  EXPECT_NE(refused.exit, 0);
  Result<p2p::BiStream> direct = run(zone_resolve(b.node, "shop.dht", 80));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "shop.dht: устройство с сайтом не ответило (no_site)");
}

// A remote publish that the host refuses shows the host's name and its reason; a host
// that has gone is "not on line" with the failure as soon as the request fails.
TEST_F(ZoneSitesTest, RemotePublishNamesTheHostsRefusalAndAHostOffLine) {
  auto [a, b] = host_and_publisher();
  Status refused = run(cmd_web_publish(b.node, "shop.dht", Json{{"../x", "a"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt::format("{:#}", refused.error()), "«Компьютер»: ../x: недопустимое имя файла");
  EXPECT_FALSE(fs::exists(sites(a) / "shop.dht"));

  stop(a);
  Status gone = drive(cmd_web_publish(b.node, "shop.dht", Json{{"index.html", "x"}}));
  ASSERT_FALSE(gone);
  const std::string text = fmt::format("{:#}", gone.error());
  EXPECT_TRUE(text.starts_with("«Компьютер» не на связи: ")) << text;
}

// A host that takes the request and never answers: the publish gives up once its 30 s
// have passed on the clock, with «не ответил» (not sooner, not as "not on line"), and
// nothing is published.
TEST_F(ZoneSitesTest, RemotePublishToASilentHostEndsAfterItsThirtySeconds) {
  auto [a, b] = host_and_publisher();
  auto release = std::make_shared<Notify>();
  auto asked = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(a.node->kinds.set("web_put", [release, asked](LinkRequest&) -> asio::awaitable<Result<Json>> {
    asked->fetch_add(1);
    (void)co_await release->wait_for(std::chrono::hours(1));
    co_return Json{{"ok", true}};
  }));
  const MonoTime start = clock_->mono_now();
  Status silent = drive(cmd_web_publish(b.node, "shop.dht", Json{{"index.html", "x"}}));
  const auto waited = clock_->mono_now() - start;
  release->notify_all();
  ASSERT_FALSE(silent);
  EXPECT_EQ(fmt::format("{:#}", silent.error()), "«Компьютер» не ответил");
  EXPECT_GE(waited, std::chrono::seconds(30));
  EXPECT_LT(waited, std::chrono::seconds(35));
  EXPECT_EQ(asked->load(), 1);
  EXPECT_FALSE(fs::exists(sites(a) / "shop.dht"));
}

// Opens a "korvel/svc/1" connection from `from` to `to`.
asio::awaitable<Result<p2p::Connection>> svc_connect(Link from, Link to) {
  p2p::Endpoint ep = from->endpoint;
  co_return co_await ep.connect(to->endpoint.node_addr(), std::string(kServiceAlpn));
}

// One raw request (length and body as given) and the answer, or the failure.
asio::awaitable<Result<Json>> svc_raw(p2p::Connection conn, std::string body) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return fail(std::move(bi).error());
  const uint32_t n = static_cast<uint32_t>(body.size());
  std::string framed{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  framed += body;
  if (Status s_ = co_await bi->first.write_all(framed); !s_) co_return fail(std::move(s_).error());
  (void)bi->first.finish();
  co_return co_await recv_json(bi->second);
}

// A request of exactly `size` bytes of compact JSON.
std::string padded(std::string_view kind, std::size_t size) {
  std::string head = fmt::format(R"({{"t":"{}","x":")", kind);
  return head + std::string(size - head.size() - 2, 'p') + "\"}";
}

TEST_F(ZoneSitesTest, ServiceServerTable) {
  TestDevice& a = device("Компьютер");
  TestDevice& b = device("Второй");
  zone_on(a, a);
  ASSERT_OK(cmd_zone_node(a.node, id(a), true));
  ASSERT_OK(cmd_web_enable(*a.node, true));
  fs::create_directories(sites(a) / "shop.dht");
  auto conn = run(svc_connect(b.node, a.node));
  ASSERT_OK(conn);

  auto ask = [&](std::string body) { return run(svc_raw(*conn, std::move(body))); };
  EXPECT_EQ(*ask(padded("ping", 4096)), (Json{{"ok", true}, {"zone", true}}));
  EXPECT_FALSE(ask(padded("ping", 4097)));
  EXPECT_EQ(*ask(R"({"t":"PING"})"), (Json{{"error", "unknown"}}));
  EXPECT_EQ(*ask(R"([1,2])"), (Json{{"error", "unknown"}}));
  EXPECT_EQ(*ask(R"({"t":"name","name":5})"), (Json{{"error", "bad_name"}}));
  const Json name = *ask(R"({"t":"name","name":"www.Shop.dht"})");
  EXPECT_EQ(name["name"], "shop.dht");
  EXPECT_EQ(name["free"], false);
  EXPECT_EQ(name["rec"]["host"], id(a));
  EXPECT_EQ(*ask(R"({"t":"site","name":"Shop.DHT.","port":"8080"})"), (Json{{"ok", true}}));
  EXPECT_EQ(*ask(R"({"t":"site","name":"shop.dht","port":8080})"), (Json{{"error", "no_site"}}));
  EXPECT_EQ(*ask(R"({"t":"site","name":"shop.dht","port":80.5})"), (Json{{"ok", true}}));
  EXPECT_EQ(*ask(R"({"t":"site","name":"blog.dht","port":80})"), (Json{{"error", "no_site"}}));

  // A device that is neither a node nor holds the key answers "not_zone" to every name.
  auto other = run(svc_connect(a.node, b.node));
  ASSERT_OK(other);
  EXPECT_EQ(*run(svc_raw(*other, R"({"t":"name","name":"shop.dht"})")), (Json{{"error", "not_zone"}}));

  // An HTTP head that never comes gets 400 once 15 s have passed.
  auto silent = [](p2p::Connection c) -> asio::awaitable<Result<std::string>> {
    auto bi = co_await c.open_bi();
    if (!bi) co_return fail(std::move(bi).error());
    const Json request{{"name", "shop.dht"}, {"t", "site"}};
    Status sent = co_await send_json(bi->first, request);
    if (!sent) co_return fail(std::move(sent).error());
    auto ok = co_await recv_json(bi->second);
    if (!ok) co_return fail(std::move(ok).error());
    auto rest = co_await bi->second.read_to_end(100'000);
    if (!rest) co_return fail(std::move(rest).error());
    co_return std::string(rest->begin(), rest->end());
  };
  Result<std::string> bad = drive(silent(*conn));
  ASSERT_OK(bad);
  EXPECT_TRUE(bad->starts_with("HTTP/1.1 400 Bad Request\r\n")) << *bad;
  EXPECT_TRUE(bad->ends_with("\r\n\r\nBad Request"));

  // 1,200 requests in one window are served, the 1,201st closes the connection.
  auto fresh = run(svc_connect(b.node, a.node));
  ASSERT_OK(fresh);
  int served = 0;
  for (int i = 0; i < 1200; ++i) served += run(svc_raw(*fresh, R"({"t":"ping"})")) ? 1 : 0;
  EXPECT_EQ(served, 1200);
  EXPECT_FALSE(run(svc_raw(*fresh, R"({"t":"ping"})")));
  EXPECT_EQ(fresh->close_reason(), (p2p::CloseReason{p2p::ApplicationClosed{2, "rate_limit"}}));

  // In stealth mode the connection is closed at once.
  {
    std::lock_guard lock(a.node->sec_mu);
    a.node->sec.stealth = Stealth{.since = 1};
  }
  auto hidden = run(svc_connect(b.node, a.node));
  if (hidden) {
    EXPECT_FALSE(run(svc_raw(*hidden, R"({"t":"ping"})")));
    EXPECT_EQ(hidden->close_reason(), (p2p::CloseReason{p2p::ApplicationClosed{1, "stealth"}}));
  }
}

// A local site server of a test: a.dht answers what the request asks for.
class TestSiteServer final : public LocalSiteServer {
 public:
  void start(const Link&) override {}
  std::vector<std::string> sites() override { return {"A.dht.", "a.dht", "plain.org"}; }
  asio::awaitable<LocalSiteAnswer> serve(LocalSiteRequest r) override {
    LocalSiteAnswer a;
    if (r.path.starts_with("/size/")) {
      a.headers = {{"Content-Encoding", "gzip"}, {"content-type", "application/octet-stream"}, {"x-site", "a"}};
      a.body.assign(std::stoul(r.path.substr(6)), 's');
    } else if (r.path.starts_with("/status/")) {
      a.status = static_cast<uint16_t>(std::stoul(r.path.substr(8)));
      a.body = "odd";
    } else {
      a.headers = {{"content-type", "text/plain"}, {"x-site", "a"}};
      a.body = fmt::format("{} {} {} {}", r.name, r.method, r.path, r.body.size());
    }
    co_return a;
  }
};

TEST_F(ZoneSitesTest, LocalSiteOfAnOwnDeviceOverSiteHttp) {
  TestDevice& a = device("Компьютер");
  TestDevice& b = device("Второй");
  own_pair(a, b);
  zone_set_local_site_server(a.node, std::make_shared<TestSiteServer>());
  EXPECT_EQ(local_sites_collect(*a.node), (std::vector<std::string>{"a.dht"}));
  ASSERT_TRUE(testing::eventually([&] {
    return testing::learn_own_record(b, a) && local_sites_resolve(*b.node, "a.dht").kind != LocalSiteRoute::Kind::kNone;
  }));
  EXPECT_EQ(local_sites_resolve(*a.node, "A.DHT").kind, LocalSiteRoute::Kind::kHere);
  const LocalSiteRoute route = local_sites_resolve(*b.node, "a.dht.");
  ASSERT_EQ(route.kind, LocalSiteRoute::Kind::kDevices);
  EXPECT_EQ(route.devices, std::vector<std::string>{id(a)});

  Fetched page = curl(b, "http://a.dht/hello?x=1");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "a.dht GET /hello?x=1 0");
  EXPECT_NE(page.head.find("x-site: a"), std::string::npos);
  Fetched posted = curl(b, "http://a.dht/p", {"--data-binary", std::string(1000, 'q')});
  EXPECT_EQ(posted.body, "a.dht POST /p 1000");
  EXPECT_EQ(curl(a, "http://a.dht/here").body, "a.dht GET /here 0");

  Fetched full = curl(b, fmt::format("http://a.dht/size/{}", kSiteBodyMax));
  EXPECT_EQ(full.body.size(), kSiteBodyMax);
  Fetched over = curl(b, fmt::format("http://a.dht/size/{}", kSiteBodyMax + 1));
  EXPECT_EQ(over.status, 502);
  EXPECT_EQ(over.body, "Bad Gateway");
  // The site's headers stay; those that described the dropped body now fit the text.
  EXPECT_NE(over.head.find("content-type: text/plain; charset=utf-8"), std::string::npos);
  EXPECT_NE(over.head.find("x-site: a"), std::string::npos);
  EXPECT_EQ(over.head.find("application/octet-stream"), std::string::npos);
  EXPECT_EQ(ascii_lower(over.head).find("content-encoding"), std::string::npos);
  for (const char* odd : {"99", "600"}) EXPECT_EQ(curl(b, fmt::format("http://a.dht/status/{}", odd)).status, 502) << odd;
  testing::TempDir tmp;
  testing::write_file(tmp.path() / "big", std::string(kSiteBodyMax, 'b'));
  EXPECT_EQ(curl(b, "http://a.dht/up", {"--data-binary", "@" + (tmp.path() / "big").string()}).body,
            fmt::format("a.dht POST /up {}", kSiteBodyMax));
  testing::write_file(tmp.path() / "big", std::string(kSiteBodyMax + 1, 'b'));
  EXPECT_EQ(curl(b, "http://a.dht/up", {"--data-binary", "@" + (tmp.path() / "big").string()}).status, 413);

  // A locked asker is refused by the serving side.
  {
    std::lock_guard lock(a.node->topo_mu);
    a.node->topo[id(b)].locked = true;
  }
  LocalSiteRequest req{"a.dht", "GET", "/", {}, ""};
  auto locked = run(local_site_http(b.node, id(a), req));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), "device");
}

// One "site_http" header with `sent` body bytes after it, then the end of the stream:
// what comes back on the stream, or the read's failure.
asio::awaitable<Result<Json>> site_http_raw(Link from, std::string to, Json head, std::string sent) {
  auto conn = co_await link_connect(from, to);
  if (!conn) co_return fail(std::move(conn).error());
  auto bi = co_await conn->open_bi();
  if (!bi) co_return fail(std::move(bi).error());
  if (Status s = co_await send_json(bi->first, head); !s) co_return fail(std::move(s).error());
  if (Status s = co_await bi->first.write_all(std::string_view(sent)); !s) co_return fail(std::move(s).error());
  CO_TRY(bi->first.finish());
  co_return co_await recv_json(bi->second);
}

// A body shorter than the header said ends the request without an answer, and the serving
// device logs why.
TEST_F(ZoneSitesTest, AShortSiteHttpBodyGetsNoAnswerAndIsLogged) {
  TestDevice& a = device("Компьютер");
  TestDevice& b = device("Второй");
  own_pair(a, b);
  zone_set_local_site_server(a.node, std::make_shared<TestSiteServer>());
  Json head{{"headers", Json::array()}, {"method", "POST"}, {"name", "a.dht"}, {"path", "/"}, {"size", 100}, {"t", "site_http"}};
  auto whole = run(site_http_raw(b.node, id(a), head, std::string(100, 'q')));
  ASSERT_OK(whole);
  EXPECT_EQ(whole->value("status", 0), 200) << whole->dump();

  diag_clear();
  auto cut = run(site_http_raw(b.node, id(a), head, std::string(10, 'q')));
  EXPECT_FALSE(cut) << cut->dump();
  const std::string logged = fmt::format("link: запрос от {}: чтение: ", short_id(id(b)));
  EXPECT_TRUE(testing::eventually([&] {
    for (const std::string& line : diag_lines()) {
      if (line.find(logged) != std::string::npos) return true;
    }
    return false;
  }));
}

TEST_F(ZoneSitesTest, LocalSiteCandidatesOnlineFirstAndTwoAttemptsEach) {
  TestDevice& a = device("Компьютер");
  TestDevice& b = device("Второй");
  // C serves no site requests at all (no zone feature): every attempt there fails.
  LinkStartOptions without_zone = TestDevice::loopback_options();
  std::erase_if(without_zone.features, [](const auto& f) { return f->name() == "zone"; });
  TestDevice& c = device("Третий", without_zone);
  own_pair(a, b);
  own_pair(c, b);
  zone_set_local_site_server(a.node, std::make_shared<TestSiteServer>());
  ASSERT_TRUE(testing::eventually([&] {
    return testing::learn_own_record(b, a) && local_sites_resolve(*b.node, "a.dht").kind != LocalSiteRoute::Kind::kNone;
  }));
  {
    std::lock_guard lock(b.node->topo_mu);
    b.node->topo[id(c)].sites = {"a.dht"};
  }
  // A pairs first; the on-line device comes first all the same, else the pairing order.
  {
    std::lock_guard lock(b.node->status_mu);
    b.node->status[id(a)].online = true;
  }
  EXPECT_EQ(local_sites_resolve(*b.node, "a.dht").devices, (std::vector<std::string>{id(a), id(c)}));
  {
    std::lock_guard lock(b.node->status_mu);
    b.node->status[id(a)].online = false;
    b.node->status[id(c)].online = true;
  }
  EXPECT_EQ(local_sites_resolve(*b.node, "a.dht").devices, (std::vector<std::string>{id(c), id(a)}));

  // Two failed attempts on C, its cached connection dropped between them, then A answers.
  Fetched page = curl(b, "http://a.dht/x");
  EXPECT_EQ(page.body, "a.dht GET /x 0");
  int first = -1, second = -1;
  const auto lines = diag_lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("local-sites: a.dht на «") != std::string::npos && lines[i].find("(попытка 1)") != std::string::npos) first = static_cast<int>(i);
    if (lines[i].find("local-sites: a.dht на «") != std::string::npos && lines[i].find("(попытка 2)") != std::string::npos) second = static_cast<int>(i);
  }
  EXPECT_GE(first, 0);
  EXPECT_GT(second, first);
}

}  // namespace
}  // namespace korvel
