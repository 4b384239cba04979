// The check that features and the core write their log lines and journal entries through
// an environment: the real tree passes, and planted calls of the process's log and journal
// fail it, while the environment's own calls, texts that only name them and the names a
// file is allowed pass.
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

const fs::path kScript = fs::path(KORVEL_SOURCE_DIR) / "scripts/check_feature_logs.py";

testing::ProgramRun check(const fs::path& root) { return testing::run_tree_check(kScript, root); }

TEST(CheckFeatureLogs, ProjectTreePasses) {
  auto r = check(KORVEL_SOURCE_DIR);
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST(CheckFeatureLogs, FlagsPlantedProcessCalls) {
  const testing::PlantedCode cases[] = {
      {"void f(LinkNode& node) { node.env->log(\"x\"); }", true},
      {"void f(LinkNode& node) { node.env->journal(\"app\", \"x\", \"\"); }", true},
      {"void f(Environment& env) { env.journal(kJournalSecurity, \"x\", \"\"); }", true},
      {"void f(Link node) { node->env->journal_repeat(\"security\", \"x\", \"\", \"k\", kJournalRepeatWindow); }",
       true},
      {"// diag_log(\"in a comment\");\nconst char* const kText = \"journal_append(\";", true},
      {"void f() { comm_diag_note(1); }", true},
      {"void f() { diag_log(\"x\"); }", false},
      {"void f() { korvel::diag_log (\"x\"); }", false},
      {"void f() { journal_append(\"app\", \"x\", \"\"); }", false},
      {"void f() { journal_append_security(\"x\", \"\"); }", false},
      {"void f() { journal_append_repeat(\"app\", \"x\", \"\", \"k\"); }", false},
      {"auto f() { return diag_lines(); }", false},
      {"auto f() { return journal_tail(10); }", false},
      {"void f() { ProcessEnvironment env; env.log(\"x\"); }", false},
      {"auto env = std::make_shared<ProcessEnvironment>();", false},
  };
  testing::expect_planted_code(kScript, cases, "namespace korvel {\n", "\n}  // namespace korvel\n", 2);
  // The states that tests build without a node keep their fallback; the same text in
  // another file does not pass.
  TempDir root;
  fs::create_directories(root / "features/tabs");
  const std::string fallback = "auto env = std::make_shared<ProcessEnvironment>();\n";
  write_file(root / "features/tabs/tabs_store.h", fallback);
  EXPECT_EQ(check(root.path()).status, 0);
  write_file(root / "features/tabs/tabs_worker.cpp", fallback);
  auto r = check(root.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("features/tabs/tabs_worker.cpp:1:"), std::string::npos) << r.out;
}

// The core is checked too; a file's allowance covers only the names it lists.
TEST(CheckFeatureLogs, CoreFilesPassOnlyTheirAllowedNames) {
  const struct {
    const char* file;
    const char* code;
    bool allowed;
  } cases[] = {
      {"core/link/pairing.cpp", "void f() { diag_log(\"x\"); }", false},
      {"core/link/pairing.cpp", "void f(LinkNode& node) { node.env->log(\"x\"); }", true},
      {"core/vault_pending.cpp", "void f() { journal_append_security(\"x\", \"\"); }", false},
      {"core/journal.cpp", "void f() { journal_append(\"app\", \"x\", \"\"); }", true},
      // The windows read the core's environment: the journal file is not theirs to touch.
      {"core/service/command_handlers.cpp", "auto f() { return journal_tail(10); }", false},
      {"core/service/command_handlers.cpp", "void f() { journal_append(\"app\", \"x\", \"\"); }", false},
      {"core/service/service.cpp", "void f(const Path& dir) { journal_init(dir); }", true},
      {"core/service/service.cpp", "auto f() { return journal_tail(10); }", false},
      {"core/store.cpp", "void f() { ProcessEnvironment process; }", true},
      {"core/store.cpp", "void f() { diag_log(\"x\"); }", false},
  };
  for (const auto& c : cases) testing::expect_planted_file(kScript, c.file, c.code, c.allowed, std::string(c.file) + ":1:");
}

}  // namespace
}  // namespace korvel
