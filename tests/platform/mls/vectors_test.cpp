// The published vector files, run through the same runner as the mls-vectors program.
#include <gtest/gtest.h>

#include "tests/platform/mls/test_device.h"
#include "tests/platform/mls/vector_runner.h"
#include "tests/support/run_program.h"
#include "tests/support/test_util.h"

namespace korvel::mls::vectors {
namespace {

std::string vector_path(const std::string& file) { return (korvel::testing::testdata_dir() / "mls" / file).string(); }

// parse throws on malformed text, which ends the calling test instead of handing it an empty list.
nlohmann::json load(const std::string& file) {
  return nlohmann::json::parse(korvel::testing::read_file(vector_path(file)));
}

class VectorFileTest : public ::testing::TestWithParam<std::string> {};

TEST_P(VectorFileTest, EveryCasePasses) {
  Report r = run_file(vector_path(GetParam()));
  // The lines cover skipped cases as well as failed ones, so a case the runner skips also fails
  // this test although failed stays 0.
  for (const auto& line : r.lines) ADD_FAILURE() << line;
  EXPECT_EQ(r.failed, 0);
  // Without this, a file in which every case was left out would satisfy the two checks above.
  EXPECT_GT(r.passed, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, VectorFileTest,
                         ::testing::Values("tree-math.json", "crypto-basics.json", "secret-tree.json",
                                           "message-protection.json", "key-schedule.json", "psk_secret.json",
                                           "transcript-hashes.json", "welcome.json", "tree-validation.json",
                                           "treekem.json", "messages.json", "deserialization.json",
                                           "tree-operations.json"),
                         [](const auto& info) {
                           // gtest accepts only letters, digits and underscores in parameter
                           // names, so the extension is cut and dashes are replaced:
                           // tree-math.json becomes tree_math.
                           std::string n = info.param.substr(0, info.param.find('.'));
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

// Flips one byte of an expected value (a hex text member) and expects that case to
// fail: the runner compares what it computes, it does not just decode.
struct Mutation {
  std::string file;
  // A member starting with # is an array position, any other an object key: {"epochs", "#1",
  // "epoch_authenticator"} reaches case["epochs"][1]["epoch_authenticator"].
  std::vector<std::string> path;  // members from the case down to the hex text
};

class VectorMutationTest : public ::testing::TestWithParam<Mutation> {};

TEST_P(VectorMutationTest, OneChangedByteFailsTheCase) {
  const Mutation& m = GetParam();
  nlohmann::json cases = load(m.file);
  // The change must land in a case the runner really runs, or failed would stay 0. So the first
  // suite 3 case is taken; a file whose first case has no cipher_suite, and tree-operations.json,
  // which is not limited to suite 3, use case 0.
  size_t index = 0;
  while (cases[index].contains("cipher_suite") && cases[index]["cipher_suite"] != 3 &&
         m.file != "tree-operations.json")
    ++index;
  nlohmann::json* at = &cases[index];
  // Each member moves the pointer one level down. On a non-const object a missing key inserts
  // null, and the string read below then throws, so a misspelt path cannot pass for a mutation.
  // Keys must not be empty, as front() is read first.
  for (const auto& key : m.path) at = key.front() == '#' ? &(*at)[std::stoul(key.substr(1))] : &(*at)[key];
  std::string text = at->get<std::string>();
  ASSERT_GE(text.size(), 2u);
  // Only the last hex digit changes: 3f becomes 30, and 30 becomes 31. Length and alphabet stay
  // valid, so the text still decodes as hex and the failure has to come from the changed value.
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
                      Mutation{"messages.json", {"commit"}}),
    [](const auto& info) {
      // Entries may share a file and last member, so the index keeps names unique. Characters
      // gtest refuses become underscores: tree-validation.json with last member #0 at index 11
      // gives tree_validation__0_11.
      std::string n = info.param.file.substr(0, info.param.file.find('.')) + "_" + info.param.path.back();
      for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return n + "_" + std::to_string(info.index);
    });

TEST(VectorProgramTest, PrintsFailuresAndTotals) {
  korvel::testing::TempDir dir;
  nlohmann::json cases = load("psk_secret.json");
  cases.push_back(cases[cases.size() - 1]);
  // get_ref refers to the string stored inside cases, so writing s[0] changes the appended copy in
  // place. The case it was copied from stays intact, and only the copy should fail.
  std::string& s = cases.back()["psk_secret"].get_ref<std::string&>();
  s[0] = s[0] == 'a' ? 'b' : 'a';
  korvel::testing::write_file(dir.path() / "psk.json", cases.dump());
  auto run = korvel::testing::run_program_status(
      {KORVEL_MLS_VECTORS_PROGRAM, vector_path("tree-math.json"), (dir.path() / "psk.json").string()});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 1);
  const std::string& out = run->out;
  // Counted after the copy was added, so the broken case is included and has to be subtracted from
  // the passes. With 4 suite 3 cases in the file, suite3 is 5 and the expected line reads "14
  // passed, 1 failed", a total over both files.
  int suite3 = 0;
  for (const auto& c : cases)
    if (c["cipher_suite"] == 3) ++suite3;
  EXPECT_NE(out.find("psk.json #" + std::to_string(cases.size() - 1) + ": psk_secret\n"), std::string::npos) << out;
  EXPECT_NE(out.find(std::to_string(10 + suite3 - 1) + " passed, 1 failed\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace korvel::mls::vectors

namespace korvel::mls::vectors {
namespace {

using korvel::testing::is_ok;

// A passive-client scenario recorded from groups of ours, in the vector format; with
// `psk_proposal` the first epoch also carries a PSK proposal of the external PSK 00.
nlohmann::json recorded_scenario(bool psk_proposal = false) {
  testing::Device a("a", 301), c("c", 303);
  testing::create(a);
  auto known = testing::known_key_package(a.client.capabilities, a.now, 302);
  const KeyPackage& kp = known.kp;
  const KeyPair &sig = known.sig, &init = known.init, &enc = known.enc;
  auto add = a.commit({kp}, {});
  MlsMessage kp_msg;
  kp_msg.wire_format = WireFormat::kKeyPackage;
  kp_msg.body = kp;
  // Filled in right after the add commit, because initial_epoch_authenticator must belong to the
  // epoch the Welcome leads into; the commits below move a on.
  nlohmann::json j = {{"cipher_suite", 3},
                      {"external_psks", nlohmann::json::array()},
                      {"key_package", hex_encode(encode(kp_msg))},
                      {"signature_priv", hex_encode(sig.priv)},
                      {"encryption_priv", hex_encode(enc.priv)},
                      {"init_priv", hex_encode(init.priv)},
                      {"welcome", hex_encode(encode(*add.welcome))},
                      {"ratchet_tree", nullptr},
                      {"initial_epoch_authenticator", hex_encode(a.authenticator())}};
  nlohmann::json first_proposals = nlohmann::json::array();
  if (psk_proposal) {
    const Bytes psk_id{0};
    // a.commit is not given g, so the proposal has to be saved back before the first epoch below.
    // If proposing fails, the expectation records it and the scenario goes on without a proposal.
    Group g = a.load();
    auto proposed = g.test_propose_psk(a.client, psk_id);
    EXPECT_TRUE(is_ok(proposed));
    g.save(a.client);
    if (proposed) first_proposals.push_back(hex_encode(encode(*proposed)));
  }
  // The commit argument is evaluated before the body runs, so a.authenticator() already belongs to
  // the new epoch. std::exchange hands the recorded proposals to the first call and leaves an
  // empty array for later ones, so only epoch 0 can list any.
  auto epoch = [&](const MlsMessage& commit) {
    j["epochs"].push_back({{"proposals", std::exchange(first_proposals, nlohmann::json::array())},
                           {"commit", hex_encode(encode(commit))},
                           {"epoch_authenticator", hex_encode(a.authenticator())}});
  };
  epoch(a.commit({}, {}, testing::roster("{\"n\":1}")).commit);
  auto add_c = a.commit({c.key_package()}, {});
  epoch(add_c.commit);
  c.join(*add_c.welcome);
  epoch(a.commit({}, {c.leaf()}).commit);
  return j;
}

// A case that only lists an external PSK runs like any other; one whose messages use it
// is skipped with where, and the same use without a listed PSK is a failure.
TEST(PassiveClientTest, FollowsARecordedScenarioAndSkipsOnlyPsksInUse) {
  const nlohmann::json listed_psk = {{"psk_id", "00"}, {"psk", "11"}};
  nlohmann::json good = recorded_scenario();
  nlohmann::json listed = good;
  listed["external_psks"].push_back(listed_psk);
  nlohmann::json used = recorded_scenario(true);
  used["external_psks"].push_back(listed_psk);
  nlohmann::json unlisted = recorded_scenario(true);
  nlohmann::json wrong = good;
  std::string& ea = wrong["epochs"][1]["epoch_authenticator"].get_ref<std::string&>();
  ea[0] = ea[0] == '0' ? '1' : '0';
  // The order fixes the indices below: good and listed pass, used is skipped, unlisted and wrong
  // fail. That makes three lines, for cases 2, 3 and 4.
  Report r = run(nlohmann::json::array({good, listed, used, unlisted, wrong}), "passive");
  EXPECT_EQ(r.passed, 2);
  EXPECT_EQ(r.skipped, 1);
  EXPECT_EQ(r.failed, 2);
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[0], "passive #2: пропущен: эпоха 0: предложение использует PSK, а их движок не принимает");
  EXPECT_NE(r.lines[1].find("passive #3: эпоха 0: предложение: PSK не поддерживаются"), std::string::npos) << r.lines[1];
  EXPECT_NE(r.lines[2].find("passive #4: эпоха 1: epoch_authenticator"), std::string::npos) << r.lines[2];
}

}  // namespace
}  // namespace korvel::mls::vectors
