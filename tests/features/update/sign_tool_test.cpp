// korvel-sign makes a key pair whose key text the programs read, and its signatures pass
// the programs' own checks for manifests and modules, each only under its own label.
#include <gtest/gtest.h>

#include "core/module_sig.h"
#include "tests/features/update/update_fixture.h"

namespace korvel {
namespace {

TEST(SignToolTest, KeysAndSignaturesMeetTheChecks) {
  testing::UpdateRelease release;
  EXPECT_EQ(testing::file_mode(release.dir / "signer.seed"), 0600u);
  auto key = update_key_from_text(testing::read_file(release.key_file()));
  ASSERT_TRUE(key);

  const std::string manifest = R"({"v":1,"version":"1.0.10","files":{}})";
  std::string sig = release.publish_text(manifest);
  EXPECT_EQ(sig.size(), 129u);  // 128 digits and a line feed
  auto m = verify_manifest_signature(*key, manifest, sig);
  ASSERT_TRUE(m) << m.error().long_text();
  EXPECT_EQ(m->version, "1.0.10");

  const std::string module = R"({"name":"registrar","version":"1.0.0","files":{"index.html":"<p>"}})";
  testing::write_file(release.dir / "registrar.mod", module);
  ASSERT_TRUE(testing::run_program({testing::sign_tool().string(), "module", (release.dir / "signer.seed").string(),
                                    (release.dir / "registrar.mod").string()}));
  const std::string module_sig = testing::read_file(release.dir / "registrar.mod.sig");
  auto mod = verify_module_signature(*key, module, module_sig);
  ASSERT_TRUE(mod) << mod.error().long_text();
  // A signature made for one kind never passes for the other.
  testing::write_file(release.dir / "manifest.json", module);
  EXPECT_FALSE(verify_manifest_signature(*key, module, module_sig));

  // An existing secret is never replaced; a wrong command line exits 2.
  auto again = testing::run_program_status({testing::sign_tool().string(), "keygen",
                                            (release.dir / "signer.seed").string(), (release.dir / "x.pub").string()});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 1);
  auto wrong = testing::run_program_status({testing::sign_tool().string(), "sign"});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 2);
}

}  // namespace
}  // namespace korvel
