/*
 * Turns 20 ms blocks of 16-bit mono sound into Opus packets and back, calling libavcodec through
 * the table of loaded ffmpeg functions. create() loads that table before it builds an Impl, so
 * encoding, decoding and cleanup can use ff() without a check. Each object keeps one frame and one
 * packet and refills them on each call, so calls on the same object must not overlap. Encoding
 * takes exactly kFrame samples, and a successful decode gives exactly kFrame back.
 */
#include "platform/audio/opus_codec.h"

#include <cstring>

#include "platform/audio/audio_io.h"
#include "platform/audio/ffmpeg_library.h"

namespace korvel::audio {
namespace {

// The codec library; an encoder or decoder exists only once it loaded.
const FfmpegLibrary& ff() { return ffmpeg_loaded(); }

Error av_error(std::string_view what, int code) {
  char text[128] = {0};
  ff().av_strerror(code, text, sizeof text);
  return Error::make(ErrorKind::kUnsupported, "{}: {}", what, text);
}

}  // namespace

struct OpusEncoder::Impl {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  // The free functions accept a pointer that is still null, so an Impl given up halfway through
  // create() is cleaned up here as well.
  ~Impl() {
    ff().av_packet_free(&packet);
    ff().av_frame_free(&frame);
    ff().avcodec_free_context(&ctx);
  }
};

OpusEncoder::OpusEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OpusEncoder::~OpusEncoder() = default;

Result<std::unique_ptr<OpusEncoder>> OpusEncoder::create() {
  TRY(ffmpeg_library());
  // The library's notices (a frame left at closing) are not ours to show.
  ff().av_log_set_level(AV_LOG_ERROR);
  const AVCodec* codec = ff().avcodec_find_encoder_by_name("libopus");
  if (!codec) return fail(ErrorKind::kUnsupported, "кодека Opus нет");
  auto impl = std::make_unique<Impl>();
  impl->ctx = ff().avcodec_alloc_context3(codec);
  impl->ctx->sample_rate = kRate;
  impl->ctx->sample_fmt = AV_SAMPLE_FMT_S16;
  impl->ctx->bit_rate = 32000;
  impl->ctx->frame_size = static_cast<int>(kFrame);
  ff().av_channel_layout_default(&impl->ctx->ch_layout, 1);
  // A call wants the least delay: 2.5 ms of look-ahead rather than 6.5.
  AVDictionary* options = nullptr;
  ff().av_dict_set(&options, "application", "lowdelay", 0);
  int opened = ff().avcodec_open2(impl->ctx, codec, &options);
  // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed before the
  // result is looked at, on success and failure alike.
  ff().av_dict_free(&options);
  if (opened < 0) return fail(av_error("Opus не открылся", opened));
  impl->frame = ff().av_frame_alloc();
  impl->packet = ff().av_packet_alloc();
  impl->frame->nb_samples = static_cast<int>(kFrame);
  impl->frame->format = AV_SAMPLE_FMT_S16;
  impl->frame->sample_rate = kRate;
  ff().av_channel_layout_default(&impl->frame->ch_layout, 1);
  // The sample count, format and layout must be set by now because they fix the buffer size: 960
  // samples of 2 bytes need 1920 bytes for one channel.
  if (int e = ff().av_frame_get_buffer(impl->frame, 0); e < 0) return fail(av_error("Opus не открылся", e));
  return std::unique_ptr<OpusEncoder>(new OpusEncoder(std::move(impl)));
}

Result<std::vector<uint8_t>> OpusEncoder::encode(std::span<const int16_t> pcm) {
  if (pcm.size() != kFrame) return fail(ErrorKind::kInvalid, "кадр звука не 20 мс");
  // The encoder may still hold a reference to the samples of the previous call; the frame then
  // gets a buffer of its own, so the copy below does not overwrite them.
  if (int e = ff().av_frame_make_writable(impl_->frame); e < 0) return fail(av_error("Opus", e));
  std::memcpy(impl_->frame->data[0], pcm.data(), kFrame * 2);
  if (int e = ff().avcodec_send_frame(impl_->ctx, impl_->frame); e < 0) return fail(av_error("Opus", e));
  std::vector<uint8_t> out;
  // If several packets come, assign() keeps the last one; the result is empty when the encoder has
  // none ready.
  while (ff().avcodec_receive_packet(impl_->ctx, impl_->packet) == 0) {
    out.assign(impl_->packet->data, impl_->packet->data + impl_->packet->size);
    ff().av_packet_unref(impl_->packet);
  }
  return out;
}

struct OpusDecoder::Impl {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwrContext* swr = nullptr;
  ~Impl() {
    ff().swr_free(&swr);
    ff().av_packet_free(&packet);
    ff().av_frame_free(&frame);
    ff().avcodec_free_context(&ctx);
  }
};

OpusDecoder::OpusDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OpusDecoder::~OpusDecoder() = default;

Result<std::unique_ptr<OpusDecoder>> OpusDecoder::create() {
  TRY(ffmpeg_library());
  const AVCodec* codec = ff().avcodec_find_decoder_by_name("libopus");
  // This decoder may give samples in a format other than S16, which the resampler in decode()
  // converts.
  if (!codec) codec = ff().avcodec_find_decoder(AV_CODEC_ID_OPUS);
  if (!codec) return fail(ErrorKind::kUnsupported, "кодека Opus нет");
  auto impl = std::make_unique<Impl>();
  impl->ctx = ff().avcodec_alloc_context3(codec);
  impl->ctx->sample_rate = kRate;
  ff().av_channel_layout_default(&impl->ctx->ch_layout, 1);
  if (int e = ff().avcodec_open2(impl->ctx, codec, nullptr); e < 0) return fail(av_error("Opus не открылся", e));
  impl->frame = ff().av_frame_alloc();
  impl->packet = ff().av_packet_alloc();
  return std::unique_ptr<OpusDecoder>(new OpusDecoder(std::move(impl)));
}

Result<std::vector<int16_t>> OpusDecoder::decode(std::span<const uint8_t> packet) {
  if (packet.empty() || packet.size() > kPacketMax) return fail(ErrorKind::kInvalid, "пакет звука неверной длины");
  if (int e = ff().av_new_packet(impl_->packet, static_cast<int>(packet.size())); e < 0) return fail(av_error("Opus", e));
  std::memcpy(impl_->packet->data, packet.data(), packet.size());
  int e = ff().avcodec_send_packet(impl_->ctx, impl_->packet);
  // The decoder holds its own reference to the data, so ours is dropped before the error check and
  // the failure path does not leak it.
  ff().av_packet_unref(impl_->packet);
  if (e < 0) return fail(av_error("Opus", e));
  std::vector<int16_t> out;
  while (ff().avcodec_receive_frame(impl_->ctx, impl_->frame) == 0) {
    AVFrame* f = impl_->frame;
    // The resampler is built from the first decoded frame, since the source format is known only
    // then, and is kept for later calls.
    if (!impl_->swr) {
      AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
      if (ff().swr_alloc_set_opts2(&impl_->swr, &mono, AV_SAMPLE_FMT_S16, kRate, &f->ch_layout,
                              static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr) < 0 ||
          ff().swr_init(impl_->swr) < 0) {
        ff().av_frame_unref(f);
        return fail(ErrorKind::kUnsupported, "пересчёт звука не запустился");
      }
    }
    std::vector<int16_t> conv(static_cast<size_t>(f->nb_samples) * 2 + 64);
    auto* o = reinterpret_cast<uint8_t*>(conv.data());
    int n = ff().swr_convert(impl_->swr, &o, static_cast<int>(conv.size()), const_cast<const uint8_t**>(f->extended_data),
                        f->nb_samples);
    if (n > 0) out.insert(out.end(), conv.begin(), conv.begin() + n);
    ff().av_frame_unref(f);
  }
  // A short result is filled with silence and a long one is cut: 900 samples gain 60 zeros, and a
  // packet that yields no frame gives 20 ms of silence.
  out.resize(kFrame, 0);
  return out;
}

}  // namespace korvel::audio
