// ctest's limits follow the tests' time scale of the run: KORVEL_TEST_TIME_SCALE, also a
// fractional one, stretches the limit of every discovered test case (read when ctest runs,
// not when CMake configures) and the one scripts/test.sh gives ctest. A value that is not a
// number from 1 to 100 leaves the build's own, as testing::time_scale() does. Each build's
// tests get the memory share their programs wait for on a machine short of it.
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/run_program.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void write_script(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  testing::write_file(path, "#!/bin/sh\n" + text);
  ::chmod(path.c_str(), 0755);
}

struct ScaleCase {
  std::string value;  // of KORVEL_TEST_TIME_SCALE, empty: unset
  double scale;       // the one that counts; 0: the build's own
};
const ScaleCase kScales[] = {{"", 0},     {"2", 2},   {"1.5", 1.5}, {"1.25", 1.25},
                             {"0.5", 0}, {"101", 0}, {"1e1", 0},   {"abc", 0}};

std::vector<std::string> env_with(const std::string& path, const ScaleCase& c) {
  std::vector<std::string> argv = {"env", "-i", path};
  if (!c.value.empty()) argv.push_back("KORVEL_TEST_TIME_SCALE=" + c.value);
  return argv;
}

TEST(TestScript, GivesCtestALimitOfTheTimeScale) {
  TempDir tmp;
  const fs::path root = tmp / "tree";
  fs::create_directories(root / "scripts");
  fs::copy_file(fs::path(KORVEL_SOURCE_DIR) / "scripts/test.sh", root / "scripts/test.sh");
  const fs::path log = tmp / "calls.log";
  write_script(root / "scripts/setup.sh", "exit 0\n");
  write_script(tmp / "bin/cmake", "exit 0\n");
  write_script(tmp / "bin/ctest", "echo \"$KORVEL_TEST_MEMORY_MB $*\" >> " + log.string() + "\n");
  const std::string path = "PATH=" + (tmp / "bin").string() + ":/usr/bin:/bin";
  for (const ScaleCase& c : kScales) {
    SCOPED_TRACE("KORVEL_TEST_TIME_SCALE=" + c.value);
    fs::remove(log);
    std::vector<std::string> argv = env_with(path, c);
    argv.insert(argv.end(), {"KORVEL_JOBS=2", "bash", (root / "scripts/test.sh").string()});
    auto r = testing::run_program_status(argv);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0) << r->out;
    const auto limit = [&](double own) {
      return std::to_string(static_cast<int>(std::ceil(900 * (c.scale ? c.scale : own))));
    };
    EXPECT_EQ(testing::read_file(log),
              "1000 --test-dir build/release --output-on-failure -j 2 --timeout " + limit(1) +
                  "\n2500 --test-dir build/asan --output-on-failure -j 2 --timeout " + limit(3) + "\n");
  }
}

// Read from this build's own test list, as ctest reads it for a run.
TEST(TestScript, CtestLimitOfEachCaseFollowsTheVariableOfTheRun) {
  const std::string path = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  for (const ScaleCase& c : kScales) {
    SCOPED_TRACE("KORVEL_TEST_TIME_SCALE=" + c.value);
    std::vector<std::string> argv = env_with(path, c);
    argv.insert(argv.end(), {"ctest", "--test-dir", KORVEL_BUILD_DIR, "--show-only=json-v1", "-R",
                             "^TestScript[.]CtestLimitOfEachCase"});
    auto r = testing::run_program_status(argv);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 0) << r->out;
    const auto list = nlohmann::json::parse(r->out, nullptr, false);
    ASSERT_TRUE(list.is_object() && list["tests"].is_array() && list["tests"].size() == 1u) << r->out;
    double timeout = 0;
    for (const auto& p : list["tests"][0]["properties"]) {
      if (p["name"] == "TIMEOUT") timeout = p["value"].get<double>();
    }
    EXPECT_EQ(timeout, std::ceil(600 * (c.scale ? c.scale : double(KORVEL_TEST_TIME_SCALE_DEFAULT))));
  }
}

}  // namespace
}  // namespace korvel
