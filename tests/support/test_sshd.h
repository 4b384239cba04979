// A throw-away OpenSSH server on 127.0.0.1 for the tests of SSH hosts: its own config,
// host keys and log in a temporary folder, and a local user with a password of its own
// that is removed again at the end. It needs root (the user, sshd's privileges): `ready()`
// says whether it can run here.
#pragma once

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
#include <sstream>
#include <string>

#include "tests/support/local_sockets.h"
#include "tests/support/run_program.h"
#include "tests/support/test_util.h"

namespace korvel::testing {

class TestSshd {
 public:
  // `user`: the login made for this server; tests that may run at once use different names.
  explicit TestSshd(std::string user) : user_(std::move(user)) {}
  ~TestSshd() {
    stop();
    if (user_made_) (void)run_program_status({"userdel", user_});
  }
  TestSshd(const TestSshd&) = delete;
  TestSshd& operator=(const TestSshd&) = delete;

  static bool possible() { return ::geteuid() == 0 && std::filesystem::exists("/usr/sbin/sshd"); }

  // Makes the user with a fresh password; false when that failed.
  bool make_user() {
    password_ = "Pw-" + std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr));
    (void)run_program_status({"userdel", user_});
    // A home of its own inside the folder, which it may pass through but not read.
    const std::filesystem::path home = dir_.path() / "home";
    std::filesystem::create_directory(home);
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_exec);
    if (!run_program({"useradd", "-M", "-d", home.string(), "-s", "/bin/sh", user_})) return false;
    user_made_ = true;
    return run_program({"chown", user_, home.string()}) && run_program({"chpasswd"}, user_ + ":" + password_ + "\n");
  }

  // Starts sshd with the host key `key_name` (made on first use) on a port of its own,
  // the same for every start; true once it takes connections.
  bool start(const std::string& key_name) {
    if (!std::filesystem::exists(key(key_name)) &&
        !run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key(key_name).string()})) {
      return false;
    }
    std::filesystem::create_directories("/run/sshd");
    if (port_ == 0) port_ = unused_port();
    const std::filesystem::path config = dir_.path() / "sshd_config";
    write_file(config, "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + key(key_name).string() +
                           "\nPidFile none\nUsePAM no\nPasswordAuthentication yes\n"
                           "KbdInteractiveAuthentication no\nPubkeyAuthentication no\nStrictModes no\n"
                           "PermitRootLogin no\nLogLevel VERBOSE\n"
                           // The shell the client asks for, without a login shell's start-up
                           // files: what the machine keeps there is no part of these tests.
                           "ForceCommand exec /bin/sh -i\n");
    log_ = dir_.path() / ("sshd-" + key_name + ".log");
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", config.c_str(), nullptr);
      ::_exit(127);
    }
    return eventually([&] { return static_cast<bool>(connect_loopback_port(port_)); }, std::chrono::seconds(10));
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  uint16_t port() const { return port_; }
  std::filesystem::path key(const std::string& name) const { return dir_.path() / name; }
  // The log of the last start.
  std::string log() const { return read_file(log_); }
  // What that log says about passwords ("Accepted password", "Failed password").
  std::string password_lines() const {
    std::string out;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) {
      if (line.find("password") != std::string::npos) out += line + "\n";
    }
    return out;
  }
  // The key's fingerprint as OpenSSH shows it ("SHA256:…").
  std::string fingerprint(const std::string& key_name) const {
    auto out = run_program({"ssh-keygen", "-lf", key(key_name).string() + ".pub", "-E", "sha256"});
    if (!out) return {};
    auto start = out->find(' ') + 1;
    return out->substr(start, out->find(' ', start) - start);
  }

 private:
  static uint16_t unused_port() {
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

  std::string user_;
  std::string password_;
  bool user_made_ = false;
  TempDir dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::filesystem::path log_;
};

}  // namespace korvel::testing
