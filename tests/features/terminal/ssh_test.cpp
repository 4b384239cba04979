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
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include "base/codec.h"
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
  // The shell has the device program's environment, its own settings included.
  ASSERT_EQ(::setenv("KORVEL_TERM_PROBE", "probe-value", 1), 0);
  LoopbackServer server(quick_config());
  testing::TempDir dir;
  PtyRun run = ssh_on_pty(dir, server.port(),
                          "size 30 100\n"
                          "send stty size; echo MA''RK1\\n\n"
                          "wait MARK1\r\n"
                          "size 40 120\n"
                          "send stty size; echo MA''RK2\\n\n"
                          "wait MARK2\r\n"
                          "send echo T=$TERM P=$KORVEL_TERM_PROBE W=$(pwd); ls /proc/self/fd; exit 3\\n\n");
  ::unsetenv("KORVEL_TERM_PROBE");
  EXPECT_EQ(run.status, 3) << run.output;
  EXPECT_NE(run.output.find("30 100\r\nMARK1"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("40 120\r\nMARK2"), std::string::npos) << run.output;
  // ... and starts in the program's home folder.
  const std::string home = std::getenv("HOME");
  EXPECT_NE(run.output.find("T=xterm-256color P=probe-value W=" + home + "\r\n"), std::string::npos) << run.output;
  // The shell holds standard input, output and error, and ls its own directory.
  EXPECT_NE(run.output.find("0  1  2  3\r\n"), std::string::npos) << run.output;
}

TEST(SshServerTest, ForwardsAreRefused) {
  LoopbackServer server(quick_config());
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

// exec, subsystem, env and x11-req get no answer at all and start nothing: the answer to
// a shell request made after them comes, they stay unanswered, and the shell starts.
TEST(SshServerTest, CommandsEnvAndX11GetNoAnswer) {
  LoopbackServer server(quick_config());
  RawClient c(server.port());
  ASSERT_EQ(ssh_connect(c.s), SSH_OK) << ssh_get_error(c.s);
  ASSERT_EQ(ssh_userauth_none(c.s, nullptr), SSH_AUTH_SUCCESS);
  std::vector<ssh_channel> asked;
  for (int i = 0; i < 4; ++i) {
    asked.push_back(ssh_channel_new(c.s));
    ASSERT_EQ(ssh_channel_open_session(asked.back()), SSH_OK);
  }
  ssh_channel shell = ssh_channel_new(c.s);
  ASSERT_EQ(ssh_channel_open_session(shell), SSH_OK);
  ssh_set_blocking(c.s, 0);
  // Each asks for an answer; none comes while the request waits (SSH_AGAIN).
  const auto ask = [&](size_t i) {
    switch (i) {
      case 0:
        return ssh_channel_request_exec(asked[0], "echo ran");
      case 1:
        return ssh_channel_request_subsystem(asked[1], "sftp");
      case 2:
        return ssh_channel_request_env(asked[2], "KORVEL_ENV_PROBE", "1");
      default:
        return ssh_channel_request_x11(asked[3], 0, nullptr, nullptr, 0);
    }
  };
  for (size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(ask(i), SSH_AGAIN) << i;
  int rc = SSH_AGAIN;
  EXPECT_TRUE(testing::eventually([&] { return (rc = ssh_channel_request_shell(shell)) != SSH_AGAIN; }, 20s));
  EXPECT_EQ(rc, SSH_OK) << ssh_get_error(c.s);
  for (size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(ask(i), SSH_AGAIN) << i;
  ssh_set_blocking(c.s, 1);
  for (ssh_channel ch : asked) ssh_channel_free(ch);
  ssh_channel_free(shell);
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

// A first key that cannot be written down does not stop the session: the login goes on
// (and is refused by this server), and the next session asks about the key again.
TEST(SshHostClientTest, AFirstKeyThatCannotBeRecordedStillGoesOnToTheLogin) {
  LoopbackServer server(quick_config());
  testing::TempDir dir;
  fs::create_directory(dir.path() / "link_term_hosts.json");
  auto mu = std::make_shared<std::mutex>();
  HostRun run = connect_host(dir.path(), mu, server.port());
  ASSERT_FALSE(run.outcome);
  EXPECT_EQ(run.outcome.error().message(), "неверное имя пользователя или пароль");
  EXPECT_EQ(run.hostkeys.size(), 1u);
  EXPECT_EQ(connect_host(dir.path(), mu, server.port()).hostkeys.size(), 1u);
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


// ---- what the host client offers and checks, against servers of the test's own ---------------

// Reads exactly `n` bytes; false when the peer ended or the read timed out first.
bool read_exact(int fd, void* out, size_t n) {
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The name lists of the client's first key exchange message, which goes in the clear.
std::vector<std::string> read_client_kexinit(int fd) {
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string banner = "SSH-2.0-probe\r\n";
  if (::send(fd, banner.data(), banner.size(), MSG_NOSIGNAL) < 0) return {};
  // The client's identification line, up to its line end.
  std::string line;
  for (char c = 0; line.size() < 255 && read_exact(fd, &c, 1);) {
    line += c;
    if (line.ends_with("\r\n")) break;
  }
  uint8_t head[5];
  if (!line.starts_with("SSH-2.0-") || !read_exact(fd, head, 5)) return {};
  std::vector<uint8_t> body(be32(head) - 1);
  if (!read_exact(fd, body.data(), body.size()) || body.empty() || body[0] != 20) return {};
  std::vector<std::string> lists;
  size_t at = 1 + 16;  // message number, cookie
  for (int i = 0; i < 10 && at + 4 <= body.size(); ++i) {
    const uint32_t len = be32(&body[at]);
    at += 4;
    if (at + len > body.size()) return {};
    lists.emplace_back(reinterpret_cast<const char*>(&body[at]), len);
    at += len;
  }
  return lists;
}

TEST(SshHostClientTest, OffersTheAlgorithmListsInTheirOrder) {
  uint16_t port = 0;
  const int listener = listen_loopback(port);
  std::vector<std::string> lists;
  std::thread server([&] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    lists = read_client_kexinit(fd);
    ::close(fd);
  });
  testing::TempDir dir;
  HostRun run = connect_host(dir.path(), std::make_shared<std::mutex>(), port, 10s);
  server.join();
  ::close(listener);
  EXPECT_FALSE(run.outcome);
  ASSERT_EQ(lists.size(), 10u);
  // The exchange methods libssh has, in the order asked for, then its client markers.
  EXPECT_EQ(lists[0],
            "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256,"
            "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256,"
            "ext-info-c,kex-strict-c-v00@openssh.com");
  EXPECT_EQ(lists[1],
            "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa");
  for (int i : {2, 3}) {
    EXPECT_EQ(lists[i], "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr");
  }
  for (int i : {4, 5}) {
    EXPECT_EQ(lists[i], "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256");
  }
  for (int i : {6, 7}) EXPECT_EQ(lists[i], "none,zlib,zlib@openssh.com");
}

// The key's fingerprint as OpenSSH's own tool shows it.
std::string openssh_fingerprint(ssh_key key) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "key.pub";
  if (ssh_pki_export_pubkey_file(key, file.c_str()) != SSH_OK) return {};
  auto out = testing::run_program({"ssh-keygen", "-lf", file.string(), "-E", "sha256"});
  if (!out) return {};
  const size_t start = out->find(' ') + 1;
  return out->substr(start, out->find(' ', start) - start);
}

// A libssh server of the test's own for one session: it takes any password and, once the
// shell is asked for, signs every later key exchange with a second host key while it
// sends `kOutput` bytes (a key exchange every 64 KiB), then closes the channel.
class KeySwapServer {
 public:
  static constexpr size_t kOutput = 1 << 20;

  KeySwapServer() {
    listen_ = listen_loopback(port_);
    ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &first_);
    ssh_pki_generate(SSH_KEYTYPE_ECDSA_P256, 0, &second_);
    first_fp_ = openssh_fingerprint(first_);
    second_fp_ = openssh_fingerprint(second_);
    thread_ = std::thread([this] { run(); });
  }
  ~KeySwapServer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  uint16_t port() const { return port_; }
  const std::string& first_fp() const { return first_fp_; }
  const std::string& second_fp() const { return second_fp_; }

 private:
  void run() {
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ssh_bind bind = ssh_bind_new();
    bool no = false;
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no);
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, first_);  // the bind takes the keys
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, second_);
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_HOSTKEY_ALGORITHMS, "ssh-ed25519");
    ssh_session s = ssh_new();
    long limit_s = 20;
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &limit_s);
    uint64_t rekey = 64 * 1024;
    ssh_options_set(s, SSH_OPTIONS_REKEY_DATA, &rekey);
    if (ssh_bind_accept_fd(bind, s, fd) == SSH_OK && ssh_handle_key_exchange(s) == SSH_OK) serve(s);
    ssh_disconnect(s);
    ssh_free(s);
    ssh_bind_free(bind);
  }

  void serve(ssh_session s) {
    ssh_channel channel = nullptr;
    bool shell = false;
    while (!shell) {
      ssh_message m = ssh_message_get(s);
      if (!m) return;
      const int type = ssh_message_type(m);
      const int sub = ssh_message_subtype(m);
      if (type == SSH_REQUEST_SERVICE) {
        ssh_message_service_reply_success(m);
      } else if (type == SSH_REQUEST_AUTH && sub == SSH_AUTH_METHOD_PASSWORD) {
        ssh_message_auth_reply_success(m, 0);
      } else if (type == SSH_REQUEST_AUTH) {
        ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_PASSWORD);
        ssh_message_reply_default(m);
      } else if (type == SSH_REQUEST_CHANNEL_OPEN && sub == SSH_CHANNEL_SESSION && !channel) {
        channel = ssh_message_channel_request_open_reply_accept(m);
      } else if (type == SSH_REQUEST_CHANNEL && (sub == SSH_CHANNEL_REQUEST_PTY || sub == SSH_CHANNEL_REQUEST_SHELL)) {
        ssh_message_channel_request_reply_success(m);
        shell = sub == SSH_CHANNEL_REQUEST_SHELL;
      } else {
        ssh_message_reply_default(m);
      }
      ssh_message_free(m);
    }
    ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, "ecdsa-sha2-nistp256");
    // Packets from the client (the key exchanges) are taken between writes and after
    // the close, until the client hangs up.
    ssh_event event = ssh_event_new();
    ssh_event_add_session(event, s);
    const std::string chunk(1024, 'x');
    size_t sent = 0;
    for (; sent < kOutput && ssh_is_connected(s); sent += chunk.size()) {
      if (ssh_channel_write(channel, chunk.data(), static_cast<uint32_t>(chunk.size())) == SSH_ERROR) break;
      (void)ssh_event_dopoll(event, 0);
    }
    if (sent == kOutput) {
      ssh_channel_send_eof(channel);
      ssh_channel_close(channel);
    }
    for (auto until = Clock::now() + 20s; ssh_is_connected(s) && Clock::now() < until;) {
      if (ssh_event_dopoll(event, 100) == SSH_ERROR) break;
    }
    ssh_event_remove_session(event, s);
    ssh_event_free(event);
  }

  int listen_ = -1;
  uint16_t port_ = 0;
  ssh_key first_ = nullptr;
  ssh_key second_ = nullptr;
  std::string first_fp_;
  std::string second_fp_;
  std::thread thread_;
};

// A known host's key is compared again at every re-key, and output under a key that
// changed never reaches the window; a first use takes whatever key a later re-key shows.
TEST(SshHostClientTest, AKnownHostsKeyIsComparedAgainAtEveryRekey) {
  for (const bool known : {true, false}) {
    SCOPED_TRACE(known ? "known host" : "first use");
    KeySwapServer server;
    testing::TempDir dir;
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    if (known) {
      testing::write_file(dir.path() / "link_term_hosts.json", json::dump_pretty(nlohmann::json{{address, server.first_fp()}}));
    }
    auto control = std::make_shared<TermChannel>();
    std::atomic<size_t> received{0};
    TermHostEvents events;
    events.sink.emit = [&received](nlohmann::json e) {
      if (e.value("kind", "") != "data") return;
      if (auto bytes = base64_decode(e.value("data", ""))) received += bytes->size();
    };
    events.hostkey = [control](const std::string&, const std::string&) {
      control->send(TermControl{TermControl::Kind::kTrust, {}, 0, 0});
    };
    Status outcome = term_ssh_client_host(dir.path(), std::make_shared<std::mutex>(), "127.0.0.1", server.port(), "anyone",
                                          "any", 80, 24, control, 20s, 20s, events);
    if (known) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message(), "ключ сервера " + address + " изменился (был " + server.first_fp() +
                                               ", сейчас " + server.second_fp() + ") — подключение остановлено");
      EXPECT_LT(received.load(), KeySwapServer::kOutput);
    } else {
      EXPECT_OK(outcome);
      EXPECT_EQ(received.load(), KeySwapServer::kOutput);
    }
  }
}

}  // namespace
}  // namespace korvel
