// The real browser: Debian's firefox-esr as the private copy, started by the real korvel,
// driven through its remote protocol; the real korvel-host and korvel-server behind it.
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/launcher/esr_files.h"
#include "tests/launcher/launcher_support.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LauncherHome;

constexpr std::string_view kState = R"(
  const { AddonManager } = ChromeUtils.importESModule("resource://gre/modules/AddonManager.sys.mjs");
  const addon = await AddonManager.getAddonByID("messenger@korvel");
  const policy = WebExtensionPolicy.getByID("messenger@korvel");
  const ru = await AddonManager.getAddonByID("langpack-ru@firefox-esr.mozilla.org");
  return {
    langpack: ru ? ru.isActive : null,
    active: addon ? addon.isActive : false,
    base: policy ? policy.getURL("") : "",
    policies: Services.policies.status,
    names: Object.keys(Services.policies.getActivePolicies() || {}),
  };
)";

// A browser prepared and started by korvel, with the remote protocol on a free port and
// the network pointed at a closed port of this machine.
class RealBrowser : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!fs::exists(testing::kEsrDir / "firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed (scripts/setup.sh)";
    auto copy = testing::run_with_env({testing::built_program("install-firefox.sh").string(), h_.data().string()},
                                      testing::isolated_env(h_.home()));
    ASSERT_EQ(copy.status, 0) << copy.err;
    const std::string closed = std::to_string(testing::closed_tcp_port());
    h_.client_json(fmt::format(R"({{"addon_store_url":"http://127.0.0.1:{}","ext_builtin":{}}})", closed, GetParam()));
    fs::create_directories(h_.profile());
    testing::write_file(h_.profile() / "prefs.js", testing::test_browser_prefs(closed));
    auto r = h_.run({"--headless", "--marionette", "-remote-allow-system-access"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto port = testing::marionette_port(h_.profile(), std::chrono::seconds(120));
    ASSERT_TRUE(port) << testing::read_file(h_.data() / "browser.log");
    auto m = testing::Marionette::connect(*port);
    ASSERT_OK(m);
    m_.emplace(std::move(*m));
    ASSERT_OK(m_->start_chrome_session());
  }
  void TearDown() override {
    if (m_) (void)m_->command("Marionette:Quit", json{{"flags", json::array({"eForceQuit"})}}, std::chrono::seconds(30));
    if (fs::exists(h_.data() / "core.lock")) testing::stop_server_of(h_.data());
  }
  LauncherHome h_;
  std::optional<testing::Marionette> m_;
};

TEST_P(RealBrowser, ExtensionActiveAtItsAddressPoliciesActiveAndTheCoreAnswers) {
  json state;
  const bool active = testing::eventually(
      [&] {
        auto s = m_->run_script(std::string(kState));
        if (s) state = *s;
        return s && state["active"] == true;
      },
      std::chrono::seconds(90));
  ASSERT_TRUE(active) << state.dump() << "\n" << testing::read_file(h_.data() / "browser.log");
  EXPECT_EQ(state["base"], "moz-extension://3c9e0b5d-2f84-4a61-b7d3-e05c18a9f247/");
  EXPECT_EQ(state["policies"], 1);  // nsIEnterprisePolicies.ACTIVE
  // The branded Russian language pack still loads.
  EXPECT_EQ(state["langpack"], true) << state.dump();
  const auto names = state["names"].get<std::vector<std::string>>();
  for (const char* p : {"DisableAppUpdate", "ExtensionSettings", "SearchEngines", "DisableTelemetry"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), p), names.end()) << p;
  }

  // The extension's first message went through korvel-host to the running server, and its
  // answer came back into the extension.
  const fs::path log = h_.data() / "browser.log";
  EXPECT_TRUE(testing::eventually([&] { return testing::read_file(log).find("korvel-ext: ответ core_status") != std::string::npos; },
                                  std::chrono::seconds(60)))
      << testing::read_file(log);
  const int core_pid = std::atoi(testing::read_file(h_.data() / "core.lock").c_str());
  ASSERT_GT(core_pid, 0);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(core_pid) + "/exe").filename(), "korvel-server");
  // The window script ran at browser start.
  EXPECT_NE(testing::read_file(log).find("korvel.cfg: ПРОВЕРКА — защита от отслеживания и отпечатков выключена"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Delivery, RealBrowser, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("BuiltIn") : std::string("Package"); });

}  // namespace
}  // namespace korvel
