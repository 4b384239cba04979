/*
 * Drives the chat file tasks on A's side and checks what reaches the window: the content as Base64
 * events, a copy to play, a copy to open, or an error text. A test sends a file, which leaves a
 * copy in A's out folder, then passes the message id to one task and reads the events it left. The
 * event list is shared and grows, so it has to be cleared before a task whose events are counted
 * or looked up. The last test stays with sending and checks which sources are refused.
 */
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "base/codec.h"
#include "features/chat_files/chat_files.h"
#include "tests/features/chat_files/chat_files_fixture.h"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;

// A WAV file of 0.2 s of silence, 8 kHz mono 16-bit.
std::string wav_bytes() {
  // 1600 samples at 8000 a second are 0.2 s, and two bytes each make 3200 bytes of data.
  const uint32_t samples = 1600, data = samples * 2;
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  // The RIFF size leaves out its own eight leading bytes, hence 36 + 3200 = 3236. The byte rate
  // 16000 is 8000 samples of 2 bytes.
  return "RIFF" + le32(36 + data) + "WAVEfmt " + le32(16) + le16(1) + le16(1) + le32(8000) + le32(16000) + le16(2) +
         le16(16) + "data" + le32(data) + std::string(data, '\0');
}

class ChatFileContentTest : public ChatFilesFixture {
 protected:
  void SetUp() override {
    ChatFilesFixture::SetUp();
    // 2^60 bytes is a reserve no test disk has, so B's automatic download stops at its space
    // check. A finished download would be confirmed to A, and A would then delete the copy these
    // tests read.
    chat_files_state(b())->auto_spare = uint64_t(1) << 60;  // B leaves A's copies alone
  }
  // The environment belongs to the whole process, so a fake ffmpeg left set would be picked up by
  // later tests.
  void TearDown() override {
    ::unsetenv("KORVEL_FFMPEG");
    ChatFilesFixture::TearDown();
  }
  // A's message carrying `bytes` under `name`.
  std::string send_bytes(const std::string& name, const std::string& bytes, Json options = nullptr) {
    // The file keeps `name` on disk because sending takes the message's file name from the path.
    // The check is an EXPECT since ASSERT cannot be used in a function that returns a value.
    const fs::path p = files_.path() / name;
    write_file(p, bytes);
    EXPECT_OK(drive(chatfile_send(link_a(), "borisid", p, options)));
    return last_sent_id();
  }
  // Gives the last data event, or null if the task sent none. For content sent in pieces that is
  // only the final piece. `fix` asks for the recording to be remade with ffmpeg.
  Json data_event(const std::string& id, bool fix) {
    a_->events->clear();
    drive(chatfile_data_task(link_a(), "borisid", id, fix));
    auto got = a_->events->of("comm_file_data");
    return got.empty() ? Json() : got.back();
  }
  // A folder that was never created counts as empty too.
  bool voice_dir_empty() {
    const fs::path dir = a().data_dir / "cache" / "voice";
    return !fs::exists(dir) || fs::is_empty(dir);
  }
  // The script must be executable, and each call overwrites both the file and the variable, so the
  // newest body is the one that runs.
  void fake_ffmpeg(const std::string& body) {
    const fs::path p = files_.path() / "ffmpeg";
    write_file(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    ::setenv("KORVEL_FFMPEG", p.c_str(), 1);
  }
  // Puts a record straight into A's list without sending, so a message can exist with no file
  // behind it.
  void add_message(Json m) {
    ASSERT_OK(chat_update(*chat_of(a()), "borisid", [m](Json& list, uint64_t&, Json&) -> Status {
      list.push_back(m);
      return {};
    }));
  }
};

// No fake is installed here, so the test needs a working ffmpeg on the machine.
TEST_F(ChatFileContentTest, RealFfmpegMakesOggOfAWav) {
  const std::string id = send_bytes("voice.wav", wav_bytes(), Json{{"media", "voice"}, {"duration", 0.2}});
  Json e = data_event(id, true);
  ASSERT_TRUE(e.contains("data")) << e.dump();
  EXPECT_EQ(e["mime"], "audio/ogg");
  auto ogg = base64_decode_text(e["data"].get<std::string>());
  ASSERT_OK(ogg);
  EXPECT_TRUE(ogg->starts_with("OggS"));
  EXPECT_TRUE(voice_dir_empty());
  EXPECT_TRUE(diag_has(" — окно не сыграло, переделываю"));
}

TEST_F(ChatFileContentTest, FfmpegFailuresAreToldAndLeaveNoTemporaryFile) {
  const std::string id = send_bytes("voice.wav", wav_bytes(), Json{{"media", "voice"}});
  // 300 ms keeps the `sleep 5` case short. The expected text names 20 s all the same, because it
  // does not follow this field.
  chat_files_state(a())->ffmpeg_limit = std::chrono::milliseconds(300);
  const std::string prefix = "движок окна запись не играет, а ffmpeg её не переделал: ";
  struct Case {
    std::string script, error;
  };
  // In order: a run past the limit, a failing exit whose stderr is trimmed and quoted, and a
  // successful exit whose four bytes are no recording. The last script finds its output path as
  // the final argument, less a `file:` prefix.
  const Case cases[] = {
      {"sleep 5", "ffmpeg не ответил за 20 с"},
      {"echo '  плохой вход ' >&2\nexit 3", "плохой вход"},
      {"for a; do last=$a; done; printf 'junk' > \"${last#file:}\"", "ffmpeg отдал пустую запись"},
  };
  for (const Case& c : cases) {
    fake_ffmpeg(c.script);
    Json e = data_event(id, true);
    EXPECT_EQ(e.value("error", ""), prefix + c.error) << c.script;
    EXPECT_TRUE(voice_dir_empty()) << c.script;
  }
}

TEST_F(ChatFileContentTest, LongContentIsSentInPiecesAndBadInputIsRefused) {
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8);
  // 368 640 bytes are exactly 491 520 Base64 characters: one event; a byte more, two.
  const std::string whole = send_bytes("a.png", png + std::string(368640 - 8, '\0'));
  Json one = data_event(whole, false);
  EXPECT_EQ(one["data"].get<std::string>().size(), 491520u);
  EXPECT_FALSE(one.contains("seq"));
  // 368 641 bytes need 122 881 groups of four characters, 491 524 in all, four more than one event
  // carries.
  const std::string split = send_bytes("b.png", png + std::string(368641 - 8, '\0'));
  a_->events->clear();
  drive(chatfile_data_task(link_a(), "borisid", split, false));
  auto pieces = a_->events->of("comm_file_data");
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0]["seq"], 0);
  EXPECT_EQ(pieces[1]["seq"], 1);
  EXPECT_EQ(pieces[1]["total"], 2);
  EXPECT_EQ(pieces[0]["mime"], "image/png");

  // Four bytes and seven make 11, one short of what recognition needs, so even a right signature
  // is refused.
  const std::string eleven = send_bytes("c.ogg", "OggS" + std::string(7, '\0'));
  EXPECT_EQ(data_event(eleven, false)["error"],
            "файл повреждён: это не картинка, не звук и не видео — попросите прислать его ещё раз");
  // 52 428 801 is 50 MiB and one byte. No such file exists, so the refusal rests on the size in
  // the record alone.
  add_message(Json{{"id", "huge1"}, {"kind", "file"}, {"size", 52428801}, {"out", true}});
  EXPECT_EQ(data_event("huge1", false)["error"], "запись слишком большая — откройте её кнопкой «Открыть»");
  // Without `out` the record is an incoming one, and nothing has been downloaded for it.
  add_message(Json{{"id", "in1"}, {"kind", "file"}, {"size", 5}});
  EXPECT_EQ(data_event("in1", false)["error"], "запись ещё не получена");
  EXPECT_EQ(data_event("bad-id", false)["error"], "сообщение без id");
}

// Playing the same message again reuses one path named by its id, unlike opening, which makes a
// new copy each time.
TEST_F(ChatFileContentTest, PlayWritesOneFilePerMessageAndRefusesPictures) {
  const std::string id = send_bytes("v.ogg", "OggS" + std::string(60, '\1'), Json{{"media", "voice"}});
  std::vector<std::string> paths;
  for (int i = 0; i < 2; ++i) {
    a_->events->clear();
    drive(chatfile_play_task(link_a(), "borisid", id));
    auto e = a_->events->of("comm_file_play");
    ASSERT_EQ(e.size(), 1u);
    paths.push_back(e[0].value("path", ""));
  }
  EXPECT_EQ(paths[0], paths[1]);
  EXPECT_EQ(fs::path(paths[0]), a().data_dir / "cache" / "open" / "play" / (id + ".ogg"));
  // At 23 bytes this is long enough to be recognised, so it is refused for being a picture and not
  // for its length.
  const std::string jpeg = send_bytes("p.jpg", "\xFF\xD8\xFF" + std::string(20, '\0'));
  a_->events->clear();
  drive(chatfile_play_task(link_a(), "borisid", jpeg));
  EXPECT_EQ(a_->events->of("comm_file_play").at(0)["error"], "запись повреждена: это не звук — попросите прислать её ещё раз");
}

TEST_F(ChatFileContentTest, OpenCopiesUnderFreshNamesAndShowsTheFolderOfAProgram) {
  const std::string report = send_bytes("report.pdf", "%PDF-1.4 report");
  std::vector<std::string> opened;
  for (int i = 0; i < 2; ++i) {
    a_->events->clear();
    drive(chatfile_open_task(link_a(), "borisid", report));
    auto e = a_->events->of("open_path");
    ASSERT_EQ(e.size(), 1u);
    opened.push_back(fs::path(e[0].value("path", "")).filename().string());
    EXPECT_EQ(e[0]["mime"], "application/pdf");
  }
  EXPECT_EQ(opened, (std::vector<std::string>{"report.pdf", "report (1).pdf"}));
  const fs::path copy = a().data_dir / "cache" / "open" / "report (1).pdf";
  // The comparison is exact: owner read and write only, with no execute bit on the copy.
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // For a program the event names the folder and gives the directory type, so the launcher itself
  // is not handed over to be opened.
  const std::string launcher = send_bytes("app.desktop", "[Desktop Entry]\nExec=sh\n");
  a_->events->clear();
  drive(chatfile_open_task(link_a(), "borisid", launcher));
  auto e = a_->events->of("open_path");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(fs::path(e[0].value("path", "")), a().data_dir / "cache" / "open");
  EXPECT_EQ(e[0]["mime"], "inode/directory");

  // Once the receiver confirmed it, the copy is gone.
  fs::remove(chatfile_out_dir(a()) / report);
  a_->events->clear();
  drive(chatfile_open_task(link_a(), "borisid", report));
  EXPECT_EQ(a_->events->of("error").at(0)["text"],
            "собеседник уже получил файл — у вас остался исходный файл, копии больше нет");
}

TEST_F(ChatFileContentTest, SendingChecksTheSourceSize) {
  const fs::path empty = files_.path() / "empty";
  write_file(empty, "");
  const fs::path folder = files_.path() / "folder";
  fs::create_directories(folder);
  const fs::path sparse = files_.path() / "sparse";
  {
    // Resizing sets the length without writing the data, so 2 GiB and one byte cost next to no
    // time or disk on file systems with sparse files.
    std::ofstream(sparse).close();
    fs::resize_file(sparse, 2147483649ull);
  }
  struct Case {
    fs::path path;
    std::string error;
  };
  const Case cases[] = {{empty, "пустой файл не отправить"},
                        {folder, "пустой файл не отправить"},
                        {sparse, "файл больше 2 ГБ — так не отправить"}};
  for (const Case& c : cases) {
    Status sent = drive(chatfile_send(link_a(), "borisid", c.path, nullptr));
    ASSERT_FALSE(sent) << c.path;
    EXPECT_EQ(sent.error().message(), c.error);
  }
  // The file is empty as well, yet the error is about the contact: that check comes before the
  // size.
  Status unknown = drive(chatfile_send(link_a(), "nobody", empty, nullptr));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "такого контакта нет");
  // A refused send must leave no copy behind; a missing out folder is as good as an empty one.
  EXPECT_FALSE(fs::exists(chatfile_out_dir(a())) && !fs::is_empty(chatfile_out_dir(a())));
}

}  // namespace
}  // namespace korvel::testing
