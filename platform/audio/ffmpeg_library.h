// The parts of ffmpeg a call's sound needs (the Opus codec of libavcodec, libavutil's
// frames, libswresample's rate conversion), opened on first use
// (base/shared_library.h): libavcodec alone maps close to a hundred codec
// libraries, which a server that never starts a call has no use for.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include "base/error.h"
#include "base/shared_library.h"

namespace korvel::audio {

#define KORVEL_AVUTIL_FUNCTIONS(X)                                                               \
  X(av_strerror) X(av_log_set_level) X(av_channel_layout_default) X(av_dict_set) X(av_dict_free) \
  X(av_frame_alloc) X(av_frame_get_buffer) X(av_frame_make_writable) X(av_frame_free) X(av_frame_unref)
#define KORVEL_AVCODEC_FUNCTIONS(X)                                                                          \
  X(avcodec_find_encoder_by_name) X(avcodec_find_decoder_by_name) X(avcodec_find_decoder)                   \
  X(avcodec_alloc_context3) X(avcodec_open2) X(avcodec_free_context) X(avcodec_send_frame)                  \
  X(avcodec_receive_packet) X(avcodec_send_packet) X(avcodec_receive_frame) X(av_packet_alloc) X(av_packet_free) \
  X(av_packet_unref) X(av_new_packet)
#define KORVEL_SWRESAMPLE_FUNCTIONS(X) X(swr_alloc_set_opts2) X(swr_init) X(swr_free) X(swr_convert)

struct FfmpegLibrary {
  KORVEL_AVUTIL_FUNCTIONS(KORVEL_LIB_SLOT)
  KORVEL_AVCODEC_FUNCTIONS(KORVEL_LIB_SLOT)
  KORVEL_SWRESAMPLE_FUNCTIONS(KORVEL_LIB_SLOT)
};

// The table, or «не загрузить библиотеку …: …» when one of the three is not installed.
Result<const FfmpegLibrary*> ffmpeg_library();
// The table after ffmpeg_library() succeeded once. REQUIRES: it did.
const FfmpegLibrary& ffmpeg_loaded();

}  // namespace korvel::audio
