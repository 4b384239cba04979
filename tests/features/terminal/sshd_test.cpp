// The host client against the system's real sshd on 127.0.0.1, with a throw-away host
// key and a test user that has a password; it needs root (the user, sshd's privileges)
// and is skipped without.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/json.h"
#include "features/terminal/terminal_internal.h"
#include "tests/support/local_sockets.h"
#include "tests/support/run_program.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kUser = "korvelterm";

uint16_t unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class RealSshdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "needs root and sshd";
    password_ = "Pw-" + std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr));
    (void)testing::run_program_status({"userdel", kUser});
    ASSERT_TRUE(testing::run_program({"useradd", "-M", "-d", dir_.path().string(), "-s", "/bin/sh", kUser}));
    ASSERT_TRUE(testing::run_program({"chpasswd"}, std::string(kUser) + ":" + password_ + "\n"));
    user_made_ = true;
    fs::create_directories("/run/sshd");
    port_ = unused_port();
    start_sshd("key1");
  }
  void TearDown() override {
    stop_sshd();
    if (user_made_) (void)testing::run_program_status({"userdel", kUser});
  }

  fs::path key(const std::string& name) const { return dir_.path() / name; }

  void start_sshd(const std::string& key_name) {
    if (!fs::exists(key(key_name))) {
      ASSERT_TRUE(testing::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key(key_name).string()}));
    }
    fs::path config = dir_.path() / "sshd_config";
    testing::write_file(config, "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " +
                                    key(key_name).string() +
                                    "\nPidFile none\nUsePAM no\nPasswordAuthentication yes\n"
                                    "KbdInteractiveAuthentication no\nPubkeyAuthentication no\nStrictModes no\n"
                                    "PermitRootLogin no\nLogLevel VERBOSE\n");
    log_ = dir_.path() / ("sshd-" + key_name + ".log");
    sshd_ = ::fork();
    if (sshd_ == 0) {
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", config.c_str(), nullptr);
      ::_exit(127);
    }
    ASSERT_TRUE(testing::eventually([&] { return static_cast<bool>(testing::connect_loopback_port(port_)); }, 10s));
  }
  void stop_sshd() {
    if (sshd_ > 0) {
      ::kill(sshd_, SIGTERM);
      ::waitpid(sshd_, nullptr, 0);
      sshd_ = -1;
    }
  }

  struct Run {
    Status outcome;
    std::vector<std::string> hostkeys;
    std::string output;
  };
  Run connect(const std::string& password, const std::string& typed) {
    Run run;
    auto control = std::make_shared<TermChannel>();
    control->send(TermControl{TermControl::Kind::kInput, typed, 0, 0});
    TermHostEvents events;
    std::mutex mu;
    events.sink.emit = [&](nlohmann::json e) {
      if (e.value("kind", "") != "data") return;
      auto bytes = base64_decode(e.value("data", ""));
      std::lock_guard lock(mu);
      if (bytes) run.output.append(bytes->begin(), bytes->end());
    };
    events.hostkey = [&](const std::string& k, const std::string& fp) { run.hostkeys.push_back(k + " " + fp); };
    run.outcome = term_ssh_client_host(data_.path(), hosts_mu_, "127.0.0.1", port_, kUser, password, 80, 24, control,
                                       20s, events);
    return run;
  }

  std::string fingerprint(const std::string& key_name) {
    auto out = testing::run_program({"ssh-keygen", "-lf", key(key_name).string() + ".pub", "-E", "sha256"});
    if (!out) return {};
    auto start = out->find(' ') + 1;
    return out->substr(start, out->find(' ', start) - start);
  }

  testing::TempDir dir_;
  testing::TempDir data_;
  std::shared_ptr<std::mutex> hosts_mu_ = std::make_shared<std::mutex>();
  std::string password_;
  bool user_made_ = false;
  uint16_t port_ = 0;
  pid_t sshd_ = -1;
  fs::path log_;
};

TEST_F(RealSshdTest, FirstUseRemembersTheKeyAndAChangedKeyStopsBeforeThePassword) {
  const std::string address = "127.0.0.1:" + std::to_string(port_);
  Run first = connect(password_, "echo o''ut; echo e''rr >&2; exit\n");
  EXPECT_OK(first.outcome);
  ASSERT_EQ(first.hostkeys.size(), 1u);
  EXPECT_EQ(first.hostkeys[0], address + " " + fingerprint("key1"));
  EXPECT_NE(first.output.find("out\r\n"), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("err\r\n"), std::string::npos) << first.output;

  Run second = connect("wrong", "exit\n");
  ASSERT_FALSE(second.outcome);
  EXPECT_EQ(second.outcome.error().message(), "неверное имя пользователя или пароль");
  EXPECT_TRUE(second.hostkeys.empty());

  stop_sshd();
  start_sshd("key2");
  Run swapped = connect(password_, "exit\n");
  ASSERT_FALSE(swapped.outcome);
  EXPECT_EQ(swapped.outcome.error().message(), "ключ сервера " + address + " изменился (был " + fingerprint("key1") +
                                                   ", сейчас " + fingerprint("key2") + ") — подключение остановлено");
  stop_sshd();
  EXPECT_EQ(testing::read_file(log_).find("password"), std::string::npos) << testing::read_file(log_);
}

}  // namespace
}  // namespace korvel
