#include <string>

#include <gtest/gtest.h>

#include "tests/support/server_process.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using testing::ServerDevice;
using testing::TempDir;

// The large libraries that are opened on first use (the tray's, the pictures', the sound
// devices' and the call codec's) are not mapped by a headless server that is on line:
// a direct call to one of them anywhere in the program would map it at start again.
TEST(ServerLibraries, HeadlessServerMapsNoneOfTheLibrariesOpenedOnFirstUse) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer build links the program from shared libraries of ours, each of which keeps
  // every library its link line names; what is measured here is the release program.
  GTEST_SKIP() << "the sanitizer build's shared libraries name these libraries";
#endif
  TempDir tmp;
  ServerDevice dev(tmp, "idle");
  ASSERT_TRUE(dev.wait_online());
  const std::string maps = testing::read_file("/proc/" + std::to_string(dev.program().pid()) + "/maps");
  ASSERT_NE(maps.find("korvel-server"), std::string::npos);
  for (const char* lib : {"libgtk-3.so", "libayatana-appindicator3.so", "libvips.so", "librsvg-2.so",
                          "libportaudio.so", "libavcodec.so", "libswresample.so"}) {
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib;
  }
}

}  // namespace
}  // namespace korvel
