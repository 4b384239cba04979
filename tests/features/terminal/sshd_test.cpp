// The host client against the system's real sshd on 127.0.0.1, with a throw-away host
// key and a test user that has a password; it needs root (the user, sshd's privileges)
// and is skipped without.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/json.h"
#include "features/terminal/terminal_internal.h"
#include "tests/support/test_sshd.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

class RealSshdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::TestSshd::possible()) GTEST_SKIP() << "needs root and sshd";
    ASSERT_TRUE(sshd_.make_user());
    ASSERT_TRUE(sshd_.start("key1")) << sshd_.log();
    password_ = sshd_.password();
    port_ = sshd_.port();
  }

  void start_sshd(const std::string& key_name) { ASSERT_TRUE(sshd_.start(key_name)) << sshd_.log(); }
  void stop_sshd() { sshd_.stop(); }
  std::string fingerprint(const std::string& key_name) { return sshd_.fingerprint(key_name); }
  std::string password_lines() { return sshd_.password_lines(); }
  std::string hosts_file() { return testing::read_file(data_.path() / "link_term_hosts.json"); }

  struct Run {
    Status outcome;
    std::vector<std::string> hostkeys;
    std::string output;
  };
  // What the user does when asked about a new key: nothing, accept, or refuse.
  enum class Answer { kNone, kTrust, kRefuse };
  Run connect(const std::string& password, const std::string& typed, Answer answer = Answer::kTrust,
              std::chrono::milliseconds trust = 20s) {
    Run run;
    auto control = std::make_shared<TermChannel>();
    // Typed before the question is answered: it must still reach the shell.
    control->send(TermControl{TermControl::Kind::kInput, typed, 0, 0});
    TermHostEvents events;
    std::mutex mu;
    events.sink.emit = [&](nlohmann::json e) {
      if (e.value("kind", "") != "data") return;
      auto bytes = base64_decode(e.value("data", ""));
      std::lock_guard lock(mu);
      if (bytes) run.output.append(bytes->begin(), bytes->end());
    };
    events.hostkey = [&](const std::string& k, const std::string& fp) {
      run.hostkeys.push_back(k + " " + fp);
      if (answer == Answer::kNone) return;
      // The answer comes from another thread, as from the page through the dispatcher.
      std::thread([control, answer] {
        control->send(TermControl{answer == Answer::kTrust ? TermControl::Kind::kTrust : TermControl::Kind::kClose, {}, 0, 0});
      }).detach();
    };
    run.outcome = term_ssh_client_host(data_.path(), hosts_mu_, "127.0.0.1", port_, sshd_.user(), password, 80, 24, control,
                                       20s, trust, events);
    return run;
  }

  // A user of its own per test process: the cases run at once under ctest.
  testing::TestSshd sshd_{"korvelterm" + std::to_string(::getpid())};
  testing::TempDir data_;
  std::shared_ptr<std::mutex> hosts_mu_ = std::make_shared<std::mutex>();
  std::string password_;
  uint16_t port_ = 0;
};

// A key not seen before: the password waits for the user's answer; no answer in time and
// a refusal both end the session with sshd never seeing a password, and nothing is
// remembered; once accepted, the key is remembered and the login goes on.
TEST_F(RealSshdTest, TheFirstKeyIsAnsweredBeforeThePasswordGoes) {
  const std::string address = "127.0.0.1:" + std::to_string(port_);
  Run late = connect(password_, "exit\n", Answer::kNone, 1500ms);
  ASSERT_FALSE(late.outcome);
  EXPECT_EQ(late.outcome.error().message(),
            "ключ сервера " + address + " не подтверждён за 2 с — подключение остановлено, пароль не отправлен");
  ASSERT_EQ(late.hostkeys.size(), 1u);
  EXPECT_EQ(late.hostkeys[0], address + " " + fingerprint("key1"));

  Run refused = connect(password_, "exit\n", Answer::kRefuse);
  ASSERT_FALSE(refused.outcome);
  EXPECT_EQ(refused.outcome.error().message(),
            "ключ сервера " + address + " не принят — подключение остановлено, пароль не отправлен");
  EXPECT_EQ(refused.hostkeys.size(), 1u);
  EXPECT_EQ(hosts_file(), "");
  EXPECT_EQ(password_lines(), "");

  Run trusted = connect(password_, "echo tr''usted; exit\n");
  EXPECT_OK(trusted.outcome);
  EXPECT_EQ(trusted.hostkeys.size(), 1u);
  EXPECT_NE(trusted.output.find("trusted\r\n"), std::string::npos) << trusted.output;
  EXPECT_NE(password_lines().find("Accepted password for " + sshd_.user()), std::string::npos) << password_lines();
  EXPECT_NE(hosts_file().find(fingerprint("key1")), std::string::npos) << hosts_file();
}

// A table that does not read is kept aside, not overwritten by the next remembered key.
TEST_F(RealSshdTest, ABrokenHostTableIsSetAsideBeforeAKeyIsRemembered) {
  testing::write_file(data_.path() / "link_term_hosts.json", R"({"other:22": 5})");
  Run trusted = connect(password_, "exit\n");
  EXPECT_OK(trusted.outcome);
  EXPECT_NE(hosts_file().find(fingerprint("key1")), std::string::npos) << hosts_file();
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(data_.path())) {
    if (e.path().filename().string().starts_with("link_term_hosts.json.broken-")) {
      ++aside;
      EXPECT_EQ(testing::read_file(e.path()), R"({"other:22": 5})");
    }
  }
  EXPECT_EQ(aside, 1);
}

TEST_F(RealSshdTest, FirstUseRemembersTheKeyAndAChangedKeyStopsBeforeThePassword) {
  const std::string address = "127.0.0.1:" + std::to_string(port_);
  Run first = connect(password_, "echo o''ut; echo e''rr >&2; exit\n");
  EXPECT_OK(first.outcome);
  ASSERT_EQ(first.hostkeys.size(), 1u);
  EXPECT_EQ(first.hostkeys[0], address + " " + fingerprint("key1"));
  EXPECT_NE(first.output.find("out\r\n"), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("err\r\n"), std::string::npos) << first.output;

  // Known now: no question, and an answer is not waited for.
  Run second = connect("wrong", "exit\n", Answer::kNone);
  ASSERT_FALSE(second.outcome);
  EXPECT_EQ(second.outcome.error().message(), "неверное имя пользователя или пароль");
  EXPECT_TRUE(second.hostkeys.empty());

  stop_sshd();
  start_sshd("key2");
  Run swapped = connect(password_, "exit\n", Answer::kTrust);
  ASSERT_FALSE(swapped.outcome);
  EXPECT_EQ(swapped.outcome.error().message(), "ключ сервера " + address + " изменился (был " + fingerprint("key1") +
                                                   ", сейчас " + fingerprint("key2") + ") — подключение остановлено");
  stop_sshd();
  EXPECT_EQ(password_lines(), "") << sshd_.log();
}

}  // namespace
}  // namespace korvel
