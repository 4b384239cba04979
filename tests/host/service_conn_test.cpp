/*
 * Exercises the client side of the local service: reading the port file, connecting and greeting,
 * holding the data directory's lock, and starting the server when nobody answers. Real system
 * objects stand behind the tests: a loopback listener plays the server, a forked child holds the
 * lock, and shell scripts take the place of the server program. The port file links these parts,
 * since it carries the port and token that connect_service uses and that a started script may
 * write. Time limits that could fail on a slow machine go through testing::scaled.
 */
#include "host/service_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "host/local_frames.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using korvel::testing::TempDir;
using korvel::testing::read_file;
using korvel::testing::write_file;
using namespace std::chrono_literals;

// A listener on 127.0.0.1 with a port the system chose.
class Listener {
 public:
  // The address is zeroed, so bind gets port 0 and the kernel picks a free one; getsockname is
  // then the way to learn which.
  Listener() {
    fd_ = OwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // With a backlog the kernel completes connections before accept is called, so a test can
    // connect first and accept afterwards on the same thread.
    EXPECT_EQ(::listen(fd_.get(), 8), 0);
    // getsockname reads this as the buffer's capacity, so it must be set before the call.
    socklen_t len = sizeof addr;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  uint16_t port() const { return port_; }
  // The next connection, waiting at most `limit`.
  OwnedFd accept(std::chrono::milliseconds limit = 5s) {
    pollfd p{fd_.get(), POLLIN, 0};
    // A timeout and a poll error both give an empty descriptor, which callers must check before
    // reading from it.
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return OwnedFd();
    return OwnedFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  // Closed together with the object; tests that need a port where nobody listens let a Listener go
  // out of scope.
  OwnedFd fd_;
  uint16_t port_ = 0;
};

// Takes raw text, not a port and token, so that tests can write malformed files too.
void write_port_file(const TempDir& dir, std::string_view text) { write_file(dir / "korvel-server.port", text); }

// Folds a read error and a connection that ended without a frame into one marker, so a failed
// comparison prints something readable.
std::string first_frame(int fd) {
  auto frame = host_read_frame(fd);
  if (!frame || !*frame) return "<no frame>";
  return **frame;
}

// The token is optional: if it is missing or not a string, the greeting still goes out with an
// empty token. Unknown keys in the file are ignored.
TEST(ServiceConnTest, ConnectSendsHelloWithTheFilesToken) {
  struct Case {
    std::string token_part;  // what follows "port" in the file
    std::string hello;
  };
  const Case cases[] = {
      {R"(,"token":"ab12")", R"({"token":"ab12","type":"server_hello"})"},
      {R"(,"extra":[1,2],"token":"x")", R"({"token":"x","type":"server_hello"})"},
      {"", R"({"token":"","type":"server_hello"})"},
      {R"(,"token":42)", R"({"token":"","type":"server_hello"})"},
      {R"(,"token":null)", R"({"token":"","type":"server_hello"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token_part);
    TempDir dir;
    Listener listener;
    // Doubled braces are literal ones in fmt. For port 5000 and the first case the file reads
    // {"port":5000,"token":"ab12"}.
    write_port_file(dir, fmt::format(R"({{"port":{}{}}})", listener.port(), c.token_part));
    auto conn = connect_service(dir.path());
    ASSERT_OK(conn);
    OwnedFd server = listener.accept();
    ASSERT_TRUE(server);
    EXPECT_EQ(first_frame(server.get()), c.hello);
  }
}

TEST(ServiceConnTest, RefusesPortsOutsideTheRangeWithoutConnecting) {
  // The port must be a JSON integer from 1 to 65535. 8080.0 and 8e3 are whole numbers in value but
  // floating point in JSON, and the last entry does not fit 64 bits.
  const char* ports[] = {"0", "65536", "-1", "\"8080\"", "8080.0", "8e3", "null", "true", "99999999999999999999"};
  for (const char* port : ports) {
    SCOPED_TRACE(port);
    TempDir dir;
    write_port_file(dir, fmt::format(R"({{"port":{},"token":"t"}})", port));
    auto conn = connect_service(dir.path());
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), "порт службы");
  }
  // Valid JSON with no port to find, including top-level values that are not objects, ends in the
  // same error as a bad port.
  for (const char* text : {R"({"token":"t"})", "[1]", "7"}) {
    SCOPED_TRACE(text);
    TempDir dir;
    write_port_file(dir, text);
    auto conn = connect_service(dir.path());
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), "порт службы");
  }
}

TEST(ServiceConnTest, PortFileProblemsAreErrors) {
  TempDir dir;
  auto missing = connect_service(dir.path());
  ASSERT_FALSE(missing);
  // The missing file may show up as an error number or in the long text; either is accepted.
  EXPECT_EQ(missing.error().sys_errno() == ENOENT || missing.error().long_text().find("No such file") !=
                                                           std::string::npos,
            true)
      << missing.error().long_text();

  // The text breaks off after a port that is in range, so the error must come from parsing and not
  // from the port check.
  write_port_file(dir, R"({"port":1,)");
  auto broken = connect_service(dir.path());
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message(), "порт службы");
}

TEST(ServiceConnTest, StalePortFailsFast) {
  TempDir dir;
  uint16_t port;
  {
    // Its port is free again at the end of this block, so the file names a port that was just in
    // use.
    Listener gone;
    port = gone.port();
  }
  // 65535 is in range: whatever happens there, it is a connect failure, not the port check.
  for (uint16_t p : {port, uint16_t{65535}}) {
    write_port_file(dir, fmt::format(R"({{"port":{},"token":"t"}})", p));
    const auto start = std::chrono::steady_clock::now();
    auto conn = connect_service(dir.path());
    if (p == 65535 && conn) continue;  // something of ours happens to listen there
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().message(), "порт службы");
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing::scaled(2500ms));
  }
}

TEST(ServiceConnTest, CoreLockIsExclusiveAndHoldsOnlyTheHoldersPid) {
  TempDir dir;
  const auto data = dir / "data";
  const std::string pid = std::to_string(::getpid());
  // A longer id left behind by an ended holder is replaced, not overwritten in part.
  std::filesystem::create_directories(data);
  write_file(data / "core.lock", "12345678901234567890");
  auto first = core_lock_acquire(data);
  ASSERT_OK(first);
  // The result has two layers: an error when locking could not be tried, and an empty value when
  // somebody else holds the lock.
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(read_file(data / "core.lock"), pid);

  // A flock lock belongs to the open file, not to the process, so a second attempt from the same
  // process is refused as well.
  auto second = core_lock_acquire(data);
  ASSERT_OK(second);
  EXPECT_FALSE(second->has_value());
  // The refused attempt must leave the holder's id in place, so nothing may be truncated or
  // written before the lock is won.
  EXPECT_EQ(read_file(data / "core.lock"), pid);

  first->reset();  // the holder ends
  auto third = core_lock_acquire(data);
  ASSERT_OK(third);
  EXPECT_TRUE(third->has_value());
}

TEST(ServiceConnTest, CoreLockHeldByAnotherProcessIsBusy) {
  TempDir dir;
  const auto lock_path = dir / "core.lock";
  write_file(lock_path, "4242");
  // The child writes one byte here once it holds the lock, so the parent cannot try too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Only async-signal-safe calls here: take the lock, say so, wait to be killed.
    int fd = ::open(lock_path.c_str(), O_RDWR);
    // _exit skips the exit handlers and buffered output that the child copied from the test
    // process.
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // The parent's own write end is closed by now, so a child that failed to lock gives end of file
  // and a result of 0 instead of blocking forever.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  auto busy = core_lock_acquire(dir.path());
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // Checked only after the child is killed and reaped, so a failed assertion cannot leave it
  // running.
  ASSERT_OK(busy);
  EXPECT_FALSE(busy->has_value());
  EXPECT_EQ(read_file(lock_path), "4242");
  // The kernel dropped the lock when the child died. The id 4242 still in the file does not
  // matter: the lock decides, not the text.
  auto after = core_lock_acquire(dir.path());
  ASSERT_OK(after);
  EXPECT_TRUE(after->has_value());
}

TEST(ServiceConnTest, CoreLockFailsWhenTheFolderCannotBeMade) {
  TempDir dir;
  // A regular file stands where a parent directory is needed, so creating the path below it must
  // fail.
  write_file(dir / "file", "x");
  auto r = core_lock_acquire(dir / "file" / "data");
  EXPECT_FALSE(r);
}

// A stand-in for the server program: a shell script.
std::filesystem::path write_script(const TempDir& dir, std::string_view body) {
  const auto path = dir / "korvel-server";
  write_file(path, "#!/bin/sh\n" + std::string(body));
  // write_file alone does not make the script executable, and starting it would be denied.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

bool wait_for_file(const std::filesystem::path& p, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + testing::scaled(limit);
  while (!std::filesystem::exists(p)) {
    // The deadline is tested after the file, so the file is looked for at least once.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ServiceConnTest, SpawnedServerIsDetachedWithACleanStart) {
  TempDir dir;
  const auto data = dir / "data";
  std::filesystem::create_directories(data);
  write_file(data / "korvel-server.log", "earlier run\n");
  // A descriptor the starter leaves inheritable must not reach the server.
  int leak[2];
  // Plain pipe sets no close-on-exec flag, so both ends would pass to a started program unless
  // spawn_server prevents it.
  ASSERT_EQ(::pipe(leak), 0);
  const auto report = dir / "report";
  // The first placeholder is the pipe's write end, looked up under the script's own /proc entry;
  // the second is the report file. Field 6 of the stat file is the session id, which equals the
  // process id for a session leader. The report is touched last, so once it exists the earlier
  // lines have run.
  const auto program = write_script(dir, fmt::format(R"(
echo "args: $*"
echo "to stderr" >&2
if [ -e /proc/$$/fd/{} ]; then echo "leaked fd"; fi
read line && echo "stdin had data"
sid=$(cut -d' ' -f6 /proc/$$/stat)
[ "$sid" = "$$" ] && echo "own session"
touch {}
)",
                                                     leak[1], report.string()));
  ASSERT_OK(spawn_server(data, program));
  ::close(leak[0]);
  ::close(leak[1]);
  ASSERT_TRUE(wait_for_file(report));
  std::this_thread::sleep_for(50ms);
  const std::string log = read_file(data / "korvel-server.log");
  // Output is appended, so the text of the earlier run must still come first.
  EXPECT_TRUE(log.starts_with("earlier run\n")) << log;
  EXPECT_NE(log.find("args: --data-dir " + data.string() + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("to stderr\n"), std::string::npos) << log;
  EXPECT_NE(log.find("own session\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("leaked fd"), std::string::npos) << log;
  EXPECT_EQ(log.find("stdin had data"), std::string::npos) << log;
}

TEST(ServiceConnTest, SpawnFailureNamesTheProgram) {
  TempDir dir;
  auto r = spawn_server(dir / "data", dir / "no-such-server");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), (dir / "no-such-server").string() + ": No such file or directory");
  // The data directory is made before the program is started, so it exists even though the start
  // failed.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "data"));
}

TEST(ServiceConnTest, EnsureServiceWithoutAProgramReturnsAtOnceAndQuietly) {
  TempDir dir;
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  // A program that does not exist is no reason to wait or print; compare the next test, where an
  // existing file that cannot be run gives a line on stderr.
  auto conn = ensure_service(dir / "data", {.program = dir / "korvel-server"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing::scaled(1s));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(conn);
}

TEST(ServiceConnTest, EnsureServiceReportsAFailedStart) {
  TempDir dir;
  write_file(dir / "korvel-server", "not a program");  // exists, cannot be run
  ::testing::internal::CaptureStderr();
  auto conn = ensure_service(dir / "data", {.program = dir / "korvel-server"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(conn);
  EXPECT_EQ(err, "korvel: служба не запущена: " + (dir / "korvel-server").string() + ": Permission denied\n");
}

TEST(ServiceConnTest, EnsureServiceStartsTheServerAndRetriesUntilItAnswers) {
  TempDir dir;
  const auto data = dir / "data";
  Listener listener;
  // A stale file first: it names a port where nothing listens.
  std::filesystem::create_directories(data);
  {
    Listener gone;
    write_file(data / "korvel-server.port", fmt::format(R"({{"port":{},"token":"old"}})", gone.port()));
  }
  // The script is started with --data-dir and the directory, so $2 is the directory. With a 0.4 s
  // delay and 50 ms pauses, several attempts meet the stale file first.
  const auto program = write_script(dir, fmt::format(R"(
sleep 0.4
printf '{{"port":{},"token":"new"}}' > "$2/korvel-server.port"
)",
                                                     listener.port()));
  auto conn = ensure_service(data, {.program = program, .wait = 10s, .pause = 50ms});
  ASSERT_TRUE(conn);
  OwnedFd server = listener.accept();
  ASSERT_TRUE(server);
  // The new token shows that the port file is read again on later attempts; a single read would
  // have kept "old".
  EXPECT_EQ(first_frame(server.get()), R"({"token":"new","type":"server_hello"})");
}

TEST(ServiceConnTest, EnsureServiceGivesUpQuietlyAfterTheWait) {
  TempDir dir;
  // Starts and ends without writing a port file, so no attempt can succeed and the wait has to run
  // out.
  const auto program = write_script(dir, "exit 0\n");
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  auto conn = ensure_service(dir / "data", {.program = program, .wait = 300ms, .pause = 20ms});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(conn);
  // The lower bound is not scaled: a slow machine can only make the wait longer.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, testing::scaled(3s));
}

TEST(ServiceConnTest, ServerProgramLiesBesideTheRunningProgram) {
  // On Linux this link names the running executable, whatever the current directory is.
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(server_exe_path(), self.parent_path() / "korvel-server");
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

TEST(ServiceConnLog, ALogOverTheLimitBecomesTheOldCopyAtTheNextStart) {
  testing::TempDir dir;
  const auto log = dir / std::string(kServerLogFile);
  // One byte over the limit, the smallest size that must be moved aside.
  const std::string big(kServerLogMaxBytes + 1, 'x');
  testing::write_file(log, big);
  testing::write_file(dir / "korvel-server.log.1", "older");
  ASSERT_TRUE(spawn_server(dir.path(), "/bin/true"));
  // The size tells the copies apart: the earlier old copy had 5 bytes, so it was replaced and not
  // kept or appended to.
  EXPECT_EQ(std::filesystem::file_size(dir / "korvel-server.log.1"), big.size());
  EXPECT_LT(std::filesystem::file_size(log), 1024u);
  // Under the limit it is appended to as before.
  testing::write_file(log, "a\n");
  ASSERT_TRUE(spawn_server(dir.path(), "/bin/true"));
  EXPECT_EQ(testing::read_file(log).substr(0, 2), "a\n");
  // The second start left the old copy alone, because a log of two bytes is not rotated.
  EXPECT_EQ(std::filesystem::file_size(dir / "korvel-server.log.1"), big.size());
}

}  // namespace
}  // namespace korvel
