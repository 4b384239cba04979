// korvel-host driven as the browser drives it: frames on its standard input and output,
// with the real korvel-server beside it (or deliberately not).
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "host/service_conn.h"
#include "tests/support/test_util.h"

extern char** environ;

namespace korvel {
namespace {

using korvel::testing::TempDir;
using korvel::testing::read_file;
using namespace std::chrono_literals;

const std::filesystem::path kPrograms = std::filesystem::path(KORVEL_BUILD_DIR) / "host";

// The environment of the children: ours, with the data directory and a home of its own
// under `app` (tests side by side would otherwise share one Cloud folder, which only one
// data directory may hold), no outside services and no desktop.
std::vector<std::string> child_env(const std::filesystem::path& app) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("LOCALAPPDATA=") || v.starts_with("HOME=") || v.starts_with("KORVEL_RELAY_URL=") ||
        v.starts_with("KORVEL_DISCOVERY_URL=") || v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") ||
        v.starts_with("DBUS_SESSION_BUS_ADDRESS="))
      continue;
    env.emplace_back(v);
  }
  env.push_back("LOCALAPPDATA=" + app.string());
  env.push_back("HOME=" + (app / "home").string());
  env.push_back("KORVEL_RELAY_URL=");
  env.push_back("KORVEL_DISCOVERY_URL=");
  return env;
}

// A child with pipes on its standard input and output and its standard error in a file.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::filesystem::path& err) {
    static const bool ignored = (std::signal(SIGPIPE, SIG_IGN), true);
    (void)ignored;
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // The test ignores SIGPIPE for itself; the child starts as a browser starts it, with
    // the default action, so that the program has to ignore the signal on its own.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &pipe_only);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    EXPECT_EQ(::posix_spawn(&pid_, args[0], &fa, &attr, args.data(), envp.data()), 0);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err_fd);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    close_input();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  bool send(std::string_view text) {
    const uint32_t n = static_cast<uint32_t>(text.size());
    std::string bytes{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                      static_cast<char>(n >> 24)};
    bytes += text;
    return send_raw(bytes);
  }
  bool send_raw(std::string_view bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t w = ::write(in_, bytes.data() + off, bytes.size() - off);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The browser stops reading: the read end of the child's standard output is closed.
  void close_output() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  // The next frame from the child, or nothing at its end or after `limit`.
  std::optional<std::string> frame(std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + testing::scaled(limit);
    for (;;) {
      if (buf_.size() >= 4) {
        uint32_t n;
        std::memcpy(&n, buf_.data(), 4);
        if (buf_.size() >= 4 + size_t{n}) {
          std::string text = buf_.substr(4, n);
          buf_.erase(0, 4 + size_t{n});
          return text;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t r = ::read(out_, chunk, sizeof chunk);
      if (r <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(r));
    }
  }
  // The first frame whose "type" is `type`, skipping others.
  std::optional<nlohmann::json> frame_of_type(std::string_view type, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + testing::scaled(limit);
    while (std::chrono::steady_clock::now() < deadline) {
      auto f = frame(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!f) return std::nullopt;
      auto doc = nlohmann::json::parse(*f, nullptr, false);
      if (doc.is_object() && doc.value("type", "") == type) return doc;
    }
    return std::nullopt;
  }

  // The exit code, or nothing when it has not ended within `limit` (it is then killed).
  std::optional<int> wait(std::chrono::milliseconds limit = 10s) {
    if (exit_code_) return exit_code_;
    const auto deadline = std::chrono::steady_clock::now() + testing::scaled(limit);
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
  std::optional<int> exit_code_;
};

// The process that holds the data directory's core lock; -1 when none does.
pid_t lock_holder(const std::filesystem::path& data) {
  const std::optional<uint32_t> holder = core_lock_holder(data);
  return holder ? static_cast<pid_t>(*holder) : -1;
}

std::string exe_of(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec).filename().string();
}

// Ends a server the host started (not our child): by its id, and waits until it is gone.
void end_server(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  for (int i = 0; i < 500 && ::kill(pid, 0) == 0 && exe_of(pid) == "korvel-server"; ++i)
    std::this_thread::sleep_for(10ms);
}

class KorvelHostTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::filesystem::path app = tmp / "app";
  std::filesystem::path data = app / "KorvelBrowser";
  std::vector<std::string> env = child_env(app);

  // A server the host started outlives it: end the one named by this directory's lock.
  void TearDown() override {
    const pid_t holder = lock_holder(data);
    if (holder > 0 && exe_of(holder) == "korvel-server") end_server(holder);
  }

  // korvel-host in a folder without korvel-server: no server can be started. The folder
  // is made in the build tree so that a hard link serves: a copy of a sanitizer build is
  // large, and the temporary folder may be a small file system in memory.
  std::filesystem::path lone_host() {
    std::string tmpl = (std::filesystem::path(KORVEL_BUILD_DIR) / "lone-host-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    lone_dir_ = tmpl;
    std::error_code ec;
    std::filesystem::create_hard_link(kPrograms / "korvel-host", lone_dir_ / "korvel-host", ec);
    if (ec) std::filesystem::copy_file(kPrograms / "korvel-host", lone_dir_ / "korvel-host");
    return lone_dir_ / "korvel-host";
  }
  ~KorvelHostTest() override {
    std::error_code ec;
    if (!lone_dir_.empty()) std::filesystem::remove_all(lone_dir_, ec);
  }

 private:
  std::filesystem::path lone_dir_;
};

TEST_F(KorvelHostTest, ReachesARunningServer) {
  Child server({(kPrograms / "korvel-server").string(), "--headless", "--data-dir", data.string()}, env,
               tmp / "server.err");
  for (int i = 0; i < 1000 && !std::filesystem::exists(data / "korvel-server.port"); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(data / "korvel-server.port"));

  Child host({(kPrograms / "korvel-host").string()}, env, tmp / "host.err");
  ASSERT_TRUE(host.send(R"({"type":"core_status"})"));
  // browser_info went first: the core's state event carries its version.
  auto state = host.frame_of_type("state");
  ASSERT_TRUE(state) << read_file(tmp / "host.err");
  EXPECT_EQ(state->value("browser_version", ""), "1.0.9");
  auto status = host.frame_of_type("core_status");
  ASSERT_TRUE(status) << read_file(tmp / "host.err");
  EXPECT_EQ(lock_holder(data), server.pid());  // the server's core, not a second one

  host.close_input();
  EXPECT_EQ(host.wait(), 0);
  EXPECT_EQ(read_file(tmp / "host.err"), "");
}

TEST_F(KorvelHostTest, StartsTheServerBesideItAndEndsWhenTheServerGoes) {
  Child host({(kPrograms / "korvel-host").string()}, env, tmp / "host.err");
  ASSERT_TRUE(host.send(R"({"type":"core_status"})"));
  auto status = host.frame_of_type("core_status");
  const pid_t server = lock_holder(data);
  ASSERT_TRUE(status) << read_file(tmp / "host.err");
  ASSERT_GT(server, 0);
  EXPECT_NE(server, host.pid());
  EXPECT_EQ(exe_of(server), "korvel-server");
  // It runs in a session of its own, apart from the browser's.
  EXPECT_EQ(::getsid(server), server);
  EXPECT_TRUE(std::filesystem::exists(data / "korvel-server.log"));

  end_server(server);
  EXPECT_EQ(host.wait(), 0);
  EXPECT_EQ(read_file(tmp / "host.err"), "korvel-host: служба korvel-server отключилась\n");
}

TEST_F(KorvelHostTest, RunsTheCoreItselfWhenNoServerCanBeStarted) {
  const auto exe = lone_host();
  Child host({exe.string()}, env, tmp / "host.err");
  ASSERT_TRUE(host.send(R"({"type":"core_status"})"));
  auto status = host.frame_of_type("core_status");
  ASSERT_TRUE(status) << read_file(tmp / "host.err");
  EXPECT_EQ(lock_holder(data), host.pid());
  EXPECT_FALSE(std::filesystem::exists(data / "korvel-server.log"));

  // A huge unknown command is named in its error only by its start, so the answer stays
  // far below the browser's limit.
  const std::string name(1100 * 1024, 'x');
  ASSERT_TRUE(host.send(fmt::format(R"({{"type":"{}"}})", name)));
  auto refused = host.frame_of_type("error");
  ASSERT_TRUE(refused);
  const std::string text = refused->value("text", "");
  EXPECT_EQ(text, "неизвестная команда «" + std::string(kEchoMaxChars, 'x') + "…»") << text.substr(0, 200);

  // A second host for the same directory finds the core held and no server to reach.
  Child second({exe.string()}, env, tmp / "second.err");
  auto busy = second.frame(10s);
  ASSERT_TRUE(busy);
  EXPECT_EQ(*busy, R"({"text":"ядро Korvel уже запущено другим процессом, но не отвечает","type":"error"})");
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(read_file(tmp / "second.err"), "");

  host.close_input();
  EXPECT_EQ(host.wait(), 0);
  const std::string err = read_file(tmp / "host.err");
  EXPECT_EQ(err.find("больше предела Firefox"), std::string::npos) << err.substr(0, 2000);
}

TEST_F(KorvelHostTest, BrowserThatStopsReadingEndsTheHostWithZero) {
  Child host({lone_host().string()}, env, tmp / "host.err");
  ASSERT_TRUE(host.frame_of_type("state")) << read_file(tmp / "host.err");
  host.close_output();
  // Its answer meets a closed pipe: a failed write, not a death by SIGPIPE.
  ASSERT_TRUE(host.send(R"({"type":"core_status"})"));
  EXPECT_EQ(host.wait(), 0);
  const std::string err = read_file(tmp / "host.err");
  const auto at = err.find("korvel-host: запись в Firefox: ");
  ASSERT_NE(at, std::string::npos) << err;
  // The first failure ends it: no second line of the kind.
  EXPECT_EQ(err.find("запись в Firefox", err.find('\n', at)), std::string::npos) << err;
}

TEST_F(KorvelHostTest, BrokenBrowserFrameEndsWithOne) {
  Child host({lone_host().string()}, env, tmp / "host.err");
  ASSERT_TRUE(host.frame_of_type("state")) << read_file(tmp / "host.err");
  // A length no frame may have (64 MiB + 1).
  ASSERT_TRUE(host.send_raw(std::string("\x01\x00\x00\x04", 4)));
  EXPECT_EQ(host.wait(), 1);
  const std::string err = read_file(tmp / "host.err");
  EXPECT_NE(err.find("Error: слишком большой кадр: 67108865\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace korvel
