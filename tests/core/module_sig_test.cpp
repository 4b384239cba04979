/*
 * Checks the handling of signed modules: parsing version text, reading a public key out of key
 * text, and verifying a module's signature before its JSON is read. The tests sign module text
 * with the test signer through sign(), then hand the text, the signature and test_key() to
 * verify_module_signature. Failures are compared by long text and error kind, which also pins the
 * order of the checks: size, hexadecimal form, signature, then content. The cases keep no state
 * between them except the trust that one test gives the test signer.
 */
#include "core/module_sig.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "tests/support/test_signer.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using testing::test_signer_sign;

// Must stay in lower case, because the key tests compare it with the output of hex_encode, and
// must belong to the key the test signer signs with.
const std::string kTestKeyHex = "df97901013865844872db94eecb6da89c16bfa48da5fd7c9488f0d7ee4e3f0d8";

// Dereferences the parsed key without a check, so kTestKeyHex has to remain a valid key of 64
// digits.
Ed25519Key test_key() { return *update_key_from_text(kTestKeyHex); }

// Gives the signature as hexadecimal text, 128 digits for 64 bytes. The label goes in with the
// module, so the signature is bound to this use.
std::string sign(std::string_view module) { return test_signer_sign(kModuleLabel, module); }

TEST(ModuleSigTest, LabelIsSeventeenBytesEndingInLineFeed) {
  // The count includes the closing line feed, so the visible part is 16 bytes.
  EXPECT_EQ(kModuleLabel.size(), 17u);
  EXPECT_EQ(kModuleLabel.back(), '\n');
}

TEST(ModuleSigTest, VersionRule) {
  struct Case {
    std::string text;
    std::optional<Version> want;
  };
  // White space is dropped only around the whole text, and each number may carry a plus sign. The
  // limit is 64 bits: 18446744073709551615 is the largest value accepted, and one more gives no
  // version instead of wrapping to 0.
  const std::vector<Case> cases = {
      {"1.0.9", Version{1, 0, 9}},
      {"  2.10.0 \n", Version{2, 10, 0}},
      {"+1.+2.+3", Version{1, 2, 3}},
      {"18446744073709551615.0.0", Version{18446744073709551615ull, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.0", std::nullopt},
      {"1.0.9.1", std::nullopt},
      {"1..9", std::nullopt},
      {"1.0.x", std::nullopt},
      {"1.0.9-beta", std::nullopt},
      {"1.0.", std::nullopt},
      {"+.1.1", std::nullopt},
      {"-1.0.0", std::nullopt},
      {"1. 0.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << c.text;
  // Compared as text, 1.0.10 would sort before 1.0.9 and 1.10.0 before 1.2.0; these lines need the
  // parts compared as numbers, the first part first.
  EXPECT_LT(*parse_version("1.0.9"), *parse_version("1.0.10"));
  EXPECT_LT(*parse_version("1.2.0"), *parse_version("1.10.0"));
  EXPECT_LT(*parse_version("1.1.9"), *parse_version("1.2.0"));
}

TEST(ModuleSigTest, KeyTextFirstKeyLineDecides) {
  const std::string upper = "DF97901013865844872DB94EECB6DA89C16BFA48DA5FD7C9488F0D7EE4E3F0D8";
  struct Case {
    std::string text;
    bool has_key;
  };
  const std::vector<Case> cases = {
      {"# purpose\n\n   # made with a tool\n", false},
      {"", false},
      {"# key\n" + kTestKeyHex + "\n", true},
      {"# key\r\n  " + upper + "  \r\n", true},
      {kTestKeyHex.substr(1), false},                                 // 63 digits
      {kTestKeyHex + "0", false},                                     // 65 digits
      {kTestKeyHex.substr(2), false},                                 // 31 bytes
      {"g" + kTestKeyHex.substr(1), false},                           // not hexadecimal
      {kTestKeyHex.substr(2) + "\n" + kTestKeyHex + "\n", false},     // the later line is never read
      {kTestKeyHex + "\nnot a key\n", true},
  };
  for (const auto& c : cases) {
    auto key = update_key_from_text(c.text);
    EXPECT_EQ(key.has_value(), c.has_key) << c.text;
    if (key) {
      // Encoding the key again gives lower case, so the upper-case text has to yield the same 32
      // bytes.
      EXPECT_EQ(hex_encode(std::span<const std::uint8_t>(*key)), kTestKeyHex);
    }
  }
}

TEST(ModuleSigTest, TestBuildTrustsTheSignerItIsToldOf) {
  testing::trust_test_signer();
  auto key = update_public_key();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, test_key());
}

TEST(ModuleSigTest, VerifiesAndReadsASignedModule) {
  // Holds an unknown field, which is ignored, and the name app.js twice, so three entries become
  // two files.
  const std::string mod =
      R"({"name":"registrar","version":"1.2.0","extra":[1,{"x":2}],)"
      R"("files":{"index.html":"<p>a</p>","app.js":"1","app.js":"2"}})";
  // The signature may be followed by a line feed, preceded by spaces or written in capitals. The
  // cast to unsigned char is needed because toupper is undefined for negative values.
  for (const std::string& sig : {sign(mod), sign(mod) + "\n", "  " + sign(mod), [&] {
         std::string s = sign(mod);
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return s;
       }()}) {
    auto m = verify_module_signature(test_key(), mod, sig);
    ASSERT_TRUE(m.has_value()) << m.error().long_text();
    EXPECT_EQ(m->name, "registrar");
    EXPECT_EQ(m->version, "1.2.0");
    EXPECT_EQ(m->files.size(), 2u);
    EXPECT_EQ(m->files.at("app.js"), "2");  // a file name given twice keeps its last content
  }
}

TEST(ModuleSigTest, FailsInOrderWithTheUsersText) {
  const std::string good = R"({"name":"registrar","version":"1.2.0","files":{"index.html":"x"}})";
  std::string big = R"({"name":"r","version":"1.0.0","files":{"a":")";
  std::string tail = R"("}})";
  // Fills the one file with x until the module is exactly kModuleMaxBytes long, the largest size
  // accepted; the first case below adds one space to cross the limit.
  std::string at_limit = big + std::string(kModuleMaxBytes - big.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(at_limit.size(), kModuleMaxBytes);
  EXPECT_TRUE(verify_module_signature(test_key(), at_limit, sign(at_limit)).has_value());

  struct Case {
    std::string what;
    std::string module;
    std::string sig;
    std::string want;  // long text
    ErrorKind kind;
  };
  const std::string other_key_sig = [&] {
    // A signature by another key over the same bytes.
    std::string s = sign(good);
    // Changes the first digit to a different one in either case. The text keeps its length and
    // stays hexadecimal, so only the signature check can refuse it.
    s[0] = s[0] == '0' ? '1' : '0';
    return s;
  }();
  // The oversized module comes with the signature "zz", so its size error shows that the size is
  // checked before the hexadecimal form. An odd number of digits is not hexadecimal, while 126
  // digits decode to 63 bytes and fail as a signature.
  const std::vector<Case> cases = {
      {"one byte over the limit, unsigned", at_limit + " ", "zz", "модуль больше 2097152 байт", ErrorKind::kLimit},
      {"127 digits", good, sign(good).substr(1), "подпись модуля: не hex", ErrorKind::kInvalid},
      {"not hex", good, "x" + sign(good).substr(1), "подпись модуля: не hex", ErrorKind::kInvalid},
      {"126 digits", good, sign(good).substr(2), "подпись модуля не сходится", ErrorKind::kCrypto},
      {"changed signature", good, other_key_sig, "подпись модуля не сходится", ErrorKind::kCrypto},
      {"re-spaced module", R"({"name": "registrar","version":"1.2.0","files":{"index.html":"x"}})", sign(good),
       "подпись модуля не сходится", ErrorKind::kCrypto},
      {"empty files", R"({"name":"r","version":"1.0.0","files":{}})", "", "модуль записан неверно",
       ErrorKind::kInvalid},
      {"dot file", R"({"name":"r","version":"1.0.0","files":{".a":""}})", "", "модуль записан неверно",
       ErrorKind::kInvalid},
      {"upper-case file", R"({"name":"r","version":"1.0.0","files":{"A":""}})", "", "модуль записан неверно",
       ErrorKind::kInvalid},
      {"space in file", R"({"name":"r","version":"1.0.0","files":{"a b":""}})", "", "модуль записан неверно",
       ErrorKind::kInvalid},
      {"65-byte file", R"({"name":"r","version":"1.0.0","files":{")" + std::string(65, 'a') + R"(":""}})", "",
       "модуль записан неверно", ErrorKind::kInvalid},
      {"path in file", R"({"name":"r","version":"1.0.0","files":{"a/b":""}})", "", "модуль записан неверно",
       ErrorKind::kInvalid},
      {"bad name", R"({"name":".r","version":"1.0.0","files":{"a":""}})", "", "модуль записан неверно",
       ErrorKind::kInvalid},
      {"bad version", R"({"name":"r","version":"1.0","files":{"a":""}})", "", "модуль записан неверно",
       ErrorKind::kInvalid},
      {"name twice", R"({"name":"r","name":"s","version":"1.0.0","files":{"a":""}})", "",
       "модуль: duplicate field `name` at line 1 column 18", ErrorKind::kParse},
      {"no files", R"({"name":"r","version":"1.0.0"})", "", "модуль: missing field `files` at line 1 column 30",
       ErrorKind::kParse},
  };
  for (const auto& c : cases) {
    // An empty signature in the table means a valid one for that module, so the error must come
    // from its content and not from the signature check.
    std::string sig = c.sig.empty() ? sign(c.module) : c.sig;
    auto m = verify_module_signature(test_key(), c.module, sig);
    ASSERT_FALSE(m.has_value()) << c.what;
    EXPECT_EQ(m.error().long_text(), c.want) << c.what;
    EXPECT_EQ(m.error().kind(), c.kind) << c.what;
  }
}

}  // namespace
}  // namespace korvel
