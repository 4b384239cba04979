// Voice recordings with the real ffmpeg, a generated tone in place of a microphone.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "core/diag.h"
#include "core/service/service.h"
#include "features/capture/capture.h"
#include "tests/features/capture/capture_fixture.h"
#include "tests/support/link_harness.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::eventually;

std::string head_of(const fs::path& p, size_t n) {
  std::ifstream in(p, std::ios::binary);
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

class MicTest : public testing::CaptureFixture {
 protected:
  void SetUp() override {
    CaptureFixture::SetUp();
    slot_ = mic_slot(state_);
    slot_->clock = clock_;
  }
  bool state_seen(bool on) const { return !states("mic_state", on).empty(); }
  // The reply's file, waited for on the runtime.
  std::optional<fs::path> reply_of(const std::shared_ptr<MicReply>& reply) {
    EXPECT_TRUE(eventually([&] { return reply->is_set(); }, std::chrono::seconds(15)));
    auto v = reply->try_get();
    return v ? *v : std::nullopt;
  }
  fs::path mic_dir() const { return dir_ / "cache" / "mic"; }
  size_t folders() const {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(mic_dir(), ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }
  // A wrapper ffmpeg that refuses the Opus encoder, as a build without libopus does.
  fs::path no_opus_ffmpeg() {
    const fs::path script = dir_ / "ffmpeg-no-opus";
    testing::write_file(script,
                        "#!/bin/sh\n"
                        "for a in \"$@\"; do\n"
                        "  if [ \"$a\" = libopus ]; then echo \"Unknown encoder 'libopus'\" >&2; exit 1; fi\n"
                        "done\n"
                        "exec ffmpeg \"$@\"\n");
    ::chmod(script.c_str(), 0755);
    return script;
  }

  std::shared_ptr<MicSlot> slot_;
};

TEST_F(MicTest, RecordsOggOpusWithTenLevelsASecond) {
  mic_record_start(state_, "Заметка: 1?");
  ASSERT_TRUE(eventually([&] { return state_seen(true); }, std::chrono::seconds(10)));
  const auto on_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return of("mic_level").size() >= 12; }, std::chrono::seconds(10)));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - on_at).count();
  // About ten a second: the tone arrives in real time.
  EXPECT_GT(secs, 0.6);
  for (const auto& e : of("mic_level")) {
    ASSERT_TRUE(e["v"].is_number()) << e.dump();
    EXPECT_GE(e["v"].get<double>(), 0.0);
    EXPECT_LE(e["v"].get<double>(), 1.0);
  }
  mic_keepalive(*slot_);
  auto reply = mic_record_stop(*slot_, true);
  ASSERT_TRUE(reply);
  // A second stop finds no stop sender.
  EXPECT_EQ(mic_record_stop(*slot_, true), nullptr);
  auto file = reply_of(reply);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->filename(), "Заметка_ 1_.ogg");
  EXPECT_EQ(file->parent_path().parent_path(), mic_dir());
  EXPECT_EQ(file->parent_path().filename().string().size(), 16u);
  EXPECT_GT(fs::file_size(*file), 512u);
  EXPECT_EQ(head_of(*file, 4), "OggS");
  ASSERT_TRUE(eventually([&] { return state_seen(false); }));
  EXPECT_TRUE(of("mic_error").empty());
}

TEST_F(MicTest, WithoutOpusRecordsWavAndDiscardingDeletesTheFolder) {
  ::setenv("KORVEL_FFMPEG", no_opus_ffmpeg().c_str(), 1);
  mic_record_start(state_, "");
  ASSERT_TRUE(eventually([&] { return state_seen(true); }, std::chrono::seconds(10)));
  auto reply = mic_record_stop(*slot_, true);
  ASSERT_TRUE(reply);
  auto file = reply_of(reply);
  // Stopped at once the file may still be too short to keep; recording longer keeps it.
  if (file) {
    EXPECT_EQ(file->filename(), "Аудиозапись.wav");
    EXPECT_EQ(head_of(*file, 4), "RIFF");
  }

  mic_record_start(state_, "второй");
  ASSERT_TRUE(eventually([&] { return of("mic_level").size() >= 5; }, std::chrono::seconds(10)));
  auto kept = mic_record_stop(*slot_, true);
  ASSERT_TRUE(kept);
  auto wav = reply_of(kept);
  ASSERT_TRUE(wav.has_value());
  EXPECT_EQ(wav->filename(), "второй.wav");
  EXPECT_EQ(head_of(*wav, 4), "RIFF");
  EXPECT_GT(fs::file_size(*wav), 512u);

  mic_record_start(state_, "третий");
  ASSERT_TRUE(eventually([&] { return of("mic_state").size() >= 5; }, std::chrono::seconds(10)));
  auto dropped = mic_record_stop(*slot_, false);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(reply_of(dropped), std::nullopt);
  // Only the kept recordings' folders are left.
  EXPECT_EQ(folders(), file ? 2u : 1u);
}

TEST_F(MicTest, ANewRecordingEndsTheRunningOneAndItsFile) {
  mic_record_start(state_, "первый");
  ASSERT_TRUE(eventually([&] { return state_seen(true); }, std::chrono::seconds(10)));
  mic_record_start(state_, "второй");
  // The first ends (its folder deleted), the second starts and is not stopped by it.
  ASSERT_TRUE(eventually([&] { return of("mic_state").size() >= 3; }, std::chrono::seconds(10)));
  ASSERT_TRUE(eventually([&] { return folders() == 1; }));
  ASSERT_TRUE(eventually([&] { return of("mic_level").size() >= 15; }, std::chrono::seconds(10)));
  auto reply = mic_record_stop(*slot_, true);
  ASSERT_TRUE(reply);
  auto file = reply_of(reply);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->filename(), "второй.ogg");
}

TEST_F(MicTest, NoKeepAliveStopsTheRecordingAndKeepsNothing) {
  slot_->timings.check = std::chrono::milliseconds(200);
  mic_record_start(state_, "x");
  ASSERT_TRUE(eventually([&] { return state_seen(true); }, std::chrono::seconds(10)));
  clock_->advance(std::chrono::seconds(100));
  mic_keepalive(*slot_);
  clock_->advance(std::chrono::seconds(100));
  // 100 s after the last keep-alive: still recording.
  ASSERT_TRUE(eventually([&] { return of("mic_level").size() >= 8; }, std::chrono::seconds(10)));
  EXPECT_TRUE(of("mic_error").empty());
  clock_->advance(std::chrono::seconds(21));
  ASSERT_TRUE(eventually([&] { return state_seen(false); }, std::chrono::seconds(10)));
  auto errors = of("mic_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["text"], "окно записи не отвечало — запись остановлена");
  ASSERT_TRUE(eventually([&] { return folders() == 0; }));
  EXPECT_EQ(mic_record_stop(*slot_, true), nullptr);
}

// A recording that reached its longest length stays in the cache, told only in the log;
// the stop that comes later finds no recording.
TEST_F(MicTest, TheFileKeptAtTheLongestLengthStaysInTheCache) {
  slot_->timings.longest = std::chrono::seconds(1);
  slot_->timings.check = std::chrono::milliseconds(200);
  mic_record_start(state_, "час");
  ASSERT_TRUE(eventually([&] { return state_seen(false); }, std::chrono::seconds(15)));
  EXPECT_TRUE(of("mic_error").empty());
  EXPECT_EQ(mic_record_stop(*slot_, true), nullptr);
  ASSERT_EQ(folders(), 1u);
  const fs::path file = fs::directory_iterator(mic_dir())->path() / "час.ogg";
  EXPECT_GT(fs::file_size(file), 512u);
  EXPECT_EQ(mic_record_stop(*slot_, false), nullptr);
  EXPECT_EQ(folders(), 1u);
}

TEST_F(MicTest, StartFailuresGiveTheTableTexts) {
  testing::JournalLog journal;
  struct Case {
    const char* ffmpeg;  // nullptr: the real one
    const char* input;
    const char* text;
    const char* attempt_line;  // what each failed attempt logs, once per format; nullptr: none
  };
  const fs::path silent = dir_ / "ffmpeg-silent";
  testing::write_file(silent, "#!/bin/sh\nexec sleep 30\n");
  ::chmod(silent.c_str(), 0755);
  const fs::path busy = dir_ / "ffmpeg-busy";
  testing::write_file(busy, "#!/bin/sh\necho 'default: Device or resource busy' >&2\necho '  в конце' >&2\nexit 1\n");
  ::chmod(busy.c_str(), 0755);
  slot_->timings.first_bytes = std::chrono::milliseconds(600);
  const Case cases[] = {
      {"/no/such/ffmpeg", testing::kToneInput, "не найден ffmpeg — положите его рядом с программой Korvel", nullptr},
      // The whole error output in one line, trimmed.
      {busy.c_str(), testing::kToneInput, "микрофон занят другой программой",
       "микрофон: ffmpeg: default: Device or resource busy\n  в конце"},
      // Runs and writes nothing: given up after the first-bytes wait, per format, and the
      // empty error output is logged too.
      {silent.c_str(), testing::kToneInput, "микрофон не найден", "микрофон: ffmpeg: "},
      {nullptr, "-f lavfi -i sine=frequency=abc", "микрофон не включился: sine=frequency=abc: Invalid argument",
       nullptr},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    if (c.ffmpeg) {
      ::setenv("KORVEL_FFMPEG", c.ffmpeg, 1);
    } else {
      ::unsetenv("KORVEL_FFMPEG");
    }
    ::setenv("KORVEL_MIC_INPUT", c.input, 1);
    diag_clear();
    mic_record_start(state_, "x");
    ASSERT_TRUE(eventually([&] { return of("mic_error").size() > seen; }, std::chrono::seconds(10))) << c.input;
    const std::string text = of("mic_error")[seen]["text"];
    EXPECT_TRUE(text.starts_with(c.text)) << text;
    if (c.attempt_line) {
      // The lines without their time.
      std::vector<std::string> lines;
      for (const std::string& l : diag_lines()) lines.push_back(l.substr(l.find(' ') + 1));
      EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(c.attempt_line)), 2) << ::testing::PrintToString(lines);
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("микрофон: ffmpeg: "); }), 2);
    }
    ++seen;
  }
  EXPECT_FALSE(state_seen(true));
  EXPECT_EQ(journal.count("Микрофон не включился"), 4);
  EXPECT_EQ(folders(), 0u);
  EXPECT_EQ(mic_record_stop(*slot_, true), nullptr);
}

}  // namespace
}  // namespace korvel
