/*
 * Configures Exiv2 once per process and turns its error messages into a per-thread mark, which is
 * cleared before a read and queried after it.
 */
#include "core/exif_reader.h"

#include <mutex>

// The EXIF reader's interface still names std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

namespace korvel {
namespace {

thread_local bool reader_failed = false;

void reader_message(int level, const char*) {
  // Warnings arrive here too, but leave the mark alone.
  if (level >= Exiv2::LogMsg::error) reader_failed = true;
}

}  // namespace

void exif_reader_begin() {
  static std::once_flag once;
  // A second thread arriving during the set-up waits here until it is complete.
  std::call_once(once, [] {
    Exiv2::XmpParser::initialize();
    Exiv2::enableBMFF(true);
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::warn);
    Exiv2::LogMsg::setHandler(reader_message);
  });
  reader_failed = false;
}

bool exif_reader_failed() { return reader_failed; }

}  // namespace korvel

#pragma GCC diagnostic pop
