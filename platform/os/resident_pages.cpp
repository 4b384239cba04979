#include "platform/os/resident_pages.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace korvel {
namespace {

struct Mapping {
  uintptr_t start = 0;
  uintptr_t end = 0;
  bool candidate = false;  // file-backed and not writable
  uint64_t rss_kib = 0;
  // Copy-on-write pages, in memory or swapped out. (Private_Dirty would also count file
  // pages not yet written back, which are the file's contents all the same.)
  uint64_t private_kib = 0;
};

// The value of a "Name:   123 kB" line of smaps, or nothing when `line` is another field.
bool field_kib(const char* line, const char* name, uint64_t& into) {
  const size_t n = std::strlen(name);
  if (std::strncmp(line, name, n) != 0 || line[n] != ':') return false;
  into = std::strtoull(line + n + 1, nullptr, 10);
  return true;
}

std::vector<Mapping> read_mappings() {
  std::vector<Mapping> out;
  FILE* f = std::fopen("/proc/self/smaps", "re");
  if (!f) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long start = 0, end = 0;
    char perms[8] = {};
    int path_at = 0;
    if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &start, &end, perms, &path_at) == 3) {
      Mapping m;
      m.start = start;
      m.end = end;
      // Only a real file: [vdso], [vvar] and anonymous memory have no file to come back from.
      m.candidate = path_at > 0 && line[path_at] == '/' && std::strchr(perms, 'w') == nullptr &&
                    perms[3] == 'p';
      out.push_back(m);
      continue;
    }
    if (out.empty()) continue;
    Mapping& m = out.back();
    uint64_t v = 0;
    if (field_kib(line, "Rss", v)) m.rss_kib = v;
    else if (field_kib(line, "Anonymous", v) || field_kib(line, "Swap", v)) m.private_kib += v;
  }
  std::fclose(f);
  return out;
}

}  // namespace

ReleasedPages release_startup_pages() {
  ReleasedPages released;
  for (const Mapping& m : read_mappings()) {
    if (!m.candidate || m.rss_kib == 0 || m.private_kib != 0) continue;
    if (::madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED) != 0) continue;
    released.file_kib += m.rss_kib;
    ++released.mappings;
  }
  return released;
}

}  // namespace korvel
