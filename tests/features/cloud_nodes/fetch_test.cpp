// A Cloud file turned into a local path: this device's Cloud folder itself, its encrypted
// local Cloud decrypted into the open cache, or a download from another own device.
#include <gtest/gtest.h>

#include "core/link/device_names.h"
#include "core/link/node.h"
#include "core/vault_content.h"
#include "features/cloud_nodes/cloud_nodes.h"
#include "tests/support/link_harness.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::TestDevice;

class CloudFetchTest : public testing::LinkHarness {};

// Each file's text names the place it was put, so the path and content that come back together
// show which source answered. Names missing everywhere must fail with an error.
TEST_F(CloudFetchTest, FindsTheFileWhereThisDeviceOrTheOtherKeepsIt) {
  TestDevice& a = device("A");
  TestDevice& b = device("B");
  testing::pair_in_memory(a, b, true);
  const std::string aid = own_id(*a.node), bid = own_id(*b.node);
  fs::create_directories(a.node->cloud_dir);
  fs::create_directories(b.node->cloud_dir);
  testing::write_file(a.node->cloud_dir / "plain.txt", "in the folder");
  // The same name is also sealed in the vault below with other text; the "both.txt" case expects
  // this copy, so the folder wins over the vault.
  testing::write_file(a.node->cloud_dir / "both.txt", "the folder's copy");
  testing::write_file(b.node->cloud_dir / "there.txt", "on the other device");
  const fs::path open_cache = a.node->data_dir / "cache" / "open";
  ASSERT_TRUE(a.node->vault);
  std::string sealed_id;
  for (const auto& [name, content] : {std::pair{"sealed.txt", "only encrypted"}, std::pair{"both.txt", "sealed copy"}}) {
    // The source lies outside cloud_dir; inside it, "sealed.txt" would be found as a plain file
    // and the vault never tried.
    const fs::path src = a.dir.path() / name;
    testing::write_file(src, content);
    auto entry = vault_file_import(a.node->vault, src, FileMeta{.name = name});
    ASSERT_OK(entry);
    // The id is kept because the decrypted copy is expected in a cache folder named after it. The
    // string_view makes this compare text, not pointers.
    if (std::string_view(name) == "sealed.txt") sealed_id = entry->id;
  }

  struct Case {
    std::string device;
    std::string name;
    fs::path path;  // empty: fails
    // The file's content when path is set, otherwise the exact error message.
    std::string content_or_error;
  };
  // A download is expected under the first ten characters of the other device's id.
  const Case cases[] = {
      {aid, "plain.txt", a.node->cloud_dir / "plain.txt", "in the folder"},
      {aid, "both.txt", a.node->cloud_dir / "both.txt", "the folder's copy"},
      {aid, "sealed.txt", open_cache / sealed_id / "sealed.txt", "only encrypted"},
      {aid, "nowhere.txt", {}, "файла нет"},
      {bid, "there.txt", open_cache / bid.substr(0, 10) / "there.txt", "on the other device"},
      {bid, "nowhere.txt", {}, "файла нет в Облаке"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.device == aid ? "here: " : "there: ") + c.name);
    auto got = drive(fetch_file(a.node, c.device, c.name));
    if (c.path.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.content_or_error);
      // A failed result holds no path to check below.
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.path);
    EXPECT_EQ(testing::read_file(*got), c.content_or_error);
  }
}

}  // namespace
}  // namespace korvel
