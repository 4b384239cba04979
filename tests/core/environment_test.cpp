// The variables an environment gives: a test's own over the process's, and the home
// folder read from them.
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/environment.h"

namespace korvel {
namespace {

constexpr const char* kName = "KORVEL_TEST_ENVIRONMENT_VARIABLE";

TEST(MemoryVariablesTest, OwnValuesWinUnsetHidesAndOtherNamesAreTheProcesss) {
  ::setenv(kName, "process", 1);
  MemoryEnvironment env;
  EXPECT_EQ(env.variables().get(kName), "process");
  EXPECT_EQ(ProcessEnvironment().variables().get(kName), "process");
  env.set_variable(kName, "own");
  EXPECT_EQ(env.variables().get(kName), "own");
  EXPECT_EQ(process_variables().get(kName), "process");
  env.set_variable(kName, std::nullopt);
  EXPECT_EQ(env.variables().get(kName), std::nullopt);
  ::unsetenv(kName);
  EXPECT_EQ(process_variables().get(kName), std::nullopt);
  EXPECT_EQ(process_variables().get("KORVEL_TEST_ENVIRONMENT_NEVER_SET"), std::nullopt);
}

TEST(HomeFolderTest, HomeFirstThenUserProfileAndEmptyIsNone) {
  const struct {
    std::optional<std::string> home, profile;
    const char* want;
  } cases[] = {
      {"/home/a", "/profile", "/home/a"},
      {std::nullopt, "/profile", "/profile"},
      // A HOME set to nothing is not passed over for USERPROFILE.
      {"", "/profile", ""},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    MemoryVariables vars;
    vars.set("HOME", c.home);
    vars.set("USERPROFILE", c.profile);
    EXPECT_EQ(home_folder(vars), std::filesystem::path(c.want)) << c.want;
  }
}

}  // namespace
}  // namespace korvel
