// The check that features keep no process-wide state: the real tree passes, and planted
// mutable globals and statics fail it while constants and declarations pass.
#include <gtest/gtest.h>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_util.h"
#include "tests/support/tree_check.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Read from the source tree at run time, so an edit to the script takes effect without rebuilding
// the test.
const fs::path kScript = fs::path(KORVEL_SOURCE_DIR) / "scripts/check_feature_state.py";

testing::ProgramRun check(const fs::path& root) { return testing::run_tree_check(kScript, root); }

TEST(CheckFeatureState, ProjectTreePasses) {
  auto r = check(KORVEL_SOURCE_DIR);
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST(CheckFeatureState, FlagsPlantedState) {
  // True means the script must let the code pass. Close pairs mark the border: a static const
  // inside a function passes and a plain static there fails; "const char* const" passes, but
  // "const char*" fails because the pointer itself can be changed. The semicolon and braces inside
  // a string, the comment and the raw string hold text that looks like code and must not be taken
  // for it.
  const testing::PlantedCode cases[] = {
      {"constexpr int kLimit = 3;", true},
      {"const std::string kName = \"a;b{c}\";", true},
      {"const char* const kText = \"x\";", true},
      {"inline constexpr std::string_view kWord = \"w\";", true},
      {"std::string name_of(std::string_view id, int n = {});", true},
      {"int add(int a, int b) { static const int kBase = 1; return a + b + kBase; }", true},
      {"struct Slot { int value = 0; static constexpr int kMax = 4; };", true},
      {"using Map = std::map<int, int>;", true},
      {"// std::atomic<int> in_comment{0};\nconst auto* const kRaw = R\"(int x = 1;)\";", true},
      {"std::atomic<int> runs{0};", false},
      {"std::mutex mu;", false},
      {"int count = 0;", false},
      {"const char* moving = \"z\";", false},
      {"std::vector<int> seen = {1, 2};", false},
      {"Widget widget(3, \"a\");", false},
      {"thread_local bool failed = false;", false},
      {"struct Slot { static int shared; };", false},
      {"int next() { static int serial = 0; return ++serial; }", false},
      {"void once() { static std::once_flag flag; }", false},
      {"void run() { call([] { static int inner = 0; }); }", false},
  };
  // The prefix opens two namespaces and the suffix closes them, so each snippet stands at
  // namespace level, where a plain variable is a global.
  testing::expect_planted_code(kScript, cases, "#include <map>\nnamespace korvel {\nnamespace {\n",
                               "\n}  // namespace\n}  // namespace korvel\n");
}

}  // namespace
}  // namespace korvel
