// Page tests whose programs take the test build's update settings (the stand-in update
// server of UpdateRelease::point_here, or a key of their own) from this process.
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/launcher/esr_files.h"

namespace korvel::pages {

class UpdateSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(testing::kEsrDir / "firefox-esr")) {
      GTEST_SKIP() << "firefox-esr is not installed (scripts/setup.sh)";
    }
  }
  // The programs a test starts take the settings from this process: none outlives the test.
  void TearDown() override {
    for (const char* name : {"KORVEL_UPDATE_HOST", "KORVEL_TEST_UPDATE_KEY", "KORVEL_TEST_UPDATE_CA",
                             "KORVEL_TEST_UPDATE_PORT", "KORVEL_TEST_UPDATE_PAUSE_MS"}) {
      ::unsetenv(name);
    }
  }
};

}  // namespace korvel::pages
