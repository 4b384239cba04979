// The SSH ends on real sockets: the production server behind a loopback listener, met by
// OpenSSH's own client on a pseudo terminal and by a small libssh client for the
// refusals OpenSSH cannot make; the host client against that server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include "base/json.h"
#include "features/terminal/terminal_internal.h"
#include "tests/support/run_program.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A listening socket on 127.0.0.1 with a port the system picked.
int listen_loopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 8);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// The production server on 127.0.0.1:<port>, one thread per accepted socket.
class LoopbackServer {
 public:
  explicit LoopbackServer(TermServerConfig config) : config_(config) {
    listen_ = listen_loopback(port_);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(mu_);
        ++started_;
        sessions_.emplace_back([this, fd] {
          Status s = term_ssh_serve_fd(fd, config_);
          std::lock_guard lock(mu_);
          results_.push_back(s ? std::string() : s.error().long_text());
        });
      }
    });
  }
  ~LoopbackServer() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    acceptor_.join();
    for (auto& t : sessions_) t.join();
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> results() const {
    std::lock_guard lock(mu_);
    return results_;
  }
  bool wait_results(size_t n, std::chrono::milliseconds limit = 20s) const {
    return testing::eventually([&] { return results().size() >= n; }, limit);
  }

 private:
  TermServerConfig config_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  int started_ = 0;
  std::vector<std::thread> sessions_;
  std::vector<std::string> results_;
};

std::vector<std::string> ssh_argv(uint16_t port, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"ssh", "-F", "/dev/null", "-p", std::to_string(port),
                                   "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                   "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", "-l", "anyone"};
  for (auto& e : extra) argv.push_back(std::move(e));
  return argv;
}

struct PtyRun {
  int status = -1;
  std::string output;
};

// Drives OpenSSH's client on a pseudo terminal through the helper script.
PtyRun ssh_on_pty(const testing::TempDir& dir, uint16_t port, const std::string& script,
                  std::vector<std::string> extra = {"-tt", "127.0.0.1"}) {
  fs::path file = dir.path() / "script.txt";
  testing::write_file(file, script);
  std::vector<std::string> argv = {"python3", (testing::testdata_dir() / "terminal/ssh_pty.py").string(),
                                   file.string(), "--"};
  for (auto& a : ssh_argv(port, std::move(extra))) argv.push_back(std::move(a));
  auto run = testing::run_program_status(argv);
  if (!run) return {};
  return PtyRun{run->status, run->out};
}

TermServerConfig quick_config() {
  TermServerConfig c;
  c.handshake = 10s;
  return c;
}

TEST(SshServerTest, OpensshShellFollowsThePtyAndEndsWithTheExitStatus) {
  LoopbackServer server(quick_config());
  testing::TempDir dir;
  PtyRun run = ssh_on_pty(dir, server.port(),
                          "size 30 100\n"
                          "send stty size; echo MA''RK1\\n\n"
                          "wait MARK1\r\n"
                          "size 40 120\n"
                          "send stty size; echo MA''RK2\\n\n"
                          "wait MARK2\r\n"
                          "send echo T=$TERM; ls /proc/self/fd; exit 3\\n\n");
  EXPECT_EQ(run.status, 3) << run.output;
  EXPECT_NE(run.output.find("30 100\r\nMARK1"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("40 120\r\nMARK2"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("T=xterm-256color"), std::string::npos) << run.output;
  // The shell holds standard input, output and error, and ls its own directory.
  EXPECT_NE(run.output.find("0  1  2  3\r\n"), std::string::npos) << run.output;
}

TEST(SshServerTest, CommandsForwardsAndSecondChannelsAreRefused) {
  LoopbackServer server(quick_config());
  // "ssh host cmd" fails at once rather than hanging.
  auto started = Clock::now();
  auto exec = testing::run_program_status(ssh_argv(server.port(), {"127.0.0.1", "echo", "ran"}));
  ASSERT_TRUE(exec);
  EXPECT_NE(exec->status, 0);
  EXPECT_EQ(exec->out.find("ran"), std::string::npos);
  EXPECT_LT(Clock::now() - started, testing::scaled(10s));

  // A remote forward is refused, so ssh gives up when it must have it.
  auto forward = testing::run_program_status(
      ssh_argv(server.port(), {"-N", "-o", "ExitOnForwardFailure=yes", "-R", "0:127.0.0.1:9", "127.0.0.1"}));
  ASSERT_TRUE(forward);
  EXPECT_NE(forward->status, 0);
}

// A small libssh client: what OpenSSH would never try.
struct RawClient {
  ssh_session s = ssh_new();
  explicit RawClient(uint16_t port, long limit_s = 20) {
    bool no = false;
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
    unsigned int p = port;
    ssh_options_set(s, SSH_OPTIONS_PORT, &p);
    ssh_options_set(s, SSH_OPTIONS_USER, "anyone");
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &limit_s);
  }
  ~RawClient() {
    ssh_disconnect(s);
    ssh_free(s);
  }
};

TEST(SshServerTest, OtherMethodsAreRefusedSlowlyAndAttemptsAreCut) {
  LoopbackServer server(quick_config());
  {
    RawClient c(server.port());
    ASSERT_EQ(ssh_connect(c.s), SSH_OK) << ssh_get_error(c.s);
    auto t0 = Clock::now();
    EXPECT_EQ(ssh_userauth_password(c.s, nullptr, "secret"), SSH_AUTH_DENIED);
    EXPECT_GE(Clock::now() - t0, 1s);
    t0 = Clock::now();
    EXPECT_NE(ssh_userauth_kbdint(c.s, nullptr, nullptr), SSH_AUTH_SUCCESS);
    EXPECT_GE(Clock::now() - t0, 1s);

    ssh_key key = nullptr;
    ASSERT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key), SSH_OK);
    EXPECT_EQ(ssh_userauth_try_publickey(c.s, nullptr, key), SSH_AUTH_SUCCESS);
    EXPECT_EQ(ssh_userauth_publickey(c.s, nullptr, key), SSH_AUTH_DENIED);
    ssh_key_free(key);
    EXPECT_EQ(ssh_userauth_none(c.s, nullptr), SSH_AUTH_SUCCESS);

    // No forwarding; one session channel while no shell runs, none once one does.
    ssh_channel forward = ssh_channel_new(c.s);
    EXPECT_NE(ssh_channel_open_forward(forward, "127.0.0.1", 22, "127.0.0.1", 5000), SSH_OK);
    ssh_channel_free(forward);
    ssh_channel first = ssh_channel_new(c.s);
    ssh_channel spare = ssh_channel_new(c.s);
    ASSERT_EQ(ssh_channel_open_session(first), SSH_OK);
    ASSERT_EQ(ssh_channel_open_session(spare), SSH_OK);
    ASSERT_EQ(ssh_channel_request_shell(first), SSH_OK);
    EXPECT_NE(ssh_channel_request_shell(spare), SSH_OK);
    ssh_channel late = ssh_channel_new(c.s);
    EXPECT_NE(ssh_channel_open_session(late), SSH_OK);
    ssh_channel_free(late);
    ssh_channel_free(spare);
    ssh_channel_free(first);
  }
  TermServerConfig fast = quick_config();
  fast.refusal_delay = 0ms;
  LoopbackServer counting(fast);
  // The server hangs up on the eleventh attempt; its answer is not awaited long.
  RawClient c(counting.port(), 2);
  ASSERT_EQ(ssh_connect(c.s), SSH_OK);
  int refused = 0;
  for (int i = 0; i < 12; ++i) {
    if (ssh_userauth_password(c.s, nullptr, "x") != SSH_AUTH_DENIED) break;
    ++refused;
  }
  EXPECT_EQ(refused, 10);
  ASSERT_TRUE(counting.wait_results(1));
  EXPECT_EQ(counting.results()[0], "слишком много попыток входа");
}

TEST(SshServerTest, ShellDiesWithTheClientAndAStoppedClientIsDropped) {
  TermServerConfig config = quick_config();
  config.keepalive = 300ms;
  LoopbackServer server(config);
  testing::TempDir dir;
  fs::path pid_file = dir.path() / "shell.pid";
  std::vector<std::string> argv = ssh_argv(server.port(), {"-tt", "127.0.0.1"});
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  pid_t ssh = ::fork();
  if (ssh == 0) {
    ::dup2(in[0], 0);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execvp("ssh", cargv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  std::string line = "echo $$ > " + pid_file.string() + "\n";
  ASSERT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }, 20s));
  pid_t shell = std::stoi(testing::read_file(pid_file));
  ASSERT_EQ(::kill(shell, 0), 0);

  // Stopped, the client answers no keep-alive: the session ends after the limit.
  auto stopped_at = Clock::now();
  ::kill(ssh, SIGSTOP);
  ASSERT_TRUE(server.wait_results(1));
  EXPECT_EQ(server.results()[0], "клиент не отвечает");
  // Four silent intervals from the last traffic; the last answer may have come up to
  // two intervals before the stop, as a keep-alive leaves with the next write.
  EXPECT_GE(Clock::now() - stopped_at, 500ms);
  EXPECT_TRUE(testing::eventually([&] { return ::kill(shell, 0) != 0; }, 5s));
  ::kill(ssh, SIGKILL);
  ::waitpid(ssh, nullptr, 0);
  ::close(in[1]);
}

// ---- the host client against the production server ------------------------------------------

struct HostRun {
  Status outcome;
  std::vector<std::string> hostkeys;
};

HostRun connect_host(const fs::path& data, std::shared_ptr<std::mutex> mu, uint16_t port,
                     std::chrono::milliseconds limit = 20s) {
  HostRun run;
  auto control = std::make_shared<TermChannel>();
  TermHostEvents events;
  events.sink.emit = [](nlohmann::json) {};
  // The user accepts every new key at once.
  events.hostkey = [&run, control](const std::string& key, const std::string& fp) {
    run.hostkeys.push_back(key + " " + fp);
    control->send(TermControl{TermControl::Kind::kTrust, {}, 0, 0});
  };
  run.outcome =
      term_ssh_client_host(data, mu, "127.0.0.1", port, "anyone", "wrong", 80, 24, control, limit, 20s, events);
  return run;
}

TEST(SshHostClientTest, RemembersTheFirstKeyAndRefusesAChangedOne) {
  LoopbackServer server(quick_config());
  testing::TempDir dir;
  auto mu = std::make_shared<std::mutex>();
  const std::string key = "127.0.0.1:" + std::to_string(server.port());

  HostRun first = connect_host(dir.path(), mu, server.port());
  ASSERT_FALSE(first.outcome);
  EXPECT_EQ(first.outcome.error().message(), "неверное имя пользователя или пароль");
  ASSERT_EQ(first.hostkeys.size(), 1u);
  auto table = json::parse(testing::read_file(dir.path() / "link_term_hosts.json"));
  ASSERT_OK(table);
  ASSERT_TRUE(table->contains(key));
  const std::string fp = (*table)[key].get<std::string>();
  EXPECT_EQ(first.hostkeys[0], key + " " + fp);
  EXPECT_EQ(fp.size(), 50u);

  // The server makes a new key for every session: the next one is a changed key.
  HostRun second = connect_host(dir.path(), mu, server.port());
  ASSERT_FALSE(second.outcome);
  const std::string text = second.outcome.error().message();
  EXPECT_TRUE(text.starts_with("ключ сервера " + key + " изменился (был " + fp + ", сейчас SHA256:")) << text;
  EXPECT_TRUE(second.hostkeys.empty());
  EXPECT_EQ((*json::parse(testing::read_file(dir.path() / "link_term_hosts.json")))[key], fp);
}

// A first key that cannot be recorded stops the accepted connection before the login:
// unrecorded, any key would pass as new the next time.
TEST(SshHostClientTest, AFirstKeyThatCannotBeRecordedStopsTheConnection) {
  LoopbackServer server(quick_config());
  testing::TempDir dir;
  fs::create_directory(dir.path() / "link_term_hosts.json");
  auto mu = std::make_shared<std::mutex>();
  HostRun run = connect_host(dir.path(), mu, server.port());
  ASSERT_FALSE(run.outcome);
  EXPECT_EQ(run.outcome.error().message(),
            "не удалось запомнить ключ сервера 127.0.0.1:" + std::to_string(server.port()) + " — подключение остановлено");
  EXPECT_EQ(run.hostkeys.size(), 1u);
}

TEST(SshHostClientTest, SilentServerTimesOutAndParallelFirstUsesKeepBothKeys) {
  // Accepted by the kernel, never answered.
  uint16_t silent_port = 0;
  int silent = listen_loopback(silent_port);
  testing::TempDir dir;
  auto mu = std::make_shared<std::mutex>();
  HostRun quiet = connect_host(dir.path(), mu, silent_port, 1500ms);
  ASSERT_FALSE(quiet.outcome);
  EXPECT_EQ(quiet.outcome.error().message(), "сервер не ответил за 2 с");
  ::close(silent);

  LoopbackServer one(quick_config());
  LoopbackServer two(quick_config());
  std::thread t1([&] { connect_host(dir.path(), mu, one.port()); });
  std::thread t2([&] { connect_host(dir.path(), mu, two.port()); });
  t1.join();
  t2.join();
  auto table = json::parse(testing::read_file(dir.path() / "link_term_hosts.json"));
  ASSERT_OK(table);
  EXPECT_TRUE(table->contains("127.0.0.1:" + std::to_string(one.port())));
  EXPECT_TRUE(table->contains("127.0.0.1:" + std::to_string(two.port())));
}

}  // namespace
}  // namespace korvel
