#include "base/hashed_writer.h"

#include <fcntl.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

using testing::TempDir;

std::string pattern(std::size_t n, uint64_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    s[i] = static_cast<char>(seed >> 56);
  }
  return s;
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Pieces of odd sizes, across buffer edges and through every buffer of the ring more than
// once; a file that held bytes before keeps them and the hash covers them too.
TEST(HashedFileWriterTest, FileAndHashHoldEveryPieceInOrder) {
  struct Case {
    std::size_t held, total, piece;
    bool direct = false;  // filled in place through space() and commit()
  };
  const Case cases[] = {
      {0, 0, 1},
      {0, 1, 1},
      {0, kHashedWriterBuffer, kHashedWriterBuffer},
      {0, kHashedWriterBuffer + 1, 4096},
      {123, 3 * kHashedWriterBuffers * kHashedWriterBuffer + 17, 65537},
      {5, 2 * kHashedWriterBuffer, 3 * kHashedWriterBuffer},  // pieces larger than a buffer
      {8192, 4 * kHashedWriterBuffer + 100, 1 << 20},         // a resume on a 4 KiB boundary
      {0, 3 * kHashedWriterBuffers * kHashedWriterBuffer + 17, 65537, true},
      {8192, 2 * kHashedWriterBuffer + 5, 3 * kHashedWriterBuffer, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.held << " + " << c.total << " by " << c.piece);
    TempDir dir;
    const auto path = dir / "f";
    const std::string before = pattern(c.held, 1);
    const std::string data = pattern(c.total, 2);
    testing::write_file(path, before);
    Blake3Hasher hash;
    hash.update(before);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto writer = HashedFileWriter::start(fd, "f", hash, c.held);
    ASSERT_OK(writer);
    for (std::size_t at = 0; at < data.size();) {
      const std::string_view piece = std::string_view(data).substr(at, c.piece);
      if (!c.direct) {
        ASSERT_OK((*writer)->write(bytes_of(piece)));
        at += piece.size();
        continue;
      }
      // In place: the space beyond what is committed is scribbled on and must never land.
      auto room = (*writer)->space();
      ASSERT_OK(room);
      ASSERT_FALSE(room->empty());
      std::fill(room->begin(), room->end(), uint8_t{0xee});
      const std::size_t n = std::min(room->size(), piece.size());
      std::copy_n(piece.data(), n, room->data());
      ASSERT_OK((*writer)->commit(n));
      at += n;
    }
    ASSERT_OK((*writer)->drain());
    EXPECT_EQ((*writer)->written(), c.held + c.total);
    EXPECT_EQ(hex_encode((*writer)->hash().finalize()), blake3_hex(before + data));
    writer->reset();
    EXPECT_EQ(testing::read_file(path), before + data);
  }
}

// A download drains the writer when its connection breaks and goes on after it: the
// short piece then written leaves the next one off the 4 KiB boundaries, and whole
// buffers written past the page cache afterwards land in the right place.
TEST(HashedFileWriterTest, PiecesAfterADrainGoOnWhereTheFileEnds) {
  TempDir dir;
  const auto path = dir / "f";
  const std::string data = pattern(5 * kHashedWriterBuffer + 4096 + 13, 4);
  const std::size_t cuts[] = {kHashedWriterBuffer + kHashedWriterBuffer / 2 + 7, 3 * kHashedWriterBuffer + 1,
                              3 * kHashedWriterBuffer + 1 + 4096};
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto writer = HashedFileWriter::start(fd, "f", Blake3Hasher(), 0);
  ASSERT_OK(writer);
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    for (; at < cut; at += 65536) ASSERT_OK((*writer)->write(bytes_of(std::string_view(data).substr(at, std::min<std::size_t>(65536, cut - at)))));
    at = cut;
    ASSERT_OK((*writer)->drain());
    EXPECT_EQ((*writer)->written(), cut);
  }
  ASSERT_OK((*writer)->write(bytes_of(std::string_view(data).substr(at))));
  ASSERT_OK((*writer)->drain());
  EXPECT_EQ(hex_encode((*writer)->hash().finalize()), blake3_hex(data));
  writer->reset();
  EXPECT_EQ(testing::read_file(path), data);
}

// A failed write is returned by a later call and by every one after it; the bytes
// counted are those the file took.
TEST(HashedFileWriterTest, FailedWriteSticksAndIsCounted) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto writer = HashedFileWriter::start(fd, "полный", Blake3Hasher(), 0);
  ASSERT_OK(writer);
  const std::string data = pattern(kHashedWriterBuffer, 3);
  Status first;
  for (int i = 0; i < 2 * int(kHashedWriterBuffers) && first; ++i) first = (*writer)->write(bytes_of(data));
  Status drained = (*writer)->drain();
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().message(), "не записать полный");
  EXPECT_EQ(drained.error().sys_errno(), ENOSPC);
  EXPECT_FALSE((*writer)->write(bytes_of(data)));
  EXPECT_EQ((*writer)->written(), 0u);
}

// The second copy gets the same bytes in the same order; once it fails it gets nothing
// more, and the file and the hash still take every byte.
TEST(HashedFileWriterTest, AlsoGetsEveryPieceUntilItFailsWithoutStoppingTheFile) {
  const std::string data = pattern(2 * kHashedWriterBuffers * kHashedWriterBuffer + 999, 4);
  for (const std::size_t fail_after : {std::size_t(-1), 2 * kHashedWriterBuffer}) {
    SCOPED_TRACE(fail_after);
    TempDir dir;
    const auto path = dir / "f";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string copy;
    int calls_after_failure = 0;
    auto also = [&](std::span<const uint8_t> p) -> Status {
      if (copy.size() >= fail_after) {
        ++calls_after_failure;
        return fail(ErrorKind::kIo, "копия не пишется");
      }
      copy.append(reinterpret_cast<const char*>(p.data()), p.size());
      return {};
    };
    auto writer = HashedFileWriter::start(fd, "f", Blake3Hasher(), 0, also);
    ASSERT_OK(writer);
    for (std::size_t at = 0; at < data.size(); at += 70001) {
      ASSERT_OK((*writer)->write(bytes_of(std::string_view(data).substr(at, 70001))));
    }
    ASSERT_OK((*writer)->drain());
    EXPECT_EQ(hex_encode((*writer)->hash().finalize()), blake3_hex(data));
    const Status second = (*writer)->also_status();
    writer->reset();
    EXPECT_EQ(testing::read_file(path), data);
    if (fail_after == std::size_t(-1)) {
      EXPECT_OK(second);
      EXPECT_EQ(copy, data);
    } else {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().message(), "копия не пишется");
      EXPECT_EQ(copy, data.substr(0, fail_after));
      EXPECT_EQ(calls_after_failure, 1);
    }
  }
}

}  // namespace
}  // namespace korvel
