#include "host/sessions.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "base/json.h"
#include "core/service/service.h"
#include "host/local_api.h"
#include "host/local_frames.h"
#include "tests/support/local_sockets.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

// Texts arriving from several threads, with a bounded wait for a count.
class Collected {
 public:
  void add(std::string s) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(s));
    }
    cv_.notify_all();
  }
  bool wait_for_count(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing::scaled(limit), [&] { return items_.size() >= n; });
  }
  std::vector<std::string> items() {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

const std::string kToken(64, 'c');

// A session table with its log and the core's commands collected, and clients that
// connect over socket pairs to a LocalApiServer on a runtime of its own.
class SessionsTest : public ::testing::Test {
 protected:
  SessionsTest()
      : runtime_(std::move(*Runtime::create({.workers = 2, .blocking_threads = 1}))),
        table_(std::make_shared<SessionTable>([this](std::string_view line) { log_.add(std::string(line)); })),
        server_(std::make_unique<LocalApiServer>(
            runtime_->executor(), kToken, table_,
            CoreInbox{[this](std::string t) { core_.add(std::move(t)); }, [this] { return core_queued_.load(); }})) {}

  ~SessionsTest() override {
    for (auto& c : clients_) c = OwnedFd();
    server_->stop();
    server_.reset();
    runtime_->shutdown();
  }

  // A connected client; its hello is sent unless `hello` is empty.
  int connect(std::optional<std::string> hello = server_hello_text(kToken)) {
    auto pair = korvel::testing::socket_pair();
    server_->serve(std::move(pair.b));
    const int fd = pair.a.get();
    clients_.push_back(std::move(pair.a));
    if (hello) {
      EXPECT_OK(host_write_frame(fd, *hello));
    }
    return fd;
  }
  void disconnect(int fd) {
    for (auto& c : clients_)
      if (c.get() == fd) c = OwnedFd();
  }
  bool wait_sessions(size_t n) {
    return testing::eventually([&] { return table_->count() == n; }, 5s);
  }
  void route(std::string_view text) {
    route_event(*table_, text, nullptr, [this](std::string t) { core_.add(std::move(t)); });
  }
  // The next frame on a client, or nothing when none arrives within `limit`.
  static std::optional<std::string> next_frame(int fd, std::chrono::milliseconds limit = 2s) {
    FrameReadLimits l;
    l.deadline = std::chrono::steady_clock::now() + testing::scaled(limit);
    auto f = host_read_frame(fd, l);
    if (!f || !*f) return std::nullopt;
    return **f;
  }

  std::unique_ptr<Runtime> runtime_;
  Collected log_;
  Collected core_;
  std::atomic<size_t> core_queued_{0};
  std::shared_ptr<SessionTable> table_;
  std::unique_ptr<LocalApiServer> server_;
  std::vector<OwnedFd> clients_;
};

TEST_F(SessionsTest, FramesReachTheCoreUnchangedAndEventsReachEveryWindow) {
  const int a = connect();
  ASSERT_TRUE(wait_sessions(1));
  // The table counts a window before its line is written: the first line is waited for
  // before the second window comes, or the second line may come first.
  ASSERT_TRUE(log_.wait_for_count(1));
  const int b = connect();
  ASSERT_TRUE(wait_sessions(2));
  ASSERT_TRUE(log_.wait_for_count(2));
  EXPECT_EQ(log_.items(), (std::vector<std::string>{"korvel-server: окно 1 подключено (окон: 1)",
                                                    "korvel-server: окно 2 подключено (окон: 2)"}));
  // Sent as they came: not parsed, not rewritten (spacing kept, even non-JSON).
  ASSERT_OK(host_write_frame(a, R"({ "type" : "core_status" })"));
  ASSERT_OK(host_write_frame(b, "not json"));
  ASSERT_TRUE(core_.wait_for_count(2));
  auto got = core_.items();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"not json", R"({ "type" : "core_status" })"}));

  route(R"({"type":"state","n":1})");
  route(R"({"type":"state","n":2})");
  for (int fd : {a, b}) {
    EXPECT_EQ(next_frame(fd), R"({"type":"state","n":1})");
    EXPECT_EQ(next_frame(fd), R"({"type":"state","n":2})");
  }
}

TEST_F(SessionsTest, OpenPathGoesOnlyToTheWindowThatSpokeLast) {
  const int a = connect();
  ASSERT_TRUE(wait_sessions(1));
  const int b = connect();
  ASSERT_TRUE(wait_sessions(2));
  const std::string open = R"({"path":"/tmp/x","type":"open_path"})";
  // Before any frame: nobody.
  route(open);
  EXPECT_EQ(next_frame(a, 200ms), std::nullopt);
  EXPECT_EQ(next_frame(b, 200ms), std::nullopt);

  ASSERT_OK(host_write_frame(b, R"({"type":"x"})"));
  ASSERT_TRUE(core_.wait_for_count(1));
  EXPECT_EQ(table_->last_active(), 2u);
  route(open);
  // Another type that merely mentions the word reaches everyone.
  const std::string mention = R"({"body":"\"open_path\"","type":"chat"})";
  route(mention);
  EXPECT_EQ(next_frame(b), open);
  EXPECT_EQ(next_frame(b), mention);
  EXPECT_EQ(next_frame(a), mention);
}

TEST_F(SessionsTest, LastWindowLeavingTellsTheCoreOnceAndEachLeaveIsLoggedOnce) {
  const int a = connect();
  ASSERT_TRUE(wait_sessions(1));
  const int b = connect();
  ASSERT_TRUE(wait_sessions(2));
  disconnect(a);
  ASSERT_TRUE(wait_sessions(1));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(core_.items().empty());
  disconnect(b);
  ASSERT_TRUE(wait_sessions(0));
  ASSERT_TRUE(core_.wait_for_count(1));
  ASSERT_TRUE(log_.wait_for_count(4));  // both sessions have ended
  std::this_thread::sleep_for(100ms);   // and nothing more comes
  EXPECT_EQ(core_.items(), std::vector<std::string>{std::string(kUiFocusLost)});
  auto lines = log_.items();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "korvel-server: окно 1 отключено (окон: 1)"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "korvel-server: окно 2 отключено (окон: 0)"), 1);
  EXPECT_EQ(lines.size(), 4u);

  // Ids keep growing across disconnections.
  connect();
  ASSERT_TRUE(wait_sessions(1));
  EXPECT_EQ(log_.items().back(), "korvel-server: окно 3 подключено (окон: 1)");
}

TEST_F(SessionsTest, RefusedConnectionsAreLoggedAndGetNothing) {
  struct Case {
    std::optional<std::string> hello;
    const char* line;
  };
  const std::vector<Case> cases = {
      {server_hello_text("wrong"), "korvel-server: подключение отклонено: неверный токен"},
      {R"({"type":"core_status"})", "korvel-server: подключение отклонено: первый кадр — не server_hello"},
      {std::nullopt, "korvel-server: подключение отклонено: нет приветствия"},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const int fd = connect(c.hello);
    if (!c.hello) ::shutdown(fd, SHUT_WR);
    ASSERT_TRUE(log_.wait_for_count(++n));
    EXPECT_EQ(log_.items().back(), c.line);
    route(R"({"type":"state"})");
    // The connection was closed without a frame.
    auto f = host_read_frame(fd);
    ASSERT_OK(f);
    EXPECT_FALSE(f->has_value());
  }
  EXPECT_EQ(table_->count(), 0u);
  EXPECT_TRUE(core_.items().empty());
}

TEST_F(SessionsTest, ABrokenFrameEndsOnlyThatWindow) {
  const int keep = connect();
  ASSERT_TRUE(wait_sessions(1));
  struct Case {
    const char* name;
    std::string bytes;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"not UTF-8", std::string("\x02\x00\x00\x00\xc3\x28", 6), "кадр не в UTF-8"},
      {"over 64 MiB", std::string("\x01\x00\x00\x04", 4), "слишком большой кадр: 67108865 байт (предел 67108864)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int bad = connect();
    ASSERT_TRUE(wait_sessions(2));
    ASSERT_EQ(::write(bad, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    ASSERT_TRUE(wait_sessions(1));
    // The window is told why, the log names the reason, then its connection is shut
    // down; nothing of it reached the core, and no ui_focus went out while another
    // window remains.
    auto error = next_frame(bad);
    ASSERT_TRUE(error);
    EXPECT_EQ(json::parse(*error)->value("text", ""), std::string(c.why) + " — окно закрыто");
    auto f = host_read_frame(bad);
    ASSERT_OK(f);
    EXPECT_FALSE(f->has_value());
    EXPECT_TRUE(core_.items().empty());
    ASSERT_TRUE(log_.wait_for_count(log_.items().size()));
    const auto lines = log_.items();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.ends_with(std::string("закрыто: ") + c.why); }),
              lines.end());
  }
  route(R"({"type":"state"})");
  EXPECT_EQ(next_frame(keep), R"({"type":"state"})");
}

size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(SessionsTest, ConnectionsWithoutHelloCostNoThreadAndAreCapped) {
  const size_t threads_before = thread_count();
  const size_t n = kMaxPendingHellos + 40;
  std::vector<int> fds;
  for (size_t i = 0; i < n; ++i) fds.push_back(connect(std::nullopt));
  // Those beyond the cap are closed at once, without a frame.
  size_t closed = 0;
  for (int fd : fds) {
    if (next_frame(fd, 50ms) == std::nullopt) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) {
        char c;
        if (::recv(fd, &c, 1, MSG_DONTWAIT) == 0) ++closed;
      }
    }
  }
  EXPECT_GE(closed, n - kMaxPendingHellos);
  EXPECT_LE(thread_count(), threads_before + 2);
  // The refusals are logged, yet not one line each.
  ASSERT_TRUE(log_.wait_for_count(1));
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(log_.items().size(), kRefusedLogBurst);
  EXPECT_EQ(log_.items().front(), "korvel-server: подключение отклонено: слишком много подключений ждут приветствия");
  // A client with a hello still gets in once the waiting ones are gone.
  for (int fd : fds) disconnect(fd);
  ASSERT_TRUE(testing::eventually([&] { return server_->sessions_running() == 0; }, 5s));
  const int ok = connect();
  ASSERT_TRUE(wait_sessions(1));
  route(R"({"type":"state"})");
  EXPECT_EQ(next_frame(ok), R"({"type":"state"})");
}

TEST_F(SessionsTest, ASessionWaitsWhileTheCoreIsBackedUp) {
  const int a = connect();
  ASSERT_TRUE(wait_sessions(1));
  core_queued_ = kCoreQueueBytes + 1;
  ASSERT_OK(host_write_frame(a, R"({"type":"core_status"})"));
  EXPECT_FALSE(core_.wait_for_count(1, 300ms));
  core_queued_ = 0;
  ASSERT_TRUE(core_.wait_for_count(1));
  EXPECT_EQ(core_.items(), std::vector<std::string>{R"({"type":"core_status"})"});
}

// An accept that fails (here: no descriptor left for the new connection) is one line on
// the log; the server keeps accepting and takes the waiting client once it can.
TEST_F(SessionsTest, AFailedAcceptIsLoggedAndTheNextAcceptFollows) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's checks open a pipe to test memory before they read it; under the
  // descriptor limit this test sets they fail and report the objects they look at as broken.
  GTEST_SKIP() << "the descriptor limit blinds the sanitizer's own checks";
#endif
  testing::LoopbackListener listener = testing::listen_loopback();
  ASSERT_TRUE(listener.fd);
  OwnedFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client);
  // The runtime's socket reactor needs descriptors of its own when it is first made.
  { asio::ip::tcp::acceptor warm(runtime_->io_context()); }

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  server_->listen(std::move(listener.fd));
  ASSERT_TRUE(testing::connect_loopback_fd(client.get(), listener.port));
  const bool logged = testing::eventually([&] {
    auto lines = log_.items();
    return std::find(lines.begin(), lines.end(), "korvel-server: accept: Too many open files") != lines.end();
  });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(logged) << fmt::format("{}", fmt::join(log_.items(), "\n"));
  ASSERT_OK(host_write_frame(client.get(), server_hello_text(kToken)));
  EXPECT_TRUE(wait_sessions(1));
}

// The core serves commands one after the other: a window's burst takes its turns one
// (large) command or a few small ones at a time, so another window's command goes in
// behind that share, not behind the whole burst. The core's queue is the real one, its
// loop driven here by hand.
TEST(SessionCoreShareTest, AWindowsBurstWaitsForItsOwnCommandsNotTheOthers) {
  auto runtime = std::move(*Runtime::create({.workers = 2, .blocking_threads = 1}));
  auto queues = ServiceQueues::create();
  CommandSender commands = queues->command_sender();
  auto table = std::make_shared<SessionTable>([](std::string_view) {});
  auto server = std::make_unique<LocalApiServer>(runtime->executor(), kToken, table,
                                                 session_inbox(commands, [](std::string) {}));
  std::vector<OwnedFd> clients;
  const auto connect = [&] {
    auto pair = korvel::testing::socket_pair();
    server->serve(std::move(pair.b));
    EXPECT_OK(host_write_frame(pair.a.get(), server_hello_text(kToken)));
    clients.push_back(std::move(pair.a));
    return clients.back().get();
  };
  const int heavy = connect();
  const int other = connect();
  // The queued bytes once they reach `n` (they only grow while nothing is taken).
  const auto queued_reaches = [&](size_t n) {
    return korvel::testing::eventually([&] { return commands.queued_bytes() >= n; });
  };
  const std::string big = nlohmann::json{{"type", "comm_group_create"}, {"name", std::string(700 * 1024, 'x')}}.dump();
  std::thread writer([&] {
    for (int i = 0; i < 3; ++i) EXPECT_OK(host_write_frame(heavy, big));
  });
  ASSERT_TRUE(queued_reaches(big.size()));
  auto first = queues->next();
  ASSERT_TRUE(first);
  // While its first command is under way, the window's second is not taken in.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(commands.queued_bytes(), big.size());
  const std::string status = R"({"type":"core_status"})";
  ASSERT_OK(host_write_frame(other, status));
  ASSERT_TRUE(queued_reaches(big.size() + status.size()));
  auto second = queues->next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text, status);
  queues->command_done(*second);
  queues->command_done(*first);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(queued_reaches(big.size()));
    auto next = queues->next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->text, big);
    queues->command_done(*next);
  }
  writer.join();

  // Small commands go in a few at a time: the rest wait until one is done.
  for (size_t i = 0; i <= kSessionCoreCommands; ++i) ASSERT_OK(host_write_frame(heavy, status));
  ASSERT_TRUE(queued_reaches(kSessionCoreCommands * status.size()));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(commands.queued_bytes(), kSessionCoreCommands * status.size());
  auto one = queues->next();
  ASSERT_TRUE(one);
  queues->command_done(*one);
  ASSERT_TRUE(queued_reaches(kSessionCoreCommands * status.size()));

  for (auto& c : clients) c = OwnedFd();
  server->stop();
  runtime->shutdown();
}

TEST(SessionTableTest, AWindowQueueIsBoundedInBytes) {
  std::vector<std::string> lines;
  SessionTable table([&](std::string_view l) { lines.emplace_back(l); });
  auto slow = table.add();
  const std::string mib(1u << 20, 'x');
  const size_t fit = kSessionQueueBytes / mib.size();
  for (size_t i = 0; i < fit; ++i) table.deliver(mib, std::nullopt);
  EXPECT_EQ(table.count(), 1u);
  table.deliver(mib, std::nullopt);
  EXPECT_EQ(table.count(), 0u);
  EXPECT_EQ(lines.back(), "korvel-server: окно 1 не успевает читать — отключено");
  EXPECT_LE(slow.queue->bytes(), kSessionQueueBytes + 1024);
  // One text larger than the whole bound still reaches a window that keeps up.
  auto fast = table.add();
  const std::string big(kSessionQueueBytes + 1, 'y');
  table.deliver(big, std::nullopt);
  EXPECT_EQ(table.count(), 1u);
  EXPECT_EQ(fast.queue->pop(), big);
}

TEST(LogRateLimitTest, BurstPerWindowThenTheCountLeftOut) {
  LogRateLimit limit(3, 10s);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  uint64_t held = 99;
  std::vector<bool> allowed;
  for (int i = 0; i < 5; ++i) allowed.push_back(limit.allow(t0 + std::chrono::seconds(i), held));
  EXPECT_EQ(allowed, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_TRUE(limit.allow(t0 + 10s, held));
  EXPECT_EQ(held, 2u);
  EXPECT_TRUE(limit.allow(t0 + 11s, held));
  EXPECT_EQ(held, 0u);
}

TEST(SessionTableTest, AWindowThatFallsBehindIsDroppedOthersKeepReceiving) {
  std::vector<std::string> lines;
  SessionTable table([&](std::string_view l) { lines.emplace_back(l); });
  auto slow = table.add();
  auto fast = table.add();
  for (size_t i = 0; i < kSessionQueueCap; ++i) {
    table.deliver("e", std::nullopt);
    ASSERT_TRUE(fast.queue->pop());
  }
  EXPECT_EQ(table.count(), 2u);
  table.deliver("last", std::nullopt);
  EXPECT_EQ(table.count(), 1u);
  EXPECT_EQ(lines.back(), "korvel-server: окно 1 не успевает читать — отключено");
  EXPECT_EQ(fast.queue->pop(), "last");
  // What was queued for the dropped window is still written, the error last, then its
  // queue ends.
  size_t left = 0;
  std::string last;
  while (auto t = slow.queue->pop()) {
    ++left;
    last = *t;
  }
  EXPECT_EQ(left, kSessionQueueCap + 1);
  EXPECT_EQ(last, session_error_event("окно не успевает читать события — отключено"));

  // A queue whose writer has gone is dropped without a line.
  fast.queue->close_receiving();
  const size_t before = lines.size();
  table.deliver("x", std::nullopt);
  EXPECT_EQ(table.count(), 0u);
  EXPECT_EQ(lines.size(), before);
  // With no window at all the hook still sees the event.
  int seen = 0;
  route_event(table, "y", [&](std::string_view, uint64_t windows, const TextSink&) { seen += windows == 0; }, {});
  EXPECT_EQ(seen, 1);
}

TEST(IdleCheckTest, SendsOnceWhenWindowsAreGone) {
  bool prev = false;
  // Counts at successive checks → whether ui_active goes out.
  const std::vector<std::pair<size_t, bool>> steps = {{0, true}, {0, false}, {1, false}, {2, false},
                                                      {0, true}, {0, false}, {1, false}, {0, true}};
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(idle_check(prev, steps[i].first), steps[i].second) << i;
  bool fresh = false;
  EXPECT_FALSE(idle_check(fresh, 1));
  EXPECT_TRUE(idle_check(fresh, 0));
}

}  // namespace
}  // namespace korvel
