// The real korvel-server program on temporary data directories.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "host/local_api.h"
#include "host/local_frames.h"
#include "host/service_conn.h"
#include "tests/support/local_sockets.h"
#include "tests/support/run_program.h"
#include "tests/support/server_process.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using korvel::testing::TempDir;
using korvel::testing::file_mode;
using korvel::testing::read_file;
using korvel::testing::readme_stop_command;
using namespace std::chrono_literals;

// One run of the program with its output in files; killed at the end.
using Program = korvel::testing::ServerProgram;

OwnedFd connect_raw(const std::filesystem::path& dir) {
  auto info = read_service_port_file(dir);
  EXPECT_TRUE(info);
  if (!info) return OwnedFd();
  OwnedFd fd = korvel::testing::connect_loopback_port(info->port);
  EXPECT_TRUE(fd);
  return fd;
}

// The frames on `fd` until one whose "type" is `type` arrives within `limit`.
std::optional<nlohmann::json> wait_event(int fd, std::string_view type, std::chrono::milliseconds limit = 20s) {
  FrameReadLimits l;
  l.deadline = std::chrono::steady_clock::now() + testing::scaled(limit);
  for (;;) {
    auto f = host_read_frame(fd, l);
    if (!f || !*f) return std::nullopt;
    auto doc = json::parse(**f);
    if (doc && doc->is_object() && doc->value("type", "") == type) return *doc;
  }
}

bool closed_without_frame(int fd) {
  FrameReadLimits l;
  l.deadline = std::chrono::steady_clock::now() + testing::scaled(10s);
  auto f = host_read_frame(fd, l);
  return f && !f->has_value();
}

TEST(ServerProgramTest, PrintsItsVersion) {
  TempDir tmp;
  for (auto args : {std::vector<std::string>{"-V"}, {"--headless", "--version", "--data-dir", "/nonexistent"}}) {
    Program p(tmp, args, "v");
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_EQ(p.out(), "korvel-server 1.0.9\n");
  }
  EXPECT_FALSE(std::filesystem::exists("/nonexistent"));
}

TEST(ServerProgramTest, HeadlessServerAdmitsOnlyTheRightHelloAndIsTheOnlyOne) {
  TempDir tmp;
  const auto dir = tmp / "data";
  Program server(tmp, {"--headless", "--data-dir", dir.string()}, "server");
  ASSERT_TRUE(server.stderr_has("ядро запущено, каталог " + dir.string())) << server.err();
  EXPECT_EQ(file_mode(dir / "korvel-server.port"), 0600u);
  EXPECT_EQ(read_file(dir / "core.lock"), std::to_string(server.pid()));
  EXPECT_FALSE(read_file(dir / "server.stamp").empty());
  auto info = read_service_port_file(dir);
  ASSERT_OK(info);

  {
    OwnedFd fd = connect_raw(dir);
    ASSERT_OK(host_write_frame(fd.get(), server_hello_text(std::string(64, '0'))));
    EXPECT_TRUE(closed_without_frame(fd.get()));
    EXPECT_TRUE(server.stderr_has("korvel-server: подключение отклонено: неверный токен\n"));
  }
  {
    OwnedFd fd = connect_raw(dir);
    ASSERT_OK(host_write_frame(fd.get(), R"({"type":"core_status","token":")" + info->token + "\"}"));
    EXPECT_TRUE(closed_without_frame(fd.get()));
    EXPECT_TRUE(server.stderr_has("korvel-server: подключение отклонено: первый кадр — не server_hello\n"));
  }
  {
    // The client side of the program's own library: owner check, hello, then a command.
    auto conn = connect_service(dir);
    ASSERT_OK(conn);
    ASSERT_OK(host_write_frame(conn->get(), R"({"type":"core_status"})"));
    auto status = wait_event(conn->get(), "core_status");
    ASSERT_TRUE(status) << server.err();
    EXPECT_EQ(status->value("version", ""), "1.0.9");
    EXPECT_TRUE(server.stderr_has("korvel-server: окно 1 подключено (окон: 1)\n"));
  }
  EXPECT_TRUE(server.stderr_has("korvel-server: окно 1 отключено (окон: 0)\n"));

  const std::string port_before = read_file(dir / "korvel-server.port");
  // A subcommand counts only as the first argument, and arguments the server does not
  // know are ignored: each of these runs the server, which finds the directory served.
  const std::string busy = fmt::format("korvel-server: ядро каталога {} уже запущено (pid Some({}))\n", dir.string(),
                                       server.pid());
  const std::vector<std::vector<std::string>> serving = {
      {"--data-dir", dir.string(), "--headless"},
      {"--data-dir", dir.string(), "console"},
      {"extra", "--bogus", "--data-dir", dir.string(), "--data-dir", "/nonexistent"},
  };
  for (size_t i = 0; i < serving.size(); ++i) {
    SCOPED_TRACE(i);
    Program second(tmp, serving[i], "second" + std::to_string(i));
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_EQ(second.err(), busy);
  }
  EXPECT_FALSE(std::filesystem::exists("/nonexistent"));
  EXPECT_EQ(read_file(dir / "korvel-server.port"), port_before);
  EXPECT_EQ(read_file(dir / "core.lock"), std::to_string(server.pid()));

  // The console is one more window: it connects, streams the log and shows the status.
  Program console(tmp, {"console", "--data-dir", dir.string()}, "console");
  EXPECT_TRUE(console.stdout_has("Консоль ядра Korvel — " + dir.string() + " (Ctrl+C — выход)\n"));
  EXPECT_TRUE(console.stdout_has(" подключено к службе\n"));
  EXPECT_TRUE(console.stdout_has(" ядро 1.0.9 · работает 0ч00м")) << console.out();
  EXPECT_TRUE(server.stderr_has("korvel-server: окно 2 подключено (окон: 1)\n"));
}

// Two headless servers pair through their local APIs: the pairing text of A's "link_qr"
// is used as a code on B's.
TEST(ServerProgramTest, TwoServersPairThroughTheirLocalApis) {
  TempDir tmp;
  korvel::testing::ServerDevice a(tmp, "a"), b(tmp, "b");
  // Both links run before any code is made or used.
  ASSERT_TRUE(a.wait_online()) << a.program().err();
  ASSERT_TRUE(b.wait_online()) << b.program().err();
  ASSERT_OK(korvel::testing::pair_devices(a, b));
  auto conn_b = connect_service(b.dir());
  ASSERT_OK(conn_b);

  // B's status shows A reachable once its connector has checked it.
  bool reachable = false;
  for (int i = 0; i < 40 && !reachable; ++i) {
    ASSERT_OK(host_write_frame(conn_b->get(), R"({"type":"core_status"})"));
    auto st = wait_event(conn_b->get(), "core_status", 10s);
    ASSERT_TRUE(st);
    const auto& link = (*st)["link"];
    if (link.is_object() && link.contains("devices") && link["devices"].is_array()) {
      for (const auto& d : link["devices"]) reachable = reachable || (d.is_object() && d.value("ok", false));
    }
    if (!reachable) std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(reachable) << b.program().err();
}

TEST(ServerProgramTest, TakesOverALeftLockAndConsoleWaitsForAServer) {
  TempDir tmp;
  const auto dir = tmp / "data";
  std::filesystem::create_directories(dir);
  korvel::testing::write_file(dir / "core.lock", "999999999");
  Program console(tmp, {"console", "--data-dir", dir.string()}, "console");
  // The line carries the system's reason after the file's name.
  EXPECT_TRUE(console.stdout_has(" служба не отвечает на сокете: ")) << console.out();
  EXPECT_TRUE(console.stdout_has("korvel-server.port: ")) << console.out();
  // It names the command that starts the server of this directory.
  EXPECT_TRUE(console.stdout_has(" — запустите службу: korvel-server --data-dir " + dir.string() + "\n"));

  Program server(tmp, {"--headless", "--data-dir", dir.string()}, "server");
  ASSERT_TRUE(server.stderr_has("ядро запущено")) << server.err();
  EXPECT_EQ(read_file(dir / "core.lock"), std::to_string(server.pid()));
  EXPECT_TRUE(console.stdout_has(" подключено к службе\n", 30s)) << console.out();
}

// Once the server has stopped, core.lock names no process: a clean stop empties it, and
// an id a crash left (or one that now belongs to another program) is not taken for the
// holder, neither by the programs nor by the README's stop command.
TEST(ServerProgramTest, CoreLockNamesNoProcessOnceTheServerIsGone) {
  TempDir tmp;
  const auto dir = tmp / "data";
  const std::string stop = readme_stop_command(dir);
  ASSERT_NE(stop.find(dir.string() + "/core.lock"), std::string::npos) << stop;
  auto run_stop = [&] { return korvel::testing::run_program_status({"sh", "-c", stop + " 2>/dev/null"}); };

  {
    Program server(tmp, {"--headless", "--data-dir", dir.string()}, "server");
    ASSERT_TRUE(server.stderr_has("ядро запущено")) << server.err();
    EXPECT_EQ(core_lock_holder(dir), static_cast<uint32_t>(server.pid()));
    auto stopped = run_stop();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->status, 0);
    EXPECT_EQ(server.wait_exit(40s), 0) << server.err();
    EXPECT_TRUE(server.stderr_has("korvel-server: ядро остановлено")) << server.err();
    EXPECT_EQ(read_file(dir / "core.lock"), "");
    EXPECT_EQ(core_lock_holder(dir), std::nullopt);
  }
  {
    Program crashed(tmp, {"--headless", "--data-dir", dir.string()}, "crashed");
    ASSERT_TRUE(crashed.stderr_has("ядро запущено")) << crashed.err();
    const std::string left = std::to_string(crashed.pid());
    crashed.kill();
    EXPECT_EQ(read_file(dir / "core.lock"), left);
    EXPECT_EQ(core_lock_holder(dir), std::nullopt);
  }
  // The id now belongs to a program of someone else's: nothing reaches it.
  Program other(std::filesystem::path("/bin/sleep"), tmp, {"60"}, "other");
  korvel::testing::write_file(dir / "core.lock", std::to_string(other.pid()));
  EXPECT_EQ(core_lock_holder(dir), std::nullopt);
  auto refused = run_stop();
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->status, 0);
  EXPECT_EQ(other.wait_exit(1s), std::nullopt) << "the stop command ended an unrelated process";
}

TEST(ServerProgramTest, AFailedStartEndsWithCodeOne) {
  TempDir tmp;
  // The data directory cannot be made: a file is in the way.
  korvel::testing::write_file(tmp / "file", "x");
  Program p(tmp, {"--headless", "--data-dir", (tmp / "file" / "data").string()}, "fail");
  EXPECT_EQ(p.wait_exit(), 1);
  EXPECT_EQ(p.err().rfind("korvel-server: ", 0), 0u) << p.err();
  EXPECT_EQ(p.err().find("ядро запущено"), std::string::npos);
}

// Two data directories under one HOME would share its Cloud folder (~/Korvel/Облако):
// the second server is refused with the reason and the way out, and touches nothing of
// the first; with a cloud_dir of its own it starts, and the lock passes on once the first
// has ended.
TEST(ServerProgramTest, ACloudFolderServesOneDataDirectory) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "home");
  const auto cloud = tmp / "home" / "Korvel" / "Облако";
  const auto first_dir = tmp / "first";
  const auto second_dir = tmp / "second";
  const std::vector<std::string> home = {"HOME=" + (tmp / "home").string()};
  std::optional<Program> first;
  first.emplace(tmp, std::vector<std::string>{"--headless", "--data-dir", first_dir.string()}, "first", home);
  ASSERT_TRUE(first->stderr_has("ядро запущено")) << first->err();
  const std::string held = std::to_string(first->pid()) + "\n" + first_dir.string() + "\n";
  EXPECT_EQ(read_file(cloud / ".korvel-cloud.lock"), held);

  {
    Program second(tmp, {"--headless", "--data-dir", second_dir.string()}, "second", home);
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(second.err().find("korvel-server: папка Облака " + cloud.string() + " уже занята каталогом данных " +
                                first_dir.string() + " (pid " + std::to_string(first->pid()) + ")"),
              std::string::npos)
        << second.err();
    EXPECT_NE(second.err().find("cloud_dir в " + (second_dir / "client.json").string()), std::string::npos);
    EXPECT_EQ(second.err().find("ядро запущено"), std::string::npos);
    EXPECT_EQ(read_file(cloud / ".korvel-cloud.lock"), held);
  }
  {
    korvel::testing::write_file(second_dir / "client.json",
                                json::dump_compact(json::Json{{"cloud_dir", (tmp / "second-cloud").string()}}));
    Program second(tmp, {"--headless", "--data-dir", second_dir.string()}, "second-own", home);
    EXPECT_TRUE(second.stderr_has("ядро запущено")) << second.err();
    EXPECT_TRUE(std::filesystem::exists(tmp / "second-cloud" / ".korvel-cloud.lock"));
  }
  first.reset();
  std::filesystem::remove(second_dir / "client.json");
  Program again(tmp, {"--headless", "--data-dir", second_dir.string()}, "second-after", home);
  EXPECT_TRUE(again.stderr_has("ядро запущено")) << again.err();
  EXPECT_EQ(read_file(cloud / ".korvel-cloud.lock"), std::to_string(again.pid()) + "\n" + second_dir.string() + "\n");
}

// No relay is named (the build names none, and the tests' variable is empty): the log
// says so once, and the link never tries an address.
TEST(ServerProgramTest, WithoutARelayTheLogSaysSoOnce) {
  TempDir tmp;
  Program server(tmp, {"--headless", "--data-dir", (tmp / "data").string()}, "server");
  ASSERT_TRUE(server.stderr_has("link: relay не задан (KORVEL_RELAY_URL) — устройства связываются только напрямую\n"))
      << server.err();
  const std::string err = server.err();
  EXPECT_EQ(err.find("relay не задан"), err.rfind("relay не задан"));
  EXPECT_EQ(err.find("Could not resolve"), std::string::npos);
}

TEST(ServerProgramTest, PairWithoutACodeSaysSo) {
  TempDir tmp;
  Program pair(tmp, {"pair", "--data-dir", (tmp / "none").string()}, "pair");
  EXPECT_EQ(pair.wait_exit(), 3);
  EXPECT_EQ(pair.err(), "Кода привязки ещё нет: служба запускается (или не запущена). Повторите через минуту.\n");
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// The resident set of a process in KiB, from /proc/<pid>/status; 0 when unknown.
// A field of /proc/<pid>/status in KiB: "VmRSS:" (resident now) or "VmHWM:" (the most
// it has been resident).
uint64_t status_kib(pid_t pid, std::string_view field) {
  const std::string status = read_file(std::filesystem::path("/proc") / std::to_string(pid) / "status");
  const auto at = status.find(field);
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + field.size(), nullptr, 10);
}

TEST(ServerProgramHardening, StopsInOrderOnSigtermSigintAndSighup) {
  // SIGHUP: the terminal the server was started from was closed.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    TempDir tmp;
    const auto dir = tmp / "data";
    Program server(tmp, {"--headless", "--data-dir", dir.string()}, "server");
    ASSERT_TRUE(server.stderr_has("ядро запущено")) << server.err();
    auto conn = connect_service(dir);
    ASSERT_OK(conn);
    ASSERT_TRUE(server.stderr_has("окно 1 подключено"));
    ASSERT_EQ(::kill(server.pid(), sig), 0);
    EXPECT_EQ(server.wait_exit(60s), 0) << server.err();
    EXPECT_TRUE(server.stderr_has("korvel-server: ядро остановлено\n", 1s)) << server.err();
    EXPECT_NE(server.err().find(fmt::format("korvel-server: сигнал {} — ядро останавливается\n", sig)),
              std::string::npos);
    // The window may have had events before the stop; then its stream ends.
    FrameReadLimits l;
    l.deadline = std::chrono::steady_clock::now() + testing::scaled(10s);
    Result<std::optional<std::string>> f;
    do {
      f = host_read_frame(conn->get(), l);
    } while (f && *f);
    EXPECT_TRUE(f && !*f);
  }
}

// A stop while sends to an own device are under way: the device was killed, so they wait
// for an answer, and the stop sends its own "shutdown" to it too. The sends end with the
// node whoever holds it last; the sanitizer build fails here on a use after free.
TEST(ServerProgramHardening, StopsInOrderWithSendsToAnOwnDeviceUnderWay) {
  TempDir tmp;
  korvel::testing::ServerDevice a(tmp, "a"), b(tmp, "b");
  ASSERT_TRUE(a.wait_online()) << a.program().err();
  ASSERT_TRUE(b.wait_online()) << b.program().err();
  ASSERT_OK(korvel::testing::pair_devices(a, b));
  b.kill();
  ASSERT_EQ(::kill(a.program().pid(), SIGTERM), 0);
  EXPECT_EQ(a.program().wait_exit(60s), 0) << a.program().err();
  EXPECT_TRUE(a.program().stderr_has("korvel-server: ядро остановлено\n", 1s)) << a.program().err();
  EXPECT_EQ(a.program().err().find("AddressSanitizer"), std::string::npos) << a.program().err();
  EXPECT_EQ(a.program().err().find("runtime error"), std::string::npos) << a.program().err();
}

TEST(ServerProgramHardening, StartCleansLeftoversAndTightensModes) {
  TempDir tmp;
  const auto dir = tmp / "data";
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0777);
  // A writer that was killed mid-write: a process id that no longer runs.
  pid_t gone = 0;
  {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    gone = child;
  }
  const std::string leftover = ".link_peers.json.tmp-" + std::to_string(gone) + "-0";
  const std::string alive = ".link_peers.json.tmp-" + std::to_string(::getpid()) + "-0";
  // A writer killed a minute ago whose id a process started since has taken.
  const pid_t taker = ::fork();
  ASSERT_GE(taker, 0);
  if (taker == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string reused = ".pair.txt.tmp-" + std::to_string(taker) + "-0";
  for (const auto& name : {leftover, alive, reused, std::string("notes.txt")}) {
    testing::write_file(dir / name, "x");
    ::chmod((dir / name).c_str(), 0644);
  }
  timespec minute_ago[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / reused).c_str(), minute_ago, 0), 0);
  Program server(tmp, {"--headless", "--data-dir", dir.string()}, "server");
  const bool started = server.stderr_has("ядро запущено");
  ::kill(taker, SIGKILL);
  ::waitpid(taker, nullptr, 0);
  ASSERT_TRUE(started) << server.err();
  EXPECT_FALSE(std::filesystem::exists(dir / leftover));
  EXPECT_FALSE(std::filesystem::exists(dir / reused));
  EXPECT_TRUE(std::filesystem::exists(dir / alive));
  EXPECT_TRUE(server.stderr_has("ядро: удалён временный файл прерванной записи: " + leftover + "\n"));
  EXPECT_TRUE(server.stderr_has("ядро: удалён временный файл прерванной записи: " + reused + "\n"));
  EXPECT_TRUE(server.stderr_has("korvel-server: права доступа сужены: notes.txt: 0644 → 0600\n"));
  EXPECT_TRUE(server.stderr_has("korvel-server: права доступа сужены: " + dir.string() + ": 0777 → 0700\n"));
  // A command makes the core write its records; nothing it wrote is for others.
  auto conn = connect_service(dir);
  ASSERT_OK(conn);
  ASSERT_OK(host_write_frame(conn->get(), R"({"type":"core_status"})"));
  ASSERT_TRUE(wait_event(conn->get(), "core_status"));
  EXPECT_EQ(file_mode(dir), 0700u);
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    struct stat st {};
    // The server still writes: a temporary file listed here may be renamed away before
    // the look (the file it becomes is checked by its own name).
    if (::lstat(e.path().c_str(), &st) != 0) {
      EXPECT_EQ(errno, ENOENT) << e.path();
      continue;
    }
    if (S_ISLNK(st.st_mode)) continue;
    EXPECT_EQ(st.st_mode & 077, 0u) << e.path();
  }
  EXPECT_EQ(file_mode(dir / "server.stamp"), 0600u);
}

// A client that sends huge commands and reads nothing: the server stays small, every
// echo of its text is short, and another window is served all along.
TEST(ServerProgramHardening, HugeCommandsFromAClientThatReadsNothing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own memory hides the server's resident set";
#endif
  TempDir tmp;
  const auto dir = tmp / "data";
  Program server(tmp, {"--headless", "--data-dir", dir.string()}, "server");
  ASSERT_TRUE(server.stderr_has("ядро запущено")) << server.err();
  auto watcher = connect_service(dir);
  ASSERT_OK(watcher);
  auto flood = connect_service(dir);
  ASSERT_OK(flood);
  const int big = 8 * 1024 * 1024;
  ::setsockopt(flood->get(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);

  const std::string command = R"({"type":")" + std::string(60u << 20, 'q') + "\"}";
  uint64_t peak = 0;
  std::thread sender([&] {
    for (int i = 0; i < 30; ++i) {
      if (!host_write_frame(flood->get(), command)) break;
    }
  });
  // Errors reach the other window short, one per command; the server's memory is sampled
  // meanwhile.
  FrameReadLimits l;
  size_t errors = 0;
  const auto end = std::chrono::steady_clock::now() + testing::scaled(240s);
  while (errors < 30 && std::chrono::steady_clock::now() < end) {
    // Waits for the start of a frame, then reads it whole: a deadline inside a frame
    // would leave the stream out of step.
    pollfd p{watcher->get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, 500);
    peak = std::max(peak, status_kib(server.pid(), "VmRSS:"));
    if (ready == 0) continue;
    auto f = host_read_frame(watcher->get(), l);
    if (!f) break;
    if (!*f) break;
    auto doc = json::parse(**f);
    if (!doc || doc->value("type", "") != "error") continue;
    const std::string text = doc->value("text", "");
    ASSERT_LT(text.size(), 1024u);
    EXPECT_EQ(text.rfind("неизвестная команда «qqq", 0), 0u) << text;
    ++errors;
  }
  sender.join();
  EXPECT_EQ(errors, 30u) << server.err().substr(0, 4000);
  // The high-water mark also holds what came and went between two samples (both are
  // the kernel's estimates, a little apart).
  const uint64_t high = status_kib(server.pid(), "VmHWM:");
  EXPECT_GT(peak, 0u);
  // One command at a time is in memory: its text and the decoded 60 MiB string, beside
  // a resident set of about 30 MiB.
  EXPECT_LT(std::max(peak, high), 200u * 1024) << "peak RSS " << peak << " KiB, high-water mark " << high << " KiB";
  ASSERT_OK(host_write_frame(watcher->get(), R"({"type":"core_status"})"));
  EXPECT_TRUE(wait_event(watcher->get(), "core_status"));
}


// A link that cannot start is no secret: the status and the answers name the cause, and
// the start is tried again until it works.
TEST(ServerProgramHardening, FailedLinkStartIsNamedAndTriedAgain) {
  TempDir tmp;
  const auto dir = tmp / "data";
  std::filesystem::create_directories(dir / "link.key");  // a folder where the key should be
  Program server(tmp, {"--headless", "--data-dir", dir.string()}, "server");
  ASSERT_TRUE(server.stderr_has("ядро запущено")) << server.err();
  ASSERT_TRUE(server.stderr_has("link: не запущен: ключ связи link.key")) << server.err();
  auto conn = connect_service(dir);
  ASSERT_OK(conn);
  ASSERT_OK(host_write_frame(conn->get(), R"({"type":"core_status"})"));
  auto status = wait_event(conn->get(), "core_status");
  ASSERT_TRUE(status);
  EXPECT_TRUE((*status)["link"].is_null());
  const std::string failure = status->value("link_error", "");
  EXPECT_EQ(failure.rfind("Связь не запустилась: ключ связи link.key", 0), 0u) << *status;
  ASSERT_OK(host_write_frame(conn->get(), R"({"type":"link_qr"})"));
  auto refused = wait_event(conn->get(), "error");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value("text", "").rfind("Связь не запустилась: ключ связи link.key", 0), 0u) << *refused;

  std::filesystem::remove(dir / "link.key");
  ASSERT_TRUE(server.stderr_has("link: в сети", 60s)) << server.err();
  ASSERT_OK(host_write_frame(conn->get(), R"({"type":"core_status"})"));
  status = wait_event(conn->get(), "core_status");
  ASSERT_TRUE(status);
  EXPECT_FALSE((*status)["link"].is_null()) << *status;
  EXPECT_FALSE(status->contains("link_error"));
  EXPECT_NE(read_file(dir / "journal.jsonl").find("Связь не запустилась: ключ связи link.key"), std::string::npos);
}

// A store that does not open stops the server: its text on standard error, exit 1, the
// files left as they were.
TEST(ServerProgramHardening, StoreThatDoesNotOpenEndsTheServerWithItsText) {
  for (std::string file : {"korvel.db", "db.key"}) {
    SCOPED_TRACE(file);
    TempDir tmp;
    const auto dir = tmp / "data";
    {
      Program first(tmp, {"--headless", "--data-dir", dir.string()}, "first");
      ASSERT_TRUE(first.stderr_has("ядро запущено")) << first.err();
      ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
      ASSERT_EQ(first.wait_exit(60s), 0) << first.err();
    }
    testing::write_file(dir / file, file == "db.key" ? std::string(32, '\x42') : std::string(8192, '\x17'));
    const std::string db = read_file(dir / "korvel.db");
    Program server(tmp, {"--headless", "--data-dir", dir.string()}, "server");
    EXPECT_EQ(server.wait_exit(60s), 1) << server.err();
    EXPECT_TRUE(server.stderr_has("korvel-server: ")) << server.err();
    EXPECT_NE(server.err().find("file is not a database"), std::string::npos) << server.err();
    EXPECT_EQ(server.err().find("ядро запущено"), std::string::npos) << server.err();
    EXPECT_EQ(read_file(dir / "korvel.db"), db);
  }
}


// The id a server logged for its key.
std::string logged_id(const Program& p) {
  const std::string err = p.err();
  const auto at = err.find("link: ключ ");
  return at == std::string::npos ? std::string() : err.substr(at + std::string("link: ключ ").size(), 64);
}

bool lists_peer(const std::filesystem::path& dir, const std::string& id) {
  std::error_code ec;
  return std::filesystem::exists(dir / "link_peers.json", ec) &&
         read_file(dir / "link_peers.json").find("\"" + id + "\"") != std::string::npos;
}

bool journal_has(const std::filesystem::path& dir, std::string_view text) {
  std::error_code ec;
  return std::filesystem::exists(dir / "journal.jsonl", ec) &&
         read_file(dir / "journal.jsonl").find(text) != std::string::npos;
}

template <class F>
bool within(std::chrono::milliseconds limit, F&& done) {
  const auto end = std::chrono::steady_clock::now() + testing::scaled(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A's pairing text, asked through its local API.
std::string pairing_text(int fd) {
  for (;;) {
    if (!host_write_frame(fd, R"({"type":"link_qr"})")) return {};
    for (;;) {
      auto ev = wait_event(fd, "link", 20s);
      if (!ev) return {};
      if (ev->value("kind", "") == "ticket") return ev->value("ticket", "");
    }
  }
}

// The scanner is killed after the answer came and before it stored anything: after its
// restart it finishes the pairing, and both sides list each other.
TEST(ServerProgramHardening, ScannerKilledMidPairingFinishesAfterRestart) {
  TempDir tmp;
  const auto dir_a = tmp / "a", dir_b = tmp / "b";
  Program a(tmp, {"--headless", "--data-dir", dir_a.string()}, "a");
  std::optional<Program> b;
  b.emplace(tmp, std::vector<std::string>{"--headless", "--data-dir", dir_b.string()}, "b",
            std::vector<std::string>{"KORVEL_TEST_PAIR_CRASH=answered"});
  ASSERT_TRUE(a.stderr_has("link: в сети")) << a.err();
  ASSERT_TRUE(b->stderr_has("link: в сети")) << b->err();
  const std::string id_a = logged_id(a), id_b = logged_id(*b);
  auto conn_a = connect_service(dir_a);
  ASSERT_OK(conn_a);
  const std::string text = pairing_text(conn_a->get());
  ASSERT_NE(text.find("?pair="), std::string::npos);
  {
    auto conn_b = connect_service(dir_b);
    ASSERT_OK(conn_b);
    ASSERT_OK(host_write_frame(conn_b->get(), nlohmann::json{{"type", "use_code"}, {"text", text}}.dump()));
    EXPECT_EQ(b->wait_exit(60s), 128 + SIGKILL) << b->err();
  }
  // Half done: A took B, B stored nothing but its record of the pairing.
  EXPECT_TRUE(lists_peer(dir_a, id_b));
  EXPECT_FALSE(lists_peer(dir_b, id_a));
  EXPECT_TRUE(std::filesystem::exists(dir_b / "link_pair_out.json"));

  b.emplace(tmp, std::vector<std::string>{"--headless", "--data-dir", dir_b.string()}, "b2");
  EXPECT_TRUE(within(60s, [&] { return lists_peer(dir_b, id_a); })) << b->err();
  EXPECT_TRUE(within(60s, [&] { return journal_has(dir_a, "подтверждена"); })) << a.err();
  EXPECT_TRUE(lists_peer(dir_a, id_b));
  EXPECT_TRUE(within(60s, [&] { return journal_has(dir_b, "завершена"); })) << b->err();
  EXPECT_FALSE(std::filesystem::exists(dir_b / "link_pair_out.json"));
  EXPECT_EQ(read_file(dir_a / "link_pair_in.json"), "[]");
}

// The showing side is killed after it stored the scanner and before it answered: the
// scanner never learns the answer, so both undo the pairing within the bound.
TEST(ServerProgramHardening, AcceptingSideKilledMidPairingIsUndoneOnBoth) {
  TempDir tmp;
  const auto dir_a = tmp / "a", dir_b = tmp / "b";
  const std::string bound = "KORVEL_TEST_PAIR_CONFIRM_MS=3000";
  std::optional<Program> a;
  a.emplace(tmp, std::vector<std::string>{"--headless", "--data-dir", dir_a.string()}, "a",
            std::vector<std::string>{"KORVEL_TEST_PAIR_CRASH=accepted", bound});
  Program b(tmp, {"--headless", "--data-dir", dir_b.string()}, "b", {bound});
  ASSERT_TRUE(a->stderr_has("link: в сети")) << a->err();
  ASSERT_TRUE(b.stderr_has("link: в сети")) << b.err();
  const std::string id_a = logged_id(*a), id_b = logged_id(b);
  std::string text;
  {
    auto conn_a = connect_service(dir_a);
    ASSERT_OK(conn_a);
    text = pairing_text(conn_a->get());
  }
  ASSERT_NE(text.find("?pair="), std::string::npos);
  auto conn_b = connect_service(dir_b);
  ASSERT_OK(conn_b);
  ASSERT_OK(host_write_frame(conn_b->get(), nlohmann::json{{"type", "use_code"}, {"text", text}}.dump()));
  EXPECT_EQ(a->wait_exit(60s), 128 + SIGKILL) << a->err();
  EXPECT_TRUE(lists_peer(dir_a, id_b));
  EXPECT_NE(read_file(dir_a / "link_pair_in.json").find(id_b), std::string::npos);

  a.emplace(tmp, std::vector<std::string>{"--headless", "--data-dir", dir_a.string()}, "a2",
            std::vector<std::string>{bound});
  EXPECT_TRUE(within(60s, [&] { return journal_has(dir_a, "отменена"); })) << a->err();
  EXPECT_FALSE(lists_peer(dir_a, id_b));
  EXPECT_TRUE(within(60s, [&] { return journal_has(dir_b, "Привязка устройства отменена"); })) << b.err();
  EXPECT_FALSE(lists_peer(dir_b, id_a));
  EXPECT_FALSE(std::filesystem::exists(dir_b / "link_pair_out.json"));
  EXPECT_EQ(read_file(dir_a / "link_pair_in.json"), "[]");
}

}  // namespace
}  // namespace korvel
