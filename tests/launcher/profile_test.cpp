#include "host/launcher/profile.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "host/launcher/policies.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

constexpr std::string_view kHead = "user_pref(\"extensions.webextensions.uuids\", ";

TEST(PrefsUuid, FixedUuidMergedIntoWhatTheBrowserKept) {
  struct Case {
    std::string name;
    std::optional<std::string> prefs;
    std::string want;
  };
  const std::string fixed = "\"messenger@korvel\":\"3c9e0b5d-2f84-4a61-b7d3-e05c18a9f247\"";
  const std::vector<Case> cases = {
      {"new profile", std::nullopt, "{" + fixed + "}"},
      {"three add-ons",
       std::string(kHead) + R"("{\"a@x\":\"1\",\"messenger@korvel\":\"old\",\"z@x\":\"2\"}");)" + "\r\n",
       "{\"a@x\":\"1\"," + fixed + ",\"z@x\":\"2\"}"},
      {"only the first line counts",
       "x\n" + std::string(kHead) + R"("{\"a@x\":\"1\"}");)" + "\n" + std::string(kHead) + R"("{\"b@x\":\"2\"}");)",
       "{\"a@x\":\"1\"," + fixed + "}"},
      {"not JSON", std::string(kHead) + "\"{nope\");", "{" + fixed + "}"},
      {"an object, not a string", std::string(kHead) + "{\"c@x\":\"3\"});", "{\"c@x\":\"3\"," + fixed + "}"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    if (c.prefs) testing::write_file(tmp / "prefs.js", *c.prefs);
    EXPECT_EQ(merge_prefs_uuid(tmp.path()), c.want) << c.name;
  }
}

TEST(UserJs, ComputedPartAndEscapes) {
  const std::string text = user_js_text("{\"a\":\"b\"}", false, "C:\\dl\"x");
  EXPECT_TRUE(text.starts_with("// Профиль Firefox для KorvelBrowser. Файл перезаписывается лаунчером при каждом запуске.\n\n"));
  EXPECT_NE(text.find("user_pref(\"extensions.webextensions.uuids\", \"{\\\"a\\\":\\\"b\\\"}\");\n"), std::string::npos);
  EXPECT_NE(text.find("user_pref(\"xpinstall.signatures.required\", false);\n"), std::string::npos);
  EXPECT_NE(text.find("user_pref(\"browser.download.dir\", \"C:\\\\dl\\\"x\");\n"), std::string::npos);
  EXPECT_NE(text.find("user_pref(\"browser.download.folderList\", 2);\n"), std::string::npos);
  EXPECT_NE(text.find("user_pref(\"toolkit.telemetry.server\", \"\");\n"), std::string::npos);
  EXPECT_NE(text.find("user_pref(\"sidebar.backupState\", \"{}\");\n"), std::string::npos);
  EXPECT_NE(text.find("user_pref(\"app.support.baseURL\", \"https://korvel.app/help/\");\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\");\n"));
  EXPECT_NE(user_js_text("{}", true, "/d").find("user_pref(\"xpinstall.signatures.required\", true);\n"), std::string::npos);
  // Every line is a comment, empty or one preference.
  size_t prefs = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    const std::string line = text.substr(at, nl - at);
    EXPECT_TRUE(line.empty() || line.starts_with("//") || (line.starts_with("user_pref(\"") && line.ends_with(");"))) << line;
    prefs += line.starts_with("user_pref(");
    at = nl + 1;
  }
  EXPECT_EQ(prefs, 91u);  // 85 fixed, 6 computed
}

// The preference lines of `text` in their order, as "name value".
std::vector<std::string> pref_lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    const std::string line = text.substr(at, nl - at);
    if (line.starts_with("user_pref(\"")) {
      const size_t q = line.find('"', 11);
      out.push_back(line.substr(11, q - 11) + " " + line.substr(q + 3, line.size() - q - 5));
    }
    at = nl + 1;
  }
  return out;
}

TEST(UserJs, FixedPartKeepsItsOrder) {
  const std::string text = user_js_text("{}", false, "/d");
  const std::vector<std::string> prefs = pref_lines(text);
  ASSERT_EQ(prefs.size(), 91u);
  // The telemetry group opens the file in this order, the server address among the
  // switches, and its closing comment follows it.
  const std::vector<std::string> telemetry = {
      "toolkit.telemetry.enabled false",
      "toolkit.telemetry.unified false",
      "toolkit.telemetry.archive.enabled false",
      "datareporting.healthreport.uploadEnabled false",
      "datareporting.policy.dataSubmissionEnabled false",
      "browser.crashReports.unsubmittedCheck.autoSubmit2 false",
      "app.shield.optoutstudies.enabled false",
      "app.normandy.enabled false",
      "datareporting.usage.uploadEnabled false",
      "nimbus.rollouts.enabled false",
      "toolkit.telemetry.server \"\"",
      "browser.tabs.crashReporting.sendReport false",
      "browser.newtabpage.activity-stream.feeds.telemetry false",
      "browser.newtabpage.activity-stream.telemetry false",
      "browser.discovery.enabled false",
  };
  EXPECT_EQ(std::vector<std::string>(prefs.begin(), prefs.begin() + 15), telemetry);
  EXPECT_EQ(prefs[15], "browser.shell.checkDefaultBrowser false");
  EXPECT_NE(text.find("user_pref(\"browser.discovery.enabled\", false);\n// Скрипт окна закрепляет те же настройки"),
            std::string::npos);
  // The fixed part ends with the browser maker's VPN switched off a second time, then one
  // empty line before the computed part.
  EXPECT_EQ(prefs[84], "browser.ipProtection.enabled false");
  EXPECT_EQ(prefs[85].rfind("extensions.webextensions.uuids ", 0), 0u);
  EXPECT_NE(text.find("user_pref(\"browser.ipProtection.enabled\", false);\n\n//"), std::string::npos);
  EXPECT_EQ(std::count(prefs.begin(), prefs.end(), "browser.ipProtection.enabled false"), 2);
  EXPECT_EQ(std::count(prefs.begin(), prefs.end(), "browser.startup.homepage_override.mstone \"ignore\""), 2);
}

TEST(ToolbarLayout, CompactWithSortedKeys) {
  const std::string t = json::dump_compact(toolbar_layout());
  EXPECT_TRUE(t.starts_with("{\"currentVersion\":28,\"dirtyAreaCache\":[\"nav-bar\",\"TabsToolbar\","));
  EXPECT_NE(t.find("\"vertical-spacer\",\"messenger_korvel-browser-action\",\"urlbar-container\",\"korvel-save-button\""),
            std::string::npos);
  EXPECT_NE(t.find("\"unified-extensions-area\":[],\"vertical-tabs\":[],\"widget-overflow-fixed-list\":[]}"), std::string::npos);
}

TEST(Xulstore, SidebarStateRemovedOnceAndOtherwiseUntouched) {
  TempDir tmp;
  const fs::path store = tmp / "xulstore.json";
  testing::write_file(store, R"({"chrome://browser/content/browser.xhtml":{"sidebar-box":{"checked":"true","sidebarcommand":"x","width":"5"},"main-window":{"a":"b"}}})");
  clean_xulstore(tmp.path());
  EXPECT_EQ(testing::read_file(store), R"({"chrome://browser/content/browser.xhtml":{"main-window":{"a":"b"},"sidebar-box":{"width":"5"}}})");
  testing::write_file(store, "{ \"x\": {\"sidebar-main\": {\"y\": 1}} }");
  clean_xulstore(tmp.path());
  EXPECT_EQ(testing::read_file(store), "{ \"x\": {\"sidebar-main\": {\"y\": 1}} }");
  testing::write_file(store, "[1]");
  clean_xulstore(tmp.path());
  EXPECT_EQ(testing::read_file(store), "[1]");
}

TEST(Policies, FileUrlsAndExtensionSettings) {
  EXPECT_EQ(file_url("/home/a b/k#%.xpi"), "file:///home/a%20b/k#%.xpi");
  EXPECT_EQ(file_url("C:\\Users\\Test User\\x.xpi"), "file:///C:/Users/Test%20User/x.xpi");
  const auto local = policies_extension_settings(false, "/d/korvel-ext-1.2.xpi", "U");
  EXPECT_EQ(local.size(), 3u);
  EXPECT_EQ(local["messenger@korvel"], (json::Json{{"install_url", "file:///d/korvel-ext-1.2.xpi"},
                                                   {"installation_mode", "force_installed"},
                                                   {"private_browsing", true}}));
  EXPECT_EQ(local["uBlock0@raymondhill.net"]["install_url"], "U");
  EXPECT_EQ(local["firefox-alpenglow@mozilla.org"], (json::Json{{"installation_mode", "blocked"}}));
  EXPECT_EQ(policies_extension_settings(true, "/d/x.xpi", "U")["messenger@korvel"], (json::Json{{"private_browsing", true}}));

  TempDir tmp;
  EXPECT_EQ(blocker_install_url(tmp.path(), "http://127.0.0.1:9"), "http://127.0.0.1:9/firefox/downloads/latest/ublock-origin/latest.xpi");
  testing::write_file(tmp / "ublock-origin.xpi", "x");
  EXPECT_EQ(blocker_install_url(tmp.path(), "http://127.0.0.1:9"), "file://" + (tmp / "ublock-origin.xpi").string());

  const std::string doc = policies_text(false, "/d/k.xpi", "U");
  EXPECT_TRUE(doc.starts_with("{\n  \"policies\": {\n    \"DisableAppUpdate\": true,\n"));
  EXPECT_FALSE(doc.ends_with("\n"));
  EXPECT_EQ(doc, policies_text(false, "/d/k.xpi", "U"));
}

}  // namespace
}  // namespace korvel
