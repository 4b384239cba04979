// The published vector files, run through the same runner as the mls-vectors program.
#include <gtest/gtest.h>

#include "tests/platform/mls/vector_runner.h"
#include "tests/support/run_program.h"
#include "tests/support/test_util.h"

namespace korvel::mls::vectors {
namespace {

std::string vector_path(const std::string& file) { return std::string(KORVEL_MLS_VECTORS_DIR) + "/" + file; }

nlohmann::json load(const std::string& file) {
  return nlohmann::json::parse(testing::read_file(vector_path(file)));
}

class VectorFileTest : public ::testing::TestWithParam<std::string> {};

TEST_P(VectorFileTest, EveryCasePasses) {
  Report r = run_file(vector_path(GetParam()));
  for (const auto& line : r.lines) ADD_FAILURE() << line;
  EXPECT_EQ(r.failed, 0);
  EXPECT_GT(r.passed, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, VectorFileTest,
                         ::testing::Values("tree-math.json", "crypto-basics.json", "secret-tree.json",
                                           "message-protection.json", "key-schedule.json", "psk_secret.json",
                                           "transcript-hashes.json", "welcome.json", "tree-validation.json",
                                           "treekem.json", "messages.json", "deserialization.json",
                                           "tree-operations.json"),
                         [](const auto& info) {
                           std::string n = info.param.substr(0, info.param.find('.'));
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

// Flips one byte of an expected value (a hex text member) and expects that case to
// fail: the runner compares what it computes, it does not just decode.
struct Mutation {
  std::string file;
  std::vector<std::string> path;  // members from the case down to the hex text
};

class VectorMutationTest : public ::testing::TestWithParam<Mutation> {};

TEST_P(VectorMutationTest, OneChangedByteFailsTheCase) {
  const Mutation& m = GetParam();
  nlohmann::json cases = load(m.file);
  size_t index = 0;
  while (cases[index].contains("cipher_suite") && cases[index]["cipher_suite"] != 3 &&
         m.file != "tree-operations.json")
    ++index;
  nlohmann::json* at = &cases[index];
  for (const auto& key : m.path) at = key.front() == '#' ? &(*at)[std::stoul(key.substr(1))] : &(*at)[key];
  std::string text = at->get<std::string>();
  ASSERT_GE(text.size(), 2u);
  text[text.size() - 1] = text.back() == '0' ? '1' : '0';
  *at = text;
  Report r = run(cases, m.file);
  EXPECT_EQ(r.failed, 1) << m.file;
}

INSTANTIATE_TEST_SUITE_P(
    Expected, VectorMutationTest,
    ::testing::Values(Mutation{"crypto-basics.json", {"expand_with_label", "out"}},
                      Mutation{"crypto-basics.json", {"sign_with_label", "signature"}},
                      Mutation{"crypto-basics.json", {"encrypt_with_label", "ciphertext"}},
                      Mutation{"secret-tree.json", {"leaves", "#0", "#0", "application_nonce"}},
                      Mutation{"key-schedule.json", {"epochs", "#1", "epoch_authenticator"}},
                      Mutation{"key-schedule.json", {"epochs", "#0", "external_pub"}},
                      Mutation{"psk_secret.json", {"psk_secret"}},
                      Mutation{"transcript-hashes.json", {"interim_transcript_hash_after"}},
                      Mutation{"message-protection.json", {"commit_priv"}},
                      Mutation{"message-protection.json", {"proposal_pub"}},
                      Mutation{"welcome.json", {"welcome"}},
                      Mutation{"tree-validation.json", {"tree_hashes", "#0"}},
                      Mutation{"treekem.json", {"update_paths", "#0", "commit_secret"}},
                      Mutation{"tree-operations.json", {"tree_after"}},
                      Mutation{"messages.json", {"commit"}}));

TEST(VectorProgramTest, PrintsFailuresAndTotals) {
  testing::TempDir dir;
  nlohmann::json cases = load("psk_secret.json");
  cases.push_back(cases[cases.size() - 1]);
  std::string& s = cases.back()["psk_secret"].get_ref<std::string&>();
  s[0] = s[0] == 'a' ? 'b' : 'a';
  testing::write_file(dir.path() / "psk.json", cases.dump());
  auto run = testing::run_program_status(
      {KORVEL_MLS_VECTORS_PROGRAM, vector_path("tree-math.json"), (dir.path() / "psk.json").string()});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 1);
  const std::string& out = run->out;
  int suite3 = 0;
  for (const auto& c : cases)
    if (c["cipher_suite"] == 3) ++suite3;
  EXPECT_NE(out.find("psk.json #" + std::to_string(cases.size() - 1) + ": psk_secret\n"), std::string::npos) << out;
  EXPECT_NE(out.find(std::to_string(10 + suite3 - 1) + " passed, 1 failed\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace korvel::mls::vectors
