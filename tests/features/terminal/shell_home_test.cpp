// The shells these tests serve take the test program's environment, as a served shell
// takes the device program's. HOME is set to an empty folder of the run's own before any
// test starts, so that an interactive shell reads none of the machine user's start-up
// files: what those run (and a shell killed in the middle of them can leave behind) is
// no part of what is tested, and must not stall a later run.
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace korvel {
namespace {

class ShellHome final : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<testing::TempDir>();
    ASSERT_EQ(::setenv("HOME", home_->path().c_str(), 1), 0);
    // Start-up files named by the environment instead of by HOME.
    ::unsetenv("ENV");
    ::unsetenv("BASH_ENV");
  }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<testing::TempDir> home_;
};

[[maybe_unused]] ::testing::Environment* const kShellHome = ::testing::AddGlobalTestEnvironment(new ShellHome);

}  // namespace
}  // namespace korvel
