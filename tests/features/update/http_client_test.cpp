// The update server's HTTP client against the stand-in HTTPS server (real TLS on
// loopback), and, for the byte-level grammar a real server does not produce, against a
// scripted stream.
#include <algorithm>
#include <array>
#include <thread>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/runtime.h"
#include "features/update/update_http.h"
#include "tests/support/test_util.h"
#include "tests/support/update_server.h"

namespace korvel::update {
namespace {

using Mode = testing::UpdateTestServer::Mode;

// A sink that already holds the first bytes of a file, like a partial download.
class HeldSink final : public ByteSink {
 public:
  explicit HeldSink(std::string held = {}) : data(std::move(held)) {}
  // Used when space() offers no buffer. It appends to the held bytes, so a body that follows a
  // resume must start exactly at offset().
  Status write(std::span<const uint8_t> b) override {
    data.append(reinterpret_cast<const char*>(b.data()), b.size());
    ++writes;
    largest = std::max(largest, b.size());
    return {};
  }
  Status reset() override {
    data.clear();
    ++resets;
    return {};
  }
  // Derived from the data itself, so it follows each append and reset. The client builds its Range
  // header from it: 100 held bytes give "bytes=100-".
  uint64_t offset() const override { return data.size(); }
  // With `own` set the body is read straight into a small buffer of the sink's, in reads of
  // at most its size; bytes left there uncommitted must never count.
  Result<std::span<uint8_t>> space() override {
    // An empty span means the sink has no buffer of its own, and the body then arrives through
    // write().
    if (own.empty()) return std::span<uint8_t>();
    // '#' does not occur in pattern(), so bytes that were committed without having been read show
    // up in the comparison.
    std::fill(own.begin(), own.end(), uint8_t{'#'});
    return std::span<uint8_t>(own);
  }
  // Takes the first n bytes of `own`, so n must not exceed the span that space() returned. The
  // next space() call overwrites whatever was not committed.
  Status commit(std::size_t n) override {
    data.append(reinterpret_cast<const char*>(own.data()), n);
    ++writes;
    largest = std::max(largest, n);
    return {};
  }
  std::string data;
  std::vector<uint8_t> own;
  int writes = 0, resets = 0;
  std::size_t largest = 0;  // the most bytes one write or commit handed over
};

// 7 and 53 share no factor, so the text repeats only after 53 distinct characters. A lost or
// doubled stretch shows unless its length is a multiple of 53: 65,536 bytes shift the text by 28
// places, 100 bytes by 47.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7) % 53);
  return s;
}

class HttpClientTest : public ::testing::Test {
 protected:
  // `host` is the name the server must prove; `cache`, when given, keeps the context and
  // the sessions between connections as the node's update section does.
  asio::awaitable<Status> fetch(std::string path, ByteSink* sink, uint64_t limit, std::string ca,
                                std::string host = "localhost", std::shared_ptr<TlsContextCache> cache = nullptr) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex);
    // The connection goes to loopback whatever `host` says. The name matters only to the TLS
    // check, the request and the error texts, which lets a test ask for a name the certificate
    // does not cover.
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), server.port()}, asio::use_awaitable);
    auto pem = read_file(ca);
    if (!pem) co_return fail(pem.error());
    TlsRoots roots{*pem, std::move(cache)};
    auto tls = co_await update_tls_connect(tcp_byte_stream(std::move(socket)), host, roots);
    if (!tls) co_return fail(std::move(tls).error());
    co_return co_await update_http_get(**tls, host, path, *sink, limit, "1.0.9");
  }
  // The default limit of 1 GiB is far above the 300,000-byte file, so only tests that pass their
  // own limit can reach it.
  Status get(const std::string& path, ByteSink& sink, uint64_t limit = 1 << 30) {
    // block_on returns only once the coroutine has finished, so handing it a pointer to the
    // caller's local sink is fine.
    return rt->block_on(fetch(path, &sink, limit, server.ca_file().string()));
  }

  // Declared before `server`, which is built on its path and must be destroyed first.
  testing::TempDir dir;
  testing::UpdateTestServer server{dir.path()};
  std::unique_ptr<Runtime> rt = *Runtime::create();
  // Longer than four 65,536-byte reads, so a transfer has to cross several piece boundaries.
  const std::string file = pattern(300000);
};

TEST_F(HttpClientTest, BodiesOfEveryFormArriveWhole) {
  server.put("/update/a.bin", file);
  for (Mode mode : {Mode::kNormal, Mode::kChunked, Mode::kNoLength}) {
    // 0 sends the body through write(), 7777 through space() and commit(). 300,000 is not a
    // multiple of 7777, so a partly filled buffer is covered as well.
    for (std::size_t own : {0, 7777}) {
      server.set_mode(mode);
      HeldSink sink;
      sink.own.resize(own);
      ASSERT_TRUE(get("/update/a.bin", sink)) << static_cast<int>(mode) << " " << own;
      EXPECT_EQ(sink.data, file) << static_cast<int>(mode) << " " << own;
      EXPECT_EQ(sink.resets, 0);
    }
  }
  for (const auto& seen : server.requests()) EXPECT_EQ(seen.range, "");  // an empty sink asks for all
}

TEST_F(HttpClientTest, ResumesAfterTheHeldBytes) {
  server.put("/update/a.bin", file);
  for (Mode mode : {Mode::kNormal, Mode::kChunked}) {
    server.set_mode(mode);
    HeldSink sink(file.substr(0, 100));
    ASSERT_TRUE(get("/update/a.bin", sink));
    EXPECT_EQ(sink.data, file);
    EXPECT_EQ(server.requests().back().range, "bytes=100-");
  }
  // The whole file (200) to a Range: the sink starts over and the limit counts from 0.
  server.set_mode(Mode::kIgnoreRange);
  HeldSink sink(file.substr(0, 100));
  // The limit equals the file size. If the 100 discarded bytes still counted, the total would be
  // 300,100 and the download would fail.
  ASSERT_TRUE(get("/update/a.bin", sink, file.size()));
  EXPECT_EQ(sink.resets, 1);
  EXPECT_EQ(sink.data, file);
}

TEST_F(HttpClientTest, FaultsGiveTheirTexts) {
  server.put("/update/a.bin", file);
  struct Case {
    Mode mode;
    std::size_t held;
    std::string text;
    std::size_t left;  // bytes the sink holds afterwards
  };
  // The last column tells whether the held start is still usable. After a refused range the sink
  // is emptied, so a retry begins at 0. After a wrong range it stays at 100: bytes starting at 101
  // would have left a hole, so nothing is appended. A status of 2000 must not pass as 200.
  const Case cases[] = {
      {Mode::kRefuseRange, 100, "localhost/update/a.bin: скачанное начало не подошло — начну заново", 0},
      {Mode::kWrongRange, 100,
       "localhost/update/a.bin: сервер продолжил не с того места («bytes 101-299999/300000»)", 100},
      {Mode::kRedirect, 0, "localhost/update/a.bin: ответ «HTTP/1.1 301 Moved Permanently»", 0},
      {Mode::kFourDigit, 0, "localhost/update/a.bin: ответ «HTTP/1.1 2000 OK»", 0},
      {Mode::kHugeLength, 0, "localhost/update/a.bin: слишком большой ответ", 0},
  };
  for (const Case& c : cases) {
    server.set_mode(c.mode);
    HeldSink sink(file.substr(0, c.held));
    auto st = get("/update/a.bin", sink);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().long_text(), c.text);
    EXPECT_EQ(sink.data.size(), c.left) << c.text;
  }
}

TEST_F(HttpClientTest, ACutBodyKeepsWhatArrived) {
  server.put("/update/a.bin", file);
  for (Mode mode : {Mode::kNormal, Mode::kChunked}) {
    server.set_mode(mode);
    // The cut falls after 100,000 bytes of body in both framings, so chunk headers do not count
    // towards it.
    server.cut(100000, 1);
    HeldSink sink;
    auto st = get("/update/a.bin", sink);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().long_text(), "localhost: ответ оборвался");
    // The error does not clear the sink. What arrived is an exact prefix, which a later request
    // can resume from.
    EXPECT_EQ(sink.data, file.substr(0, 100000));
  }
}

TEST_F(HttpClientTest, SizeLimitCountsTheHeldBytes) {
  server.put("/update/a.bin", file);
  server.set_mode(Mode::kNoLength);
  for (std::size_t own : {0, 7777}) {
    HeldSink sink;
    sink.own.resize(own);
    // One byte less than the file. Without a declared length the client can't refuse up front and
    // finds the excess only while reading.
    auto st = get("/update/a.bin", sink, file.size() - 1);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().long_text(), "localhost: слишком большой ответ");
    // The check has to come before bytes reach the sink, so it does not hold more than the limit
    // even on failure, in either buffer mode.
    EXPECT_LE(sink.data.size(), file.size() - 1);
    EXPECT_EQ(sink.data, file.substr(0, sink.data.size()));
  }
  Status st;
  // A resume point beyond the limit leaves no room at all.
  server.set_mode(Mode::kNormal);
  HeldSink held(file.substr(0, 2000));
  st = get("/update/a.bin", held, 1000);
  ASSERT_FALSE(st);
  // This text carries the path, as do refusals decided from the response headers; an overrun found
  // while reading the body names only the host.
  EXPECT_EQ(st.error().long_text(), "localhost/update/a.bin: слишком большой ответ");
}

TEST_F(HttpClientTest, AnUntrustedRootFailsTheHandshake) {
  server.put("/update/a.bin", file);
  HeldSink sink;
  auto st = rt->block_on(fetch("/update/a.bin", &sink, 1 << 30, server.other_ca_file().string()));
  ASSERT_FALSE(st);
  // The rest of the wording comes from the TLS library, so only the one word is checked.
  EXPECT_NE(st.error().message().find("certificate"), std::string::npos) << st.error().long_text();
  // The handshake failed before any request was written.
  EXPECT_EQ(server.request_count(), 0);
}

TEST_F(HttpClientTest, LaterConnectionsResumeOnlyForTheHostAndRootsThatVerifiedTheServer) {
  server.put("/update/a.bin", file);
  auto cache = tls_context_cache();
  const std::string ca = server.ca_file().string();
  for (int i = 0; i < 3; ++i) {
    HeldSink sink;
    ASSERT_TRUE(rt->block_on(fetch("/update/a.bin", &sink, 1 << 30, ca, "localhost", cache)));
    EXPECT_EQ(sink.data, file);
  }
  // The first connection does a full handshake and stores its session; the second and third resume
  // it.
  EXPECT_EQ(server.resumed_count(), 2);
  // A session proved for "localhost" is not offered to another name the same server
  // answers for, nor under other roots: each of those connections verifies afresh.
  HeldSink sink;
  // The sink can be shared by both attempts because they fail before a body arrives.
  auto st = rt->block_on(fetch("/update/a.bin", &sink, 1 << 30, ca, "elsewhere.test", cache));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("certificate"), std::string::npos) << st.error().long_text();
  st = rt->block_on(fetch("/update/a.bin", &sink, 1 << 30, server.other_ca_file().string(), "localhost", cache));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("certificate"), std::string::npos) << st.error().long_text();
  EXPECT_EQ(server.resumed_count(), 2);
  // Only the three downloads of the loop got as far as a request.
  EXPECT_EQ(server.request_count(), 3);
}

TEST_F(HttpClientTest, AServerThatClosesDuringTheHandshakeIsNamed) {
  asio::io_context io;
  // Port 0 lets the system pick a free one. The listener is open before the client starts, so the
  // connect succeeds even if the thread has not reached accept() yet.
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = listener.local_endpoint().port();
  // It reads the client's first flight and ends its side; closing with bytes unread would
  // reset the connection instead.
  std::thread closer([&] {
    asio::ip::tcp::socket s = listener.accept();
    std::array<uint8_t, 4096> buf;
    asio::error_code ec;
    s.read_some(asio::buffer(buf), ec);
    // Ends only the sending side: the client sees an orderly end of stream, while this side goes
    // on reading until the client closes or an error comes.
    s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    while (!ec) s.read_some(asio::buffer(buf), ec);
  });
  // fetch() always dials the test server's port, so this repeats its connect and handshake steps
  // for the bare listener.
  auto attempt = [&]() -> asio::awaitable<Status> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    TlsRoots roots{*read_file(server.ca_file())};
    auto tls = co_await update_tls_connect(tcp_byte_stream(std::move(socket)), "localhost", roots);
    if (!tls) co_return fail(std::move(tls).error());
    co_return Status{};
  };
  Status st = rt->block_on(attempt());
  // The thread stops once the client's socket closes, which has happened when attempt() is done.
  // The join must precede the assertion: a failed ASSERT returns from the test, and destroying a
  // joinable thread terminates the process.
  closer.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().long_text(), "TLS: соединение закрылось во время рукопожатия");
}

// ---- the grammar, over a scripted stream ----

class Scripted final : public ByteStream {
 public:
  // Seven bytes per read cut through status lines, header names and chunk sizes, so the parser has
  // to carry partial lines from one read to the next.
  explicit Scripted(std::string reply, std::size_t piece = 7) : reply_(std::move(reply)), piece_(piece) {}
  asio::awaitable<Result<std::size_t>> read_some(std::span<uint8_t> out) override {
    // Once the reply is used up n is 0, which stands for the end of the stream and not for an
    // error.
    std::size_t n = std::min({out.size(), piece_, reply_.size() - pos_});
    std::copy_n(reply_.data() + pos_, n, out.data());
    pos_ += n;
    co_return n;
  }
  asio::awaitable<Status> write_all(std::span<const uint8_t> data) override {
    request.append(reinterpret_cast<const char*>(data.data()), data.size());
    co_return Status{};
  }
  std::string request;

 private:
  std::string reply_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

struct Outcome {
  std::string error;  // empty on success
  std::string body;
  std::string request;
};

// Runs one request without TLS. `held` sets the resume offset: "0123" makes the client ask from
// byte 4.
Outcome run_scripted(std::string reply, std::string held = {}, uint64_t limit = 1 << 20) {
  auto rt = *Runtime::create();
  Scripted stream(std::move(reply));
  HeldSink sink(std::move(held));
  Status st = rt->block_on(update_http_get(stream, "u.test", "/update/f", sink, limit, "1.0.9"));
  // The body includes the held bytes and is returned on failure too, so a case can check what was
  // kept.
  return {st ? "" : st.error().long_text(), sink.data, stream.request};
}

TEST(HttpGrammarTest, RequestLines) {
  auto fresh = run_scripted("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  // Compared as a whole, so a change in the order or spelling of the headers fails here. With an
  // empty sink there is no Range line.
  EXPECT_EQ(fresh.request,
            "GET /update/f HTTP/1.1\r\nHost: u.test\r\nUser-Agent: Korvel/1.0.9\r\nAccept-Encoding: identity\r\n"
            "Connection: close\r\n\r\n");
  auto resumed = run_scripted("HTTP/1.1 206 Partial\r\nContent-Length: 0\r\n\r\n", std::string(100, 'x'));
  EXPECT_NE(resumed.request.find("\r\nRange: bytes=100-\r\nConnection: close\r\n"), std::string::npos);
}

// However much the stream hands over at once, the body is read 65,536 bytes at a time,
// whichever buffer it lands in.
TEST(HttpGrammarTest, TheBodyIsReadInPiecesOfAtMost64KiB) {
  // Three full pieces of 65,536 and a rest of 3,392.
  const std::string body = pattern(200000);
  // One reply declares its length, the other ends with the stream; the piece size must hold for
  // both.
  for (const std::string& head : {std::string("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n"),
                                  std::string("HTTP/1.1 200 OK\r\n\r\n")}) {
    for (std::size_t own : {std::size_t(0), std::size_t(1) << 20}) {
      auto rt = *Runtime::create();
      // The stream would hand over up to 1 MiB per call, so the size of the buffer the client
      // offers is what limits a read.
      Scripted stream(head + body, std::size_t(1) << 20);
      HeldSink sink;
      sink.own.resize(own);
      Status st = rt->block_on(update_http_get(stream, "u.test", "/update/f", sink, 1 << 20, "1.0.9"));
      ASSERT_TRUE(st) << st.error().long_text();
      EXPECT_EQ(sink.data, body) << head << own;
      // Equality also rules out smaller reads throughout: at least one piece must be full.
      EXPECT_EQ(sink.largest, 65536u) << head << own;
    }
  }
}

TEST(HttpGrammarTest, ResponseTable) {
  // 8,208 characters before the line end, just over the limit of 8,192 for one line.
  const std::string big_line = "X-Long: " + std::string(8200, 'a') + "\r\n";
  std::string many_headers;
  // Each line is only 74 to 76 bytes with its line end, but together they make 75,890, so the
  // limit on the whole header block trips and the one on a single line does not.
  for (int i = 0; i < 1000; ++i) many_headers += "X-Header-" + std::to_string(i) + ": " + std::string(60, 'b') + "\r\n";
  struct Case {
    std::string reply, held, error, body;
    uint64_t limit = 1 << 20;
  };
  // Chunked framing wins over Content-Length: 1a is hexadecimal for 26, so 26 bytes arrive despite
  // the declared 1. An unreadable length counts as none, and the body runs to the end of the
  // stream. Bytes past a valid length are ignored. With "0123" held, a 206 must start at byte 4 if
  // it has a Content-Range, and one without that header is accepted; with nothing held, a 206 is
  // an error.
  const Case cases[] = {
      {"HTTP/1.1 200\r\nContent-Length: 3\r\n\r\nabc", "", "", "abc"},
      {"HTTP/1.1 200 OK\r\nCONTENT-length: 2\r\n\r\nabc", "", "", "ab"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n1a;ext=1\r\n" +
           std::string(26, 'z') + "\r\n0\r\nTrailer: x\r\n\r\n",
       "", "", std::string(26, 'z')},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "", "u.test: неверный chunked", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "", "u.test: ответ оборвался", "ab"},
      {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nrest of it", "", "", "rest of it"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nignored", "", "", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", "", "u.test: ответ оборвался", "short"},
      {"HTTP/1.1 206 Partial\r\nContent-Length: 3\r\n\r\nabc", "", "u.test/update/f: ответ «HTTP/1.1 206 Partial»", ""},
      {"HTTP/1.1 206 Partial\r\nContent-Length: 3\r\n\r\nabc", "0123", "", "0123abc"},
      {"HTTP/1.1 206 P\r\nContent-Range: bytes 4-6/7\r\n\r\nabc", "0123", "", "0123abc"},
      {"HTTP/1.1 206 P\r\nContent-Range: bytes 0-6/7\r\n\r\nabc", "0123",
       "u.test/update/f: сервер продолжил не с того места («bytes 0-6/7»)", "0123"},
      {"HTTP/1.1 206 P\r\nContent-Range: bytes=4-6/7\r\n\r\nabc", "0123",
       "u.test/update/f: сервер продолжил не с того места («bytes=4-6/7»)", "0123"},
      {"HTTP/1.1 416 No\r\n\r\n", "", "u.test/update/f: ответ «HTTP/1.1 416 No»", ""},
      {"HTTP/1.1 200 OK\r\nContent-Le", "", "u.test: заголовки оборвались", ""},
      {"", "", "u.test: заголовки оборвались", ""},
      {"HTTP/1.1 200 OK\r\n" + big_line + "\r\n", "", "u.test: строка заголовка длиннее 8192 байт", ""},
      {"HTTP/1.1 200 OK\r\n" + many_headers + "\r\n", "", "u.test: заголовки больше 65536 байт", ""},
      {"HTTP/1.1 200 OK\r\nX: \xff\xfe\r\n\r\n", "", "u.test: строка заголовка не UTF-8", ""},
      {"HTTP/1.1 200 OK\r\n\r\n" + std::string(1025, 'q'), "", "u.test: слишком большой ответ", "", 1024},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1025\r\n\r\n", "", "u.test/update/f: слишком большой ответ", "", 1024},
  };
  for (const Case& c : cases) {
    Outcome out = run_scripted(c.reply, c.held, c.limit);
    EXPECT_EQ(out.error, c.error) << c.reply.substr(0, 80);
    // A failing case with an empty body column makes no claim about the sink, since some bytes may
    // have arrived before the error. To check that, the case has to list the expected bytes.
    if (c.error.empty() || !c.body.empty()) {
      EXPECT_EQ(out.body, c.body) << c.reply.substr(0, 80);
    }
  }
}

}  // namespace
}  // namespace korvel::update
