/*
 * Checks how the host routes messages, using scripted doubles for the browser, the backend and the
 * desktop. Text from the browser goes to the backend unchanged, except for requests that open a
 * dialog here; text from the server or the core goes to the browser, except for requests to open a
 * path, which the desktop handles. Dialogs answer on worker threads, so the tests wait on an Inbox
 * for what should arrive and pause before claiming that nothing did. The later tests run the same
 * routes through the whole host, over a pipe and a loopback socket.
 */
#include "host/native_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/inproc.h"
#include "host/local_frames.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using korvel::testing::TempDir;
using korvel::testing::write_file;
using namespace std::chrono_literals;

// Texts received by one side, in order, with a bounded wait for more.
class Inbox {
 public:
  // Wakes all waiters, since they may be waiting for different counts; each rechecks its own
  // condition.
  void add(std::string text) {
    std::lock_guard lock(mu_);
    texts_.push_back(std::move(text));
    cv_.notify_all();
  }
  // The texts once there are at least n of them (or whatever came within 5 s).
  std::vector<std::string> wait(size_t n) {
    // The wait gives up the lock while it sleeps, so add() can get in. On a timeout the texts so
    // far are returned, and a missing message then shows as a readable mismatch instead of a hang.
    // Extra texts are returned too, so comparing the whole list also catches a message too many.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, testing::scaled(5s), [&] { return texts_.size() >= n; });
    return texts_;
  }
  // A snapshot without waiting. It proves that something is absent only after settle() or once the
  // sending thread has been joined.
  std::vector<std::string> now() {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
};

// Shares ownership of the inbox, so a worker that still holds the backend can send after the test
// has dropped its own pointers.
class InboxBackend final : public HostBackend {
 public:
  explicit InboxBackend(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}
  void send(std::string text) override { inbox_->add(std::move(text)); }

 private:
  std::shared_ptr<Inbox> inbox_;
};

// A desktop whose dialogs answer from a script, recording what they were asked.
struct FakeDesktop {
  std::shared_ptr<Inbox> asked = std::make_shared<Inbox>();   // "folder", "file:1", "qr:<path>", "open:<path>"
  std::shared_ptr<Inbox> hooked = std::make_shared<Inbox>();  // "<windows> <event>"
  // Two layers: an error means the dialog could not be shown, an empty optional means the user
  // cancelled. Cancelling is the default.
  Result<std::optional<std::string>> answer = std::optional<std::string>();
  Result<std::string> qr = std::string("code");

  // The closures share the inboxes but copy `answer` and `qr` as they are now. Set both before
  // calling this; a later change does not reach a desktop already made.
  HostDesktop make() const {
    HostDesktop d;
    d.pick_folder = [asked = asked, answer = answer] {
      asked->add("folder");
      return answer;
    };
    d.pick_image_file = [asked = asked, answer = answer](bool pictures) {
      // The flag is recorded to tell the two uses apart: scan_qr asks with 1, pick_file with 0.
      asked->add(fmt::format("file:{}", pictures ? 1 : 0));
      return answer;
    };
    d.qr_from_image = [asked = asked, qr = qr](const std::filesystem::path& p) {
      asked->add("qr:" + p.string());
      return qr;
    };
    d.open_path = [asked = asked](std::string_view p, std::function<void(int)>) { asked->add("open:" + std::string(p)); };
    // The reply is sent before the event is recorded, so a reply that leaked to the browser would
    // already be in its inbox when the test looks.
    d.notify_hook = [hooked = hooked](std::string_view event, uint64_t windows, const TextSink& replies) {
      replies(R"({"type":"notify_shown"})");  // must go nowhere
      hooked->add(fmt::format("{} {}", windows, event));
    };
    return d;
  }
};

// Records exit codes as text instead of ending the process. The hook returns to its caller, so a
// second exit would show as a second entry.
struct Exits {
  std::shared_ptr<Inbox> codes = std::make_shared<Inbox>();
  ProcessExit hook() const {
    return [codes = codes](int code) { codes->add(std::to_string(code)); };
  }
};

struct Harness {
  std::shared_ptr<Inbox> backend_in = std::make_shared<Inbox>();
  std::shared_ptr<Inbox> browser_in = std::make_shared<Inbox>();
  // Built from `backend_in`, which therefore has to be declared above it: members are initialised
  // in order of declaration.
  std::shared_ptr<HostBackend> backend = std::make_shared<InboxBackend>(backend_in);
  FakeDesktop desktop;
  Exits exits;

  // Makes a new environment from the desktop as it stands, so script the dialogs first. A test
  // that needs a data directory or an input descriptor sets it on the copy it gets.
  HostEnv env() const {
    HostEnv e;
    e.browser = make_sink([in = browser_in](std::string text) { in->add(std::move(text)); });
    e.desktop = desktop.make();
    e.exit = exits.hook();
    return e;
  }
};

// Lets a dialog worker that was asked finish whatever it would still send.
void settle() { std::this_thread::sleep_for(100ms); }

TEST(NativeHostTest, BrowserFramesPassUnchangedExceptTheLocalRequests) {
  // Near misses of the local requests: a longer type that begins with "scan_qr", a type that is a
  // number, an array, and text that is no JSON at all. The row with odd spacing shows that the
  // text is forwarded as it came and not parsed and written anew.
  const std::string texts[] = {
      "",
      "not json",
      "[1,2]",
      R"({"a":1})",
      R"({"type":5})",
      R"({"type":"scan_qr_later"})",
      R"( {"type" : "core_status"} )",
      R"({"path":"/etc","type":"open_path"})",  // only the backend may ask to open a path
  };
  Harness h;
  const HostEnv env = h.env();
  for (const auto& t : texts) host_dispatch_browser(t, h.backend, env);
  // A dialog opened by mistake would be asked on another thread, so it is given time to show up
  // before the checks for emptiness.
  settle();
  EXPECT_EQ(h.backend_in->now(), std::vector<std::string>(std::begin(texts), std::end(texts)));
  EXPECT_TRUE(h.desktop.asked->now().empty());
  EXPECT_TRUE(h.browser_in->now().empty());
}

// The answer goes to the backend and not to the browser that asked. A chosen folder is reported as
// file_picked too, so the purpose is what tells the backend why a path was chosen. A missing
// purpose or one that is not a string, such as 7, is sent as an empty string.
TEST(NativeHostTest, ConfirmedPickersSendFilePickedWithTheirPurpose) {
  struct Case {
    std::string request;
    std::string asked;
    std::string sent;
  };
  const Case cases[] = {
      {R"({"purpose":"avatar","type":"pick_file"})", "file:0",
       R"({"path":"/home/u/Фото 1.png","purpose":"avatar","type":"file_picked"})"},
      {R"({"type":"pick_file"})", "file:0", R"({"path":"/home/u/Фото 1.png","purpose":"","type":"file_picked"})"},
      {R"({"purpose":7,"type":"pick_dir"})", "folder",
       R"({"path":"/home/u/Фото 1.png","purpose":"","type":"file_picked"})"},
      {R"({"purpose":"share","type":"pick_dir"})", "folder",
       R"({"path":"/home/u/Фото 1.png","purpose":"share","type":"file_picked"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Harness h;
    h.desktop.answer = std::optional<std::string>("/home/u/Фото 1.png");
    host_dispatch_browser(c.request, h.backend, h.env());
    // Once the answer has arrived, the dialog must have been asked already, so the next line can
    // look without waiting.
    EXPECT_EQ(h.backend_in->wait(1), std::vector<std::string>{c.sent});
    EXPECT_EQ(h.desktop.asked->now(), std::vector<std::string>{c.asked});
    EXPECT_TRUE(h.browser_in->now().empty());
  }
}

TEST(NativeHostTest, ScanQrSendsTheCodeOrTellsTheBrowserWhy) {
  {
    Harness h;
    h.desktop.answer = std::optional<std::string>("/tmp/qr.png");
    h.desktop.qr = std::string("endpointabc");
    host_dispatch_browser(R"({"type":"scan_qr"})", h.backend, h.env());
    EXPECT_EQ(h.backend_in->wait(1), std::vector<std::string>{R"({"text":"endpointabc","type":"use_code"})"});
    // The path chosen in the dialog is the one handed to the QR reader, in that order.
    EXPECT_EQ(h.desktop.asked->now(), (std::vector<std::string>{"file:1", "qr:/tmp/qr.png"}));
  }
  {
    Harness h;
    h.desktop.answer = std::optional<std::string>("/tmp/cat.png");
    // The error carries a cause, so the test can show that the inner text "деталь" stays out of
    // the browser's message.
    h.desktop.qr = fail(Error(ErrorKind::kNotFound, "QR-код на картинке не найден").with_cause(Error(ErrorKind::kIo, "деталь")));
    host_dispatch_browser(R"({"type":"scan_qr"})", h.backend, h.env());
    // The top-level message only, straight to the browser.
    EXPECT_EQ(h.browser_in->wait(1), std::vector<std::string>{R"({"text":"QR-код на картинке не найден","type":"error"})"});
    settle();
    EXPECT_TRUE(h.backend_in->now().empty());
  }
}

TEST(NativeHostTest, CancelledDialogsSendNothingAndBrokenOnesSayWhy) {
  for (const char* request : {R"({"type":"scan_qr"})", R"({"type":"pick_dir"})", R"({"type":"pick_file"})"}) {
    SCOPED_TRACE(request);
    Harness cancelled;
    host_dispatch_browser(request, cancelled.backend, cancelled.env());
    // Without this wait the checks below could pass merely because the worker had not run yet.
    cancelled.desktop.asked->wait(1);
    settle();
    EXPECT_TRUE(cancelled.backend_in->now().empty());
    EXPECT_TRUE(cancelled.browser_in->now().empty());
    EXPECT_EQ(cancelled.desktop.asked->now().size(), 1u);  // no QR read after a cancel

    Harness broken;
    // Set before env() is called on the next line, which copies the answer into the dialogs.
    broken.desktop.answer = fail(ErrorKind::kNotFound, "нет программы для диалога выбора: нужен zenity или kdialog");
    host_dispatch_browser(request, broken.backend, broken.env());
    EXPECT_EQ(broken.browser_in->wait(1),
              std::vector<std::string>{
                  R"({"text":"нет программы для диалога выбора: нужен zenity или kdialog","type":"error"})"});
    settle();
    EXPECT_TRUE(broken.backend_in->now().empty());
  }
}

// Deciding by a search for the word would go wrong on the rows where "open_path" is a key, a chat
// text or an array element. A request whose path is missing or not a string is still recognised,
// with an empty path; nullopt is kept for texts that are no such request.
TEST(NativeHostTest, OpenPathRequestsAreRecognisedOnlyByTheirType) {
  struct Case {
    std::string text;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {R"({"path":"/home/u/a b","type":"open_path"})", "/home/u/a b"},
      {R"({"type":"open_path"})", ""},
      {R"({"path":3,"type":"open_path"})", ""},
      {R"({"open_path":"/x","type":"toast"})", std::nullopt},
      {R"({"text":"open_path","type":"chat"})", std::nullopt},
      {R"({"text":"\"open_path\"","type":"chat"})", std::nullopt},
      {R"(["open_path"])", std::nullopt},
      {R"({"type":"open_path")", std::nullopt},  // broken
      {R"({"type":"open_pathx"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(open_path_request(c.text), c.path);
  }
}

class SocketPair {
 public:
  SocketPair() {
    int fds[2];
    // EXPECT and not ASSERT, because gtest's fatal assertions return from the function and cannot
    // be used in a constructor.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = OwnedFd(fds[0]);
    b = OwnedFd(fds[1]);
  }
  OwnedFd a, b;
};

TEST(NativeHostTest, RelayPassesServerFramesOpensPathsAndEndsWithTheServer) {
  Harness h;
  SocketPair pair;
  const HostEnv env = h.env();
  // release() takes the descriptor out of the pair, so the OwnedFd made inside the thread is its
  // only owner and it is not closed twice.
  std::thread relay(
      [fd = pair.a.release(), env] { host_relay_service(OwnedFd(fd), env.browser, env.desktop, env.exit); });
  const std::string frames[] = {
      R"({"type":"core_status","version":"1"})",
      R"({"path":"/srv/f.txt","type":"open_path"})",
      R"({"open_path":"x","type":"toast"})",
      "",
  };
  // The frames wait in the socket's buffer, so the relay still delivers them all after the
  // server's end is closed below.
  for (const auto& f : frames) ASSERT_OK(host_write_frame(pair.b.get(), f));
  ::testing::internal::CaptureStderr();
  pair.b = OwnedFd();
  // Joined before the captured text is read, so that the relay's last line is complete and the
  // inboxes no longer change.
  relay.join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "korvel-host: служба korvel-server отключилась\n");
  EXPECT_EQ(h.exits.codes->now(), std::vector<std::string>{"0"});
  // The second frame went to the desktop alone. The third merely has a key named open_path and
  // passes, as does the empty one.
  EXPECT_EQ(h.browser_in->now(), (std::vector<std::string>{frames[0], frames[2], frames[3]}));
  EXPECT_EQ(h.desktop.asked->now(), std::vector<std::string>{"open:/srv/f.txt"});
}

TEST(NativeHostTest, RelayEndsOnABrokenServerFrameLikeOnAClose) {
  Harness h;
  SocketPair pair;
  const HostEnv env = h.env();
  std::thread relay(
      [fd = pair.a.release(), env] { host_relay_service(OwnedFd(fd), env.browser, env.desktop, env.exit); });
  // A payload that is not UTF-8; the connection stays open.
  const char bad[] = {2, 0, 0, 0, '\xff', '\xfe'};
  ::testing::internal::CaptureStderr();
  // A length of 2, then ff fe, bytes that never occur in UTF-8.
  ASSERT_EQ(::write(pair.b.get(), bad, sizeof bad), static_cast<ssize_t>(sizeof bad));
  // The server's end is still open here, so the join can return only if the relay ended because of
  // the frame itself. It reports this with the same line and code as a closed connection.
  relay.join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "korvel-host: служба korvel-server отключилась\n");
  EXPECT_EQ(h.exits.codes->now(), std::vector<std::string>{"0"});
  EXPECT_TRUE(h.browser_in->now().empty());
}

TEST(NativeHostTest, ServiceBackendKeepsFramesWholeAcrossThreads) {
  SocketPair pair;
  Exits exits;
  auto backend = service_backend(std::move(pair.a), exits.hook());
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      // The padding grows by 300 bytes per thread, so frames of different sizes compete for the
      // socket.
      for (int i = 0; i < kEach; ++i) backend->send(fmt::format(R"({{"i":{},"t":{},"pad":"{}"}})", i, t, std::string(t * 300, 'x')));
    });
  }
  int got = 0;
  std::vector<int> next(kThreads, 0);
  // Reading goes on while the senders run; if they were joined first, a full socket buffer could
  // block them for good.
  while (got < kThreads * kEach) {
    auto frame = host_read_frame(pair.b.get());
    ASSERT_OK(frame);
    ASSERT_TRUE(frame->has_value());
    // Interleaved writes would put a wrong length or another frame's text here, and the parse
    // would fail.
    auto doc = nlohmann::json::parse(**frame);
    const int t = doc["t"].get<int>();
    const int i = doc["i"].get<int>();
    EXPECT_EQ(i, next[t]++);  // each thread's frames in its own order
    ++got;
  }
  for (auto& s : senders) s.join();
  EXPECT_TRUE(exits.codes->now().empty());
}

TEST(NativeHostTest, ServiceBackendEndsTheHostWhenTheServerIsGone) {
  // The setting belongs to the whole process, so it stays in force for tests that run later in it.
  std::signal(SIGPIPE, SIG_IGN);  // as in the program
  SocketPair pair;
  Exits exits;
  auto backend = service_backend(std::move(pair.a), exits.hook());
  pair.b = OwnedFd();
  ::testing::internal::CaptureStderr();
  backend->send(R"({"type":"core_status"})");
  // The failure is reported and the exit hook called before send() returns, so neither check needs
  // to wait.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("korvel-host: запись в службу: ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(exits.codes->now(), std::vector<std::string>{"0"});
}

// A pipe holding the given bytes followed by the end of input.
OwnedFd input_of(std::string_view bytes) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Written before anyone reads, so the bytes must fit into the pipe's buffer, or this call would
  // block.
  EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  return OwnedFd(fds[0]);
}

// The same layout, low byte first: the casts keep the lowest eight bits of each shifted value, so
// a text of 300 bytes starts with 2c 01 00 00.
std::string frame_bytes(std::string_view text) {
  const uint32_t n = static_cast<uint32_t>(text.size());
  std::string out{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                  static_cast<char>(n >> 24)};
  return out + std::string(text);
}

TEST(NativeHostTest, BrowserLoopEndsCleanlyAtTheEndOfInputAndFailsOnABrokenFrame) {
  {
    Harness h;
    // Two whole frames, then two of the four length bytes. A stream cut inside the length counts
    // as ended, so the loop still succeeds, and the empty frame is forwarded like the other.
    OwnedFd in = input_of(frame_bytes(R"({"type":"a"})") + frame_bytes("") + std::string("\x01\x00", 2));
    HostEnv env = h.env();
    // The environment only borrows the descriptor number; `in` has to stay open until the loop
    // returns.
    env.input_fd = in.get();
    EXPECT_OK(host_browser_loop(h.backend, env));
    EXPECT_EQ(h.backend_in->now(), (std::vector<std::string>{R"({"type":"a"})", ""}));
  }
  {
    Harness h;
    OwnedFd in = input_of(frame_bytes(R"({"type":"a"})") + std::string("\x01\x00\x00\x04", 4));
    HostEnv env = h.env();
    env.input_fd = in.get();
    auto r = host_browser_loop(h.backend, env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "слишком большой кадр: 67108865");
  }
  {
    Harness h;
    // Five bytes are announced and two arrive, so the stream ends inside the payload, which is an
    // error.
    OwnedFd in = input_of(std::string("\x05\x00\x00\x00", 4) + "ab");
    HostEnv env = h.env();
    env.input_fd = in.get();
    EXPECT_FALSE(host_browser_loop(h.backend, env));
  }
}

TEST(NativeHostTest, BrowserLoopNeverWaitsForAnOpenDialog) {
  Harness h;
  HostEnv env = h.env();
  // A folder dialog the user keeps open until the test lets it go.
  auto gate = std::make_shared<std::promise<void>>();
  // Records that it was opened, then blocks its worker until the promise is fulfilled. The closure
  // holds its own copies of the inbox pointer and the shared future.
  env.desktop.pick_folder = [opened = h.desktop.asked, released = gate->get_future().share()] {
    opened->add("folder");
    released.wait();
    return Result<std::optional<std::string>>(std::optional<std::string>("/late"));
  };
  OwnedFd in = input_of(frame_bytes(R"({"type":"pick_dir"})") + frame_bytes(R"({"type":"after"})"));
  env.input_fd = in.get();
  EXPECT_OK(host_browser_loop(h.backend, env));  // returns at the end of input, dialog still open
  EXPECT_EQ(h.desktop.asked->wait(1), std::vector<std::string>{"folder"});
  // The frame sent after the request has overtaken it, because the dialog still holds back its
  // answer.
  EXPECT_EQ(h.backend_in->now(), std::vector<std::string>{R"({"type":"after"})"});
  gate->set_value();
  // The answer still reaches the backend although the loop has already returned, and it comes
  // last.
  EXPECT_EQ(h.backend_in->wait(2).back(), R"({"path":"/late","purpose":"","type":"file_picked"})");
}

TEST(NativeHostTest, CoreOutputPassesTheHookThenOpensOrForwards) {
  Harness h;
  const HostEnv env = h.env();
  const std::string events[] = {
      R"({"type":"badges","comm":1})",
      R"({"path":"/data/x.pdf","type":"open_path"})",
      R"({"kind":"open_path","type":"toast"})",
  };
  for (const auto& e : events) host_core_output(e, env.browser, env.desktop);
  // The hook sees all three events, with a window count of 1, including the open_path request that
  // never reaches the browser.
  EXPECT_EQ(h.desktop.hooked->now(), (std::vector<std::string>{"1 " + events[0], "1 " + events[1], "1 " + events[2]}));
  EXPECT_EQ(h.browser_in->now(), (std::vector<std::string>{events[0], events[2]}));
  EXPECT_EQ(h.desktop.asked->now(), std::vector<std::string>{"open:/data/x.pdf"});
}

TEST(NativeHostTest, CoreHeldByAnotherProcessTellsTheBrowserAndEndsWithOne) {
  TempDir dir;
  // The lock is held through this object, so it has to stay in scope until host_run has returned.
  // The inner optional is checked as well: success alone does not say that the lock was obtained.
  auto held = core_lock_acquire(dir.path());
  ASSERT_OK(held);
  ASSERT_TRUE(held->has_value());
  Harness h;
  HostEnv env = h.env();
  env.data_dir = dir.path();
  env.start.program = dir / "korvel-server";  // none: no server can be started
  OwnedFd in = input_of("");
  env.input_fd = in.get();
  ::testing::internal::CaptureStderr();
  // Failing to start is returned as a code, while the reason goes to the browser and leaves stderr
  // empty.
  EXPECT_EQ(host_run(env), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(h.browser_in->now(),
            std::vector<std::string>{R"({"text":"ядро Korvel уже запущено другим процессом, но не отвечает","type":"error"})"});
}

TEST(NativeHostTest, StartFailuresAreReportedWithTheirChain) {
  TempDir dir;
  write_file(dir / "file", "x");
  Harness h;
  HostEnv env = h.env();
  // A directory cannot be created below a regular file, not even by root, so the start fails
  // whoever runs the test.
  env.data_dir = dir / "file" / "data";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(host_run(env), 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("Error: ")) << err;
  // Unlike the case of a core that is already running, this failure is told on stderr alone.
  EXPECT_TRUE(h.browser_in->now().empty());
}

// A stand-in server: a listener whose port is in the data directory's port file.
TEST(NativeHostTest, ServiceModeSendsBrowserInfoFirstAndRelaysBothWays) {
  TempDir dir;
  OwnedFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  // The listener and this file must both be there before the host starts, since it takes the port
  // and the token from here.
  write_file(dir / "korvel-server.port", fmt::format(R"({{"port":{},"token":"tok"}})", ntohs(addr.sin_port)));

  Harness h;
  h.desktop.answer = std::optional<std::string>("/d");
  HostEnv env = h.env();
  env.data_dir = dir.path();
  int in_pipe[2];
  ASSERT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
  OwnedFd in_read(in_pipe[0]), in_write(in_pipe[1]);
  env.input_fd = in_read.get();
  int code = -1;
  // `code` is a plain int, written by this thread and read only after the join.
  std::thread host([&] { code = host_run(env); });

  pollfd p{listener.get(), POLLIN, 0};
  // Bounds the wait: if the host never connects, the test fails after five seconds instead of
  // hanging in accept.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  OwnedFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_OK(host_write_frame(in_write.get(), R"({"type":"core_status"})"));
  ASSERT_OK(host_write_frame(in_write.get(), R"({"purpose":"p","type":"pick_dir"})"));
  std::vector<std::string> got;
  // The order of all four is fixed. The host sends two frames of its own before it relays any from
  // the browser, and core_status is forwarded before the loop reads the request that opens the
  // dialog.
  for (int i = 0; i < 4; ++i) {
    auto f = host_read_frame(server.get());
    ASSERT_OK(f);
    ASSERT_TRUE(f->has_value());
    got.push_back(**f);
  }
  EXPECT_EQ(got[0], R"({"token":"tok","type":"server_hello"})");
  EXPECT_EQ(got[1], browser_info_text());
  EXPECT_EQ(got[2], R"({"type":"core_status"})");
  EXPECT_EQ(got[3], R"({"path":"/d","purpose":"p","type":"file_picked"})");

  // The other direction: a frame from the server reaches the browser as it is.
  ASSERT_OK(host_write_frame(server.get(), R"({"type":"core_status","uptime_s":1})"));
  EXPECT_EQ(h.browser_in->wait(1), std::vector<std::string>{R"({"type":"core_status","uptime_s":1})"});

  in_write = OwnedFd();  // the browser goes away
  host.join();
  // The end of the browser's input is a normal end. host_run returns 0 here without using the exit
  // hook.
  EXPECT_EQ(code, 0);
  ::testing::internal::CaptureStderr();
  server = OwnedFd();  // now the server: the relay ends too
  // The relay runs on after host_run has returned, and ends through the exit hook on its own
  // thread, hence the wait.
  EXPECT_EQ(h.exits.codes->wait(1), std::vector<std::string>{"0"});
  ::testing::internal::GetCapturedStderr();
}

TEST(NativeHostTest, BrowserInfoNamesThisSystem) {
  // The version is spelled out, so this line has to change whenever the host's version does.
  EXPECT_EQ(browser_info_text(), R"({"platform":"linux","type":"browser_info","version":"1.0.9"})");
}

}  // namespace
}  // namespace korvel
