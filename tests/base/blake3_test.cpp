/*
 * Checks the BLAKE3 code against published vectors and against itself. The vectors are read once
 * from a JSON file under the test data folder, and make_hasher and field turn a Mode into the
 * matching hasher and JSON key, so one loop body covers plain, keyed and key-derivation hashing.
 * Streaming and reset are then compared with one-shot results or vectors. File digests are
 * compared with the b3sum program, which must be runnable on the test machine, and the failure
 * paths are checked for error kind, errno and readable text.
 */
#include "base/blake3.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/utf8.h"
#include "tests/support/run_program.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using testing::TempDir;

// The official vectors: input i is the bytes 0, 1, ..., 250, 0, 1, ... of the given
// length; every expected value is 131 bytes of extended output, whose first 32 bytes
// are the default digest.
struct Vectors {
  std::string key;
  std::string context;
  nlohmann::json cases;
};

// Parsed on the first call and kept for the whole run, so the references that tests hold into it
// stay valid. A missing JSON key throws from at().
const Vectors& vectors() {
  static const Vectors v = [] {
    auto j = nlohmann::json::parse(testing::read_file(testing::testdata_dir() / "blake3/test_vectors.json"));
    return Vectors{j.at("key").get<std::string>(), j.at("context_string").get<std::string>(), j.at("cases")};
  }();
  return v;
}

// 251 is prime, so the pattern does not line up with 64-byte blocks or 1024-byte chunks: byte 0 is
// 0 but byte 1024 is 1024 % 251 = 20. A hasher that swapped or repeated chunks would give another
// digest.
std::vector<uint8_t> vector_input(std::size_t len) {
  std::vector<uint8_t> in(len);
  for (std::size_t i = 0; i < len; ++i) in[i] = static_cast<uint8_t>(i % 251);
  return in;
}

enum class Mode { kHash, kKeyed, kDeriveKey };

Blake3Hasher make_hasher(Mode mode) {
  const auto& v = vectors();
  switch (mode) {
    case Mode::kHash: return Blake3Hasher();
    // first<32>() requires a key of at least 32 bytes; the vector test asserts that the file's key
    // has exactly 32.
    case Mode::kKeyed: return Blake3Hasher::keyed(Blake3Key(as_bytes(v.key).first<32>()));
    case Mode::kDeriveKey: return Blake3Hasher::derive_key(v.context);
  }
  return Blake3Hasher();
}

const char* field(Mode mode) {
  switch (mode) {
    case Mode::kHash: return "hash";
    case Mode::kKeyed: return "keyed_hash";
    case Mode::kDeriveKey: return "derive_key";
  }
  return "";
}

TEST(Blake3Test, MatchesOfficialVectorsInEveryMode) {
  ASSERT_EQ(vectors().key.size(), 32u);
  ASSERT_GE(vectors().cases.size(), 30u);
  for (const auto& c : vectors().cases) {
    const std::size_t len = c.at("input_len").get<std::size_t>();
    const auto input = vector_input(len);
    for (Mode mode : {Mode::kHash, Mode::kKeyed, Mode::kDeriveKey}) {
      SCOPED_TRACE(::testing::Message() << field(mode) << " len " << len);
      const std::string expected = c.at(field(mode)).get<std::string>();
      // Two hex digits a byte: 262 digits are the 131 bytes asked for below, and the first 64
      // digits are the 32-byte default digest.
      ASSERT_EQ(expected.size(), 262u);

      auto h = make_hasher(mode);
      h.update(input);
      // The same hasher is finalized three times with different lengths and offsets, so finalize
      // must leave its state untouched.
      EXPECT_EQ(hex_encode(h.finalize(expected.size() / 2)), expected);
      EXPECT_EQ(hex_encode(h.finalize()), expected.substr(0, 64));
      // Seeking into the output stream gives the matching tail.
      std::vector<uint8_t> tail(40);
      // Offset 91 plus 40 bytes ends exactly at byte 131, so the tail is compared with everything
      // from hex digit 182 on.
      h.finalize(tail, 91);
      EXPECT_EQ(hex_encode(tail), expected.substr(2 * 91));
    }
  }
}

TEST(Blake3Test, OneShotFormsAgreeWithVectors) {
  const auto& v = vectors();
  for (const auto& c : v.cases) {
    const std::size_t len = c.at("input_len").get<std::size_t>();
    SCOPED_TRACE(len);
    const auto input = vector_input(len);
    const std::string hash = c.at("hash").get<std::string>();
    EXPECT_EQ(hex_encode(blake3_hash(input)), hash.substr(0, 64));
    EXPECT_EQ(hex_encode(blake3_hash(input, 131)), hash);
    EXPECT_EQ(blake3_hex(as_text(input)), hash.substr(0, 64));
    EXPECT_EQ(hex_encode(blake3_keyed_hash(Blake3Key(as_bytes(v.key).first<32>()), input)),
              c.at("keyed_hash").get<std::string>().substr(0, 64));
    EXPECT_EQ(hex_encode(blake3_derive_key(v.context, input)), c.at("derive_key").get<std::string>().substr(0, 64));
  }
}

TEST(Blake3Test, StreamingInOddPiecesMatchesOneShot) {
  // Piece sizes that straddle block (64) and chunk (1024) boundaries.
  const auto input = vector_input(102400);
  // The last piece is usually short: with 31745 (31 chunks and one byte) three full pieces cover
  // 95235 bytes and the fourth holds 7165.
  for (std::size_t piece : {1u, 7u, 63u, 65u, 1000u, 1023u, 1025u, 4097u, 31745u}) {
    SCOPED_TRACE(piece);
    for (Mode mode : {Mode::kHash, Mode::kKeyed, Mode::kDeriveKey}) {
      auto whole = make_hasher(mode);
      whole.update(input);
      auto h = make_hasher(mode);
      for (std::size_t off = 0; off < input.size(); off += piece)
        h.update(std::span(input).subspan(off, std::min(piece, input.size() - off)));
      EXPECT_EQ(h.finalize(131), whole.finalize(131));
    }
  }
}

TEST(Blake3Test, ResetKeepsModeAndForgetsInput) {
  const auto input = vector_input(2049);
  auto h = make_hasher(Mode::kKeyed);
  h.update("something else");
  h.reset();
  h.update(input);
  // Case 19 has to be the entry for input length 2049, the length built above; reordering the JSON
  // file would break this lookup.
  EXPECT_EQ(hex_encode(h.finalize()), vectors().cases[19].at("keyed_hash").get<std::string>().substr(0, 64));
}

TEST(Blake3Test, FileDigestMatchesB3sumOnLargeFile) {
  TempDir dir;
  const auto path = dir / "big.bin";
  // 64 MiB plus an odd tail, so the last read is a short one.
  std::string content(64u * 1024 * 1024 + 12345, '\0');
  // A xorshift generator with a fixed seed gives the same varied content on each run. The seed
  // must not be zero, since zero would stay zero.
  uint64_t x = 0x9e3779b97f4a7c15u;
  for (std::size_t i = 0; i < content.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The size leaves a remainder of 1 when divided by 8, so the last round copies one byte;
    // without the min it would write past the end.
    std::memcpy(content.data() + i, &x, std::min<std::size_t>(8, content.size() - i));
  }
  testing::write_file(path, content);

  auto ours = blake3_file_hex(path);
  ASSERT_OK(ours);
  auto tool = testing::run_program({"b3sum", "--no-names", path.string()});
  ASSERT_TRUE(tool.has_value()) << "b3sum did not run";
  // The tool ends its digest with a newline, hence the one added here.
  EXPECT_EQ(*ours + "\n", *tool);
  EXPECT_EQ(*ours, blake3_hex(content));
}

TEST(Blake3Test, FileDigestOfEmptyFileAndErrors) {
  TempDir dir;
  testing::write_file(dir / "empty", "");
  auto empty = blake3_file_hex(dir / "empty");
  ASSERT_OK(empty);
  EXPECT_EQ(*empty, vectors().cases[0].at("hash").get<std::string>().substr(0, 64));

  auto missing = blake3_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::kNotFound));
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
  EXPECT_NE(missing.error().message().find("missing"), std::string::npos);

  // A file name that is not UTF-8 reaches the message as text, never as raw bytes.
  auto odd = blake3_file(dir / "bad\xff" "name");
  // No file of this name was created, so the call fails and the name ends up in the error; its
  // 0xff byte must appear there as U+FFFD.
  ASSERT_FALSE(odd);
  EXPECT_TRUE(utf8_valid(odd.error().long_text()));
  EXPECT_NE(odd.error().message().find("bad\xef\xbf\xbdname"), std::string::npos) << odd.error().message();

  auto folder = blake3_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().sys_errno(), EISDIR);

  // A FIFO is refused at once instead of waiting for a writer.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = blake3_file(dir / "fifo");
  ASSERT_FALSE(fifo);
  EXPECT_TRUE(fifo.error().is(ErrorKind::kIo));
}

}  // namespace
}  // namespace korvel
