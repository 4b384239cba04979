// The EXIF library's process-wide set-up and its error reports.
//
// The library keeps one message handler for the whole process and reports a broken
// structure only through it, so the set-up (done once, on first use) and the mark of such
// a report live here, below every feature: a mark is per thread, so readers on several
// threads never see each other's reports.
//
// Thread safety: both functions may be called from any thread.
#pragma once

namespace korvel {

// Sets the library up on the first call (XMP parser, BMFF boxes, warnings and worse
// reach the handler), then clears this thread's error mark. Call before each read.
void exif_reader_begin();

// True when the library reported an error on this thread since exif_reader_begin.
bool exif_reader_failed();

}  // namespace korvel
