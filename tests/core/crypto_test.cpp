/*
 * Checks key derivation, XChaCha20-Poly1305 sealing, the JSON box and constant-time comparison
 * against expected bytes, error kinds and error messages. Two independent references back the
 * checks: an HKDF written with OpenSSL's HMAC, and libsodium's own cipher. The cases climb in
 * layers, since a box is hex text over an xchacha_seal blob, that blob is a nonce followed by
 * aead_seal output, and the box key comes from hkdf32. The tests share no state and can run in any
 * order; most random inputs are drawn anew for each case.
 */
#include "core/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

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

// Repeats one byte through the whole key, so key_of(7) must equal the key read from Bytes(32, 7),
// and different fills give different keys.
SecretKey key_of(uint8_t fill) {
  std::array<uint8_t, 32> k;
  k.fill(fill);
  return SecretKey(k);
}

// HKDF-SHA256 written out from RFC 5869 with HMAC, as an independent reference:
// PRK = HMAC(salt = 32 zero bytes, ikm); T(1) = HMAC(PRK, info || 0x01).
Bytes reference_hkdf32(ByteView ikm, std::string_view info) {
  // HMAC pads a short key with zeros up to its block size, so these 32 zero bytes act the same as
  // an absent salt.
  const uint8_t zeros[32] = {};
  uint8_t prk[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), zeros, sizeof zeros, ikm.data(), ikm.size(), prk, &len);
  // This local hides the msg() helper inside the function. The label's bytes go in as they are,
  // with no terminating zero.
  Bytes msg(info.begin(), info.end());
  // HKDF expands in 32-byte SHA-256 blocks, so a 32-byte result is exactly T(1). One HMAC with the
  // counter byte 0x01 is therefore enough, and no chaining of blocks is needed.
  msg.push_back(0x01);
  Bytes okm(32);
  HMAC(EVP_sha256(), prk, sizeof prk, msg.data(), msg.size(), okm.data(), &len);
  return okm;
}

TEST(Hkdf32Test, MatchesRfc5869CaseWithoutSaltOrInfo) {
  // RFC 5869 test case 3: IKM 22 x 0x0b, no salt, no info; the first 32 bytes of OKM.
  const Bytes ikm(22, 0x0b);
  // The requested length is not an input to HKDF, so a shorter output is a plain prefix of the
  // longer published one.
  EXPECT_EQ(hex_encode(hkdf32(ikm, "").view()), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
}

// The 1000-byte secret spans many SHA-256 blocks, while the others fit in one. The plain "x" label
// shows that derivation is not tied to the named labels.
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
  // Pins box_key to the kBox label. A changed label would give a different key, and boxes sealed
  // earlier would stop opening.
  EXPECT_TRUE(box_key(Bytes(32, 1)) == hkdf32(Bytes(32, 1), labels::kBox));
}

// Only the exact length of 32 is accepted: 31 and 33 are the nearest wrong sizes on each side. A
// wiped key must compare equal to a default-constructed one.
TEST(SecretKeyTest, LengthCheckCompareAndWipe) {
  EXPECT_FALSE(SecretKey::from_bytes(Bytes(31, 1)));
  EXPECT_FALSE(SecretKey::from_bytes(Bytes(33, 1)));
  auto k = SecretKey::from_bytes(Bytes(32, 7));
  ASSERT_OK(k);
  EXPECT_TRUE(*k == key_of(7));
  EXPECT_FALSE(*k == key_of(8));
  k->wipe();
  EXPECT_TRUE(*k == SecretKey());
  // Two 256-bit random keys are equal with a chance of 1 in 2^256, so a failure here means the
  // generator repeats itself.
  EXPECT_FALSE(SecretKey::random() == SecretKey::random());
}

TEST(XchachaTest, SealLayoutAndRoundTrip) {
  const SecretKey key = key_of(1);
  for (std::size_t n : {0u, 1u, 16u, 1000u, 70000u}) {
    SCOPED_TRACE(n);
    Bytes plain(n);
    // The product is cut to one byte, so i = 9 gives 279 - 256 = 23. Because 31 is odd, all 256
    // byte values appear before the pattern repeats.
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 31);
    const Bytes blob = xchacha_seal(key, plain);
    // The overhead is 24 bytes of nonce plus 16 of tag, so an empty plaintext gives 40 bytes. This
    // is an ASSERT because the lines below read the first 24 bytes and step past them.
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
  // The blobs can differ only through the nonce, so this shows that each seal call draws a new
  // one. Reusing a nonce under one key would break the cipher's secrecy.
  EXPECT_NE(a, b);
  EXPECT_OK(xchacha_open(key, a));
  EXPECT_OK(xchacha_open(key, b));
}

TEST(XchachaTest, OpenRefusesShortAlteredAndForeignBlobs) {
  const SecretKey key = key_of(3);
  // 39 bytes is one less than nonce plus tag (24 + 16), so no valid blob can be that short. Such
  // input gets its own message, distinct from a failed tag check.
  EXPECT_EQ(msg(xchacha_open(key, Bytes(39, 0))), "слишком короткий шифротекст");
  EXPECT_EQ(msg(xchacha_open(key, Bytes{})), "слишком короткий шифротекст");

  // With no plaintext the blob is just nonce and tag, so the loop below also covers the case where
  // there is no ciphertext to alter.
  const Bytes empty_blob = xchacha_seal(key, {});
  const Bytes blob = xchacha_seal(key, as_bytes("секрет"));
  // Every byte matters: nonce, ciphertext and tag.
  for (const Bytes* b : {&empty_blob, &blob}) {
    for (std::size_t i = 0; i < b->size(); ++i) {
      Bytes bad = *b;
      bad[i] ^= 0x01;
      auto r = xchacha_open(key, bad);
      // This must be an ASSERT, since the next lines read an error that exists only when opening
      // failed.
      ASSERT_FALSE(r) << "byte " << i;
      EXPECT_EQ(r.error().message(), "не расшифровать");
      EXPECT_TRUE(r.error().is(ErrorKind::kCrypto));
    }
  }
  EXPECT_EQ(msg(xchacha_open(key_of(4), blob)), "не расшифровать");
  // "секрет" is 12 bytes in UTF-8, so the blob has 52 and the cut one 51. That is still above the
  // 40-byte minimum, so the failure comes from the tag and not from the length check.
  Bytes cut(blob.begin(), blob.end() - 1);
  EXPECT_EQ(msg(xchacha_open(key, cut)), "не расшифровать");
}

// Associated data is authenticated but not stored in the output, so the opener has to supply the
// same bytes again. Another value or none at all must fail just like a wrong key.
TEST(AeadTest, AssociatedDataIsBound) {
  const SecretKey key = key_of(5);
  std::array<uint8_t, 24> nonce;
  random_bytes(nonce);
  auto sealed = aead_seal_aad(key, nonce, as_bytes("данные"), as_bytes("object-1"));
  ASSERT_OK(sealed);
  // Six Cyrillic letters take 12 bytes in UTF-8, so the sealed size is 12 + 16 = 28. The nonce is
  // not part of this form.
  EXPECT_EQ(sealed->size(), std::string_view("данные").size() + 16);
  auto opened = aead_open_aad(key, nonce, *sealed, as_bytes("object-1"));
  ASSERT_OK(opened);
  EXPECT_EQ(as_text(*opened), "данные");

  EXPECT_EQ(msg(aead_open_aad(key, nonce, *sealed, as_bytes("object-2"))), "не расшифровать");
  EXPECT_EQ(msg(aead_open_aad(key, nonce, *sealed, {})), "не расшифровать");
  // 15 bytes cannot hold the 16-byte tag. Unlike xchacha_open, this level reports short input with
  // the same message as a failed tag.
  EXPECT_EQ(msg(aead_open_aad(key, nonce, Bytes(15, 0), {})), "не расшифровать");
  std::array<uint8_t, 24> other_nonce = nonce;
  // XChaCha20 derives a subkey from nonce bytes 0 to 15 and uses bytes 16 to 23 in the inner
  // cipher. Changing byte 23 leaves the subkey alone, so this shows that the tail of the nonce
  // matters too.
  other_nonce[23] ^= 0x80;
  EXPECT_FALSE(aead_open_aad(key, other_nonce, *sealed, as_bytes("object-1")));
  // Without associated data the form is the plain one.
  auto plain_form = aead_seal(key, nonce, as_bytes("данные"));
  ASSERT_OK(plain_form);
  EXPECT_OK(aead_open_aad(key, nonce, *plain_form, {}));
}

// libsodium's own XChaCha20-Poly1305: the reference our sealing must match byte for byte.
Bytes sodium_seal(KeyView key, NonceView nonce, ByteView plain, ByteView aad) {
  Bytes out(plain.size() + kTagLen);
  unsigned long long len = 0;
  const uint8_t dummy = 0;
  // The data pointer of an empty view may be null, so a dummy byte stands in and its zero length
  // keeps it from being read. The check is an EXPECT because ASSERT macros return void and would
  // not compile in a function that returns a value.
  EXPECT_EQ(crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plain.empty() ? &dummy : plain.data(),
                                                       plain.size(), aad.empty() ? &dummy : aad.data(), aad.size(),
                                                       nullptr, nonce.data(), key.data()),
            0);
  return out;
}

// Returns no value both for input shorter than a tag and for a failed tag check, so callers can
// test the result like a bool.
std::optional<Bytes> sodium_open(KeyView key, NonceView nonce, ByteView sealed, ByteView aad) {
  // Without this check the unsigned subtraction below would wrap around to a huge size.
  if (sealed.size() < kTagLen) return std::nullopt;
  Bytes out(sealed.size() - kTagLen + 1);  // never empty, so the pointer is valid
  unsigned long long len = 0;
  const uint8_t dummy = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data(), sealed.size(),
                                                 aad.empty() ? &dummy : aad.data(), aad.size(), nonce.data(),
                                                 key.data()) != 0)
    return std::nullopt;
  // Drops the spare byte by cutting the buffer to the length libsodium reported.
  out.resize(len);
  return out;
}

Bytes random_of(std::size_t n) {
  Bytes b(n);
  random_bytes(b);
  return b;
}

TEST(AeadTest, MatchesLibsodiumAndOpensEachOther) {
  // The lengths sit on and beside the 16-byte Poly1305 block and the 64-byte ChaCha20 block, where
  // padding and counter mistakes show. The last one, just over 1 MiB, ends in a partial block.
  const std::size_t lengths[] = {0, 1, 15, 16, 17, 63, 64, 65, (1u << 20) + 3};
  const std::size_t aad_lengths[] = {0, 1, 13, 64, 300};
  for (std::size_t n : lengths) {
    for (std::size_t a : aad_lengths) {
      SCOPED_TRACE(::testing::Message() << "length " << n << ", aad " << a);
      const SecretKey key = SecretKey::random();
      const Bytes nonce = random_of(kNonceLen);
      const NonceView nv(nonce.data(), kNonceLen);
      const Bytes plain = random_of(n);
      const Bytes aad = random_of(a);
      auto ours = aead_seal_aad(key, nv, plain, aad);
      ASSERT_OK(ours);
      ASSERT_EQ(*ours, sodium_seal(key, nv, plain, aad));
      auto opened = aead_open_aad(key, nv, *ours, aad);
      ASSERT_OK(opened);
      EXPECT_EQ(*opened, plain);
      // An empty optional compares unequal to any Bytes, so a refusal by libsodium fails here
      // without a separate check.
      EXPECT_EQ(sodium_open(key, nv, *ours, aad), plain);
    }
  }
}

// Flips one bit at a time in the key, nonce, associated data, ciphertext or tag, and expects both
// implementations to refuse. Running both shows that the refusal belongs to the algorithm and not
// to one library.
TEST(AeadTest, FlippedBitAnywhereFailsOnBoth) {
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, (1u << 20) + 3}) {
    for (std::size_t a : {0u, 7u}) {
      SCOPED_TRACE(::testing::Message() << "length " << n << ", aad " << a);
      const SecretKey key = SecretKey::random();
      const Bytes nonce = random_of(kNonceLen);
      const Bytes plain = random_of(n);
      const Bytes aad = random_of(a);
      const Bytes sealed = aead_seal_aad(key, NonceView(nonce.data(), kNonceLen), plain, aad).value();
      // Inputs laid end to end: key, nonce, associated data, ciphertext and tag.
      const std::size_t total = kKeyLen + kNonceLen + a + sealed.size();
      std::vector<std::size_t> spots;
      // Small cases try every byte: n = 65 with a = 7 gives 32 + 24 + 7 + 81 = 144 spots. Doing so
      // for the 1 MiB case would mean over a million decryptions of the whole text.
      if (total <= 4096) {
        for (std::size_t i = 0; i < total; ++i) spots.push_back(i);
      } else {
        const std::size_t ct = kKeyLen + kNonceLen + a;
        // Covers key, nonce, associated data and the first 70 ciphertext bytes, which runs past
        // the first 64-byte cipher block. The next two loops add the middle, the last blocks and
        // the whole tag. The subtractions cannot wrap, because n is far above 65 in this branch.
        for (std::size_t i = 0; i < ct + 70; ++i) spots.push_back(i);
        for (std::size_t i : {n / 2, n - 65, n - 64, n - 1}) spots.push_back(ct + i);
        for (std::size_t i = 0; i < kTagLen; ++i) spots.push_back(ct + n + i);
      }
      for (std::size_t spot : spots) {
        // Fresh copies for each spot keep the flips from adding up, so exactly one bit differs
        // from the valid input.
        Bytes k(key.view().begin(), key.view().end()), nn = nonce, ad = aad, s = sealed;
        std::size_t at = spot;
        Bytes* target = &k;
        // Turns the flat offset into a part and an index. With a = 7, spot 60 passes the key (60 -
        // 32 = 28) and the nonce (28 - 24 = 4) and lands on ad[4], where bit 60 % 8 = 4 is
        // flipped. Empty associated data is stepped over, and each spot is below the total, so
        // some part matches.
        for (Bytes* part : {&k, &nn, &ad, &s}) {
          if (at < part->size()) {
            target = part;
            break;
          }
          at -= part->size();
        }
        (*target)[at] ^= static_cast<uint8_t>(1u << (spot % 8));
        const KeyView kv(k.data(), kKeyLen);
        const NonceView nv(nn.data(), kNonceLen);
        EXPECT_FALSE(aead_open_aad(kv, nv, s, ad)) << "spot " << spot;
        EXPECT_FALSE(sodium_open(kv, nv, s, ad)) << "spot " << spot;
      }
    }
  }
}

TEST(AeadTest, ThreadsSealSideBySide) {
  // Each thread seals with a cipher context of its own; none sees another's key.
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&mismatches] {
      for (int i = 0; i < 300; ++i) {
        // A new key on each pass means that a context leaking between threads would give output
        // that differs from libsodium's.
        const SecretKey key = SecretKey::random();
        const Bytes nonce = random_of(kNonceLen);
        const Bytes plain = random_of(static_cast<std::size_t>(i) * 7);
        const NonceView nv(nonce.data(), kNonceLen);
        auto ours = aead_seal_aad(key, nv, plain, as_bytes("ad"));
        if (!ours || *ours != sodium_seal(key, nv, plain, as_bytes("ad"))) ++mismatches;
        if (!aead_open_aad(key, nv, *ours, as_bytes("ad"))) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(AeadTest, SealIntoWantsTheExactSize) {
  const SecretKey key = SecretKey::random();
  const Bytes nonce = random_of(kNonceLen);
  const NonceView nv(nonce.data(), kNonceLen);
  const Bytes plain = random_of(100);
  // 100 bytes of plaintext need 116 of output. Sizes one below and one above are both refused, so
  // a larger buffer is an error too and is not partly filled.
  for (std::size_t size : {0u, 115u, 117u}) {
    Bytes out(size);
    auto r = aead_seal_aad_into(out, key, nv, plain, {});
    ASSERT_FALSE(r) << size;
    EXPECT_TRUE(r.error().is(ErrorKind::kInvalid));
  }
  Bytes out(116);
  ASSERT_OK(aead_seal_aad_into(out, key, nv, plain, as_bytes("x")));
  EXPECT_EQ(out, sodium_seal(key, nv, plain, as_bytes("x")));
}

TEST(BoxTest, RoundTripWritesLowerCaseCompactJson) {
  const Bytes secret(32, 0x11);
  // The keys are given out of order on purpose: nlohmann::json keeps objects sorted by key, so the
  // text begins with "a". The inner list does not consist of pairs, so it becomes an array.
  const nlohmann::json value = {{"b", 1}, {"a", {"x", nullptr, true}}, {"text", "привет"}};
  const std::string text = box_seal(secret, value);
  const std::string compact = R"({"a":["x",null,true],"b":1,"text":"привет"})";
  // Hex uses two characters per byte. The compact text is 49 bytes, so the box is 2 * (40 + 49) =
  // 178 characters long.
  EXPECT_EQ(text.size(), 2 * (40 + compact.size()));
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto opened = box_open(secret, text);
  ASSERT_OK(opened);
  EXPECT_EQ(*opened, value);
  // The plaintext is exactly the compact text.
  auto raw = xchacha_open(box_key(secret), hex_decode(text).value());
  ASSERT_OK(raw);
  EXPECT_EQ(as_text(*raw), compact);

  // Sealing writes lower case, but opening has to accept upper-case hex as well.
  std::string upper = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto opened_upper = box_open(secret, upper);
  ASSERT_OK(opened_upper);
  EXPECT_EQ(*opened_upper, value);
}

TEST(BoxTest, InvalidUtf8InValueIsReplacedNotThrown) {
  const Bytes secret(32, 0x12);
  // The literal is split because "\xffb" would be read as a single escape, b being a hex digit.
  // nlohmann's default dump throws on such a byte, so box_seal has to ask for replacement; the
  // result carries U+FFFD, the bytes ef bf bd.
  const std::string text = box_seal(secret, nlohmann::json("a\xff" "b"));
  auto opened = box_open(secret, text);
  ASSERT_OK(opened);
  EXPECT_EQ(opened->get<std::string>(), "a\xef\xbf\xbd" "b");
}

TEST(BoxTest, OpenFailuresCarryTheirMessages) {
  const Bytes secret(32, 0x21);
  const std::string good = box_seal(secret, nlohmann::json{{"k", "v"}});
  // Text that is not valid hex gets one message, and hex that decodes but does not open gets the
  // other. "abc" is both odd and short, so it shows that the hex check comes first. 78 characters
  // decode to 39 bytes, one short of the minimum, and the empty string is valid hex for no bytes.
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
    EXPECT_FALSE(r.error().is(ErrorKind::kParse)) << "only the opened text's own reader error is kParse";
    EXPECT_EQ(r.error().cause(), nullptr);  // the cipher's message is dropped
  }
  std::string flipped = good;
  // The sealed {"k":"v"} is 49 bytes or 98 characters, so mid is 49, the low half of byte 24,
  // which is the first ciphertext byte. The replacement is another hex digit, so decoding succeeds
  // and only the tag check can fail.
  const std::size_t mid = good.size() / 2;
  flipped[mid] = flipped[mid] == '0' ? '1' : '0';
  EXPECT_EQ(msg(box_open(secret, flipped)), "не расшифровать: ключ контакта не подошёл");
}

// Seals broken JSON by hand under the right key, so decryption succeeds and only parsing fails.
// The parser's error must come through unchanged, which lets a caller tell bad content from a
// wrong key.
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
  // A shared prefix is not enough: the lengths must match as well.
  EXPECT_FALSE(equal_ct("abc", "abcd"));
  EXPECT_FALSE(equal_ct("ABC", "abc"));
}

}  // namespace
}  // namespace korvel
