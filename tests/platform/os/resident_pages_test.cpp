#include "platform/os/resident_pages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_util.h"

namespace korvel {
namespace {

constexpr size_t kSize = 64 * 4096;

// The resident kiB of the mapping that starts at `at`, from this process's smaps; -1 when
// there is no such mapping.
long rss_kib_at(const void* at) {
  FILE* f = std::fopen("/proc/self/smaps", "re");
  if (!f) return -1;
  char line[4096];
  bool in = false;
  long rss = -1;
  while (std::fgets(line, sizeof line, f)) {
    unsigned long start = 0, end = 0;
    if (std::sscanf(line, "%lx-%lx ", &start, &end) == 2 && std::strchr(line, '-') < std::strchr(line, ' ')) {
      in = start == reinterpret_cast<uintptr_t>(at);
    } else if (in && std::strncmp(line, "Rss:", 4) == 0) {
      rss = std::atol(line + 4);
      break;
    }
  }
  std::fclose(f);
  return rss;
}

std::string pattern() {
  std::string s(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  return s;
}

struct MappedFile {
  int fd = -1;
  uint8_t* at = nullptr;
  MappedFile(const std::filesystem::path& path, int prot) {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    void* p = ::mmap(nullptr, kSize, prot, MAP_PRIVATE, fd, 0);
    at = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
  ~MappedFile() {
    if (at) ::munmap(at, kSize);
    if (fd >= 0) ::close(fd);
  }
  unsigned touch() const {
    unsigned sum = 0;
    for (size_t i = 0; i < kSize; i += 4096) sum += static_cast<volatile uint8_t*>(at)[i];
    return sum;
  }
};

// A read-only mapping that is still its file's contents is let go whole, and reads the
// same bytes afterwards.
TEST(ReleaseStartupPages, LetsGoOfAnUnmodifiedReadOnlyMappingAndKeepsItsBytes) {
  testing::TempDir tmp;
  const std::string bytes = pattern();
  testing::write_file(tmp / "code", bytes);
  MappedFile m(tmp / "code", PROT_READ);
  ASSERT_NE(m.at, nullptr);
  m.touch();
  ASSERT_EQ(rss_kib_at(m.at), static_cast<long>(kSize / 1024));

  const ReleasedPages released = release_startup_pages();
  EXPECT_GE(released.file_kib, kSize / 1024);
  EXPECT_GE(released.mappings, 1u);
  EXPECT_EQ(rss_kib_at(m.at), 0);
  EXPECT_EQ(std::memcmp(m.at, bytes.data(), kSize), 0);
}

// What could differ from the file stays: a mapping that is or was written (copy-on-write
// pages, as the loader leaves in relocated read-only data) and any writable mapping, even
// one only read so far, since a thread may write it at any moment.
TEST(ReleaseStartupPages, KeepsWrittenAndWritableMappings) {
  struct Case {
    const char* name;
    int prot;
    bool write_then_protect;
  };
  for (const Case& c : {Case{"written, then read-only", PROT_READ | PROT_WRITE, true},
                        Case{"writable, only read", PROT_READ | PROT_WRITE, false}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    std::string bytes = pattern();
    testing::write_file(tmp / "data", bytes);
    MappedFile m(tmp / "data", c.prot);
    ASSERT_NE(m.at, nullptr);
    m.touch();
    if (c.write_then_protect) {
      m.at[4096] = static_cast<uint8_t>(~m.at[4096]);
      bytes[4096] = static_cast<char>(m.at[4096]);
      ASSERT_EQ(::mprotect(m.at, kSize, PROT_READ), 0);
    }
    const long before = rss_kib_at(m.at);
    ASSERT_EQ(before, static_cast<long>(kSize / 1024));

    (void)release_startup_pages();
    EXPECT_EQ(rss_kib_at(m.at), before);
    EXPECT_EQ(std::memcmp(m.at, bytes.data(), kSize), 0);
  }
}

}  // namespace
}  // namespace korvel
