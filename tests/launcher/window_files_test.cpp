// The window files as the launcher embeds them: the script is its modules joined, its
// placeholders are all replaced and its dictionary block is the generator's output.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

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

std::string source_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The browser loads one file: what ships is every module of window/script, in the order
// of its list, separated by one blank line, and nothing else.
TEST(WindowFiles, TheShippedScriptIsTheModulesJoined) {
  const std::filesystem::path dir = std::filesystem::path(KORVEL_SOURCE_DIR) / "host/launcher/window/script";
  std::istringstream order(source_file(dir / "order.txt"));
  std::string joined;
  std::string name;
  int modules = 0;
  while (order >> name) {
    const std::string text = source_file(dir / name);
    ASSERT_FALSE(text.empty()) << name;
    if (modules++ > 0) joined += "\n";
    joined += text;
  }
  EXPECT_GE(modules, 8);
  const auto shipped = launcher_window_file("korvel.cfg.js");
  ASSERT_TRUE(shipped.has_value());
  EXPECT_TRUE(*shipped == joined) << "the embedded window script is not the modules joined: rebuild";
  // Nothing of the script is left outside the list.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".js") continue;
    EXPECT_NE(joined.find(source_file(entry.path())), std::string::npos) << entry.path().filename() << " is not joined";
  }
}

TEST(WindowFiles, TheDictionaryBlockIsTheGeneratorsOutput) {
  const auto run = testing::run_program_status(
      {"python3", std::string(KORVEL_SOURCE_DIR) + "/host/launcher/window/i18n.py", "--check"});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->status, 0) << "run host/launcher/window/i18n.py";
}

}  // namespace
}  // namespace korvel
