#include "core/pin_kdf.h"

#include "base/codec.h"
#include "tests/support/run_program.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

// The message of a failed result; a success shows as "<ok>" instead of reading an
// error that is not there.
template <typename R>
std::string msg(const R& r) {
  return r ? std::string("<ok>") : r.error().message();
}

Kdf kdf_with(std::string_view salt_text, uint32_t m_kib, uint32_t t, uint32_t p) {
  return Kdf{"argon2id", m_kib, t, p, base64_encode(salt_text)};
}

// The Argon2 reference command-line program, as a child process: the raw 32-byte
// output in hex. Its salt argument is taken as the salt's bytes.
std::string argon2_tool(std::string_view pin, std::string_view salt_text, uint32_t m_kib, uint32_t t, uint32_t p) {
  auto out = testing::run_program({"argon2", std::string(salt_text), "-id", "-k", std::to_string(m_kib), "-t",
                                   std::to_string(t), "-p", std::to_string(p), "-l", "32", "-r"},
                                  pin);
  if (!out) return "argon2 did not run";
  while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
  return *out;
}

TEST(PinKdfTest, DerivationMatchesArgon2Tool) {
  const struct {
    std::string pin;
    std::string salt;
    uint32_t m_kib, t, p;
  } cases[] = {
      {"123456", "saltsalt", 1024, 1, 1},
      {"000000", "0123456789abcdef", 4096, 3, 2},
      {"пин с пробелом ", "длинная соль ещё", 19456, 2, 1},  // the defaults
      {"1", "eightchr", 64, 1, 8},                             // m_kib exactly 8 x p
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin + " / " + c.salt);
    auto key = pin_key_derive(kdf_with(c.salt, c.m_kib, c.t, c.p), c.pin);
    ASSERT_OK(key);
    EXPECT_EQ(hex_encode(key->view()), argon2_tool(c.pin, c.salt, c.m_kib, c.t, c.p));
  }
}

TEST(PinKdfTest, DefaultRecord) {
  const Kdf a = kdf_default();
  EXPECT_EQ(a.alg, "argon2id");
  EXPECT_EQ(a.m_kib, 19456u);
  EXPECT_EQ(a.t, 2u);
  EXPECT_EQ(a.p, 1u);
  ASSERT_EQ(a.salt.size(), 24u);
  EXPECT_TRUE(a.salt.ends_with("=="));
  auto salt = base64_decode(a.salt);
  ASSERT_OK(salt);
  EXPECT_EQ(salt->size(), 16u);
  EXPECT_NE(kdf_default().salt, a.salt);
}

TEST(PinKdfTest, RefusedRecords) {
  const std::string salt = base64_encode(std::string_view("saltsalt"));
  const struct {
    const char* name;
    Kdf kdf;
    std::string message;
  } cases[] = {
      {"capital alg", {"Argon2id", 64, 1, 1, salt}, "неизвестный KDF «Argon2id»"},
      {"other alg", {"scrypt", 64, 1, 1, salt}, "неизвестный KDF «scrypt»"},
      {"m_kib 7", {"argon2id", 7, 1, 1, salt}, "Argon2: Memory cost is too small"},
      {"m_kib 15 p 2", {"argon2id", 15, 1, 2, salt}, "Argon2: Memory cost is too small"},
      {"t 0", {"argon2id", 64, 0, 1, salt}, "Argon2: Time cost is too small"},
      {"p 0", {"argon2id", 64, 1, 0, salt}, "Argon2: Too few lanes"},
      // So many lanes need more memory than any record may ask for.
      {"p too many", {"argon2id", 0xffffffffu, 1, 16777216, salt}, "Argon2: Memory cost is too large"},
      {"salt under 8 bytes", {"argon2id", 64, 1, 1, base64_encode(std::string_view("short"))},
       "Argon2: Salt is too short"},
      {"memory over bound", {"argon2id", kKdfMaxMemKib + 1, 1, 1, salt}, "Argon2: Memory cost is too large"},
      {"4 TiB", {"argon2id", 0xffffffffu, 1, 1, salt}, "Argon2: Memory cost is too large"},
      {"passes over bound", {"argon2id", 64, kKdfMaxPasses + 1, 1, salt}, "Argon2: Time cost is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pin_key_derive(c.kdf, "123456");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The salt is decoded by the shared Base64 reader and its message passes through.
  for (std::string bad : {"c2FsdHNhbHQ", "c2FsdHNhbHQ=x", "c2Fs*HNhbHQ=", "c2FsdHNhbHR="}) {
    SCOPED_TRACE(bad);
    auto r = pin_key_derive({"argon2id", 64, 1, 1, bad}, "123456");
    ASSERT_FALSE(r);
    ASSERT_FALSE(base64_decode(bad));
    EXPECT_EQ(r.error().message(), msg(base64_decode(bad)));
  }
}

TEST(PinKdfTest, RecordJsonKeepsFieldOrder) {
  const Kdf kdf{"argon2id", 19456, 2, 1, "AAAAAAAAAAAAAAAAAAAAAA=="};
  EXPECT_EQ(to_json(kdf).dump(), R"({"alg":"argon2id","m_kib":19456,"t":2,"p":1,"salt":"AAAAAAAAAAAAAAAAAAAAAA=="})");
}

PinFields argon2_record(std::string_view pin, const Kdf& kdf) {
  return PinFields{pin_verifier(pin_key_derive(kdf, pin).value()), "", kdf};
}

TEST(PinVerifyTest, Argon2RecordRightAndWrong) {
  const Kdf kdf = kdf_with("saltsalt", 256, 1, 1);
  const PinFields fields = argon2_record("123456", kdf);
  EXPECT_EQ(fields.pin_hash.size(), 64u);
  EXPECT_EQ(fields.pin_hash.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto ok = pin_verify(fields, "123456");
  ASSERT_OK(ok);
  EXPECT_EQ(ok->kdf, kdf);
  EXPECT_FALSE(ok->upgraded);
  EXPECT_TRUE(ok->key == pin_key_derive(kdf, "123456").value());
  EXPECT_EQ(pin_verifier(ok->key), fields.pin_hash);

  // The PIN is used unchanged: no trimming, no other normalisation.
  for (std::string wrong : {"123457", "123456 ", " 123456", "12345", ""}) {
    SCOPED_TRACE(wrong);
    auto r = pin_verify(fields, wrong);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "неверный PIN");
    EXPECT_TRUE(r.error().is(ErrorKind::kDenied));
  }

  // The right value in upper case never matches: the check is byte for byte.
  PinFields upper = fields;
  for (char& c : upper.pin_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(msg(pin_verify(upper, "123456")), "неверный PIN");

  // Derivation errors pass through unchanged.
  PinFields bad = fields;
  bad.pin_kdf->alg = "Argon2id";
  EXPECT_EQ(msg(pin_verify(bad, "123456")), "неизвестный KDF «Argon2id»");
}

TEST(PinVerifyTest, VerifierUsesItsOwnLabel) {
  const SecretKey key = pin_key_derive(kdf_with("saltsalt", 64, 1, 1), "1").value();
  EXPECT_EQ(pin_verifier(key), hex_encode(hkdf32(key, "korvel/v1/pin-verifier").view()));
  EXPECT_NE(pin_verifier(key), hex_encode(box_key(key).view()));
}

TEST(PinVerifyTest, OldRecordUpgradesWithFreshSalt) {
  // Check values of the old scheme, computed independently (Python hashlib).
  const struct {
    std::string salt, pin, hash;
  } cases[] = {
      {"s4lt-Ab", "123456", "e5b30c1942719af3850fcead42e8f3a2e4f81ec9edcb452c8dfbe64a1baf4f62"},
      {"", "000000", "f729e2001952c13d9ba24d4fb28bc563076df3b91391e734220e7c5296e0796d"},  // hashes ":000000"
      {"соль", "пин 12", "5d644c2f676f22dc4e06b87b1b1555c069e276df11253146fd356101def37dab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin);
    const PinFields old{c.hash, c.salt, std::nullopt};
    auto first = pin_verify(old, c.pin);
    ASSERT_OK(first);
    EXPECT_TRUE(first->upgraded);
    EXPECT_EQ(first->kdf.alg, "argon2id");
    EXPECT_EQ(first->kdf.m_kib, 19456u);

    // Not stored yet: the old record still works, with a new salt each time.
    auto second = pin_verify(old, c.pin);
    ASSERT_OK(second);
    EXPECT_NE(second->kdf.salt, first->kdf.salt);

    // What the caller stores afterwards checks through the new scheme.
    const PinFields upgraded{pin_verifier(first->key), "", first->kdf};
    auto again = pin_verify(upgraded, c.pin);
    ASSERT_OK(again);
    EXPECT_FALSE(again->upgraded);
    // `again` derived its key afresh from the new record: the same key came back first.
    EXPECT_TRUE(again->key == first->key);

    EXPECT_EQ(msg(pin_verify(old, c.pin + "0")), "неверный PIN");
  }
  // Salt and PIN are joined with ':' — moving the colon changes the text.
  const PinFields shifted{cases[0].hash, "s4lt-A", std::nullopt};
  EXPECT_EQ(msg(pin_verify(shifted, "b:123456")), "неверный PIN");
}

}  // namespace
}  // namespace korvel
