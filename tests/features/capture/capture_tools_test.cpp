/*
 * Checks the parts of the capture feature that turn one value into another: failures into Russian
 * texts, sample blocks into levels, names into file titles, and the environment or a sysfs tree
 * into ffmpeg input arguments. The tests start no recording; they call the functions directly and
 * compare exact results. The device override is read from process-wide environment variables, so
 * the test that sets them also unsets them at its end. The camera search gets a temporary folder
 * in place of the real sysfs.
 */
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "features/capture/capture.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Packs each value low byte first, as signed 16-bit little-endian audio. Going through uint16_t
// keeps the bit pattern of negative values: -32768 is 0x8000 and becomes 00 80, and 1000 is 0x03E8
// and becomes E8 03.
std::vector<uint8_t> samples(const std::vector<int16_t>& values) {
  std::vector<uint8_t> out;
  for (int16_t v : values) {
    out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) & 0xFF));
    out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
  }
  return out;
}

TEST(CaptureErrorTexts, MicrophoneAndCameraTables) {
  const std::string no_ffmpeg = "не найден ffmpeg — положите его рядом с программой Korvel";
  // Carries no code, so the words of the message alone choose the row.
  auto text = [](const char* t) { return Error(ErrorKind::kOther, t); };
  auto coded = [](const char* t, std::string_view code) { return Error(ErrorKind::kNotFound, t).with_code(std::string(code)); };
  // A null text stands for the shared missing-ffmpeg answer, which reads the same for both
  // devices.
  const struct {
    Error failure;
    const char* mic;
    const char* camera;
  } cases[] = {
      // The ffmpeg row goes first, whatever else the text says.
      {ffmpeg_not_found(Error(ErrorKind::kNotFound, "busy: No such file or directory")), nullptr, nullptr},
      {text("camera busy; FFmpeg Not Found"), nullptr, nullptr},
      {coded("no microphone: no PulseAudio server and no ALSA sound card", kNoMicrophoneCode), "микрофон не найден",
       "камера не включилась: no microphone: no PulseAudio server and no ALSA sound card"},
      {coded("no camera: no video capture device in /sys", kNoCameraCode),
       "микрофон не включился: no camera: no video capture device in /sys", "камера не найдена"},
      // The words decide, with or without a code.
      {text("ffmpeg not found"), nullptr, nullptr},
      {text("No Camera here"), "микрофон не включился: No Camera here", "камера не найдена"},
      {text("no microphone at all"), "микрофон не найден", "камера не включилась: no microphone at all"},
      // ffmpeg's own account of the device.
      {text("Device or resource BUSY"), "микрофон занят другой программой", "камера занята другой программой"},
      {text("device in use by another app"), "микрофон занят другой программой", "камера занята другой программой"},
      {text("open: Permission denied"), "нет доступа к микрофону — проверьте разрешения системы",
       "нет доступа к камере (Linux: пользователь должен быть в группе video)"},
      {text("pulse: Connection refused"), "микрофон не найден", "камера не включилась: pulse: Connection refused"},
      {text("/dev/video0: No such file or directory"), "микрофон не найден", "камера не найдена"},
      {text("Input/output error"), "микрофон не найден", "камера не включилась: Input/output error"},
      // No row: the last line of the unchanged text.
      {text("first line\nUnknown Encoder 'libopus'\n"), "микрофон не включился: Unknown Encoder 'libopus'",
       "камера не включилась: Unknown Encoder 'libopus'"},
      {text("Странно"), "микрофон не включился: Странно", "камера не включилась: Странно"},
  };
  // Every failure goes through both tables, so a row written for one device also shows that the
  // other falls back to its general text.
  for (const auto& c : cases) {
    EXPECT_EQ(mic_error_text(c.failure), c.mic ? c.mic : no_ffmpeg) << c.failure.long_text();
    EXPECT_EQ(camera_error_text(c.failure), c.camera ? c.camera : no_ffmpeg) << c.failure.long_text();
  }
  // The prefix goes in front of the cause, which is why a cause that mentions "busy" still lands
  // in the ffmpeg row.
  EXPECT_EQ(ffmpeg_not_found(Error(ErrorKind::kNotFound, "нет файла")).message(), "ffmpeg not found: нет файла");
}

// The level is min(1, 6 × RMS) of full scale, to two decimals. A constant 1000 gives 1000 / 32768
// × 6 = 0.183, so 0.18.
TEST(CaptureLevel, BlocksGiveSixTimesTheRmsCappedAndRounded) {
  EXPECT_EQ(mic_level_of_block(samples(std::vector<int16_t>(800, 0))), 0.0);
  std::vector<int16_t> square;
  // Full swing both ways has an RMS of about 1; six times that is cut to 1.0.
  for (int i = 0; i < 800; ++i) square.push_back(i % 2 ? 32767 : -32768);
  EXPECT_EQ(mic_level_of_block(samples(square)), 1.0);
  // A sine whose RMS is 0.05: amplitude 0.05·√2 of full scale.
  std::vector<int16_t> sine;
  for (int i = 0; i < 800; ++i) {
    // The period is 80 samples, so 800 hold ten whole waves and the RMS is not skewed by a partial
    // one: 0.05 × 6 = 0.3.
    sine.push_back(static_cast<int16_t>(std::lround(0.05 * std::sqrt(2.0) * 32768 * std::sin(2 * M_PI * i / 80.0))));
  }
  EXPECT_EQ(mic_level_of_block(samples(sine)), 0.3);
  // A constant 1/6 of full scale rounds to two decimals.
  EXPECT_EQ(mic_level_of_block(samples(std::vector<int16_t>(800, 1000))), 0.18);
}

// Blankness is judged on the first 120 characters as typed, before forbidden ones become
// underscores: two tabs give the fallback, while a tab before a letter gives "_a".
TEST(CaptureTitles, FilterCutAndFallback) {
  const struct {
    std::string name;
    std::string title;
  } cases[] = {
      {"", "Аудиозапись"},
      {"   ", "Аудиозапись"},
      {"\xC2\xA0 \xE3\x80\x80", "Аудиозапись"},  // Unicode white space only
      {"\t\t", "Аудиозапись"},                    // white space, though the filter would replace it
      {"\n\r\v\f", "Аудиозапись"},
      {"\ta", "_a"},
      {std::string(120, ' ') + "x", "Аудиозапись"},  // blank within the first 120 characters
      {"a/b:c?d", "a_b_c_d"},
      {"\"*<>\\|", "______"},
      {" Привет ", " Привет "},  // not trimmed
      {"x\x7F\xC2\x85y", "x__y"},  // DEL and a C1 control
      {"-i", "-i"},
      {std::string(200, 'z'), std::string(120, 'z')},
  };
  for (const auto& c : cases) EXPECT_EQ(recording_title(c.name, "Аудиозапись"), c.title) << c.name;
  // 120 characters, not bytes.
  std::string cyr;
  // This letter takes two bytes in UTF-8, so 120 kept characters are 240 bytes; a cut by bytes
  // would leave 120.
  for (int i = 0; i < 130; ++i) cyr += "ж";
  std::string out;
  recording_title_chars(cyr, 120, out);
  EXPECT_EQ(out.size(), 240u);
}

TEST(CaptureDevices, OverridesSplitAtWhiteSpace) {
  EXPECT_EQ(split_whitespace_args("  -f\tlavfi \xE2\x80\x83 -i  sine  "),
            (std::vector<std::string>{"-f", "lavfi", "-i", "sine"}));
  // Blank input gives no arguments at all, not one empty argument.
  EXPECT_TRUE(split_whitespace_args(" \n ").empty());

  ::setenv("KORVEL_MIC_INPUT", " -f  lavfi -i sine ", 1);
  auto mic = mic_find_device();
  ASSERT_TRUE(mic.has_value());
  // The microphone search returns a list of argument lists; an override is the single entry in it.
  EXPECT_EQ(*mic, (std::vector<std::vector<std::string>>{{"-f", "lavfi", "-i", "sine"}}));
  ::setenv("KORVEL_CAMERA_INPUT", "-re -f lavfi -i testsrc2", 1);
  // Even with MJPEG asked for, the override's arguments come back without added format options.
  auto cam = camera_find_device(true);
  ASSERT_TRUE(cam.has_value());
  EXPECT_EQ(cam->label, "тестовый вход");
  EXPECT_EQ(cam->args, (std::vector<std::string>{"-re", "-f", "lavfi", "-i", "testsrc2"}));
  ::unsetenv("KORVEL_CAMERA_INPUT");
  ::unsetenv("KORVEL_MIC_INPUT");
}

TEST(CaptureDevices, CameraIsTheFirstCaptureNodeOfSysfs) {
  testing::TempDir sys;
  // A null index makes the folder without its index file.
  auto node = [&](const std::string& name, const char* index) {
    fs::create_directories(sys / name);
    if (index) testing::write_file(sys / name / "index", index);
  };
  auto none = camera_find_device(false, sys.path());
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().message().starts_with("no camera: ")) << none.error().message();
  EXPECT_EQ(camera_error_text(none.error()), "камера не найдена");

  // Nodes are compared by number: sorted as text, video10 would come before video2. Index 1 rules
  // video11 out, and videoX has neither a number nor an index.
  node("video11", "1\n");  // a metadata node
  node("video2", "0\n");
  node("video10", "0\n");
  node("videoX", nullptr);
  auto plain = camera_find_device(false, sys.path());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->label, "/dev/video2");
  EXPECT_EQ(plain->args, (std::vector<std::string>{"-f", "v4l2", "-i", "/dev/video2"}));
  auto mjpeg = camera_find_device(true, sys.path());
  ASSERT_TRUE(mjpeg.has_value());
  EXPECT_EQ(mjpeg->args, (std::vector<std::string>{"-f", "v4l2", "-input_format", "mjpeg", "-framerate", "30",
                                                   "-video_size", "1280x720", "-i", "/dev/video2"}));
}

}  // namespace
}  // namespace korvel
