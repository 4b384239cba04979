/*
 * Exercises the HTTP pieces from the inside out: parsing a request head held in a string, the
 * rules for headers, object keys and site origins, and the exact bytes of the answer heads. The
 * last group sends bytes through a loopback socket pair, so that the coroutine reading a head
 * meets real limits, timeouts and closed connections. Expected heads are compared byte for byte,
 * so a change in header order or spelling fails here even where an HTTP client would not notice.
 */
#include "core/local_http.h"

#include <future>
#include <string>
#include <vector>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "base/runtime.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using Json = nlohmann::json;
using asio::ip::tcp;

// A success becomes "<ok>", so a head that is accepted by mistake shows up as a text mismatch
// instead of an access to a missing error.
std::string error_of(const Result<HttpRequest>& r) { return r ? "<ok>" : r.error().message(); }

TEST(HttpHeadTest, ParsesRequestLineQueryAndHeaders) {
  // The query holds one case per piece: `a+b` turns into "a b", the gap in `&&` gives no pair,
  // `%zz` cannot be decoded, and `k` without "=" stays with an empty value. Repeated names are
  // kept in their order.
  auto r = http_read_head(
      "GET /v1/o/a%2Fb+c?prefix=a+b&&x=%zz&k&prefix=2 HTTP/1.1\r\nORIGIN:  http://home.dht \r\nAccept: a\r\naccept: b");
  ASSERT_OK(r);
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->target, "/v1/o/a%2Fb+c?prefix=a+b&&x=%zz&k&prefix=2");
  EXPECT_EQ(r->path, "/v1/o/a/b+c");  // the plus stays a plus in the path
  const std::vector<std::pair<std::string, std::string>> query = {{"prefix", "a b"}, {"k", ""}, {"prefix", "2"}};
  EXPECT_EQ(r->query, query);  // the pair that did not decode is dropped
  // Of the two `prefix` pairs the first one answers, the opposite of repeated headers below.
  EXPECT_EQ(query_param(*r, "prefix"), "a b");
  // Header names are stored in lower case and values lose their surrounding spaces. The lookup
  // does not fold case, so callers must pass the lower-case name; "Origin" finds nothing.
  EXPECT_EQ(http_header(*r, "origin"), "http://home.dht");
  EXPECT_EQ(http_header(*r, "accept"), "b");  // the later line wins
  EXPECT_FALSE(http_header(*r, "Origin"));

  // A path that does not decode still gives a readable head, with `path` left empty. Code that
  // uses the path has to test it first.
  auto bad_path = http_read_head("GET /v1/o/%zz HTTP/1.0");
  ASSERT_OK(bad_path);
  EXPECT_FALSE(bad_path->path);
}

// Repeats of origin, host, content-length and transfer-encoding are refused, whatever the letter
// case and even when both values agree, while a repeated `accept` is taken. The byte 0xff cannot
// occur in UTF-8, so it reaches the encoding check.
TEST(HttpHeadTest, RefusesMalformedHeads) {
  const struct {
    std::string head;
    const char* error;
  } cases[] = {
      {"GET  /v1 HTTP/1.1", "строка запроса"},
      {"GET /v1 HTTP/2", "строка запроса"},
      {"GET v1 HTTP/1.1", "строка запроса"},
      {"GET /v1", "строка запроса"},
      {"GET /v1 HTTP/1.1\r\nno colon", "заголовок"},
      {"GET /v1 HTTP/1.1\r\nOrigin: a\r\norigin: b", "повтор заголовка origin"},
      {"GET /v1 HTTP/1.1\r\nHost: a\r\nHOST: a", "повтор заголовка host"},
      {"PUT /v1 HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 1", "повтор заголовка content-length"},
      {"PUT /v1 HTTP/1.1\r\nTransfer-Encoding: a\r\nTransfer-Encoding: b", "повтор заголовка transfer-encoding"},
      {std::string("GET /v1 HTTP/1.1\r\nX: \xff"), "заголовки не UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(http_read_head(c.head)), c.error) << c.head;
}

// The second argument decides whether a plus means a space, as it does in a query but not in a
// path. Decoded bytes are judged together as UTF-8: `%D0%B4` forms one letter, while `%ff` has
// valid digits but gives no valid text.
TEST(HttpHeadTest, PercentDecoding) {
  EXPECT_EQ(http_percent_decode("a%2fb%2F", false), "a/b/");
  EXPECT_EQ(http_percent_decode("a+b", false), "a+b");
  EXPECT_EQ(http_percent_decode("a+b", true), "a b");
  EXPECT_EQ(http_percent_decode("%D0%B4", false), "д");
  for (const char* bad : {"%", "%4", "a%zz", "%G0", "%ff"}) EXPECT_FALSE(http_percent_decode(bad, false)) << bad;
}

// The limits are inclusive: 128 for a name and 8192 for a value. A tab and non-ASCII text may
// stand in a value, but a line feed or 0x7f may not; a line feed would start a new header line.
// The names in the loop are refused whatever their value.
TEST(HttpHeadTest, HeaderRuleAndCleaning) {
  EXPECT_TRUE(http_header_allowed("x-a", "v\tw"));
  EXPECT_TRUE(http_header_allowed("x", std::string(8192, 'a')));
  EXPECT_FALSE(http_header_allowed("x", std::string(8193, 'a')));
  EXPECT_TRUE(http_header_allowed(std::string(128, 'a'), ""));
  EXPECT_FALSE(http_header_allowed(std::string(129, 'a'), ""));
  EXPECT_FALSE(http_header_allowed("a b", ""));
  EXPECT_FALSE(http_header_allowed("a:b", ""));
  EXPECT_FALSE(http_header_allowed("x", "a\nb"));
  EXPECT_FALSE(http_header_allowed("x", "a\x7f"));
  EXPECT_TRUE(http_header_allowed("x", "\xd0\xb4"));
  for (const char* hop : {"connection", "transfer-encoding", "content-length", "upgrade", "te", "proxy-authorization"}) {
    EXPECT_FALSE(http_header_allowed(hop, "x")) << hop;
  }
  HttpHeaders given = {{"Connection", "close"}, {"X-B", "2"}, {"Content-Length", "9"}, {"X-A", "1"}};
  HttpHeaders cleaned = {{"x-b", "2"}, {"x-a", "1"}};
  // Cleaning lower-cases the names and keeps the given order, so x-b stays ahead of x-a.
  EXPECT_EQ(http_headers_clean(given, 100), cleaned);
  // The limit counts the headers kept, not those looked at: Connection comes first and is dropped,
  // yet one header still comes out.
  EXPECT_EQ(http_headers_clean(given, 1).size(), 1u);
  EXPECT_EQ(http_headers_clean_map({{"b", "1"}, {"a", "2"}}, 100), (HttpHeaders{{"a", "2"}, {"b", "1"}}));
}

// The given Content-Length of 99 and the transfer-encoding are dropped and the length is taken
// from the body, 5 for "hello". Headers are sorted by name and then by value, which puts `x-a: a`
// before `x-a: b`.
TEST(HttpAnswerTest, ForwardedHeadIsCleanedSortedAndCounted) {
  HttpAnswer a{{{"X-Z", "1"}, {"Content-Length", "99"}, {"transfer-encoding", "chunked"}, {"x-a", "b"}, {"x-a", "a"}},
               "hello",
               206};
  EXPECT_EQ(http_response_head(a),
            "HTTP/1.1 206 Status\r\nx-a: a\r\nx-a: b\r\nx-z: 1\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
  // These codes lie just outside 100 to 599, and a head with such a code turns into a 502.
  for (uint16_t code : {99, 600}) {
    HttpAnswer odd{{}, "", code};
    EXPECT_EQ(http_response_head(odd), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  HttpAnswer many;
  // Starting at 1000 gives all names the same width, so text order equals number order. Of h1000
  // to h1100 the first hundred remain, which makes h1099 the last one written.
  for (int i = 0; i < 101; ++i) many.headers.emplace_back("h" + std::to_string(1000 + i), "v");
  std::string head = http_response_head(many);
  EXPECT_NE(head.find("h1099: v"), std::string::npos);
  EXPECT_EQ(head.find("h1100: v"), std::string::npos);
  EXPECT_EQ(http_text_answer(404, "нет").headers, (HttpHeaders{{"content-type", "text/plain; charset=utf-8"}}));
  EXPECT_EQ(http_method_not_allowed(), "Method Not Allowed");
}

TEST(HttpAnswerTest, PageAndBridgeHeadsByteForByte) {
  PageAnswer page = json_page_answer(423, Json{{"b", 1}, {"a", "x"}});
  EXPECT_EQ(page.body, R"({"a":"x","b":1})");
  EXPECT_EQ(page_answer_head(page),
            "HTTP/1.1 423 Locked\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 15\r\n"
            "Connection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
            "Referrer-Policy: no-referrer\r\nContent-Security-Policy: default-src 'self'; img-src 'self' data:; "
            "frame-ancestors 'none'; base-uri 'none'; form-action 'none'\r\n\r\n");
  EXPECT_EQ(json_str_name(Json{{"name", "n"}}), "n");
  EXPECT_EQ(json_str_name(Json{{"name", 1}}), "");
  EXPECT_EQ(json_str_name(Json::array()), "");

  // Without an origin the head carries no Access-Control lines at all.
  BridgeAnswer err = json_error(404, "not_found");
  EXPECT_EQ(err.body, R"({"error":"not_found"})");
  EXPECT_EQ(bridge_answer_head(err, std::nullopt),
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 21\r\n"
            "Connection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
            "Content-Security-Policy: sandbox; default-src 'none'\r\n\r\n");
  // With an origin, its text is repeated unchanged, capital letter included, and `Vary: Origin`
  // tells caches that the answer depends on it. The answer's own headers come last.
  BridgeAnswer got{200, "text/plain", "", {{"X-Tarni-Modified", "17"}}};
  EXPECT_EQ(bridge_answer_head(got, std::string("https://Docs.home.dht")),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n"
            "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
            "Content-Security-Policy: sandbox; default-src 'none'\r\n"
            "Access-Control-Allow-Origin: https://Docs.home.dht\r\nVary: Origin\r\n"
            "Access-Control-Allow-Methods: GET, PUT, DELETE, POST, OPTIONS\r\n"
            "Access-Control-Allow-Headers: Content-Type\r\nAccess-Control-Expose-Headers: X-Tarni-Modified\r\n"
            "Access-Control-Max-Age: 600\r\nX-Tarni-Modified: 17\r\n\r\n");
  // 201 has no reason phrase of its own here: the number is kept and the phrase falls back to the
  // one for 500.
  const std::pair<uint16_t, const char*> reasons[] = {{408, "Request Timeout"}, {507, "Insufficient Storage"},
                                                      {429, "Too Many Requests"}, {500, "Internal Server Error"},
                                                      {201, "Internal Server Error"}};
  for (auto [code, reason] : reasons) {
    EXPECT_TRUE(bridge_answer_head(BridgeAnswer{code, "x", "", {}}, std::nullopt)
                    .starts_with(fmt::format("HTTP/1.1 {} {}\r\n", code, reason)));
  }
}

// An empty code means the key is accepted. A key may have 512 characters but not 513, and no
// segment may be empty, "." or "..", which also rules out a slash at either end. The bytes c2 85
// encode the control character U+0085, so the character check reaches beyond ASCII.
TEST(HttpRulesTest, ObjectKeys) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "key_length"},           {std::string(513, 'a'), "key_length"}, {"a\\b", "key_chars"},
      {"a\x01", "key_chars"},       {"a\xc2\x85", "key_chars"},            {"a/../b", "key_path"},
      {"/a", "key_path"},           {"a/", "key_path"},                    {"a//b", "key_path"},
      {".", "key_path"},            {"a/b/c.txt", ""},                     {std::string(512, 'a'), ""},
      {"пример/ключ", ""},
  };
  for (const auto& [key, code] : cases) {
    auto got = bridge_key_check(key);
    EXPECT_EQ(got ? std::string(*got) : std::string(), code) << key;
  }
}

TEST(HttpRulesTest, SiteOrigins) {
  // An accepted origin is reduced to its last two labels, so every subdomain of home.dht maps to
  // the same site. An empty string stands for a refusal. In the last case each label is within 63
  // characters, but the whole host has 63*3 + 58 + 3 dots + 4 = 254, one above the DNS limit of
  // 253.
  const std::pair<std::string, std::string> cases[] = {
      {"http://home.dht", "home.dht"},
      {"https://a.b.docs.home.dht", "home.dht"},
      {"http://Home.dht", ""},
      {"http://home.dht:80", ""},
      {"http://home.dht/", ""},
      {"http://u@home.dht", ""},
      {"http://dht", ""},
      {"ftp://home.dht", ""},
      {"http://-a.dht", ""},
      {"http://a_b.dht", ""},
      {"http://home.com", ""},
      {"http://tarni.dht", ""},
      {"http://x.tarni.dht", ""},
      {"http://" + std::string(63, 'a') + ".dht", std::string(63, 'a') + ".dht"},
      {"http://" + std::string(64, 'a') + ".dht", ""},
      {"http://" + std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(58, 'd') + ".dht",
       ""},
  };
  for (const auto& [url, site] : cases) EXPECT_EQ(parse_dht_site_url(url).value_or(""), site) << url;
}

// A head read from a real socket: one byte at a time, so what follows the head stays for
// the service; the size limit and the time limit.
class HttpHeadReadTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port. The blocking connect can finish before accept is
  // called because the listening socket queues the connection, so one thread is enough; listen
  // must come first.
  void SetUp() override {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    client_.connect(acceptor_.local_endpoint());
    server_ = std::make_unique<tcp::socket>(acceptor_.accept());
  }

  struct Read {
    Result<HttpRequest> head;
    std::string rest;  // what the server could read afterwards
  };
  // Runs the coroutine on the runtime and blocks the test thread until it delivers, which lets the
  // lambda use the locals by reference.
  Read read(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::promise<Read> done;
    auto f = done.get_future();
    spawn(rt_->executor(), [&]() -> asio::awaitable<void> {
      Result<HttpRequest> head = co_await http_read_head_tcp(*server_, limit);
      Read out{std::move(head), {}};
      if (out.head) {
        std::array<char, 64> buf{};
        asio::error_code ec;
        // This read blocks until data or the end of the stream arrives. A test whose head succeeds
        // must therefore send further bytes or shut down its sending side, or read() never
        // returns.
        std::size_t n = server_->read_some(asio::buffer(buf), ec);
        out.rest.assign(buf.data(), n);
      }
      done.set_value(std::move(out));
    }, "head read");
    return f.get();
  }

  // Declared before the acceptor and sockets so that it is destroyed after them; they use its
  // io_context.
  std::unique_ptr<Runtime> rt_ = std::move(*Runtime::create());
  tcp::acceptor acceptor_{rt_->io_context()};
  tcp::socket client_{rt_->io_context()};
  std::unique_ptr<tcp::socket> server_;
};

TEST_F(HttpHeadReadTest, LeavesTheBodyInTheStream) {
  asio::write(client_, asio::buffer(std::string("PUT /v1/o/a HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody")));
  Read r = read();
  ASSERT_OK(r.head);
  EXPECT_EQ(r.head->method, "PUT");
  EXPECT_EQ(r.rest, "body");
}

TEST_F(HttpHeadReadTest, HeadOfExactlyTheLimitIsReadOneMoreByteIsNot) {
  const std::string start = "GET /v1 HTTP/1.1\r\nX: ";
  // The 4 taken off is the closing blank line, "\r\n\r\n", so the head ends exactly on the limit.
  const std::string exact = start + std::string(kHttpHeadMax - start.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(exact.size(), kHttpHeadMax);
  asio::write(client_, asio::buffer(exact));
  client_.shutdown(tcp::socket::shutdown_send);
  EXPECT_OK(read().head);
}

TEST_F(HttpHeadReadTest, LongHeadFailsWithoutReadingFurther) {
  // No blank line follows and the client stays open, so the error can come from neither a finished
  // head nor a closed stream.
  asio::write(client_, asio::buffer("GET /v1 HTTP/1.1\r\nX: " + std::string(kHttpHeadMax, 'a')));
  EXPECT_EQ(error_of(read().head), "слишком длинные заголовки");
}

TEST_F(HttpHeadReadTest, ClosedOrSilentClient) {
  asio::write(client_, asio::buffer(std::string("GET /v1 HTTP/1.1\r\n")));
  auto slow = read(std::chrono::milliseconds(300));
  // The limit of 300 ms is reported as 1 s, not as 0.
  EXPECT_EQ(error_of(slow.head), "нет запроса за 1 с");
  EXPECT_TRUE(slow.head.error().is(ErrorKind::kTimeout));
  client_.shutdown(tcp::socket::shutdown_send);
  // The timed-out read has already taken the bytes sent, so this one meets the end of the stream
  // at once.
  EXPECT_EQ(error_of(read().head), "запрос оборвался");
}

}  // namespace
}  // namespace korvel
