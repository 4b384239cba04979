/*
 * Turns a setting into a running Stream that moves 10 ms blocks between a callback and either a
 * sound card or a generator or file. PacedStream runs a step function on its own thread: for
 * capture the step makes a block and passes it on, for playback it asks for a block and writes it
 * to a WavSink. CardStream is driven by PortAudio's callback and resamples between the device's
 * rate and kRate, keeping surplus samples in pending_. Opening and stopping a card share one
 * process-wide lock, and the converter must outlive the stream whose callback uses it.
 */
#include "platform/audio/audio_io.h"

#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/opt.h>
}

#include "platform/audio/ffmpeg_library.h"
#include "platform/os/portaudio_library.h"

namespace korvel::audio {
namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

uint64_t mono_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

bool starts_with(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// ---- generated sources and the WAV sink, paced by a thread of their own -----------------

using BlockStep = std::function<void(std::span<int16_t>)>;

class PacedStream final : public Stream {
 public:
  explicit PacedStream(BlockStep step) : step_(std::move(step)) {
    thread_ = std::thread([this] { run(); });
  }
  ~PacedStream() override { stop(); }
  // The lock lets two threads call stop() at once: the second waits, then finds nothing to join.
  // The step itself must not call it, as a thread cannot join itself.
  void stop() override {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    // One buffer serves the whole run, so a step must fill all of it; samples it leaves alone
    // still hold the block before.
    std::vector<int16_t> block(kBlock);
    auto next = std::chrono::steady_clock::now();
    while (!stopping_) {
      step_(block);
      // Deadlines follow the plan and not the end of the step, so delays do not add up. If the
      // first step takes 25 ms, next is 10 and then 20, both already past, and blocks run back to
      // back until next reaches 30.
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  }
  BlockStep step_;
  std::mutex stop_mu_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Written and read as raw memory, so field order and sizes must stay those of the 44-byte WAV
// header, whose numbers are little-endian. size is the file length less 8 bytes: 36 for a header
// without samples.
struct WavHeader {
  char riff[4] = {'R', 'I', 'F', 'F'};
  uint32_t size = 36;
  char wave[4] = {'W', 'A', 'V', 'E'};
  char fmt[4] = {'f', 'm', 't', ' '};
  uint32_t fmt_size = 16;
  uint16_t format = 1;
  uint16_t channels = 1;
  uint32_t rate = kRate;
  uint32_t byte_rate = kRate * 2;
  uint16_t align = 2;
  uint16_t bits = 16;
  char data[4] = {'d', 'a', 't', 'a'};
  uint32_t data_size = 0;
};
static_assert(sizeof(WavHeader) == 44);

Result<std::vector<int16_t>> read_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(ErrorKind::kNotFound, "файл звука «{}» не открылся", path);
  WavHeader h;
  in.read(reinterpret_cast<char*>(&h), sizeof h);
  if (!in || std::memcmp(h.riff, "RIFF", 4) != 0 || h.format != 1 || h.channels != 1 || h.rate != kRate ||
      h.bits != 16) {
    return fail(ErrorKind::kInvalid, "файл звука «{}»: нужен WAV 48 кГц, моно, 16 бит", path);
  }
  std::vector<int16_t> out;
  // At most 60 s are kept, which is 2,880,000 samples. An odd last byte is dropped, because the
  // two-byte read fails on it.
  int16_t s = 0;
  while (out.size() < 60u * kRate && in.read(reinterpret_cast<char*>(&s), 2)) out.push_back(s);
  if (out.empty()) return fail(ErrorKind::kInvalid, "файл звука «{}» пуст", path);
  return out;
}

class WavSink {
 public:
  static Result<std::shared_ptr<WavSink>> open(const std::string& path) {
    auto sink = std::make_shared<WavSink>();
    sink->f_ = std::fopen(path.c_str(), "wbe");
    sink->times_ = std::fopen((path + ".times").c_str(), "we");
    if (!sink->f_ || !sink->times_) return fail(ErrorKind::kIo, "вывод звука в «{}» не открылся", path);
    WavHeader h;
    std::fwrite(&h, sizeof h, 1, sink->f_);
    return sink;
  }
  // Runs when the last owner lets go, which for playback is the destruction of the stream and not
  // stop(). It replaces the header that open() wrote with zero samples: after 100 blocks of 480
  // samples data_size is 96000 and size 96036.
  ~WavSink() {
    if (f_) {
      WavHeader h;
      h.data_size = static_cast<uint32_t>(samples_ * 2);
      h.size = 36 + h.data_size;
      std::fseek(f_, 0, SEEK_SET);
      std::fwrite(&h, sizeof h, 1, f_);
      std::fclose(f_);
    }
    if (times_) std::fclose(times_);
  }
  void write(std::span<const int16_t> block) {
    std::fprintf(times_, "%llu %llu\n", static_cast<unsigned long long>(samples_),
                 static_cast<unsigned long long>(mono_us()));
    std::fwrite(block.data(), 2, block.size(), f_);
    samples_ += block.size();
    // Readers look while the call runs.
    std::fflush(f_);
    std::fflush(times_);
  }

 private:
  std::FILE* f_ = nullptr;
  std::FILE* times_ = nullptr;
  uint64_t samples_ = 0;
};

Result<BlockStep> generated_source(const std::string& setting) {
  if (starts_with(setting, "tone:")) {
    double hz = std::atof(setting.c_str() + 5);
    if (hz <= 0 || hz >= kRate / 2) return fail(ErrorKind::kInvalid, "неверная частота «{}»", setting);
    auto phase = std::make_shared<double>(0);
    return BlockStep([hz, phase](std::span<int16_t> b) {
      for (int16_t& s : b) {
        s = static_cast<int16_t>(6553.0 * std::sin(*phase));
        *phase += 2 * std::numbers::pi * hz / kRate;
        // hz is below 24000, so one sample adds less than π and a single subtraction is enough to
        // keep the phase within one turn.
        if (*phase > 2 * std::numbers::pi) *phase -= 2 * std::numbers::pi;
      }
    });
  }
  if (starts_with(setting, "click:")) {
    long every = std::atol(setting.c_str() + 6);
    if (every < 10) return fail(ErrorKind::kInvalid, "неверный шаг щелчков «{}»", setting);
    // Clicks fall on whole multiples of the period on CLOCK_MONOTONIC, so that another
    // process can tell when each was made.
    const uint64_t period_us = static_cast<uint64_t>(every) * 1000;
    return BlockStep([period_us](std::span<int16_t> b) {
      const uint64_t start = mono_us();
      for (size_t i = 0; i < b.size(); ++i) {
        // Sample i is placed i * 1,000,000 / kRate µs after the start of the block. With a period
        // of 1,000,000 µs and a start of 2,999,500, sample 24 lies 500 µs later and gives 0, so
        // the click covers samples 24 to 71; at sample 72 the remainder is 1000 and silence
        // returns.
        uint64_t at = (start + i * 1'000'000 / kRate) % period_us;
        b[i] = at < 1000 ? static_cast<int16_t>((i % 8) < 4 ? 20000 : -20000) : 0;
      }
    });
  }
  std::string path = starts_with(setting, "wav:") ? setting.substr(4) : setting;
  auto samples = read_wav(path);
  if (!samples) return fail(std::move(samples).error());
  auto data = std::make_shared<std::vector<int16_t>>(std::move(*samples));
  // read_wav refuses a file without samples, so the modulo that loops the data never divides by
  // zero.
  auto pos = std::make_shared<size_t>(0);
  return BlockStep([data, pos](std::span<int16_t> b) {
    for (int16_t& s : b) {
      s = (*data)[*pos];
      *pos = (*pos + 1) % data->size();
    }
  });
}

// ---- the sound card ---------------------------------------------------------------------

std::mutex& pa_mu() {
  static std::mutex mu;
  return mu;
}

// PortAudio is initialised once per stream and terminated with it (its count nests).
class CardStream final : public Stream {
 public:
  ~CardStream() override { stop(); }
  // The order matters: Pa_StopStream waits for the callback to finish, and only then may the
  // converter it uses be freed. Each handle is cleared, so a second call does nothing, and the
  // same path cleans up an open() that failed halfway.
  void stop() override {
    std::lock_guard lock(pa_mu());
    if (stream_) {
      pa_->Pa_StopStream(stream_);
      pa_->Pa_CloseStream(stream_);
      stream_ = nullptr;
    }
    if (swr_) ffmpeg_loaded().swr_free(&swr_);
    if (inited_) pa_->Pa_Terminate();
    inited_ = false;
  }

  static Result<std::unique_ptr<CardStream>> open(bool input, CaptureFn on_block, PlaybackFn fill) {
    const PortAudioLibrary* pa = TRY(portaudio_library());
    const FfmpegLibrary& ff = *TRY(ffmpeg_library());
    auto s = std::make_unique<CardStream>();
    s->pa_ = pa;
    // Locked after s was made, so that on an early return the lock is released first; the
    // destructor of s calls stop(), which takes the same mutex and would otherwise block for good.
    std::lock_guard lock(pa_mu());
    if (pa->Pa_Initialize() != paNoError) return fail(ErrorKind::kUnsupported, "звуковая система не запустилась");
    s->inited_ = true;
    PaDeviceIndex dev = input ? pa->Pa_GetDefaultInputDevice() : pa->Pa_GetDefaultOutputDevice();
    if (dev == paNoDevice) {
      return fail(ErrorKind::kNotFound, "{}", input ? "микрофона нет" : "вывода звука нет");
    }
    const PaDeviceInfo* info = pa->Pa_GetDeviceInfo(dev);
    s->device_rate_ = info && info->defaultSampleRate > 0 ? static_cast<int>(info->defaultSampleRate) : kRate;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    int from = input ? s->device_rate_ : kRate;
    int to = input ? kRate : s->device_rate_;
    if (ff.swr_alloc_set_opts2(&s->swr_, &mono, AV_SAMPLE_FMT_S16, to, &mono, AV_SAMPLE_FMT_S16, from, 0, nullptr) <
            0 ||
        ff.swr_init(s->swr_) < 0) {
      return fail(ErrorKind::kUnsupported, "пересчёт частоты звука не запустился");
    }
    PaStreamParameters p{};
    p.device = dev;
    p.channelCount = 1;
    p.sampleFormat = paInt16;
    p.suggestedLatency = info ? (input ? info->defaultLowInputLatency : info->defaultLowOutputLatency) : 0.02;
    // Everything the callback reads must be set before Pa_StartStream, since the first callback
    // can come before that call returns.
    s->input_ = input;
    s->on_block_ = std::move(on_block);
    s->fill_ = std::move(fill);
    unsigned long frames = static_cast<unsigned long>(s->device_rate_ / 100);
    PaError e = pa->Pa_OpenStream(&s->stream_, input ? &p : nullptr, input ? nullptr : &p, s->device_rate_, frames,
                                  paNoFlag, &CardStream::callback, s.get());
    if (e == paNoError) e = pa->Pa_StartStream(s->stream_);
    if (e != paNoError) {
      if (s->stream_) pa->Pa_CloseStream(s->stream_);
      s->stream_ = nullptr;
      return fail(ErrorKind::kIo, "{}", pa->Pa_GetErrorText(e));
    }
    return s;
  }

 private:
  static int callback(const void* in, void* out, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<CardStream*>(user);
    if (self->input_) {
      self->from_card(static_cast<const int16_t*>(in), frames);
    } else {
      self->to_card(static_cast<int16_t*>(out), frames);
    }
    return paContinue;
  }
  // The converter's output need not fall on block borders, so samples gather in pending_ and leave
  // in whole blocks: 100 left over plus 480 new ones make 580, one block goes out and 100 stay. A
  // converter that still holds back its input returns 0, and nothing is delivered this time.
  void from_card(const int16_t* in, unsigned long frames) {
    std::vector<int16_t> conv(frames * 2 + 64);
    auto* o = reinterpret_cast<uint8_t*>(conv.data());
    const auto* i = reinterpret_cast<const uint8_t*>(in);
    int n = ffmpeg_loaded().swr_convert(swr_, &o, static_cast<int>(conv.size()), &i, static_cast<int>(frames));
    if (n <= 0) return;
    pending_.insert(pending_.end(), conv.begin(), conv.begin() + n);
    size_t at = 0;
    for (; pending_.size() - at >= kBlock; at += kBlock) on_block_(std::span<const int16_t>(pending_.data() + at, kBlock));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(at));
  }
  // Pulls as many blocks as the card's request needs, which may be none or several per callback,
  // and keeps the surplus for the next one. A conversion that yields 0 samples simply leads to
  // another fill.
  void to_card(int16_t* out, unsigned long frames) {
    while (pending_.size() < frames) {
      std::vector<int16_t> block(kBlock);
      fill_(block);
      std::vector<int16_t> conv(kBlock * 4 + 64);
      auto* o = reinterpret_cast<uint8_t*>(conv.data());
      const auto* i = reinterpret_cast<const uint8_t*>(block.data());
      int n = ffmpeg_loaded().swr_convert(swr_, &o, static_cast<int>(conv.size()), &i, static_cast<int>(kBlock));
      if (n < 0) break;
      pending_.insert(pending_.end(), conv.begin(), conv.begin() + n);
    }
    size_t n = std::min<size_t>(frames, pending_.size());
    std::memcpy(out, pending_.data(), n * 2);
    // After a failed conversion the rest is silence: with 100 samples pending and 441 wanted, 341
    // zeros follow.
    std::memset(out + n, 0, (frames - n) * 2);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
  }

  const PortAudioLibrary* pa_ = nullptr;  // set before the stream exists
  PaStream* stream_ = nullptr;
  SwrContext* swr_ = nullptr;
  bool inited_ = false;
  bool input_ = false;
  int device_rate_ = kRate;
  CaptureFn on_block_;
  PlaybackFn fill_;
  // Between callbacks, capture keeps fewer than kBlock samples at kRate here, and playback keeps
  // converted samples at the device's rate.
  std::vector<int16_t> pending_;
};

}  // namespace

AudioSettings audio_settings_from_env() {
  return {env_or_empty("KORVEL_AUDIO_INPUT"), env_or_empty("KORVEL_AUDIO_OUTPUT")};
}

Result<std::unique_ptr<Stream>> open_capture(const std::string& setting, CaptureFn on_block) {
  if (setting == "none") return fail(ErrorKind::kNotFound, "микрофона нет");
  if (setting.empty()) {
    auto card = CardStream::open(true, std::move(on_block), nullptr);
    if (!card) return fail(std::move(card).error());
    return std::unique_ptr<Stream>(std::move(*card));
  }
  auto step = generated_source(setting);
  if (!step) return fail(std::move(step).error());
  BlockStep gen = std::move(*step);
  return std::unique_ptr<Stream>(std::make_unique<PacedStream>([gen, on_block](std::span<int16_t> b) {
    gen(b);
    on_block(b);
  }));
}

Result<std::unique_ptr<Stream>> open_playback(const std::string& setting, PlaybackFn fill) {
  if (setting == "none") return fail(ErrorKind::kNotFound, "вывода звука нет");
  if (setting.empty()) {
    auto card = CardStream::open(false, nullptr, std::move(fill));
    if (!card) return fail(std::move(card).error());
    return std::unique_ptr<Stream>(std::move(*card));
  }
  std::string path = starts_with(setting, "wav:") ? setting.substr(4) : setting;
  auto sink = WavSink::open(path);
  if (!sink) return fail(std::move(sink).error());
  std::shared_ptr<WavSink> w = std::move(*sink);
  return std::unique_ptr<Stream>(std::make_unique<PacedStream>([w, fill](std::span<int16_t> b) {
    fill(b);
    w->write(b);
  }));
}

// Runs one Goertzel filter over the samples. A sine of amplitude A gives a magnitude of A times
// half the sample count, hence the factor 2: the 6553 of a generated tone reads as about 0.2. This
// holds best for whole periods, such as 480 samples of 1000 Hz, which contain 10.
double tone_level(std::span<const int16_t> samples, double hz) {
  if (samples.empty()) return 0;
  const double k = 2 * std::cos(2 * std::numbers::pi * hz / kRate);
  double s1 = 0, s2 = 0;
  for (int16_t x : samples) {
    double s0 = x / 32768.0 + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double power = s1 * s1 + s2 * s2 - k * s1 * s2;
  // Rounding can take the power just below zero, where sqrt would give NaN.
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(samples.size());
}

}  // namespace korvel::audio
