// The window files as the launcher embeds them: the script's placeholders are all
// replaced and its dictionary block is the generator's output.
#include <gtest/gtest.h>

#include <regex>

#include "host/launcher/launcher.h"
#include "host/launcher/window.h"
#include "tests/support/run_program.h"

namespace korvel {
namespace {

TEST(WindowFiles, EveryPlaceholderIsReplacedAndValuesStayInsideTheirStrings) {
  // A content blocker address that tries to leave its string.
  const std::string script = window_script_text("http://127.0.0.1:9/x.xpi\"; dump(\"owned\"); \"");
  EXPECT_FALSE(std::regex_search(script, std::regex("__[A-Z_]+__"))) << "a placeholder is left";
  EXPECT_NE(script.find("\"moz-extension://3c9e0b5d-2f84-4a61-b7d3-e05c18a9f247/start.html\""), std::string::npos);
  EXPECT_NE(script.find("\"moz-extension://3c9e0b5d-2f84-4a61-b7d3-e05c18a9f247/panel.html\""), std::string::npos);
  EXPECT_NE(script.find("\"moz-extension://3c9e0b5d-2f84-4a61-b7d3-e05c18a9f247/my_devices.html\""), std::string::npos);
  EXPECT_NE(script.find("const VERSION = \"1.0.9\";"), std::string::npos);
  EXPECT_NE(script.find(R"(const UBO_URL = "http://127.0.0.1:9/x.xpi\"; dump(\"owned\"); \"";)"), std::string::npos);
  // The browser skips the first line of the file: it must be a comment.
  EXPECT_EQ(script.rfind("//", 0), 0u);
  for (const char* name : {"korvel.cfg.js", "userChrome.css", "userContent.css"}) {
    EXPECT_TRUE(launcher_window_file(name).has_value()) << name;
  }
  EXPECT_FALSE(launcher_window_file("i18n.py").has_value());
}

TEST(WindowFiles, TheDictionaryBlockIsTheGeneratorsOutput) {
  const auto run = testing::run_program_status(
      {"python3", std::string(KORVEL_SOURCE_DIR) + "/host/launcher/window/i18n.py", "--check"});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->status, 0) << "run host/launcher/window/i18n.py";
}

}  // namespace
}  // namespace korvel
