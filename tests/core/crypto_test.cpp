#include "core/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/codec.h"
#include "base/json.h"
#include "core/crypto_labels.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

// The message of a failed result; a success shows as "<ok>" instead of reading an
// error that is not there.
template <typename R>
std::string msg(const R& r) {
  return r ? std::string("<ok>") : r.error().message();
}

SecretKey key_of(uint8_t fill) {
  std::array<uint8_t, 32> k;
  k.fill(fill);
  return SecretKey(k);
}

// HKDF-SHA256 written out from RFC 5869 with HMAC, as an independent reference:
// PRK = HMAC(salt = 32 zero bytes, ikm); T(1) = HMAC(PRK, info || 0x01).
Bytes reference_hkdf32(ByteView ikm, std::string_view info) {
  const uint8_t zeros[32] = {};
  uint8_t prk[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), zeros, sizeof zeros, ikm.data(), ikm.size(), prk, &len);
  Bytes msg(info.begin(), info.end());
  msg.push_back(0x01);
  Bytes okm(32);
  HMAC(EVP_sha256(), prk, sizeof prk, msg.data(), msg.size(), okm.data(), &len);
  return okm;
}

TEST(Hkdf32Test, MatchesRfc5869CaseWithoutSaltOrInfo) {
  // RFC 5869 test case 3: IKM 22 x 0x0b, no salt, no info; the first 32 bytes of OKM.
  const Bytes ikm(22, 0x0b);
  EXPECT_EQ(hex_encode(hkdf32(ikm, "").view()), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
}

TEST(Hkdf32Test, MatchesReferenceForLabelsAndInputs) {
  const struct {
    Bytes ikm;
    std::string_view label;
  } cases[] = {
      {Bytes(32, 0x42), labels::kBox},
      {Bytes(32, 0x42), labels::kPinVerifier},
      {Bytes{}, labels::kBox},  // an empty secret still derives
      {Bytes(1000, 0xa5), "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(hex_encode(hkdf32(c.ikm, c.label).view()), hex_encode(reference_hkdf32(c.ikm, c.label)));
  }
  // Different purposes give unrelated keys.
  EXPECT_FALSE(hkdf32(Bytes(32, 1), labels::kBox) == hkdf32(Bytes(32, 1), labels::kPinVerifier));
  EXPECT_TRUE(box_key(Bytes(32, 1)) == hkdf32(Bytes(32, 1), labels::kBox));
}

TEST(SecretKeyTest, LengthCheckCompareAndWipe) {
  EXPECT_FALSE(SecretKey::from_bytes(Bytes(31, 1)));
  EXPECT_FALSE(SecretKey::from_bytes(Bytes(33, 1)));
  auto k = SecretKey::from_bytes(Bytes(32, 7));
  ASSERT_OK(k);
  EXPECT_TRUE(*k == key_of(7));
  EXPECT_FALSE(*k == key_of(8));
  k->wipe();
  EXPECT_TRUE(*k == SecretKey());
  EXPECT_FALSE(SecretKey::random() == SecretKey::random());
}

TEST(XchachaTest, SealLayoutAndRoundTrip) {
  const SecretKey key = key_of(1);
  for (std::size_t n : {0u, 1u, 16u, 1000u, 70000u}) {
    SCOPED_TRACE(n);
    Bytes plain(n);
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 31);
    const Bytes blob = xchacha_seal(key, plain);
    ASSERT_EQ(blob.size(), n + 40);
    auto opened = xchacha_open(key, blob);
    ASSERT_OK(opened);
    EXPECT_EQ(*opened, plain);
    // The blob is nonce || aead_seal(key, nonce, plain), nothing else.
    auto direct = aead_seal(key, NonceView(blob.data(), 24), plain);
    ASSERT_OK(direct);
    EXPECT_EQ(Bytes(blob.begin() + 24, blob.end()), *direct);
  }
}

TEST(XchachaTest, SameInputTwiceGivesDifferentBlobs) {
  const SecretKey key = key_of(2);
  const Bytes a = xchacha_seal(key, as_bytes("hello"));
  const Bytes b = xchacha_seal(key, as_bytes("hello"));
  EXPECT_NE(a, b);
  EXPECT_OK(xchacha_open(key, a));
  EXPECT_OK(xchacha_open(key, b));
}

TEST(XchachaTest, OpenRefusesShortAlteredAndForeignBlobs) {
  const SecretKey key = key_of(3);
  EXPECT_EQ(msg(xchacha_open(key, Bytes(39, 0))), "слишком короткий шифротекст");
  EXPECT_EQ(msg(xchacha_open(key, Bytes{})), "слишком короткий шифротекст");

  const Bytes empty_blob = xchacha_seal(key, {});
  const Bytes blob = xchacha_seal(key, as_bytes("секрет"));
  // Every byte matters: nonce, ciphertext and tag.
  for (const Bytes* b : {&empty_blob, &blob}) {
    for (std::size_t i = 0; i < b->size(); ++i) {
      Bytes bad = *b;
      bad[i] ^= 0x01;
      auto r = xchacha_open(key, bad);
      ASSERT_FALSE(r) << "byte " << i;
      EXPECT_EQ(r.error().message(), "не расшифровать");
      EXPECT_TRUE(r.error().is(ErrorKind::kCrypto));
    }
  }
  EXPECT_EQ(msg(xchacha_open(key_of(4), blob)), "не расшифровать");
  Bytes cut(blob.begin(), blob.end() - 1);
  EXPECT_EQ(msg(xchacha_open(key, cut)), "не расшифровать");
}

TEST(AeadTest, AssociatedDataIsBound) {
  const SecretKey key = key_of(5);
  std::array<uint8_t, 24> nonce;
  random_bytes(nonce);
  auto sealed = aead_seal_aad(key, nonce, as_bytes("данные"), as_bytes("object-1"));
  ASSERT_OK(sealed);
  EXPECT_EQ(sealed->size(), std::string_view("данные").size() + 16);
  auto opened = aead_open_aad(key, nonce, *sealed, as_bytes("object-1"));
  ASSERT_OK(opened);
  EXPECT_EQ(as_text(*opened), "данные");

  EXPECT_EQ(msg(aead_open_aad(key, nonce, *sealed, as_bytes("object-2"))), "не расшифровать");
  EXPECT_EQ(msg(aead_open_aad(key, nonce, *sealed, {})), "не расшифровать");
  EXPECT_EQ(msg(aead_open_aad(key, nonce, Bytes(15, 0), {})), "не расшифровать");
  std::array<uint8_t, 24> other_nonce = nonce;
  other_nonce[23] ^= 0x80;
  EXPECT_FALSE(aead_open_aad(key, other_nonce, *sealed, as_bytes("object-1")));
  // Without associated data the form is the plain one.
  auto plain_form = aead_seal(key, nonce, as_bytes("данные"));
  ASSERT_OK(plain_form);
  EXPECT_OK(aead_open_aad(key, nonce, *plain_form, {}));
}

TEST(BoxTest, RoundTripWritesLowerCaseCompactJson) {
  const Bytes secret(32, 0x11);
  const nlohmann::json value = {{"b", 1}, {"a", {"x", nullptr, true}}, {"text", "привет"}};
  const std::string text = box_seal(secret, value);
  const std::string compact = R"({"a":["x",null,true],"b":1,"text":"привет"})";
  EXPECT_EQ(text.size(), 2 * (40 + compact.size()));
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto opened = box_open(secret, text);
  ASSERT_OK(opened);
  EXPECT_EQ(*opened, value);
  // The plaintext is exactly the compact text.
  auto raw = xchacha_open(box_key(secret), hex_decode(text).value());
  ASSERT_OK(raw);
  EXPECT_EQ(as_text(*raw), compact);

  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto opened_upper = box_open(secret, upper);
  ASSERT_OK(opened_upper);
  EXPECT_EQ(*opened_upper, value);
}

TEST(BoxTest, InvalidUtf8InValueIsReplacedNotThrown) {
  const Bytes secret(32, 0x12);
  const std::string text = box_seal(secret, nlohmann::json("a\xff" "b"));
  auto opened = box_open(secret, text);
  ASSERT_OK(opened);
  EXPECT_EQ(opened->get<std::string>(), "a\xef\xbf\xbd" "b");
}

TEST(BoxTest, OpenFailuresCarryTheirMessages) {
  const Bytes secret(32, 0x21);
  const std::string good = box_seal(secret, nlohmann::json{{"k", "v"}});
  const struct {
    const char* name;
    Bytes secret;
    std::string text;
    std::string message;
  } cases[] = {
      {"odd length", secret, good.substr(1), "сообщение повреждено"},
      {"non-hex", secret, "zz" + good.substr(2), "сообщение повреждено"},
      {"odd and short", secret, "abc", "сообщение повреждено"},
      {"too short", secret, std::string(78, 'a'), "не расшифровать: ключ контакта не подошёл"},
      {"empty", secret, "", "не расшифровать: ключ контакта не подошёл"},
      {"other contact", Bytes(32, 0x22), good, "не расшифровать: ключ контакта не подошёл"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = box_open(c.secret, c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().cause(), nullptr);  // the cipher's message is dropped
  }
  std::string flipped = good;
  const std::size_t mid = good.size() / 2;
  flipped[mid] = flipped[mid] == '0' ? '1' : '0';
  EXPECT_EQ(msg(box_open(secret, flipped)), "не расшифровать: ключ контакта не подошёл");
}

TEST(BoxTest, PlaintextThatIsNotJsonGivesReaderError) {
  const Bytes secret(32, 0x31);
  const std::string text = hex_encode(xchacha_seal(box_key(secret), as_bytes("{not json")));
  auto r = box_open(secret, text);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kParse));
  EXPECT_EQ(r.error().message(), msg(json::parse("{not json")));
}

TEST(EqualCtTest, ComparesLengthAndBytes) {
  EXPECT_TRUE(equal_ct("", ""));
  EXPECT_TRUE(equal_ct("abc", "abc"));
  EXPECT_FALSE(equal_ct("abc", "abd"));
  EXPECT_FALSE(equal_ct("abc", "abcd"));
  EXPECT_FALSE(equal_ct("ABC", "abc"));
}

}  // namespace
}  // namespace korvel
