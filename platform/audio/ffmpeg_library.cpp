/*
 * Loads libavutil, libavcodec and libswresample into one table of functions and stops at the first
 * that fails. ffmpeg_library() reports a failure to its caller, while ffmpeg_loaded() serves
 * callbacks and clean-up code that cannot pass one on.
 */
#include "platform/audio/ffmpeg_library.h"

#include <cstdlib>

namespace korvel::audio {
namespace {

struct FfmpegTable : FfmpegLibrary {
  static Status load(FfmpegTable& t) {
    TRY(load_shared_library("libavutil", {KORVEL_SONAME_AVUTIL}, {KORVEL_AVUTIL_FUNCTIONS(KORVEL_LIB_SYMBOL)}));
    TRY(load_shared_library("libavcodec", {KORVEL_SONAME_AVCODEC}, {KORVEL_AVCODEC_FUNCTIONS(KORVEL_LIB_SYMBOL)}));
    return load_shared_library("libswresample", {KORVEL_SONAME_SWRESAMPLE},
                               {KORVEL_SWRESAMPLE_FUNCTIONS(KORVEL_LIB_SYMBOL)});
  }
};

}  // namespace

Result<const FfmpegLibrary*> ffmpeg_library() { return TRY(lazy_library<FfmpegTable>()); }

// Needs an earlier successful ffmpeg_library(), as CardStream::open makes before its callback can
// run; a failed load here ends the process.
const FfmpegLibrary& ffmpeg_loaded() {
  auto lib = ffmpeg_library();
  if (!lib) std::abort();  // a caller that skipped the first load
  return **lib;
}

}  // namespace korvel::audio
