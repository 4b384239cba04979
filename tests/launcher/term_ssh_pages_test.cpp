// The terminal on an ordinary SSH host in the real browser: korvel's browser started by the
// real korvel with its own korvel-server, and a throw-away sshd on 127.0.0.1 with a test
// user that logs in with a password. The test uses the pages only; the terminal is
// photographed into <build>/screens.
#include <gtest/gtest.h>

#include "tests/launcher/esr_files.h"
#include "tests/launcher/pages_support.h"
#include "tests/support/test_sshd.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pages::Device;
using pages::lit;

class TermSshPages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(testing::kEsrDir / "firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed (scripts/setup.sh)";
    if (!testing::TestSshd::possible()) GTEST_SKIP() << "needs root and sshd";
    ASSERT_TRUE(sshd_.make_user());
    ASSERT_TRUE(sshd_.start("host_key")) << sshd_.log();
    d_ = std::make_unique<Device>(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    ASSERT_OK(d_->start());
  }

  // Fills the SSH form of the terminal page and presses its button.
  void connect(Device& d) {
    ASSERT_TRUE(d.until("document.querySelector('#ssh-connect')", 30s)) << d.text();
    d.type("#ssh-host", "127.0.0.1");
    d.type("#ssh-port", std::to_string(sshd_.port()));
    d.type("#ssh-user", sshd_.user());
    d.type("#ssh-password", sshd_.password());
    d.click("#ssh-connect");
  }
  std::string status_starts(const std::string& prefix) {
    return "(document.querySelector('#term-status') || {}).textContent?.startsWith(" + lit(prefix) + ")";
  }

  testing::TestSshd sshd_{"korvelpage"};
  std::unique_ptr<Device> d_;
};

// From the Devices page to an SSH host: the page asks about the host's key first and the
// password stays here until the answer; refused, the session ends with nothing sent and the
// next connection asks again; accepted, the shell runs a command; the next connection to the
// same host asks nothing.
TEST_F(TermSshPages, TheHostKeyIsAskedOnceAndThePasswordWaitsForTheAnswer) {
  Device& d = *d_;
  const std::string address = "127.0.0.1:" + std::to_string(sshd_.port());
  const std::string fingerprint = sshd_.fingerprint("host_key");
  const std::string question = "(document.querySelector('#hostkey-text') || {}).textContent?.includes(" + lit(fingerprint) + ")";

  d.open("my_devices.html#term");
  d.click("#term-host");
  d.within("terminal.html");
  ASSERT_NO_FATAL_FAILURE(connect(d));
  ASSERT_TRUE(d.until(question, 60s)) << d.text() << d.log();
  EXPECT_NE(d.text().find(address), std::string::npos) << d.text();
  EXPECT_EQ(sshd_.password_lines(), "") << sshd_.log();
  d.shot("term-ssh-hostkey");

  d.click("#hostkey-refuse");
  ASSERT_TRUE(d.until(status_starts("Сессия закрыта: ключ сервера " + address + " не принят"), 60s)) << d.text();
  EXPECT_EQ(sshd_.password_lines(), "") << sshd_.log();

  // Not remembered: asked again, and accepted this time.
  ASSERT_NO_FATAL_FAILURE(connect(d));
  ASSERT_TRUE(d.until(question, 60s)) << d.text();
  d.click("#hostkey-trust");
  ASSERT_TRUE(d.until(status_starts("Подключено к «" + sshd_.user() + "@127.0.0.1»"), 60s)) << d.text() << d.log();
  pages::type_in_terminal(d, "echo korvel-ssh-$((6*7))");
  EXPECT_TRUE(testing::eventually([&] { return pages::terminal_text(d).find("korvel-ssh-42") != std::string::npos; }, 60s))
      << pages::terminal_text(d);
  EXPECT_NE(sshd_.password_lines().find("Accepted password for " + sshd_.user()), std::string::npos) << sshd_.log();
  d.shot("term-ssh");
  d.click("#term-close");
  ASSERT_TRUE(d.until(status_starts("Сессия закрыта"), 60s)) << d.text();

  // Known now: straight to the shell, no question.
  ASSERT_NO_FATAL_FAILURE(connect(d));
  ASSERT_TRUE(d.until(status_starts("Подключено к «"), 60s)) << d.text();
  EXPECT_EQ(d.js("return document.querySelector('#hostkey').childElementCount;"), 0) << d.text();
  pages::type_in_terminal(d, "echo again-$((2+3))");
  EXPECT_TRUE(testing::eventually([&] { return pages::terminal_text(d).find("again-5") != std::string::npos; }, 60s))
      << pages::terminal_text(d);
}

}  // namespace
}  // namespace korvel
