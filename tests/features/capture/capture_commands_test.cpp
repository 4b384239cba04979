// The microphone's commands dispatched as the service does, delivering into a started node.
#include <thread>

#include <gtest/gtest.h>

#include "core/service/dispatch.h"
#include "core/service/service.h"
#include "features/capture/capture.h"
#include "tests/features/capture/capture_fixture.h"
#include "tests/support/command_index.h"
#include "tests/support/link_harness.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::eventually;

// Sends commands as JSON through service_dispatch and watches two places: answers_ holds what the
// service writes to its output, while dev_->events holds what the started node reports. Deliveries
// finish in the background and show up in the node's events or the journal, not in the answer to
// the command.
class CaptureCommandsTest : public testing::LinkHarness {
 protected:
  void SetUp() override {
    // The harness comes first, since the runtime and the device used below are taken from it.
    LinkHarness::SetUp();
    ::setenv("KORVEL_MIC_INPUT", testing::kToneInput, 1);
    ::unsetenv("KORVEL_FFMPEG");
    dev_ = &device("Стол");
    state_.data_dir = dev_->dir.path() / "core";
    // The sink holds its own share of the log instead of pointing at the fixture, so output that
    // arrives late still has somewhere to go.
    state_.output = make_sink([log = answers_](std::string text) { log->add(std::move(text)); });
    state_.link_slot = std::make_shared<LinkSlot>();
    // Links the service state to the running node, which is how a kept recording gets delivered.
    state_.link_slot->set(dev_->node);
    state_.name_cell = dev_->name;
    state_.tasks = rt_->executor();
    state_.commands = testing::host_command_index();
  }
  void TearDown() override {
    // state_ is a member and outlives this method, so the slot is let go here, before the harness
    // takes down what it refers to.
    state_.link_slot.reset();
    LinkHarness::TearDown();
  }
  // Returns just the answers added while the command was being dispatched. Later ones from
  // background work are not waited for, so an empty result means no immediate answer; use
  // answered() with eventually() for the rest.
  std::vector<Json> run(const Json& command) {
    const size_t before = answers_->texts().size();
    service_dispatch(state_, command.dump());
    std::vector<Json> out;
    auto texts = answers_->texts();
    for (size_t i = before; i < texts.size(); ++i) out.push_back(Json::parse(texts[i]));
    return out;
  }
  // Counts over the whole test, not since the last command. The "on" field is compared only when a
  // value is asked for, as other events need not have it.
  size_t answered(std::string_view type, std::optional<bool> on = std::nullopt) const {
    size_t n = 0;
    for (const auto& t : answers_->texts()) {
      Json e = Json::parse(t);
      if (e["type"] == type && (!on || e["on"] == *on)) ++n;
    }
    return n;
  }
  bool record_a_second(const std::string& name) {
    run({{"type", "mic_open"}, {"name", name}});
    // Counted after opening, so levels left from an earlier recording do not help: ten new ones
    // must arrive, which shows that sound is really coming in.
    const size_t levels = answered("mic_level");
    return eventually([&] { return answered("mic_level") >= levels + 10; }, std::chrono::seconds(15));
  }
  // A missing folder sets the error code and counts as 0 instead of throwing. Zero therefore also
  // holds before anything was recorded, and proves a clean-up only after a recording was made.
  size_t folders() const {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(state_.data_dir / "cache" / "mic", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }

  testing::JournalLog journal_;
  testing::TestDevice* dev_ = nullptr;
  std::shared_ptr<testing::EventLog> answers_ = std::make_shared<testing::EventLog>();
  ServiceState state_;
};

TEST_F(CaptureCommandsTest, AKeptRecordingGoesIntoTheCloudWithItsJournalLine) {
  ASSERT_TRUE(record_a_second("Заметка"));
  run({{"type", "mic_keep"}});
  // No immediate answer is expected: success is told later by the journal line and the toast.
  EXPECT_TRUE(run({{"type", "mic_stop"}, {"save", true}, {"duration", 1.2}, {"wave", Json::array({1, 2})}}).empty());
  ASSERT_TRUE(eventually([&] { return journal_.count("Запись с микрофона → Облако: «Заметка.ogg»") == 1; },
                         std::chrono::seconds(15)));
  EXPECT_EQ(journal_.find("Запись с микрофона → Облако: «Заметка.ogg»")["detail"], "с этого компьютера");
  // The toast is searched for the file name alone, so its other wording may change freely.
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : dev_->events->of("toast")) {
      if (std::string(e["text"]).find("«Заметка.ogg»") != std::string::npos) return true;
    }
    return false;
  }, std::chrono::seconds(15)));
  // The recording's folder goes once the Cloud has its copy.
  ASSERT_TRUE(eventually([&] { return folders() == 0; }));
}

TEST_F(CaptureCommandsTest, ChatTargetsAndLostRecordings) {
  // Nothing recorded: only a send into a chat reports the loss.
  auto lost = run({{"type", "mic_stop"}, {"save", true}, {"to", "chat:c1"}});
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0]["text"], "голосовое не записалось: запись оборвалась");
  // The same chat target without saving is a deliberate discard, so there is no loss to report.
  EXPECT_TRUE(run({{"type", "mic_stop"}, {"save", false}, {"to", "chat:c1"}}).empty());
  EXPECT_TRUE(run({{"type", "mic_stop"}, {"save", true}}).empty());

  // A contact the chat does not know: the chat's refusal, and the folder removed all the same.
  ASSERT_TRUE(record_a_second("Голос"));
  // The target has the chat prefix but an empty contact. The command is accepted without an
  // answer, and the refusal comes afterwards as an error event of the node.
  EXPECT_TRUE(run({{"type", "mic_stop"}, {"save", true}, {"to", "chat:"}}).empty());
  ASSERT_TRUE(eventually([&] { return !dev_->events->of("error").empty(); }, std::chrono::seconds(15)));
  const std::string text = dev_->events->of("error")[0]["text"];
  EXPECT_TRUE(text.starts_with("Голосовое не отправлено: ")) << text;
  ASSERT_TRUE(eventually([&] { return folders() == 0; }));

  // A video note without a chat target is discarded silently.
  EXPECT_TRUE(run({{"type", "cam_rec_stop"}, {"save", true}}).empty());
}

TEST_F(CaptureCommandsTest, AVideoNoteGoesToTheChatOrSaysWhyNot) {
  ::setenv("KORVEL_CAMERA_INPUT", "-re -f lavfi -i testsrc2=size=640x480:rate=30", 1);
  run({{"type", "cam_rec"}, {"name", "Привет"}});
  // Waits until the camera really runs; the pause after this would otherwise be partly spent on
  // starting ffmpeg.
  ASSERT_TRUE(eventually([&] { return answered("cam_state", true) == 1; }, std::chrono::seconds(15)));
  // Some seconds of picture for the file, as in the camera's own test.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(run({{"type", "cam_rec_stop"}, {"save", true}, {"to", "chat:"}, {"duration", 2}}).empty());
  // The longer limit covers finishing the video file as well, since the refusal comes after the
  // stop has been processed.
  ASSERT_TRUE(eventually([&] { return !dev_->events->of("error").empty(); }, std::chrono::seconds(20)));
  const std::string text = dev_->events->of("error")[0]["text"];
  EXPECT_TRUE(text.starts_with("Видеосообщение не отправлено: ")) << text;
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    // is_empty gives false when it fails, so a missing folder does not pass: "vnote" must exist
    // and hold nothing, which means the note's own folder was removed even though the chat refused
    // it.
    return fs::is_empty(state_.data_dir / "cache" / "vnote", ec);
  }));
}

}  // namespace
}  // namespace korvel
