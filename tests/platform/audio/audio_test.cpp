// The sound layer of calls: Opus through libavcodec, our jitter buffer, the generated
// backends, and PortAudio on an ALSA device that this test configures (a file device
// under a temporary HOME, since the machine has no sound card).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/audio/audio_io.h"
#include "platform/audio/echo_canceller.h"
#include "platform/audio/jitter_buffer.h"
#include "platform/audio/opus_codec.h"
#include "tests/support/test_util.h"

namespace korvel::audio {
namespace {

using namespace std::chrono_literals;

// The products run left to right in double, so dividing by kRate loses no fraction. Phase starts
// at zero on every call, so two blocks made by separate calls do not join into one continuous
// wave.
std::vector<int16_t> sine(double hz, size_t n, double amp = 6000) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>(amp * std::sin(2 * std::numbers::pi * hz * i / kRate));
  return out;
}

// A file that cannot be opened yields an empty string, not an error, so a caller has to check the
// size before looking at the content.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(OpusCodecTest, RoundTripKeepsTheToneAndRefusesBadInput) {
  auto enc = OpusEncoder::create();
  auto dec = OpusDecoder::create();
  ASSERT_OK(enc);
  ASSERT_OK(dec);
  // Twenty-five whole frames, so the subspan in the loop never runs past the end of the signal.
  auto pcm = sine(440, kFrame * 25);
  std::vector<int16_t> out;
  size_t biggest = 0;
  for (size_t at = 0; at < pcm.size(); at += kFrame) {
    auto packet = (*enc)->encode(std::span<const int16_t>(pcm).subspan(at, kFrame));
    ASSERT_OK(packet);
    ASSERT_FALSE(packet->empty());
    biggest = std::max(biggest, packet->size());
    auto frame = (*dec)->decode(*packet);
    ASSERT_OK(frame);
    ASSERT_EQ(frame->size(), kFrame);
    out.insert(out.end(), frame->begin(), frame->end());
  }
  EXPECT_LT(biggest, 400u) << "about 32 kbit/s";
  // Just the last 10 of the 25 decoded frames are measured; the first 15 give the codec time to
  // get past its start-up delay and settle.
  auto tail = std::span<const int16_t>(out).last(kFrame * 10);
  EXPECT_GT(tone_level(tail, 440), 0.1);
  // 660 Hz was never played. A low level there shows that the 440 Hz result is a tone and not
  // noise spread over the spectrum.
  EXPECT_LT(tone_level(tail, 660), 0.02);

  // Three refusals: a block shorter than one frame, an empty packet, and a packet one byte over
  // the limit.
  EXPECT_FALSE((*enc)->encode(std::span<const int16_t>(pcm).first(100)));
  EXPECT_FALSE((*dec)->decode({}));
  EXPECT_FALSE((*dec)->decode(std::vector<uint8_t>(kPacketMax + 1, 0)));
}

TEST(JitterBufferTest, OrdersFillsGapsAndBoundsTheDelay) {
  // The payload is the sequence number itself, so a popped packet tells which one it was.
  auto p = [](uint8_t b) { return std::vector<uint8_t>{b}; };
  // A target of two packets and room for four. With only 11 queued, pop gives nothing; once 10
  // arrives two are waiting and they come out sorted, 10 and then 11.
  JitterBuffer jb(2, 4);
  jb.push(11, p(11));
  EXPECT_FALSE(jb.pop()) << "waits for its target";
  jb.push(10, p(10));
  EXPECT_EQ(jb.pop(), p(10));
  EXPECT_EQ(jb.pop(), p(11));
  jb.push(13, p(13));
  jb.push(11, p(11));  // late
  jb.push(13, p(13));  // twice
  // This pop uses up the turn of 12, so the next one moves on to 13 instead of waiting for the gap
  // to be filled.
  EXPECT_FALSE(jb.pop()) << "12 is missing";
  EXPECT_EQ(jb.pop(), p(13));
  EXPECT_FALSE(jb.pop()) << "a stall";
  jb.push(14, p(14));
  EXPECT_EQ(jb.pop(), p(14)) << "plays when it comes";
  // Ten packets, 15 to 24, go into room for four: 15 to 20 are dropped, 21 to 24 stay, and playing
  // resumes at 21 without counting the jump as missing.
  for (uint8_t i = 15; i < 25; ++i) jb.push(i, p(i));
  // Only the newest four wait.
  EXPECT_EQ(jb.pop(), p(21));
  auto c = jb.counts();
  // Played are 10, 11, 13, 14 and 21. The late count takes in both the old 11 and the repeated 13,
  // and the first pop, made while the buffer was still filling, counts neither as missing nor as a
  // stall.
  EXPECT_EQ(c.played, 5u);
  EXPECT_EQ(c.missing, 1u);
  EXPECT_EQ(c.stalled, 1u);
  EXPECT_EQ(c.late, 2u);
  EXPECT_EQ(c.dropped, 6u);
}

TEST(GeneratedAudioTest, ToneAtRealTimePaceIntoAWavWithTimes) {
  testing::TempDir dir;
  const auto path = dir.path() / "out.wav";
  // Guards the samples shared by the capture callback, the playback callback and this thread's
  // polling. Both are declared before the streams, so they outlive the callbacks that refer to
  // them.
  std::mutex mu;
  std::vector<int16_t> got;
  auto capture = open_capture("tone:660", [&](std::span<const int16_t> b) {
    std::lock_guard lock(mu);
    got.insert(got.end(), b.begin(), b.end());
  });
  ASSERT_OK(capture);
  auto playback = open_playback("wav:" + path.string(), [&](std::span<int16_t> b) {
    std::lock_guard lock(mu);
    // Until one full block has been captured the output is silence; after that it gets the newest
    // block, which may repeat or skip samples since the two streams are not in step.
    if (got.size() < b.size()) return std::fill(b.begin(), b.end(), int16_t{0});
    std::copy(got.end() - static_cast<long>(b.size()), got.end(), b.begin());
  });
  ASSERT_OK(playback);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mu);
    return got.size() >= kRate / 2;
  }));
  (*capture)->stop();
  (*playback)->stop();
  auto took = std::chrono::steady_clock::now() - start;
  // Half a second of samples was awaited, so a generator that did not pace itself would be done
  // far sooner. The 50 ms of slack keeps block boundaries from failing the test.
  EXPECT_GE(took, 450ms) << "real-time pace";
  {
    std::lock_guard lock(mu);
    EXPECT_GT(tone_level(std::span<const int16_t>(got).first(kRate / 2), 660), 0.1);
  }
  // Destroys the playback stream before its files are read, so that nothing is still being written
  // to them.
  playback->reset();
  std::string wav = read_all(path);
  // A plain WAV header takes 44 bytes, so a larger file holds samples as well.
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  std::ifstream times(path.string() + ".times");
  // Starts at 1 so that the 0 expected below must really come from the file. The entries are pairs
  // of a sample position and a time: the second block begins at kBlock and has a later time.
  unsigned long long first = 1, us = 0, second = 0, us2 = 0;
  ASSERT_TRUE(times >> first >> us >> second >> us2);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, kBlock);
  EXPECT_GT(us2, us);
}

TEST(GeneratedAudioTest, SettingsThatOpenNothing) {
  struct Case {
    std::string setting;
    bool input;
    std::string text;
  };
  // The direction matters: the same setting gives a different text for input and output. Bad tone
  // and click settings are quoted whole, a wav setting by its path alone.
  const Case cases[] = {
      {"none", true, "микрофона нет"},
      {"none", false, "вывода звука нет"},
      {"tone:abc", true, "неверная частота «tone:abc»"},
      {"click:1", true, "неверный шаг щелчков «click:1»"},
      {"wav:/nonexistent/x.wav", true, "файл звука «/nonexistent/x.wav» не открылся"},
      {"wav:/nonexistent/x.wav", false, "вывод звука в «/nonexistent/x.wav» не открылся"},
  };
  for (const Case& c : cases) {
    auto s = c.input ? open_capture(c.setting, [](std::span<const int16_t>) {})
                     : open_playback(c.setting, [](std::span<int16_t>) {});
    ASSERT_FALSE(s) << c.setting;
    EXPECT_EQ(s.error().message(), c.text);
  }
}

TEST(EchoCancellerTest, RemovesThePlayedSignalFromTheMicrophone) {
  auto ec = EchoCanceller::create();
  ASSERT_OK(ec);
  // The microphone hears exactly what was played, a little quieter: after the canceller
  // has learnt the path, most of it is gone.
  auto far = sine(500, kRate * 4, 8000);
  double before = 0, after = 0;
  // The far end gets a block before the microphone block that contains its echo is processed; the
  // canceller needs that reference to know what to subtract.
  for (size_t at = 0; at + kBlock <= far.size(); at += kBlock) {
    std::span<const int16_t> f(far.data() + at, kBlock);
    (*ec)->far_end(f);
    std::vector<int16_t> mic(f.begin(), f.end());
    for (auto& s : mic) s = static_cast<int16_t>(s / 2);
    // Only the last of the four seconds is summed, leaving three for learning. The level is taken
    // before and after process, which rewrites mic in place, over the same blocks, so the two sums
    // compare directly.
    if (at >= far.size() - kRate) before += tone_level(mic, 500);
    (*ec)->process(mic);
    if (at >= far.size() - kRate) after += tone_level(mic, 500);
  }
  EXPECT_LT(after, before * 0.5);
}

// PortAudio on ALSA's file device: what is played lands in a file, what is captured is
// read from one.
TEST(CardAudioTest, PortAudioPlaysAndCapturesThroughAnAlsaFileDevice) {
  testing::TempDir home;
  const auto out = home.path() / "played.raw";
  const auto in = home.path() / "heard.raw";
  {
    // Five seconds of raw 16-bit samples, two bytes each and without a header, matching the raw
    // format set below. The file has to exist before the device is opened for capture.
    auto tone = sine(1000, kRate * 5, 8000);
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(tone.data()), static_cast<std::streamsize>(tone.size() * 2));
  }
  {
    std::ofstream rc(home.path() / ".asoundrc");
    // Replaces ALSA's default device by a file device over the null one. HOME is switched before
    // the first open in this test, because ALSA looks for .asoundrc there when it loads its
    // configuration.
    rc << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"" << out.string() << "\"\n  infile \""
       << in.string() << "\"\n  format \"raw\"\n}\n";
  }
  ::setenv("HOME", home.path().c_str(), 1);

  // Atomic because the callback adds to it while this thread polls it.
  std::atomic<size_t> played{0};
  auto playback = open_playback("", [&](std::span<int16_t> b) {
    auto tone = sine(1000, b.size(), 8000);
    std::copy(tone.begin(), tone.end(), b.begin());
    played += b.size();
  });
  ASSERT_OK(playback);
  ASSERT_TRUE(testing::eventually([&] { return played >= kRate / 5; }));
  (*playback)->stop();
  EXPECT_GT(std::filesystem::file_size(out), 1000u);

  std::mutex mu;
  std::vector<int16_t> got;
  auto capture = open_capture("", [&](std::span<const int16_t> b) {
    // A failed ASSERT here leaves the callback, not the test; the failure is still recorded.
    ASSERT_EQ(b.size(), kBlock);
    std::lock_guard lock(mu);
    got.insert(got.end(), b.begin(), b.end());
  });
  ASSERT_OK(capture);
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mu);
    return got.size() >= kRate / 5;
  }));
  (*capture)->stop();
  std::lock_guard lock(mu);
  // The mean of absolute values. A sine of amplitude 8000 averages about 8000 * 2 / pi = 5093, and
  // silence gives 0, so 1000 tells them apart with room to spare.
  double energy = 0;
  for (int16_t s : got) energy += std::abs(s);
  EXPECT_GT(energy / static_cast<double>(got.size()), 1000) << "the file's tone came in";
}

// A machine without a sound card, as this one: opening the microphone fails in our words,
// and neither ALSA nor JACK writes its own lines about the missing card to stderr, which
// is the server's log.
TEST(CardAudioTest, NoCardLeavesStderrToUs) {
  // An empty home, so no .asoundrc from another test supplies a device.
  testing::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  const auto caught = home.path() / "stderr.txt";
  // Pushes out what is already buffered, so that earlier text does not end up in the caught file.
  std::fflush(stderr);
  // The redirection works on descriptor 2 because C libraries write there directly, past any C++
  // stream. The saved copy is what restores it, and both descriptors are checked before the
  // switch, so a failed ASSERT leaves stderr as it was.
  const int saved = ::dup(2);
  const int file = ::open(caught.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(saved, 0);
  ASSERT_GE(file, 0);
  ::dup2(file, 2);
  auto capture = open_capture("", [](std::span<const int16_t>) {});
  auto playback = open_playback("", [](std::span<int16_t> b) { std::fill(b.begin(), b.end(), int16_t{0}); });
  if (capture) (*capture)->stop();
  if (playback) (*playback)->stop();
  // Must come before descriptor 2 is restored, or buffered library text would escape the file and
  // the checks below.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  std::ifstream in(caught);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("ALSA lib"), std::string::npos) << text;
  EXPECT_EQ(text.find("jack"), std::string::npos) << text;
  // On a machine that does have a card the open may succeed, so the error text is checked only
  // after a failure.
  if (!capture) {
    EXPECT_FALSE(capture.error().message().empty());
  }
}

}  // namespace
}  // namespace korvel::audio
