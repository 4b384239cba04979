// The check that feature folders do not include each other around a circle: the real
// tree passes, planted trees with a direct pair and a circle of three fail it and name
// every edge's file, a tree whose includes all point one way passes.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_util.h"
#include "tests/support/tree_check.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

const fs::path kScript = fs::path(KORVEL_SOURCE_DIR) / "scripts/check_feature_cycles.py";

// A tree of features/<file> files, each including the given headers.
using PlantedTree = std::vector<std::pair<std::string, std::vector<std::string>>>;

testing::ProgramRun check_tree(const TempDir& root, const PlantedTree& files) {
  for (const auto& [file, includes] : files) {
    const fs::path path = root / "features" / file;
    fs::create_directories(path.parent_path());
    std::string text = "#include <vector>\n";
    for (const std::string& inc : includes) text += "#include \"" + inc + "\"\n";
    write_file(path, text + "namespace korvel {}\n");
  }
  return testing::run_tree_check(kScript, root.path());
}

TEST(CheckFeatureCycles, ProjectTreePasses) {
  auto r = testing::run_tree_check(kScript, KORVEL_SOURCE_DIR);
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST(CheckFeatureCycles, FlagsDirectPair) {
  TempDir root;
  auto r = check_tree(root, {
                                {"chat/chat_feature.cpp", {"features/contacts/contacts.h"}},
                                {"contacts/contacts.h", {}},
                                {"contacts/seams.cpp", {"features/chat/chat.h", "features/contacts/contacts.h"}},
                                {"chat/chat.h", {}},
                            });
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("chat -> contacts -> chat"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("features/chat/chat_feature.cpp"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("features/contacts/seams.cpp"), std::string::npos) << r.out;
}

TEST(CheckFeatureCycles, FlagsCircleOfThreeInSubfolders) {
  TempDir root;
  auto r = check_tree(root, {
                                {"alpha/a.cpp", {"features/beta/beta.h"}},
                                {"beta/deep/b.cpp", {"features/gamma/gamma.h"}},
                                {"gamma/c.h", {"features/alpha/alpha.h"}},
                                // An edge off the circle is not part of it.
                                {"delta/d.cpp", {"features/alpha/alpha.h"}},
                            });
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("alpha -> beta -> gamma -> alpha"), std::string::npos) << r.out;
  for (const char* file : {"features/alpha/a.cpp", "features/beta/deep/b.cpp", "features/gamma/c.h"}) {
    EXPECT_NE(r.out.find(file), std::string::npos) << file << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find("delta"), std::string::npos) << r.out;
}

TEST(CheckFeatureCycles, PassesOneWayGraph) {
  TempDir root;
  // A diamond and includes of a folder's own headers; a commented-out include is no edge.
  fs::create_directories(root / "features/base");
  write_file(root / "features/base/note.cpp", "// #include \"features/top/t.h\"\n");
  auto r = check_tree(root, {
                                {"top/t.cpp", {"features/left/left.h", "features/right/right.h", "features/top/t.h"}},
                                {"left/l.cpp", {"features/base/base.h"}},
                                {"right/r.cpp", {"features/base/base.h"}},
                                {"base/base.h", {"features/base/base_ports.h"}},
                            });
  EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
}  // namespace korvel
