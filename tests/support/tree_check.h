// The tree checks of CI (scripts that read the sources and fail on a broken rule), run on
// the real tree and on small planted trees.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include "tests/support/test_util.h"

namespace korvel::testing {

// A Python check's exit status and findings on the tree under `root`.
inline ProgramRun run_tree_check(const std::filesystem::path& script, const std::filesystem::path& root) {
  auto run = run_program_status({"/usr/bin/python3", script.string(), root.string()});
  return run.value_or(ProgramRun{});
}

struct PlantedCode {
  const char* code;
  bool allowed;
};

// `text` as the file `file` (relative) alone in a tree: when allowed the check passes,
// otherwise it fails with a finding that contains `where`.
inline void expect_planted_file(const std::filesystem::path& script, const std::string& file, const std::string& text,
                                bool allowed, const std::string& where) {
  TempDir root;
  std::filesystem::create_directories((root / file).parent_path());
  write_file(root / file, text);
  ProgramRun r = run_tree_check(script, root.path());
  EXPECT_EQ(r.status == 0, allowed) << file << ": " << text << "\n" << r.out;
  if (!allowed) {
    EXPECT_NE(r.out.find(where), std::string::npos) << r.out;
  }
}

// Each case alone in a tree of one file, features/x/a.cpp = before + code + after: an
// allowed one passes, any other fails and names that file (at `line` when given).
inline void expect_planted_code(const std::filesystem::path& script, std::span<const PlantedCode> cases,
                                std::string_view before, std::string_view after, int line = 0) {
  const std::string where = "features/x/a.cpp:" + (line > 0 ? std::to_string(line) + ":" : std::string());
  for (const PlantedCode& c : cases) {
    expect_planted_file(script, "features/x/a.cpp", std::string(before) + c.code + std::string(after), c.allowed,
                        where);
  }
}

}  // namespace korvel::testing
