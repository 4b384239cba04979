// The signed update manifest: signature first, then the record and its entries.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/module_sig.h"
#include "tests/support/test_signer.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using testing::test_signer_sign;

// Must be the public half of the key that test_signer_sign uses; otherwise the cases expecting
// success fail with a signature mismatch.
const std::string kTestKeyHex = "df97901013865844872db94eecb6da89c16bfa48da5fd7c9488f0d7ee4e3f0d8";
// Has the form of a hash, 64 hex digits, and belongs to no file: these tests check how an entry is
// written, not the contents it points to.
const std::string kHash(64, 'a');

Ed25519Key test_key() { return *update_key_from_text(kTestKeyHex); }

// Signs whatever text it is given, so an error from here concerns the manifest's content and not
// its signature.
Result<Manifest> check_signed(const std::string& manifest) {
  return verify_manifest_signature(test_key(), manifest, test_signer_sign(kManifestLabel, manifest));
}

// The arguments are pasted in without escaping. `size` becomes a bare JSON number, and a backslash
// in `path` has to arrive already doubled for JSON. An empty `version` leaves the key out of the
// entry.
std::string with_file(const std::string& path, const std::string& size, const std::string& blake3,
                      const std::string& version = "") {
  std::string v = version.empty() ? "" : R"(,"version":")" + version + "\"";
  return R"({"v":1,"version":"1.0.10","files":{"veko-linux-x86_64":{"path":")" + path + R"(","size":)" + size +
         R"(,"blake3":")" + blake3 + "\"" + v + "}}}";
}

TEST(ManifestSigTest, LabelsDifferAndAreSeventeenBytes) {
  EXPECT_EQ(kManifestLabel.size(), 17u);
  EXPECT_EQ(kManifestLabel.back(), '\n');
  EXPECT_NE(kManifestLabel, kModuleLabel);
  // A module's signature never passes for a manifest of the same bytes.
  std::string m = with_file("/update/a", "1", kHash);
  // Key and bytes are right and just the label differs, so the mismatch shows that the label is
  // part of what is signed.
  auto r = verify_manifest_signature(test_key(), m, test_signer_sign(kModuleLabel, m));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "подпись манифеста не сходится");
}

TEST(ManifestSigTest, SignatureText) {
  const std::string m = with_file("/update/a", "1", kHash);
  const std::string sig = test_signer_sign(kManifestLabel, m);
  std::string upper = sig;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string sig, error;
  };
  // Surrounding whitespace and upper-case digits are accepted. Cutting to 127 characters leaves an
  // odd count, which is not hex. Cutting to 126 still decodes, but to 63 bytes where an Ed25519
  // signature has 64, so it fails as a mismatch instead.
  const std::vector<Case> cases = {
      {sig, ""},
      {"  " + upper + "\n", ""},
      {sig.substr(0, 127), "подпись манифеста: не hex"},
      {sig.substr(0, 126), "подпись манифеста не сходится"},
      {sig.substr(0, 126) + "zz", "подпись манифеста: не hex"},
  };
  for (const Case& c : cases) {
    auto r = verify_manifest_signature(test_key(), m, c.sig);
    EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.sig;
  }
  // Another serialisation of the same content fails.
  std::string spaced = m;
  // The space goes in after the opening brace: the JSON means the same, but the signature covers
  // bytes.
  spaced.insert(1, " ");
  auto r = verify_manifest_signature(test_key(), spaced, sig);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "подпись манифеста не сходится");
}

TEST(ManifestSigTest, RecordAndEntries) {
  struct Case {
    std::string manifest, error;
  };
  // A size may run from 1 to 1073741824 (1 GiB), both included. A path has to start with
  // `/update/` and may not contain "..", "//", "?", "#" or a backslash; the bare prefix passes. A
  // missing or repeated top-level field reports just "манифест", while a bad entry is reported
  // under its name.
  const std::vector<Case> cases = {
      {with_file("/update/a", "1", kHash), ""},
      {with_file("/update/", "1073741824", kHash, "2.0.0"), ""},
      {R"({"v":1,"version":"1.0.10","files":{}})", ""},
      {R"({"v":2,"version":"1.0.10","files":{}})", "манифест v2 не поддерживается"},
      {R"({"v":1,"version":"1.0","files":{}})", "версия «1.0» не x.y.z"},
      {R"({"v":1,"version":"1.0.10"})", "манифест"},
      {R"({"v":1,"v":1,"version":"1.0.10","files":{}})", "манифест"},
      {with_file("/update/../x", "1", kHash), "манифест: файл «veko-linux-x86_64» записан неверно"},
      {with_file("/update//x", "1", kHash), "манифест: файл «veko-linux-x86_64» записан неверно"},
      {with_file("/update/a?b", "1", kHash), "манифест: файл «veko-linux-x86_64» записан неверно"},
      {with_file("/update/a#b", "1", kHash), "манифест: файл «veko-linux-x86_64» записан неверно"},
      {with_file("/update\\\\x", "1", kHash), "манифест: файл «veko-linux-x86_64» записан неверно"},
      {with_file("/downloads/x", "1", kHash), "манифест: файл «veko-linux-x86_64» записан неверно"},
      {with_file("/update/a", "0", kHash), "манифест: файл «veko-linux-x86_64» записан неверно"},
      {with_file("/update/a", "1073741825", kHash), "манифест: файл «veko-linux-x86_64» записан неверно"},
      {with_file("/update/a", "1", std::string(63, 'a')), "манифест: файл «veko-linux-x86_64» записан неверно"},
      {with_file("/update/a", "1", std::string(65, 'a')), "манифест: файл «veko-linux-x86_64» записан неверно"},
      {with_file("/update/a", "1", std::string(63, 'a') + "g"), "манифест: файл «veko-linux-x86_64» записан неверно"},
      {with_file("/update/a", "1", kHash, "1.0"), "манифест: файл «veko-linux-x86_64» записан неверно"},
  };
  for (const Case& c : cases) {
    auto r = check_signed(c.manifest);
    EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.manifest;
  }
  // Spaces around the version and an unknown key do not spoil the record. The absent `date`,
  // `notes` and entry version read as empty strings, so callers cannot tell absent from empty.
  auto r = check_signed(R"({"v":1,"version":" 1.0.10 ","extra":[1],"files":{"x":{"path":"/update/x","size":5,)"
                        R"("blake3":")" + kHash + R"("}}})");
  ASSERT_TRUE(r) << r.error().long_text();
  EXPECT_EQ(r->date, "");
  EXPECT_EQ(r->notes, "");
  EXPECT_EQ(r->files.at("x").size, 5u);
  EXPECT_EQ(r->files.at("x").version, "");
}

// The flag selects the server build; the name for false is also the entry key that with_file
// writes.
TEST(ManifestSigTest, ArtefactNames) {
  EXPECT_EQ(artefact_name(false), "veko-linux-x86_64");
  EXPECT_EQ(artefact_name(true), "veko-server-linux-x86_64");
}

}  // namespace
}  // namespace korvel
