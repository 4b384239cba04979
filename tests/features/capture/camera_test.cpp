// The camera with the real ffmpeg: a generated test picture in place of a camera, curl as
// the browser window.
#include <libexif/exif-data.h>
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/runtime.h"
#include "core/diag.h"
#include "core/service/service.h"
#include "features/capture/capture.h"
#include "tests/features/capture/capture_fixture.h"
#include "tests/support/link_harness.h"
#include "tests/support/qr_maker.h"
#include "tests/support/run_program.h"
#include "tests/support/test_util.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::eventually;

// Without -re ffmpeg would generate pictures as fast as it can; with it they come at 30 per
// second, as from a camera. The source has no duration, so the capture lasts until it is stopped.
constexpr const char* kTestPicture = "-re -f lavfi -i testsrc2=size=1280x720:rate=30";
// Runs the camera against a real ffmpeg process. Tests call the camera functions directly and read
// the events sent to the output; since those come from background work, most checks wait with
// eventually(). The environment chooses the input and the ffmpeg program, so a test must set both
// before it opens the camera.
class CameraTest : public testing::CaptureFixture {
 protected:
  void SetUp() override {
    CaptureFixture::SetUp();
    ::setenv("KORVEL_CAMERA_INPUT", kTestPicture, 1);
    slot_ = cam_slot(state_);
    // The slot runs on the test's clock, so the keep-alive limit can be crossed by advancing it
    // instead of waiting 20 real seconds.
    slot_->clock = clock_;
    slot_->sysfs = dir_ / "sys";  // no camera nodes
  }
  // This overload hides the base class's method of the same name, hence the qualified call.
  std::vector<Json> states(bool on) const { return CaptureFixture::states("cam_state", on); }
  // What curl, as the window, receives from `url` within `secs` seconds: head and body.
  static std::string fetch(const std::string& url, const char* secs = "1.5") {
    // The stream has no end, so --max-time cuts it and curl then exits with an error status; the
    // bytes received until then are what counts. -i keeps the response head and --raw leaves the
    // body undecoded. An empty string means that nothing was received or curl did not run.
    auto run = testing::run_program_status({"curl", "-s", "-i", "--raw", "--max-time", secs, url});
    return run ? run->out : std::string();
  }

  std::shared_ptr<CamSlot> slot_;
};

TEST_F(CameraTest, PreviewStreamsMultipartJpegUntilNoKeepAlive) {
  // Asked for before the camera is open, so there is no frame to give. The error this leaves in
  // the log is counted again at the end of the test.
  camera_snapshot(*slot_, state_.output, false);
  ASSERT_EQ(of("cam_error").size(), 1u);
  EXPECT_EQ(of("cam_error")[0]["text"], "кадра ещё нет — подождите секунду");

  camera_open(state_, false);
  ASSERT_TRUE(eventually([&] { return !states(true).empty(); }, std::chrono::seconds(15)));
  const Json on = states(true)[0];
  EXPECT_EQ(on["w"], 1280);
  EXPECT_EQ(on["h"], 720);
  EXPECT_EQ(on["label"], "тестовый вход");
  EXPECT_EQ(on["rec"], false);
  const std::string url = on["url"];
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  ASSERT_TRUE(url.ends_with(".mjpg"));

  const std::string body = fetch(url);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=korvelframe\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(body.starts_with(head)) << body.substr(0, 200);
  const std::string part = "--korvelframe\r\nContent-Type: image/jpeg\r\nContent-Length: ";
  ASSERT_EQ(body.substr(head.size(), part.size()), part);
  const size_t len_at = head.size() + part.size();
  // The number runs from the end of the fixed part header to the next line break, and tells how
  // many bytes of JPEG follow the blank line.
  const size_t len = std::stoul(body.substr(len_at, body.find("\r\n", len_at) - len_at));
  const size_t jpeg_at = body.find("\r\n\r\n", len_at) + 4;
  // The time limit may cut the stream anywhere, so the first frame and its closing line break must
  // be complete before they are sliced out.
  ASSERT_LE(jpeg_at + len + 2, body.size());
  EXPECT_EQ(jpeg_dimensions(body.substr(jpeg_at, len)), (std::pair<uint32_t, uint32_t>{1280, 720}));
  EXPECT_EQ(body.substr(jpeg_at + len, 2), "\r\n");
  EXPECT_GT(body.find(part, jpeg_at + len), jpeg_at);  // more frames follow

  // Another path, a wrong token or a query get the exact not-found answer.
  const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string base = url.substr(0, url.rfind('/') + 1);
  for (const std::string& other : {base + "0000.mjpg", url + "?x=1", base}) EXPECT_EQ(fetch(other), not_found) << other;

  // A photo of the newest frame.
  camera_snapshot(*slot_, state_.output, true);
  ASSERT_EQ(of("cam_shot").size(), 1u);
  const Json shot = of("cam_shot")[0];
  EXPECT_EQ(shot["w"], 1280);
  const std::string data = shot["data"];
  ASSERT_TRUE(data.starts_with("data:image/jpeg;base64,"));
  // 23 is the length of the "data:image/jpeg;base64," prefix checked above.
  auto jpeg = base64_decode(data.substr(23));
  ASSERT_TRUE(jpeg.has_value());
  ExifData* exif = exif_data_new();
  exif_data_unset_option(exif, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(exif, jpeg->data(), static_cast<unsigned int>(jpeg->size()));
  ASSERT_NE(exif, nullptr);
  ExifEntry* model = exif_content_get_entry(exif->ifd[EXIF_IFD_0], EXIF_TAG_MODEL);
  ASSERT_NE(model, nullptr);
  // The model is stored with a closing NUL, so the bare pointer is enough here; the user comment
  // has none and needs its size.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(model->data)), "тестовый вход");
  ExifEntry* comment = exif_content_get_entry(exif->ifd[EXIF_IFD_EXIF], EXIF_TAG_USER_COMMENT);
  ASSERT_NE(comment, nullptr);
  // The first 8 bytes are the character code, so both the start and the size move by 8.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(comment->data) + 8, comment->size - 8), "Веб-камера, 1280×720, 30 к/с");
  exif_data_unref(exif);

  // 20 s without "cam_keep": the preview ends normally, the stream with it.
  clock_->advance(std::chrono::seconds(19));
  // The keep-alive restarts the count: at 38 s after opening only 19 s have passed since it, so
  // the preview must still run. Two more seconds make 21 and pass the limit.
  camera_keepalive(*slot_);
  clock_->advance(std::chrono::seconds(19));
  EXPECT_TRUE(states(false).empty());
  clock_->advance(std::chrono::seconds(2));
  // Advancing the clock only makes the limit due; the capture then winds down in the background,
  // so its closing state has to be waited for.
  ASSERT_TRUE(eventually([&] { return !states(false).empty(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(of("cam_error").size() == 1u);  // only the early photo's
  // Not even the 404 of the wrong paths comes back: once the preview has ended, nothing answers at
  // its address.
  EXPECT_EQ(fetch(url, "1"), "");
}

TEST_F(CameraTest, QrCodesInViewAreReported) {
  testing::QrMaker maker;
  ASSERT_TRUE(maker.ready());
  auto grid = maker.modules("korvel:код?x=42");
  uint32_t side = 0;
  // The call also fills in side, the edge of the square picture in pixels, which the file header
  // below needs.
  auto grey = testing::frame_of(grid, grid.size() * testing::kModulePx, &side);
  const fs::path pgm = dir_ / "qr.pgm";
  // A binary PGM is a short text header with the format, width, height and maximum grey value,
  // followed by one raw byte per pixel. It lets ffmpeg read the drawn code without an image
  // encoder.
  testing::write_file(pgm, "P5\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n" +
                               std::string(grey.begin(), grey.end()));
  ::setenv("KORVEL_CAMERA_INPUT", ("-re -loop 1 -framerate 10 -i " + pgm.string()).c_str(), 1);
  // -loop 1 repeats the single picture at 10 frames per second, so the code stays in view like one
  // held up to a camera.
  camera_open(state_, true);
  // Two events are awaited from one unchanging code: a code that stays in view is reported again,
  // not just the first time.
  ASSERT_TRUE(eventually([&] { return of("qr_found").size() >= 2; }, std::chrono::seconds(15)));
  EXPECT_EQ(of("qr_found")[0]["text"], "korvel:код?x=42");
  // Closing ends the capture with its event.
  camera_stop(*slot_, state_.output);
  // Read without waiting, so the closing state must already be sent when camera_stop returns.
  EXPECT_EQ(states(false).size(), 1u);
}

TEST_F(CameraTest, NoCameraAndNoFfmpegGiveTheirTexts) {
  testing::JournalLog journal;
  ::unsetenv("KORVEL_CAMERA_INPUT");
  // With no input given, the camera is looked for under the slot's own sysfs folder, which has no
  // nodes, so the result does not depend on the machine running the test.
  camera_open(state_, false);
  ASSERT_TRUE(eventually([&] { return !states(false).empty(); }, std::chrono::seconds(10)));
  // Checked without a wait after the closing state, which fixes the order: the error text must go
  // out before the state that ends the capture.
  ASSERT_EQ(of("cam_error").size(), 1u);
  EXPECT_EQ(of("cam_error")[0]["text"], "камера не найдена");

  ::setenv("KORVEL_CAMERA_INPUT", kTestPicture, 1);
  ::setenv("KORVEL_FFMPEG", "/no/such/ffmpeg", 1);
  // Opening again on the same slot also shows that a failed start leaves it ready for another try.
  camera_open(state_, false);
  ASSERT_TRUE(eventually([&] { return states(false).size() == 2; }, std::chrono::seconds(10)));
  ASSERT_EQ(of("cam_error").size(), 2u);
  EXPECT_EQ(of("cam_error")[1]["text"], "не найден ffmpeg — положите его рядом с программой Korvel");
  EXPECT_EQ(journal.count("Камера не включилась"), 2);
}

// A shell script `dir`/`name` with `body`, made runnable, that stands in for ffmpeg.
fs::path ffmpeg_script(const fs::path& dir, const char* name, const std::string& body) {
  // The script is started by its path like a real program, so it needs both the interpreter line
  // and the execute permission.
  const fs::path script = dir / name;
  testing::write_file(script, "#!/bin/sh\n" + body);
  ::chmod(script.c_str(), 0755);
  return script;
}

// A wrapper ffmpeg that fails its first `fails` runs with `text`, then runs the real one.
fs::path failing_ffmpeg(const fs::path& dir, int fails, const std::string& text) {
  // The file "runs" counts the starts; a missing file counts as 0, and the new count is written
  // before the script decides to fail. With fails = 1 the first run reads 0 and fails, the second
  // reads 1 and goes on. exec replaces the shell, so the process the caller started becomes ffmpeg
  // itself and signals reach it directly.
  return ffmpeg_script(dir, "ffmpeg-failing",
                       "n=$(cat '" + (dir / "runs").string() + "' 2>/dev/null || echo 0)\n"
                       "echo $((n + 1)) > '" + (dir / "runs").string() + "'\n"
                       "if [ \"$n\" -lt " + std::to_string(fails) + " ]; then echo '" + text + "' >&2; exit 1; fi\n"
                       "exec ffmpeg \"$@\"\n");
}

TEST_F(CameraTest, AFailedFirstRunIsRetriedOnceWithoutMjpeg) {
  ::setenv("KORVEL_FFMPEG", failing_ffmpeg(dir_.path(), 1, "Could not set video options").c_str(), 1);
  camera_open(state_, false);
  ASSERT_TRUE(eventually([&] { return !states(true).empty(); }, std::chrono::seconds(15)));
  // The first failure stays silent when the retry works: the user sees just a running preview.
  EXPECT_TRUE(of("cam_error").empty());
  // Ends the first capture, so that the next open starts afresh; its closing state is the first of
  // the two counted at the end.
  camera_stop(*slot_, state_.output);

  // A busy camera fails both runs, and the user reads why.
  testing::JournalLog journal;
  // Resets the counter. It stands at 2 after the first half, and 2 is not less than 2, so the new
  // script would go straight to the real ffmpeg instead of failing.
  fs::remove(dir_ / "runs");
  ::setenv("KORVEL_FFMPEG", failing_ffmpeg(dir_.path(), 2, "/dev/video0: Device or resource busy").c_str(), 1);
  camera_open(state_, false);
  ASSERT_TRUE(eventually([&] { return of("cam_error").size() == 1; }, std::chrono::seconds(15)));
  EXPECT_EQ(of("cam_error")[0]["text"], "камера занята другой программой");
  // Exactly two starts: the first try and one retry, with a single error and a single journal line
  // for both.
  EXPECT_EQ(testing::read_file(dir_ / "runs"), "2\n");
  EXPECT_EQ(journal.count("Камера не включилась"), 1);
  ASSERT_TRUE(eventually([&] { return states(false).size() == 2; }));
}

// ffmpeg's own words "no camera" end the tries at once, the preview's and the video
// note's alike, as a missing camera found here does.
TEST_F(CameraTest, NoCameraInFfmpegsWordsIsNotTriedAgain) {
  ::setenv("KORVEL_FFMPEG", failing_ffmpeg(dir_.path(), 9, "no camera: /dev/video9 went away").c_str(), 1);
  camera_open(state_, false);
  // The script would fail nine times, so it is the camera that ends the tries, and the counter
  // shows after how many starts.
  ASSERT_TRUE(eventually([&] { return of("cam_error").size() == 1; }, std::chrono::seconds(15)));
  EXPECT_EQ(of("cam_error")[0]["text"], "камера не найдена");
  EXPECT_EQ(testing::read_file(dir_ / "runs"), "1\n");
  // The first capture must be over before the video note opens the same slot.
  ASSERT_TRUE(eventually([&] { return states(false).size() == 1; }));

  fs::remove(dir_ / "runs");
  camera_video_note(state_, "заметка");
  ASSERT_TRUE(eventually([&] { return of("cam_error").size() == 2; }, std::chrono::seconds(15)));
  EXPECT_EQ(of("cam_error")[1]["text"], "камера не найдена");
  // The counter was removed above, so this 1 belongs to the video note alone.
  EXPECT_EQ(testing::read_file(dir_ / "runs"), "1\n");
}

// Error output that is not UTF-8 is neither logged nor told: the failure has only the
// camera's own words.
TEST_F(CameraTest, ErrorOutputThatIsNotUtf8IsDropped) {
  // The shell's printf turns \377 into the byte 0xFF, which cannot occur in UTF-8, so the whole
  // text is invalid.
  const fs::path script = ffmpeg_script(dir_.path(), "ffmpeg-garbled", "printf 'Device \\377 busy\\n' >&2\nexit 1\n");
  ::setenv("KORVEL_FFMPEG", script.c_str(), 1);
  // Forgets earlier diagnostic lines, so the search below sees what this capture wrote.
  diag_clear();
  camera_open(state_, false);
  ASSERT_TRUE(eventually([&] { return of("cam_error").size() == 1; }, std::chrono::seconds(15)));
  EXPECT_EQ(of("cam_error")[0]["text"], "камера не включилась: ffmpeg закончил работу");
  for (const std::string& line : diag_lines()) EXPECT_EQ(line.find("камера: ffmpeg: "), std::string::npos) << line;
}

// Of error output longer than what is kept, its end is kept, from its first whole
// character on (here the cut falls inside a two-byte letter): the line that says why
// ffmpeg stopped still tells the failure.
TEST_F(CameraTest, TheEndOfALongErrorOutputTellsTheFailure) {
  // printf repeats its format for each of the 500 arguments and %.0s prints nothing of them,
  // giving 500 letters of two bytes. With the "x" and the line break a line is 1002 bytes, and
  // 1200 lines make 1,202,400 bytes before the one line that matters. The "x" shifts the letters
  // to odd offsets within each line.
  const fs::path script = ffmpeg_script(dir_.path(), "ffmpeg-chatty",
                                        "yes \"x$(printf 'я%.0s' $(seq 500))\" | head -n 1200 >&2\n"
                                        "echo 'Device or resource busy' >&2\nexit 1\n");
  ::setenv("KORVEL_FFMPEG", script.c_str(), 1);
  diag_clear();
  camera_open(state_, false);
  ASSERT_TRUE(eventually([&] { return of("cam_error").size() == 1; }, std::chrono::seconds(15)));
  EXPECT_EQ(of("cam_error")[0]["text"], "камера занята другой программой");
  const auto lines = diag_lines();
  // The reason must also reach the diagnostic log, as a line of its own. If it is missing, the
  // last four lines are printed, or fewer when there are not that many.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.ends_with("камера: ffmpeg: Device or resource busy");
  })) << ::testing::PrintToString(std::vector<std::string>(lines.end() - std::min<size_t>(lines.size(), 4), lines.end()));
}

TEST_F(CameraTest, VideoNoteIsASquareVp8OpusWebm) {
  camera_video_note(state_, "привет/мир");
  ASSERT_TRUE(eventually([&] { return !states(true).empty(); }, std::chrono::seconds(15)));
  EXPECT_EQ(states(true)[0]["rec"], true);
  EXPECT_EQ(states(true)[0]["sound"], true);
  // Three seconds of recording, by the picture's own clock: frames keep arriving.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // Stopping returns at once with a reply that is filled in when the file is finished. A second
  // stop gets a null pointer, because the recording has already been handed over.
  auto reply = camera_record_stop(*slot_, true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(camera_record_stop(*slot_, true), nullptr);
  ASSERT_TRUE(eventually([&] { return reply->is_set(); }, std::chrono::seconds(15)));
  // Two layers: the outer value is there once the reply is set, the inner one tells whether the
  // recording gave a file.
  auto file = *reply->try_get();
  ASSERT_TRUE(file.has_value());
  // The slash of the given name becomes an underscore; left as it was, it would split the name
  // into a folder and a file.
  EXPECT_EQ(file->filename(), "привет_мир.webm");
  // Two levels up, because each note lies in a folder of its own under "vnote".
  EXPECT_EQ(file->parent_path().parent_path(), dir_ / "cache" / "vnote");
  // ffprobe prints one line per stream with the codec, width and height, so the 1280x720 source
  // must show up as "vp8,480,480"; the sound stream has no size and is found by its codec name.
  auto probe = testing::run_program({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
                                     "csv=p=0", file->string()});
  ASSERT_TRUE(probe.has_value());
  EXPECT_NE(probe->find("vp8,480,480"), std::string::npos) << *probe;
  EXPECT_NE(probe->find("opus"), std::string::npos) << *probe;
  ASSERT_TRUE(eventually([&] { return !states(false).empty(); }));
  EXPECT_TRUE(of("cam_error").empty());
}

}  // namespace
}  // namespace korvel
