/*
 * Checks the chunked sealing stream by writing a file with it and decoding the records separately.
 * seal puts the content in a file and streams it to the destination; open_records then walks the
 * result and opens each record with associated data rebuilt from the record's number and position.
 * Both directions use aad_of and key_, so a record opens only if it was sealed with the number and
 * final flag that its place implies.
 */
#include "core/file_seal_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/test_util.h"

namespace korvel {
namespace {

using korvel::testing::TempDir;

constexpr std::size_t kChunk = kSealStreamChunk;

// Eight bytes of chunk number, highest byte first, then the final flag. For n = 258 and final set,
// the bytes are 0 0 0 0 0 0 1 2 1.
Bytes aad_of(std::uint64_t n, bool final) {
  Bytes aad(9);
  for (int i = 7; i >= 0; --i) aad[static_cast<std::size_t>(7 - i)] = static_cast<std::uint8_t>(n >> (8 * i));
  aad[8] = final ? 1 : 0;
  return aad;
}

// Closes the descriptor at the end of the scope and skips the -1 of a failed open. Keep it a local
// that is not copied, since each copy would close the same number.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

class SealStreamTest : public ::testing::Test {
 protected:
  // O_TRUNC lets a test seal to the same destination repeatedly without bytes of a longer earlier
  // result staying behind.
  Result<SealStreamDone> seal(const std::string& content, const std::filesystem::path& dest, SealStreamEnd end) {
    korvel::testing::write_file(dir_ / "plain", content);
    Fd src{::open((dir_ / "plain").c_str(), O_RDONLY | O_CLOEXEC)};
    Fd out{::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    return seal_stream({.source_fd = src.fd,
                        .source_shown = "plain",
                        .dest_fd = out.fd,
                        .dest_shown = dest.string(),
                        .key = key_,
                        .aad = aad_of,
                        .end = end});
  }

  // The plaintext of the records in `file`, each opened with the final flag only on the
  // last one; nullopt when one does not open.
  std::optional<std::string> open_records(const std::string& file) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data());
    std::string plain;
    for (std::size_t at = 0, n = 0; at < file.size(); ++n) {
      // The length is big-endian and counts the nonce, ciphertext and tag but not its own four
      // bytes, so the next record starts at `at + 4 + len`.
      const std::size_t len = std::size_t{bytes[at]} << 24 | std::size_t{bytes[at + 1]} << 16 |
                              std::size_t{bytes[at + 2]} << 8 | bytes[at + 3];
      const bool final = at + 4 + len == file.size();
      auto opened = aead_open_aad(key_, NonceView(bytes + at + 4, kNonceLen),
                                  ByteView(bytes + at + 4 + kNonceLen, len - kNonceLen), aad_of(n, final));
      if (!opened) return std::nullopt;
      plain += as_text(*opened);
      at += 4 + len;
    }
    return plain;
  }

  TempDir dir_;
  SecretKey key_ = SecretKey::random();
};

TEST_F(SealStreamTest, EndRulesOnWholeAndPartChunks) {
  // The two end rules differ only when the size is a whole number of chunks, zero aside.
  // kLastChunk marks the last full chunk as final, while kShortChunk needs a chunk below full size
  // and adds an empty one: 40 full chunks give 40 records or 41.
  const struct {
    std::size_t size;
    SealStreamEnd end;
    std::uint64_t chunks;
  } cases[] = {
      {0, SealStreamEnd::kLastChunk, 1},
      {0, SealStreamEnd::kShortChunk, 1},
      {kChunk, SealStreamEnd::kLastChunk, 1},
      {kChunk, SealStreamEnd::kShortChunk, 2},
      {40 * kChunk, SealStreamEnd::kLastChunk, 40},
      {40 * kChunk, SealStreamEnd::kShortChunk, 41},
      {40 * kChunk + 5, SealStreamEnd::kLastChunk, 41},
      {40 * kChunk + 5, SealStreamEnd::kShortChunk, 41},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " " << static_cast<int>(c.end));
    std::string content(c.size, '\0');
    random_bytes(std::span(reinterpret_cast<std::uint8_t*>(content.data()), content.size()));
    auto done = seal(content, dir_ / "sealed", c.end);
    ASSERT_OK(done);
    EXPECT_EQ(done->plain, c.size);
    EXPECT_EQ(done->chunks, c.chunks);
    const std::string file = korvel::testing::read_file(dir_ / "sealed");
    EXPECT_EQ(done->written, file.size());
    // Each record adds a length field, a nonce and a tag. For empty content this also proves that
    // one record was written, because open_records would accept a file with none.
    EXPECT_EQ(file.size(), c.size + c.chunks * (4 + kNonceLen + kTagLen));
    EXPECT_TRUE(open_records(file) == content);
  }
}

TEST_F(SealStreamTest, WriteFailureOnHelperThreadsIsTheSystemsError) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // /dev/full can be opened but fails each write with ENOSPC, so the error has to come from the
  // writing of records.
  std::string content(12 * kChunk, 'x');
  auto done = seal(content, "/dev/full", SealStreamEnd::kLastChunk);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().sys_errno(), ENOSPC);
  EXPECT_NE(done.error().long_text().find("не записать /dev/full"), std::string::npos) << done.error().long_text();
}

}  // namespace
}  // namespace korvel
