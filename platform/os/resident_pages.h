// Gives back the memory a long-running program's start-up left resident and idle never
// uses again: this process's hold on the pages of its program and library files that are
// mapped read-only and still exactly the file's contents (code, read-only data). A later
// touch maps such a page again from the page cache, as at start; the file pages
// themselves stay cached until the kernel needs the memory, which it can now take
// without first unmapping them from this process. (The heap is left alone: an idle
// server's free heap pages are too few for a malloc_trim to show.)
//
// A mapping is let go only when nothing in it can differ from its file: file-backed, not
// writable, and without a single private (copy-on-write) page, in memory or swapped out,
// such as the relocated read-only data the loader wrote before protecting it. No thread
// can write such a mapping, so dropping its pages loses nothing.
//
// Thread safety: callable from any thread at any time; no memory contents change.
#pragma once

#include <cstdint>

namespace korvel {

struct ReleasedPages {
  uint64_t file_kib = 0;  // resident file pages let go
  uint64_t mappings = 0;  // mappings they were in
};

// Lets go of every read-only, unmodified file mapping's pages.
// Failures (no /proc, a mapping the kernel refuses) skip what they concern.
ReleasedPages release_startup_pages();

}  // namespace korvel
