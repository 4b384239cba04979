/*
 * Checks both directions of the link's error answers: JSON from a peer read into an Error with a
 * message and a code, and an Error written back as JSON. Reading takes the code from the answer's
 * own field when that is a string, and otherwise from known wording inside the error text. The
 * tests run on plain JSON values, with no node or network, and the last one sends an error through
 * both directions to show that its code survives.
 */
#include "core/link/peer_answer.h"

#include <gtest/gtest.h>

#include "core/link/own_request.h"

namespace korvel {
namespace {

using Json = nlohmann::json;

// Each entry pairs wording to look for with the code it stands for. The shared unknown-request
// wording is left out on purpose, since answer_error knows it without this table.
constexpr FixedText kFixed[] = {{"вы не в контактах", "not_contact"}, {"неизвестный вид сообщения", "unknown_message_kind"}};

TEST(PeerAnswerTest, AnAnswersErrorCarriesItsCodeAndTheFixedTextsOfPeersWithoutOne) {
  const struct {
    const char* name;
    Json answer;
    std::optional<std::string> text;  // nullopt: no failure
    // Empty when the failure has no code; not compared in rows that expect no failure.
    std::string code;
  } cases[] = {
      {"the code beside the text wins over the words", {{"error", "вы не в контактах"}, {"code", "drifted"}}, "вы не в контактах", "drifted"},
      {"a code with words of another kind", {{"error", "что-то новое"}, {"code", "unknown_request"}}, "что-то новое", "unknown_request"},
      {"a peer without codes: the protocol's fixed text", {{"error", "вы не в контактах"}}, "вы не в контактах", "not_contact"},
      {"a fixed text followed by the kind", {{"error", "неизвестный вид сообщения «poll»"}}, "неизвестный вид сообщения «poll»", "unknown_message_kind"},
      {"the shared unknown kind of every protocol", {{"error", "неизвестный запрос «devices»"}}, "неизвестный запрос «devices»", "unknown_request"},
      {"a fixed text within other words", {{"error", "отказ: вы не в контактах"}}, "отказ: вы не в контактах", "not_contact"},
      {"any other text has no code", {{"error", "диск полон"}}, "диск полон", ""},
      {"a code that is no text is none", {{"error", "диск полон"}, {"code", 7}}, "диск полон", ""},
      {"an error that is no text is no failure", {{"error", 5}}, std::nullopt, ""},
      {"a null error is no failure", {{"error", nullptr}, {"ok", true}}, std::nullopt, ""},
      {"an answer without error", {{"ok", true}}, std::nullopt, ""},
      {"an answer that is no object", Json::array({"error"}), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Error> e = answer_error(c.answer, kFixed);
    // Must stop the test on a mismatch: past the next line both optionals are dereferenced, and
    // c.text is known to be set only because the two agree.
    ASSERT_EQ(e.has_value(), c.text.has_value());
    if (!e) continue;
    EXPECT_TRUE(e->is(ErrorKind::kRefused));
    EXPECT_EQ(e->message(), *c.text);
    EXPECT_EQ(e->code(), c.code);
  }
  // Without a protocol's own texts, only the shared one stands for a code.
  EXPECT_EQ(answer_error(Json{{"error", "отказ: неизвестный запрос «x»"}})->code(), "unknown_request");
  // The same words gave not_contact in the table above, so that code comes from the texts passed
  // in.
  EXPECT_EQ(answer_error(Json{{"error", "вы не в контактах"}})->code(), "");
  EXPECT_EQ(answer_error(Json{{"error", "неизвестный запрос «x»"}})->code(), "unknown_request");
}

// An own device of a version without codes answers in its own words; those the own-device
// requests act on stand for their codes.
TEST(PeerAnswerTest, OwnDevicesWithoutCodesAreReadByTheTextsOfTheLink) {
  const struct {
    const char* error;
    // Empty for near misses: «неизвестная ошибка» shares only its first word with the known texts.
    std::string code;
  } cases[] = {
      {"устройство не добавлено — отсканируйте QR заново", "not_own_device"},
      {"неизвестный запрос «chat_sync»", "unknown_request"},
      {"неизвестная команда «chat_sync»", "unknown_request"},
      {"отказ: неизвестная команда", "unknown_request"},
      {"неизвестная ошибка", ""},
      {"Облако закрыто — введите PIN", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto answer = own_answer_checked(Json{{"error", c.error}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message(), c.error);
    EXPECT_EQ(answer.error().code(), c.code);
  }
  // An answer without an error comes through unchanged.
  EXPECT_EQ(*own_answer_checked(Json{{"ok", true}}), (Json{{"ok", true}}));
}

TEST(PeerAnswerTest, AnUnknownKindIsAnsweredWithItsCodeAndReadBackAsIt) {
  const Error e = unknown_request("zone\x1b[31m_sync\n" + std::string(100, 'k'));
  // The escape and the newline each become a space, so the cleaned prefix is 15 characters; with
  // 49 of the 100 k's the kind is cut at 64, and the closing quote still follows.
  EXPECT_EQ(e.code(), kCodeUnknownRequest);
  // The peer's kind comes back cleaned of control characters and cut.
  EXPECT_EQ(e.message(), "неизвестный запрос «zone [31m_sync " + std::string(49, 'k') + "»");
  const Json answer = error_answer_of(e);
  EXPECT_EQ(answer, (Json{{"error", e.message()}, {"code", "unknown_request"}}));
  EXPECT_TRUE(answer_error(answer)->has_code(kCodeUnknownRequest));
  // A failure without a code answers the text alone, as it always did.
  EXPECT_EQ(error_answer_of(Error(ErrorKind::kDenied, "нет")), (Json{{"error", "нет"}}));
  // wrap keeps the code for the callers further up.
  EXPECT_TRUE(e.wrap("синхронизация").has_code(kCodeUnknownRequest));
  // An error without a code doesn't match even the empty code.
  EXPECT_FALSE(Error(ErrorKind::kOther, "x").has_code(""));
}

}  // namespace
}  // namespace korvel
