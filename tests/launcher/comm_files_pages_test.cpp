// Files and recordings in the Communicator of two real browsers, each started by korvel
// with its own korvel-server on 127.0.0.1: a contact added by showing a QR code to the
// camera, a file attached on one and fetched on the other with the same bytes, a voice note
// recorded on one and played on the other, a video note, a photo and a file of the Cloud.
// The machine has no microphone or camera: the cores record from ffmpeg's test sources,
// as their own tests do.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/launcher/camera_code.h"
#include "tests/launcher/esr_files.h"
#include "tests/launcher/pages_support.h"
#include "tests/support/qr_maker.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using pages::Device;
using pages::lit;

// A tone at the pace a microphone gives it, and a moving test picture as the camera.
constexpr const char* kTone = "-re -f lavfi -i sine=frequency=440:sample_rate=48000";
constexpr const char* kPicture = "-re -f lavfi -i testsrc2=size=640x480:rate=15";

class CommFilesPages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(testing::kEsrDir / "firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed (scripts/setup.sh)";
    if (!maker_.ready()) GTEST_SKIP() << "libqrencode is not installed";
    // The desktop's opener of both, which notes what it is asked to open.
    desktop_ = std::make_unique<pages::DesktopStandIn>(desktop_dir_.path());
    a_ = std::make_unique<Device>("comm-files-a");
    b_ = std::make_unique<Device>("comm-files-b");
    // Each core takes the sources from its environment, which it has from its browser.
    ::setenv("KORVEL_MIC_INPUT", kTone, 1);
    ::setenv("KORVEL_CAMERA_INPUT", kPicture, 1);
    ASSERT_OK(a_->start());
    // B's camera is turned to A's code once A shows it.
    ASSERT_OK(pages::start_with_pipe_camera(*b_, camera_));
    desktop_->done();
    ::unsetenv("KORVEL_MIC_INPUT");
    for (Device* d : {a_.get(), b_.get()}) {
      pages::allow_local_sites(*d);
      // The pages play what a click asks for; the remote protocol's clicks count as none.
      d->chrome("Services.prefs.setIntPref('media.autoplay.default', 0); return true;");
    }
  }

  testing::QrMaker maker_;
  testing::TempDir desktop_dir_;
  std::unique_ptr<pages::DesktopStandIn> desktop_;
  // Declared first, so that it ends after the devices whose capture reads it.
  std::unique_ptr<pages::PipeCamera> camera_;
  std::unique_ptr<Device> a_, b_;
};

// The message of the conversation whose file is named `name` (a script expression).
std::string file_msg(const std::string& side, const std::string& name) {
  return "[...document.querySelectorAll('.msg" + side + "')].find(m => m.querySelector('.file[data-name=" + lit(name) +
         "]'))";
}
// The newest message of a recording of `media` on `side`.
std::string media_msg(const std::string& side, const std::string& media) {
  return "[...document.querySelectorAll('.msg" + side + "')].filter(m => m.querySelector('.file[data-media=\"" + media +
         "\"]')).pop()";
}
// Bracketed whole, so that a comparison written after it applies to the text, not to the
// last alternative of the `||`.
std::string state_of(const std::string& msg) {
  return "(((" + msg + " || {querySelector: () => null}).querySelector('.file-state') || {}).textContent || '')";
}

TEST_F(CommFilesPages, AFileAndAVoiceNoteGoFromOneToTheOther) {
  Device& a = *a_;
  Device& b = *b_;
  ASSERT_NO_FATAL_FAILURE(pages::write_profile(a, {"alik", "Алик"}));
  ASSERT_NO_FATAL_FAILURE(pages::write_profile(b, {"boris", "Борис"}));

  // B holds A's code up to the camera in place of pasting it; A accepts the request.
  a.click("#my-code");
  ASSERT_TRUE(a.until("document.querySelector('#my-code-text') && document.querySelector('#my-code-text').value")) << a.text();
  ASSERT_NO_FATAL_FAILURE(pages::read_by_camera(maker_, *camera_, b, a.js("return document.querySelector('#my-code-text').value;").get<std::string>(),
                                                "#qr-scan", "#qr-panel", "qr"));
  ASSERT_TRUE(a.until("document.querySelector('#requests li')", 90s)) << a.text() << b.text();
  EXPECT_EQ(b.js("return !!document.querySelector('#qr-panel');"), false);
  a.click("#requests li button.accept");
  ASSERT_TRUE(a.until("document.querySelector('#contacts li[data-id=\"boris\"][data-state=\"active\"]')", 60s)) << a.text();
  ASSERT_TRUE(b.until("document.querySelector('#contacts li[data-id=\"alik\"][data-state=\"active\"]')", 60s)) << b.text();
  a.click("#contacts li[data-id=\"boris\"]");
  b.click("#contacts li[data-id=\"alik\"]");

  // A attaches a file of more than one piece; B fetches it by itself and opens it.
  const std::string name = "Смета ремонта.txt";
  std::string content;
  for (int i = 0; content.size() < 300 * 1024; ++i) content += "строка сметы " + std::to_string(i) + "\n";
  const fs::path file = a.home().tmp() / name;
  testing::write_file(file, content);
  a.pick("#file-pick", file);
  ASSERT_TRUE(a.until(file_msg(".out", name), 60s)) << a.text();
  ASSERT_TRUE(b.until(state_of(file_msg(":not(.out)", name)) + " === 'получен'", 120s)) << b.text();
  b.shot("file");
  EXPECT_TRUE(a.until(state_of(file_msg(".out", name)) + " === 'доставлен'", 60s)) << a.text();
  a.shot("file");
  // B's desktop has no program for such a file: the page says so after «Открываю».
  desktop_->no_program();
  b.js(file_msg(":not(.out)", name) + ".querySelector('button.open').click();");
  // The desktop is asked to open the file: a copy in B's open folder, or the file itself
  // once B's Cloud folder took it from the encrypted Cloud.
  fs::path copy;
  EXPECT_TRUE(testing::eventually(
      [&] {
        std::istringstream lines(desktop_->opened());
        for (std::string line; std::getline(lines, line);) {
          if (fs::path(line).filename() == name && testing::read_file(line) == content) copy = line;
        }
        return !copy.empty();
      },
      60s))
      << b.text() << desktop_->opened();
  EXPECT_TRUE(b.until(b.has_notice("Открываю «" + name + "»"), 30s)) << b.text();
  EXPECT_TRUE(b.until(b.has_notice("не открыть «" + name + "»: на этом компьютере нет программы, которая его открывает"), 60s))
      << b.text() << desktop_->opened();

  // A file dropped onto the conversation goes the same way.
  const std::string dropped = "Список покупок.txt";
  a.js("const dt = new window.DataTransfer(); dt.items.add(new window.File(['хлеб, молоко'], " + lit(dropped) + "));"
       " const chat = document.querySelector('#chat');"
       " for (const t of ['dragover', 'drop']) chat.dispatchEvent(new window.DragEvent(t, {dataTransfer: dt, bubbles: true, cancelable: true}));");
  EXPECT_TRUE(b.until(state_of(file_msg(":not(.out)", dropped)) + " === 'получен'", 120s)) << b.text();

  // A records a voice note from the core's microphone, its level moving, and sends it.
  a.click("#voice-rec");
  ASSERT_TRUE(a.until("!document.querySelector('#voice-send').disabled && Number(document.querySelector('#mic-level').dataset.v) > 0", 60s))
      << a.text();
  // A few seconds of sound; the page's clock shows them.
  EXPECT_TRUE(a.until("/Запись 0:0[2-9]/.test(document.querySelector('#voice-time').textContent)", 30s)) << a.text();
  a.shot("voice-recording");
  a.click("#voice-send");
  ASSERT_TRUE(a.until(media_msg(".out", "voice"), 60s)) << a.text();

  // B plays it: the page says it plays, and A learns that it was listened to.
  ASSERT_TRUE(b.until(media_msg(":not(.out)", "voice") + " && " + media_msg(":not(.out)", "voice") + ".querySelector('button.play')", 120s))
      << b.text();
  b.js(media_msg(":not(.out)", "voice") + ".querySelector('button.play').click();");
  EXPECT_TRUE(b.until("/играет|прослушано/.test(" + state_of(media_msg(":not(.out)", "voice")) + ")", 90s)) << b.text();
  b.shot("voice-played");
  EXPECT_TRUE(a.until(state_of(media_msg(".out", "voice")) + ".includes('собеседник прослушал')", 90s)) << a.text();
  a.shot("voice-sent");

  // A video note from the core's camera, its picture on A's page while it records.
  a.click("#vnote-rec");
  ASSERT_TRUE(a.until("!document.querySelector('#vnote-send').disabled && Number(document.querySelector('#cam-canvas').dataset.frames) > 5", 60s))
      << a.text();
  EXPECT_TRUE(a.until("/Видеосообщение 0:0[2-9]/.test(document.querySelector('#vnote-time').textContent)", 30s)) << a.text();
  a.shot("video-note-recording");
  a.click("#vnote-send");
  ASSERT_TRUE(a.until(media_msg(".out", "video_note"), 90s)) << a.text();
  EXPECT_TRUE(b.until(state_of(media_msg(":not(.out)", "video_note")) + " === 'получен'", 120s)) << b.text();

  // A photo: the picture, the shot, and the shot sent as a picture with its preview.
  ASSERT_TRUE(a.until("!document.querySelector('#photo-open').disabled", 30s)) << a.text();
  a.click("#photo-open");
  ASSERT_TRUE(a.until("!document.querySelector('#photo-snap').disabled", 60s)) << a.text();
  a.click("#photo-snap");
  ASSERT_TRUE(a.until("document.querySelector('#photo-shot')", 30s)) << a.text();
  a.shot("photo");
  a.click("#photo-send");
  const std::string photo = "[...document.querySelectorAll('.msg:not(.out)')].find(m => (m.querySelector('.file') || {dataset: {}}).dataset.name?.startsWith('Фото '))";
  EXPECT_TRUE(b.until(photo + " && " + photo + ".querySelector('img.thumb, img.picture')", 120s)) << b.text();
  b.shot("photo");

  // A file of A's Cloud, put there from the Devices page, chosen in the Communicator.
  const std::string kept = "Договор аренды.txt";
  const fs::path in_cloud = a.home().tmp() / kept;
  testing::write_file(in_cloud, "договор: " + std::string(2000, 'x'));
  a.open("my_devices.html#storage");
  a.pick("#upload-file", in_cloud);
  a.click("#upload");
  ASSERT_TRUE(a.until(a.has_notice("в Облаке"), 60s)) << a.text();
  a.open("communicator.html");
  a.click("#contacts li[data-id=\"boris\"]");
  a.click("#cloud-file");
  const std::string offered = "#cloud-pick li[data-name=" + lit(kept) + "] button.send-cloud";
  ASSERT_TRUE(a.until("document.querySelector(" + lit(offered) + ")", 60s)) << a.text();
  a.shot("cloud");
  a.click(offered);
  EXPECT_TRUE(a.until(file_msg(".out", kept), 60s)) << a.text();
  EXPECT_TRUE(b.until(state_of(file_msg(":not(.out)", kept)) + " === 'получен'", 120s)) << b.text();
}

}  // namespace
}  // namespace korvel
