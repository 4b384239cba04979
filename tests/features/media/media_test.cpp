// Cloud media between real nodes on 127.0.0.1: the laptop opens files of the desktop's
// Cloud and curl plays the browser window against the local feed.
#include <algorithm>
#include <filesystem>
#include <random>
#include <string>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <gtest/gtest.h>

#include "core/diag.h"
#include "core/link/device_names.h"
#include "core/link/devices.h"
#include "core/link/framed.h"
#include "features/media/media.h"
#include "features/media/media_internal.h"
#include "features/security/pin.h"
#include "features/stealth/stealth_internal.h"
#include "tests/support/link_harness.h"
#include "tests/support/run_program.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::TestDevice;
using namespace std::chrono_literals;

constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The standard fixes the output of mt19937, so the same length and seed give the same bytes in
// each run and a failure can be repeated. The cast keeps the low 8 bits of each draw.
std::string noise(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

bool diag_has(std::string_view text) {
  auto lines = diag_lines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}
// Counts lines, not occurrences: a line that holds the text twice adds one.
size_t diag_count(std::string_view text) {
  auto lines = diag_lines();
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// What curl, as the window, got: the raw head, the body and its exit status.
struct Fetched {
  std::string head;
  std::string body;
  // Stays -1 when the program gave no result, so a curl that did not run cannot pass for exit
  // status 0.
  int status = -1;
};
// The head and the body go to separate files in a temporary folder and are read back before the
// folder's object goes out of scope. A file that curl did not create leaves its field empty. There
// is no -f among the arguments, so the body of an error reply is saved too, which the checks of
// 500 replies rely on.
Fetched curl(const std::string& url, std::vector<std::string> extra = {}) {
  testing::TempDir tmp;
  const fs::path h = tmp.path() / "head", b = tmp.path() / "body";
  std::vector<std::string> argv{"curl", "-s", "--max-time", "30", "-D", h.string(), "-o", b.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  auto run = testing::run_program_status(argv);
  Fetched out;
  if (run) out.status = run->status;
  if (fs::exists(h)) out.head = testing::read_file(h);
  if (fs::exists(b)) out.body = testing::read_file(b);
  return out;
}
// Without a line end, find gives npos and the whole head is returned, so an empty head gives an
// empty status line.
std::string status_line(const Fetched& f) { return f.head.substr(0, f.head.find("\r\n")); }
// The line ends on both sides force a whole-line match: "Content-Length: 100" does not match
// "Content-Length: 1000". The status line has no line end before it and so cannot be found this
// way.
bool has_line(const Fetched& f, std::string_view line) {
  return f.head.find(std::string("\r\n") + std::string(line) + "\r\n") != std::string::npos;
}

// Two devices that already know each other: the desktop stores the files in its Cloud folder and
// the laptop asks for them. Tests about a device's own Cloud use the desktop for both roles.
class MediaTest : public testing::LinkHarness {
 protected:
  // The base set-up comes first because the devices are made on what it prepares. The log is
  // cleared last, so that lines from pairing do not count in diag_has and diag_count.
  void SetUp() override {
    LinkHarness::SetUp();
    desktop_ = &device("desktop");
    laptop_ = &device("laptop");
    testing::pair_in_memory(*desktop_, *laptop_, true);
    fs::create_directories(desktop_->node->cloud_dir);
    diag_clear();
  }

  std::string id(TestDevice& d) { return own_id(*d.node); }
  void put(std::string_view name, std::string_view bytes) {
    testing::write_file(desktop_->node->cloud_dir / fs::path(name), bytes);
  }
  // Runs the command's task on `on` and returns the one event it sent.
  Json open(TestDevice& on, const std::string& device, const std::string& name, bool doc = false) {
    // Events pile up over a test, so the count is taken first and exactly one more is expected.
    // This is an EXPECT because an ASSERT cannot be used in a function that returns a value; with
    // no event at all the caller gets a null Json, on which contains() is false.
    const size_t before = on.events->of("link", "media").size();
    run(media_cmd_open(on.node, device, name, nullptr, doc), std::chrono::seconds(20));
    auto events = on.events->of("link", "media");
    EXPECT_EQ(events.size(), before + 1);
    return events.empty() ? Json() : events.back();
  }
  // A media connection of its own from `from` to `to`, past the accept step once one
  // request has been answered on it.
  p2p::Connection raw_connection(TestDevice& from, TestDevice& to) {
    // What the coroutine needs comes in as by-value parameters, which are kept in its own frame;
    // captures would live in the lambda object instead.
    auto task = [](p2p::Endpoint ep, p2p::NodeAddr addr) -> asio::awaitable<p2p::Connection> {
      auto conn = co_await ep.connect(std::move(addr), std::string(kMediaAlpn));
      EXPECT_TRUE(conn.has_value());
      // The file need not exist. An error answer also proves that the desktop has accepted the
      // connection, and the tests count served connections right after this.
      Json probe{{"t", "open"}, {"name", "nothing-here"}};
      auto answer = co_await request_on_stream(*conn, std::move(probe));
      EXPECT_TRUE(answer.has_value());
      co_return *conn;
    };
    return run(task(from.node->endpoint, to.node->endpoint.node_addr()));
  }
  p2p::CloseReason close_of(p2p::Connection conn) {
    auto task = [](p2p::Connection c) -> asio::awaitable<p2p::CloseReason> { co_return co_await c.closed(); };
    return run(task(std::move(conn)));
  }
  // A fresh connection's close while `to` refuses it.
  p2p::CloseReason refused(TestDevice& from, TestDevice& to) {
    auto task = [](p2p::Endpoint ep, p2p::NodeAddr addr) -> asio::awaitable<p2p::CloseReason> {
      auto conn = co_await ep.connect(std::move(addr), std::string(kMediaAlpn));
      // A connect that fails is reported as LocallyClosed, which equals none of the
      // ApplicationClosed reasons the tests expect, so it cannot be taken for a refusal by the
      // other side.
      if (!conn) co_return p2p::CloseReason{p2p::LocallyClosed{}};
      co_return co_await conn->closed();
    };
    return run(task(from.node->endpoint, to.node->endpoint.node_addr()));
  }
  // The list is read under served_mu, the mutex that goes with it, and only its size leaves the
  // lock.
  size_t served(TestDevice& d) {
    MediaState& st = media_state(*d.node);
    std::lock_guard lock(st.served_mu);
    return st.served.size();
  }

  TestDevice* desktop_ = nullptr;
  TestDevice* laptop_ = nullptr;
};

TEST_F(MediaTest, LaptopPlaysADesktopVideoThroughTheWindowFeed) {
  const std::string film = noise(10 * 1048576, 7);
  put("film.webm", film);
  const Json ev = open(*laptop_, id(*desktop_), "film.webm");
  // ev is const, and operator[] on a const Json needs the key to be present, so the test stops
  // here if the open failed.
  ASSERT_FALSE(ev.contains("error")) << ev.dump();
  EXPECT_EQ(ev["device"], id(*desktop_));
  EXPECT_EQ(ev["name"], "film.webm");
  EXPECT_EQ(ev["doc"], false);
  EXPECT_EQ(ev["mode"], "direct");
  EXPECT_EQ(ev["info"], (Json{{"ok", true}, {"size", film.size()}, {"mime", "video/webm"}, {"playable", true},
                              {"container", "webm"}, {"mode", "direct"}}));
  const std::string url = ev["url"];
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  const std::string size = std::to_string(film.size());

  // The whole file, relayed byte for byte, with one throughput line.
  Fetched whole = curl(url, {"-H", "Range: bytes=0-"});
  // A range was asked for, so the reply is 206 even though it spans the whole file. The last
  // position is size - 1, here 10485759 of 10485760.
  EXPECT_EQ(status_line(whole), "HTTP/1.1 206 Partial Content");
  EXPECT_TRUE(has_line(whole, "Content-Range: bytes 0-" + std::to_string(film.size() - 1) + "/" + size));
  EXPECT_TRUE(has_line(whole, "Content-Type: video/webm"));
  EXPECT_TRUE(has_line(whole, "Content-Length: " + size));
  // Compared inside EXPECT_TRUE so that a failure prints the size and not ten megabytes of noise.
  EXPECT_TRUE(whole.body == film) << whole.body.size();
  // The text stops before the duration, which differs from run to run. 10 * 1048576 bytes are
  // logged as 10 МБ.
  EXPECT_EQ(diag_count("media: «film.webm» с " + short_id(id(*desktop_)) + ": 10 МБ за "), 1u);

  // Both ends are inclusive: 4096-8191 is 8191 - 4096 + 1 = 4096 bytes, and 0-0 is one byte. A
  // refused range must come with an empty body.
  const struct {
    std::string range;
    std::string status;
    std::string body;  // what the window gets
  } cases[] = {
      {"bytes=-100", "HTTP/1.1 206 Partial Content", film.substr(film.size() - 100)},
      {"bytes=0-0,10-20", "HTTP/1.1 206 Partial Content", film.substr(0, 1)},
      {"bytes=4096-8191", "HTTP/1.1 206 Partial Content", film.substr(4096, 4096)},
      {"bytes=-0", "HTTP/1.1 416 Range Not Satisfiable", ""},
      {"bytes=500-100", "HTTP/1.1 416 Range Not Satisfiable", ""},
  };
  for (const auto& c : cases) {
    Fetched f = curl(url, {"-H", "Range: " + c.range});
    EXPECT_EQ(status_line(f), c.status) << c.range;
    EXPECT_TRUE(f.body == c.body) << c.range << ": " << f.body.size() << " bytes";
    if (c.status.find("416") != std::string::npos) {
      EXPECT_TRUE(has_line(f, "Content-Range: bytes */" + size)) << c.range;
    }
  }

  // HEAD: the whole file's head from the item alone.
  Fetched head = curl(url, {"-I"});
  // No Range header is sent here, so the status is 200 and not 206.
  EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
  EXPECT_TRUE(has_line(head, "Content-Length: " + size));
  EXPECT_TRUE(has_line(head, "Accept-Ranges: bytes"));

  // What the feed refuses, with its exact bytes.
  const std::string token_part = url.substr(0, url.rfind('/'));
  // The url ends in a token and an id. Cutting at the last slash twice leaves the address and
  // port, so the second case below can put another token before the real id.
  const std::string base = token_part.substr(0, token_part.rfind('/'));
  for (const auto& [u, extra] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {url, {"-X", "POST"}},
           {base + "/" + std::string(32, '0') + url.substr(url.rfind('/')), {}},
           {url + "?t=1", {}},
           {url + "/S7.m4s", {}},
           {url + "/s.m4s", {}},
           {url + "/other", {}},
       }) {
    Fetched f = curl(u, extra);
    // The head is compared whole, so an extra or missing header fails as well.
    EXPECT_EQ(f.head, kNotFound) << u;
  }
  // A segment goes to the desktop, which has no fragments to give.
  Fetched seg = curl(url + "/s+7.m4s");
  // This path has the accepted form, unlike "S7.m4s" and "s.m4s" above, so the reply is a 500
  // carrying the desktop's own error text instead of the 404.
  EXPECT_EQ(status_line(seg), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(seg.body, "на этом узле нет FFmpeg — видео только как есть");
  // A trailing slash is the whole file.
  Fetched slash = curl(url + "/", {"-H", "Range: bytes=-3"});
  EXPECT_TRUE(slash.body == film.substr(film.size() - 3));
}

// The storage side answers only from its Cloud folder, with the read rules for ranges.
TEST_F(MediaTest, StorageDeviceAnswersFromItsCloudFolderOnly) {
  const std::string data = noise(1000, 3);
  put("a.bin", data);
  // The upper-case extension checks that the container is found without regard to case: the answer
  // below says "mkv".
  put("Clip.MKV", "x");
  // A folder that does exist, so the request for "folder" shows that being present is not enough:
  // the name must be that of a file.
  fs::create_directories(desktop_->node->cloud_dir / "folder");
  // Reads are bent to fit the file, not refused. Offset 990 with no length gives the last 10
  // bytes, offset 998 with length 50 gives 2, and offset 5000 gives an ok answer with no bytes. An
  // offset of -5 or 1.5 counts as 0.
  const struct {
    Json request;
    Json answer;
    std::string bytes;
  } cases[] = {
      {{{"t", "open"}, {"name", "a.bin"}, {"doc", true}},
       {{"ok", true}, {"size", 1000}, {"mime", "application/octet-stream"}, {"mode", "direct"}}, ""},
      // "doc" as a text is a video.
      {{{"t", "open"}, {"name", "Clip.MKV"}, {"doc", "true"}},
       {{"ok", true}, {"size", 1}, {"mime", "video/mp4"}, {"playable", false}, {"container", "mkv"}, {"mode", "direct"}},
       ""},
      {{{"t", "read"}, {"name", "a.bin"}, {"offset", 990}}, {{"ok", true}, {"size", 1000}}, data.substr(990)},
      {{{"t", "read"}, {"name", "a.bin"}, {"offset", 5000}, {"len", 10}}, {{"ok", true}, {"size", 1000}}, ""},
      {{{"t", "read"}, {"name", "a.bin"}, {"offset", -5}, {"len", 4}}, {{"ok", true}, {"size", 1000}}, data.substr(0, 4)},
      {{{"t", "read"}, {"name", "a.bin"}, {"offset", 1.5}, {"len", 2}}, {{"ok", true}, {"size", 1000}}, data.substr(0, 2)},
      {{{"t", "read"}, {"name", "a.bin"}, {"offset", 998}, {"len", 50}}, {{"ok", true}, {"size", 1000}}, data.substr(998)},
      {{{"t", "init"}, {"name", "a.bin"}}, {{"error", "на этом узле нет FFmpeg — видео только как есть"}}, ""},
      {{{"t", "zzz"}, {"name", "a.bin"}}, {{"error", "неизвестный запрос"}, {"code", "unknown_request"}}, ""},
      // The name is checked before the kind.
      {{{"t", "zzz"}, {"name", "missing"}}, {{"error", "файла нет в Облаке"}}, ""},
      {{{"t", "read"}, {"name", "../desktop/a.bin"}}, {{"error", "файла нет в Облаке"}}, ""},
      {{{"t", "read"}, {"name", "sub/a.bin"}}, {{"error", "файла нет в Облаке"}}, ""},
      {{{"t", "read"}, {"name", ".."}}, {{"error", "файла нет в Облаке"}}, ""},
      {{{"t", "read"}, {"name", "folder"}}, {{"error", "файла нет в Облаке"}}, ""},
      {{{"t", "read"}, {"name", 5}}, {{"error", "файла нет в Облаке"}}, ""},
  };
  for (const auto& c : cases) {
    auto task = [](Link node, std::string device, Json req) -> asio::awaitable<std::pair<Json, std::string>> {
      auto ex = co_await media_exchange(node, device, std::move(req), std::chrono::seconds(30));
      // The streamed error is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(ex.has_value()) << ex.error().long_text();
      if (!ex) co_return std::pair<Json, std::string>{};
      // The limit of 1 << 20 bytes is far above the 1000 bytes of the largest file here.
      auto rest = co_await ex->stream.second.read_to_end(1 << 20);
      EXPECT_TRUE(rest.has_value());
      co_return std::pair<Json, std::string>{ex->answer, rest ? std::string(rest->begin(), rest->end()) : ""};
    };
    auto [answer, bytes] = run(task(laptop_->node, id(*desktop_), c.request));
    EXPECT_EQ(answer, c.answer) << c.request.dump();
    EXPECT_TRUE(bytes == c.bytes) << c.request.dump() << ": " << bytes.size();
  }
  // Every request went over the one cached connection.
  EXPECT_EQ(served(*desktop_), 1u);
}

// Files of this device's own Cloud: served from disk, sixteen items kept, one feed.
TEST_F(MediaTest, OpensHereShareOneFeedAndKeepSixteenItems) {
  const std::string here = id(*desktop_);
  // A failed open leaves no item and starts no feed.
  Json missing = open(*desktop_, here, "missing.webm");
  // The whole event is compared, so a url key beside the error would also fail.
  EXPECT_EQ(missing, (Json{{"type", "link"}, {"kind", "media"}, {"device", here}, {"name", "missing.webm"},
                          {"error", "файла нет в Облаке"}, {"doc", false}}));
  EXPECT_FALSE(diag_has("media: поток видео для окна"));

  const struct {
    std::string name;
    Json info;
  } videos[] = {
      {"A.WEBM", {{"ok", true}, {"size", 3}, {"mime", "video/webm"}, {"playable", true}, {"container", "webm"}}},
      {"noext", {{"ok", true}, {"size", 3}, {"mime", "video/mp4"}, {"playable", false}, {"container", ""}}},
      {"b.mov", {{"ok", true}, {"size", 3}, {"mime", "video/mp4"}, {"playable", true}, {"container", "mov"}}},
      {"c.mkv", {{"ok", true}, {"size", 3}, {"mime", "video/mp4"}, {"playable", false}, {"container", "mkv"}}},
  };
  for (const auto& v : videos) {
    put(v.name, "abc");
    // Asked directly, the info has no "mode" key; the infos that arrive in open's events do have
    // one. Of these names only the webm and mov ones are playable, and a name without an extension
    // gives an empty container.
    auto info = media_file_info(desktop_->node->cloud_dir / v.name);
    ASSERT_OK(info);
    EXPECT_EQ(*info, v.info) << v.name;
  }

  const std::string doc = noise(5000, 9);
  put("notes.pdf", doc);
  std::vector<std::string> urls;
  // Each open makes an item of its own although the file is the same, so 17 opens go one past the
  // sixteen that are kept.
  for (int i = 0; i < 17; ++i) {
    Json ev = open(*desktop_, here, "notes.pdf", true);
    ASSERT_TRUE(ev.contains("url")) << ev.dump();
    EXPECT_EQ(ev["info"], (Json{{"ok", true}, {"size", 5000}, {"mode", "direct"}}));
    urls.push_back(ev["url"]);
  }
  EXPECT_EQ(diag_count("media: поток видео для окна — 127.0.0.1:"), 1u);
  // One port and token; the ids differ.
  auto prefix = [](const std::string& u) { return u.substr(0, u.rfind('/')); };
  EXPECT_EQ(prefix(urls[0]), prefix(urls[16]));
  EXPECT_NE(urls[0], urls[1]);
  // The seventeenth open retired the first.
  EXPECT_EQ(curl(urls[0]).head, kNotFound);
  // This is now the oldest item left. That it still answers shows that only one was dropped.
  Fetched second = curl(urls[1]);
  EXPECT_EQ(status_line(second), "HTTP/1.1 200 OK");
  EXPECT_TRUE(has_line(second, "Content-Type: application/pdf"));
  EXPECT_TRUE(second.body == doc);
  Fetched part = curl(urls[16], {"-H", "Range: bytes=100-199"});
  // 100-199 is 199 - 100 + 1 = 100 bytes.
  EXPECT_TRUE(part.body == doc.substr(100, 100));
  // Fragments exist only for videos on another device.
  Fetched init = curl(urls[16] + "/init.mp4");
  EXPECT_EQ(status_line(init), "HTTP/1.1 500 Internal Server Error");
  // The text says "устройстве" where the desktop's answer to the laptop says "узле", so the reply
  // is seen to come from the feed's own device.
  EXPECT_EQ(init.body, "на этом устройстве нет FFmpeg — видео только как есть");
  EXPECT_FALSE(diag_has("media: «"));  // nothing relayed
}

// A document goes to the window under its name's type, whatever kind it is, and as it is.
TEST_F(MediaTest, ADocumentTakesTheTypeOfItsName) {
  const std::string here = id(*desktop_);
  const struct {
    const char* name;
    const char* type;
  } docs[] = {
      {"notes.pdf", "application/pdf"},
      {"Список.TXT", "text/plain; charset=utf-8"},
      {"Смета.docx", "application/octet-stream"},
      {"page.html", "application/octet-stream"},
  };
  for (const auto& d : docs) {
    SCOPED_TRACE(d.name);
    // Each file gets the same text, so the differing types can come only from the names.
    put(d.name, "хлеб, молоко");
    Json ev = open(*desktop_, here, d.name, true);
    ASSERT_TRUE(ev.contains("url")) << ev.dump();
    EXPECT_EQ(ev["mode"], "direct");
    Fetched got = curl(ev["url"]);
    EXPECT_TRUE(has_line(got, std::string("Content-Type: ") + d.type)) << got.head;
    EXPECT_EQ(got.body, "хлеб, молоко");
  }
}

// A window that went away mid-answer is known by the system's errno, not by its words,
// which follow the locale.
TEST(MediaWindowGoneTest, IsKnownByTheErrnoNotTheWords) {
  struct Case {
    const char* what;
    Error error;
    bool gone;
  };
  // The "words alone" case has the same text as a real broken pipe but no errno, so it must not
  // match, while wrapping an error must keep its errno. A full disk has an errno of another kind,
  // and end of input does not count as a window that left.
  const Case cases[] = {
      {"broken pipe", media_socket_error(asio::error::broken_pipe, "запись в окно"), true},
      {"reset, wrapped", media_socket_error(asio::error::connection_reset, "чтение запроса окна").wrap("окно"), true},
      {"the errno in another language", Error::from_errno(EPIPE, "запись в окно"), true},
      {"the words alone", Error(ErrorKind::kIo, "запись в окно: Broken pipe"), false},
      {"another reset", Error(ErrorKind::kIo, "connection reset by peer"), false},
      {"a full disk", Error::from_errno(ENOSPC, "запись в окно"), false},
      {"end of input", media_socket_error(asio::error::eof, "чтение запроса окна"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(media_window_gone(c.error), c.gone) << c.what << ": " << c.error.long_text();
  // The log keeps the system's words.
  EXPECT_EQ(media_socket_error(asio::error::broken_pipe, "запись в окно").long_text(),
            "запись в окно: " + errno_text(EPIPE));
}

// A window connection that never sends its request is closed after 30 s.
TEST_F(MediaTest, SilentWindowConnectionIsClosedAfterThirtySeconds) {
  put("notes.pdf", "pdf");
  Json ev = open(*desktop_, id(*desktop_), "notes.pdf", true);
  ASSERT_TRUE(ev.contains("url"));
  const std::string url = ev["url"];
  const auto port = static_cast<uint16_t>(std::stoi(url.substr(17, url.find('/', 17) - 17)));
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  // A blocking read would wait inside the closed check and the clock would never be moved on.
  // Non-blocking, the read returns at once with an error while the connection is still open.
  sock.non_blocking(true);
  auto closed = [&] {
    char c;
    std::error_code ec;
    sock.read_some(asio::buffer(&c, 1), ec);
    // Only an orderly close counts; "would block" and a reset both give false.
    return ec == asio::error::eof;
  };
  // One second of the clock per step: the feed closes it after thirty, not before.
  int advanced = 0;
  EXPECT_TRUE(testing::eventually(closed, 90s, [&] {
    clock_->advance(1s);
    ++advanced;
  }));
  // The lower bound shows that the feed did not close early. The upper one leaves 15 steps for the
  // close to reach this socket after the limit has passed.
  EXPECT_GE(advanced, 30);
  EXPECT_LE(advanced, 45);
}

TEST_F(MediaTest, StealthClosesMediaConnectionsAndRefusesNewOnes) {
  const std::string film = noise(300000, 5);
  put("film.webm", film);
  Json ev = open(*laptop_, id(*desktop_), "film.webm");
  ASSERT_TRUE(ev.contains("url")) << ev.dump();
  const std::string url = ev["url"];
  p2p::Connection raw = raw_connection(*laptop_, *desktop_);
  // One connection is left from the laptop's open, the other is the raw one, which the test holds
  // so that it can read the close reason.
  ASSERT_EQ(served(*desktop_), 2u);

  ASSERT_OK(security_apply(*desktop_->node, {}, {}, "135790"));
  ASSERT_OK(stealth_enable(desktop_->node, false));
  // Connections already open end with code 0 and "revoked", while a new one is turned away with
  // code 1 and "stealth".
  EXPECT_EQ(close_of(raw), (p2p::CloseReason{p2p::ApplicationClosed{0, "revoked"}}));
  // Checked without waiting: the entry must be gone by the time the laptop sees the close.
  EXPECT_EQ(served(*desktop_), 0u);
  EXPECT_EQ(refused(*laptop_, *desktop_), (p2p::CloseReason{p2p::ApplicationClosed{1, "stealth"}}));

  Json again = open(*laptop_, id(*desktop_), "film.webm");
  ASSERT_TRUE(again.contains("error")) << again.dump();
  EXPECT_NE(again["error"].get<std::string>().find("stealth"), std::string::npos) << again.dump();
  // The window still gets its head from the item, then no bytes; the failure is logged.
  diag_clear();
  EXPECT_EQ(status_line(curl(url, {"-I"})), "HTTP/1.1 200 OK");
  Fetched get = curl(url);
  // The status goes out before the film's bytes are fetched, so a failure after it can show only
  // as an empty body.
  EXPECT_EQ(status_line(get), "HTTP/1.1 200 OK");
  EXPECT_TRUE(get.body.empty());
  // The line may be logged after curl has ended, so it is waited for.
  EXPECT_TRUE(testing::eventually([] { return diag_has("media: ") && diag_has("stealth"); }));
}

TEST_F(MediaTest, RemovingTheLaptopClosesItsMediaConnectionsRevoked) {
  put("film.webm", "abc");
  p2p::Connection raw = raw_connection(*laptop_, *desktop_);
  // Only the raw connection: nothing was opened through the laptop's media command in this test,
  // so there is no cached one.
  ASSERT_EQ(served(*desktop_), 1u);
  drive(device_remove_task(desktop_->node, id(*laptop_)));
  // This reason and the later refusal both have code 0, so only the text tells a closed connection
  // from a device that is not let in.
  EXPECT_EQ(close_of(raw), (p2p::CloseReason{p2p::ApplicationClosed{0, "revoked"}}));
  EXPECT_EQ(served(*desktop_), 0u);
  // The removed device is no longer let in.
  EXPECT_EQ(refused(*laptop_, *desktop_), (p2p::CloseReason{p2p::ApplicationClosed{0, "not own"}}));
}

}  // namespace
}  // namespace korvel
