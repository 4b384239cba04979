// The include check of CI: the real tree passes, and a planted include that points
// up or across features fails it.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

const fs::path kScript = fs::path(KORVEL_SOURCE_DIR) / "scripts/check_includes.sh";

// The script's findings, or nothing when it passed.
struct Check {
  // It is -1 when the shell did not exit normally, for example when a signal ended it, so such a
  // run never counts as a pass.
  int exit_code;
  std::string out;
};
Check check(const fs::path& root) {
  // The process id keeps test programs running side by side from writing to the same file.
  const fs::path out = fs::temp_directory_path() / ("check_includes." + std::to_string(::getpid()));
  // The quotes keep paths with spaces whole. Errors join the output, so a script that cannot run
  // leaves its reason in the findings.
  const std::string cmd = "/bin/bash '" + kScript.string() + "' '" + root.string() + "' > '" + out.string() + "' 2>&1";
  const int status = std::system(cmd.c_str());
  Check c{WIFEXITED(status) ? WEXITSTATUS(status) : -1, testing::read_file(out)};
  fs::remove(out);
  return c;
}

TEST(CheckIncludes, ProjectTreePasses) {
  auto r = check(KORVEL_SOURCE_DIR);
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

TEST(CheckIncludes, FlagsPlantedIncludes) {
  struct Case {
    const char* file;
    const char* include;
    bool allowed;
  };
  // The direction matters: core/link may include core/service, but not the other way round. So
  // does the pair of folders: features/cloud_keep may include cloud_internal.h, and features/chat
  // may not.
  const Case cases[] = {
      {"base/a.cpp", "platform/p2p/endpoint.h", false},
      {"platform/p2p/a.cpp", "platform/os/spawn.h", false},
      {"platform/os/a.cpp", "base/json.h", true},
      {"core/a.cpp", "core/link/node.h", false},
      {"core/a.cpp", "core/service/service.h", false},
      {"core/service/a.cpp", "core/link/node.h", false},
      {"core/link/a.cpp", "core/service/dispatch.h", true},
      {"core/link/a.cpp", "features/cloud/cloud.h", false},
      {"features/cloud/a.cpp", "features/security/pin_lock.h", false},
      {"features/cloud/a.cpp", "features/security/security.h", true},
      {"features/cloud/a.cpp", "host/server.h", false},
      {"features/cloud_keep/a.cpp", "features/cloud/cloud_internal.h", true},
      {"features/cloud_keep/a.cpp", "features/cloud/cloud_thumbs.h", false},
      {"features/chat/a.cpp", "features/cloud/cloud_internal.h", false},
      {"features/groups/a.cpp", "features/chat/chat_ports.h", true},
      {"features/groups/a.cpp", "features/chat/groups_ports.h", false},
      {"features/groups/a.cpp", "features/chat/chat_internal.h", false},
      {"host/a.cpp", "features/cloud/cloud_open.h", true},
      {"host/a.cpp", "host/bin/x.h", false},
  };
  for (const Case& c : cases) {
    // A new tree for each case, so that a forbidden include planted earlier cannot fail a later
    // one.
    TempDir root;
    fs::create_directories((root / c.file).parent_path());
    // The system include stands in every planted file, so the allowed cases also show that it is
    // not flagged.
    write_file(root / c.file, std::string("#include \"") + c.include + "\"\n#include <vector>\n");
    auto r = check(root.path());
    EXPECT_EQ(r.exit_code == 0, c.allowed) << c.file << " -> " << c.include << "\n" << r.out;
    if (!c.allowed) {
      // Any non-zero code looks like a refusal, even from a script that broke down. The file's
      // name in the output ties the failure to the planted include.
      EXPECT_NE(r.out.find(c.file), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace korvel
