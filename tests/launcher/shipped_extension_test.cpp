// The extension as the built programs ship it: the pages of browser-ext laid out beside
// the programs with the pinned terminal emulator, and the pages' rule that nothing they
// show is ever parsed as markup.
#include <gtest/gtest.h>

#include <regex>

#include "host/launcher/extension.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = fs::path(KORVEL_SOURCE_DIR) / "browser-ext";
const fs::path kShipped = fs::path(KORVEL_BUILD_DIR) / "host" / "browser-ext";

TEST(ShippedExtension, IsTheSourcesWithTheTerminalEmulator) {
  ASSERT_TRUE(fs::exists(kShipped / "manifest.json")) << "build the target korvel_extension";
  for (const auto& e : fs::recursive_directory_iterator(kSource)) {
    if (!e.is_regular_file()) continue;
    const fs::path rel = fs::relative(e.path(), kSource);
    EXPECT_EQ(testing::read_file(kShipped / rel), testing::read_file(e.path())) << rel << ": rebuild";
  }
  // The emulator is the pinned package's module, under the name the terminal page imports.
  const std::string xterm = testing::read_file(kShipped / "vendor/xterm/xterm.js");
  EXPECT_NE(xterm.find("The xterm.js authors"), std::string::npos);
  EXPECT_NE(xterm.find(" as Terminal}"), std::string::npos);
  EXPECT_NE(testing::read_file(kShipped / "terminal.js").find("from \"./vendor/xterm/xterm.js\""), std::string::npos);
  EXPECT_FALSE(testing::read_file(kShipped / "vendor/xterm/xterm.css").empty());
  EXPECT_FALSE(testing::read_file(kShipped / "vendor/xterm/LICENSE").empty());

  // The package the launcher writes carries it.
  testing::TempDir tmp;
  ASSERT_TRUE(pack_extension(kShipped, tmp / "ext.xpi", "1.0.9.1").has_value());
  const std::string xpi = testing::read_file(tmp / "ext.xpi");
  EXPECT_NE(xpi.find("vendor/xterm/xterm.js"), std::string::npos);
  EXPECT_NE(xpi.find(xterm.substr(0, 4096)), std::string::npos);
}

// Peer text (names, messages, log lines, terminal output) reaches a page only as text: no
// page script assigns markup or parses it.
TEST(ShippedExtension, NoPageScriptTurnsTextIntoMarkup) {
  const std::regex markup(R"(\.(innerHTML|outerHTML)\s*\+?=[^=]|insertAdjacentHTML|document\.write|createContextualFragment|parseFromString)");
  int scripts = 0;
  for (const auto& e : fs::recursive_directory_iterator(kSource)) {
    if (!e.is_regular_file() || e.path().extension() != ".js") continue;
    ++scripts;
    const std::string text = testing::read_file(e.path());
    std::smatch m;
    EXPECT_FALSE(std::regex_search(text, m, markup)) << e.path().filename() << ": " << m.str();
  }
  EXPECT_GE(scripts, 10);
}

}  // namespace
}  // namespace korvel
