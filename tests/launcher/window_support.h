// The branded browser as the window tests see it: the real korvel starts the private
// copy of firefox-esr with the remote protocol on a free port, on an X server of its own
// (Xvfb) so that screenshots show the real window, with the network pointed at a closed
// port of this machine. Scripts run in chrome context with the helper `until` (a bounded
// wait for a condition) defined.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "tests/launcher/esr_files.h"
#include "tests/launcher/launcher_support.h"
#include "tests/support/desktop_session.h"

namespace korvel::testing {

// `until` stretches its limit by the tests' time scale (kTimeScale, set before it).
inline constexpr std::string_view kUntil = R"(
  const until = async (f, ms = 8000) => {
    const end = Date.now() + ms * kTimeScale;
    for (;;) {
      const v = await f();
      if (v || Date.now() > end) return v;
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
)";

class WindowBrowser {
 public:
  LauncherHome h;

  // The private copy and client.json; `prefs` lines are added to the profile's prefs.js.
  void prepare(const std::string& prefs = "") {
    auto copy = run_with_env({built_program("install-firefox.sh").string(), h.data().string()}, isolated_env(h.home()));
    ASSERT_EQ(copy.status, 0) << copy.err;
    closed_ = std::to_string(closed_tcp_port());
    h.client_json(fmt::format(R"({{"addon_store_url":"http://127.0.0.1:{}"}})", closed_));
    std::filesystem::create_directories(h.profile());
    write_file(h.profile() / "prefs.js", base_prefs() + prefs);
  }

  // Runs korvel and connects once the browser listens.
  void start() {
    std::filesystem::remove(h.profile() / "MarionetteActivePort");
    std::vector<std::string> env = isolated_env(h.home());
    ASSERT_FALSE(x_.display().empty()) << "Xvfb did not start (scripts/setup.sh installs xvfb)";
    env.push_back("DISPLAY=" + x_.display());
    std::vector<std::string> argv{built_program("korvel").string(), "--marionette", "-remote-allow-system-access"};
    auto r = run_with_env(argv, env);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NO_FATAL_FAILURE(connect());
  }

  // The browser restarts itself (the launcher does not run again) and is connected again.
  void restart() {
    ASSERT_TRUE(m_.has_value());
    std::filesystem::remove(h.profile() / "MarionetteActivePort");
    auto r = m_->command("Marionette:Quit", nlohmann::json{{"flags", nlohmann::json::array({"eRestart"})}},
                         std::chrono::seconds(60));
    ASSERT_OK(r);
    m_.reset();
    ASSERT_NO_FATAL_FAILURE(connect());
  }

  // The core that the extension starts writes the state files itself: a test that plays
  // the core stops it once it is up and takes away the host registration, so that a
  // restarted browser does not start it again.
  void without_core() {
    ASSERT_TRUE(eventually([&] { return log().find("korvel-ext: ответ core_status") != std::string::npos; },
                           std::chrono::seconds(60)))
        << log();
    stop_server_of(h.data());
    std::filesystem::remove_all(h.home() / ".mozilla" / "native-messaging-hosts");
  }

 private:
  void connect() {
    auto port = marionette_port(h.profile(), std::chrono::seconds(120));
    ASSERT_TRUE(port) << read_file(h.data() / "browser.log");
    auto m = Marionette::connect(*port);
    ASSERT_OK(m);
    m_.emplace(std::move(*m));
    ASSERT_OK(m_->start_chrome_session());
    // The scripts wait for the window themselves, each wait bounded.
    ASSERT_OK(m_->command("WebDriver:SetTimeouts", nlohmann::json{{"script", scaled(std::chrono::seconds(180)).count()}}));
    // The first window is set up once the browser's delayed start-up is over.
    const auto ready = js("return await until(() => !!document.getElementById('korvel-sections'), 60000);");
    ASSERT_EQ(ready, true) << log();
  }

 public:

  // Runs `body` (an async function body) in the browser window's chrome context.
  nlohmann::json js(const std::string& body) {
    if (!m_) return nullptr;
    auto r = m_->run_script("const kTimeScale = " + std::to_string(time_scale()) + ";" + std::string(kUntil) + body);
    EXPECT_OK(r);
    return r ? *r : nlohmann::json();
  }

  // The remote protocol's handles of the open tabs, in their order.
  std::vector<std::string> tab_handles() {
    std::vector<std::string> out;
    if (!m_) return out;
    EXPECT_OK(m_->command("Marionette:SetContext", nlohmann::json{{"value", "content"}}));
    auto r = m_->command("WebDriver:GetWindowHandles");
    EXPECT_OK(m_->command("Marionette:SetContext", nlohmann::json{{"value", "chrome"}}));
    EXPECT_OK(r);
    if (!r) return out;
    const nlohmann::json& list = r->is_object() && r->contains("value") ? (*r)["value"] : *r;
    for (const auto& h : list) {
      if (h.is_string()) out.push_back(h.get<std::string>());
    }
    return out;
  }

  // Runs `body` in the page of the tab with the handle `tab` (content context), then
  // returns to chrome.
  nlohmann::json js_content(const std::string& tab, const std::string& body) {
    if (!m_) return nullptr;
    EXPECT_OK(m_->command("WebDriver:SwitchToWindow", nlohmann::json{{"handle", tab}, {"focus", false}}));
    EXPECT_OK(m_->command("Marionette:SetContext", nlohmann::json{{"value", "content"}}));
    auto r = m_->run_script("const kTimeScale = " + std::to_string(time_scale()) + ";" + std::string(kUntil) + body);
    EXPECT_OK(m_->command("Marionette:SetContext", nlohmann::json{{"value", "chrome"}}));
    EXPECT_OK(r);
    return r ? *r : nlohmann::json();
  }

  std::string log() const { return read_file(h.data() / "browser.log"); }

  // A PNG of the whole first window, kept with the test results for review.
  void screenshot(const std::string& name) {
    if (!m_) return;
    auto shot = m_->command("WebDriver:TakeScreenshot", nlohmann::json{{"full", false}});
    if (!shot || !shot->contains("value")) return;
    const auto dir = std::filesystem::path(KORVEL_BUILD_DIR) / "test-results" / "window";
    std::filesystem::create_directories(dir);
    auto png = base64_decode_text((*shot)["value"].get<std::string>());
    if (png) std::ofstream(dir / (name + ".png"), std::ios::binary) << *png;
  }

  // Ends the browser and waits until its profile is free again.
  void quit() {
    if (!m_) return;
    (void)m_->command("Marionette:Quit", nlohmann::json{{"flags", nlohmann::json::array({"eForceQuit"})}},
                      std::chrono::seconds(30));
    m_.reset();
    eventually([&] { return !std::filesystem::exists(h.profile() / "lock") || !browser_running(); },
               std::chrono::seconds(30));
  }

  // Whether a browser still holds the profile (its lock link names a live pid).
  bool browser_running() const {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(h.profile() / "lock", ec).string();
    if (ec) return false;
    const auto plus = target.rfind('+');
    if (plus == std::string::npos) return false;
    const pid_t pid = static_cast<pid_t>(std::atoi(target.c_str() + plus + 1));
    return pid > 0 && ::kill(pid, 0) == 0;
  }

  // The connection lost its browser (after a quit the browser did itself).
  void forget() { m_.reset(); }

  ~WindowBrowser() {
    quit();
    if (std::filesystem::exists(h.data() / "core.lock")) stop_server_of(h.data());
  }

 private:
  std::string base_prefs() const {
    // The texts the tests compare are the Russian ones, whatever the machine's locale.
    return "user_pref(\"korvel.lang\", \"ru\");\n"
           "user_pref(\"marionette.port\", 0);\n"
           "user_pref(\"network.proxy.type\", 1);\n"
           "user_pref(\"network.proxy.http\", \"127.0.0.1\");\n"
           "user_pref(\"network.proxy.http_port\", " + closed_ + ");\n"
           "user_pref(\"network.proxy.ssl\", \"127.0.0.1\");\n"
           "user_pref(\"network.proxy.ssl_port\", " + closed_ + ");\n";
  }
  Xvfb x_;
  std::string closed_;
  std::optional<Marionette> m_;
};

}  // namespace korvel::testing
