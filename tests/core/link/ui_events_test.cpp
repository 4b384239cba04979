#include "core/link/ui_events.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/core/link/node_services.h"

namespace korvel {
namespace {

using nlohmann::json;
using testing::NodeServicesTest;

// Taps see only the types they name, and nothing while none of them listens; a tap that
// throws keeps neither the other taps nor the output from the event.
TEST(EventSinkTest, TapsSeeTheirTypesWhileListeningAndOutputGetsEverything) {
  bool listening = false;
  std::vector<json> seen;
  std::vector<std::string> out;
  std::vector<FeatureEventTap> taps;
  taps.push_back({{"a"}, [&listening] { return listening; }, [](const json&) { throw std::runtime_error("tap fault"); }});
  taps.push_back({{"a", "b"}, [&listening] { return listening; }, [&seen](const json& e) { seen.push_back(e); }});
  EventSink sink(make_sink([&out](std::string t) { out.push_back(std::move(t)); }), std::move(taps));

  listening = false;
  sink.emit(R"({"type":"b","n":0})");
  listening = true;
  const char* texts[] = {R"({"type":"a","n":1})", R"({"type":"b","n":2})", R"({"type":"ab"})",
                         R"({"type":1})",         "{broken",               R"({"kind":"a"})"};
  for (const char* t : texts) sink.emit(t);

  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[1], texts[0]);  // unchanged text
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["n"], 1);
  EXPECT_EQ(seen[1]["n"], 2);
}

TEST_F(NodeServicesTest, EventsAreCompactWithKeysInByteOrder) {
  dev_.events->clear();
  emit_ui_event(*node_, json{{"type", "x"}, {"text", "t"}});
  emit_error(*node_, "плохо");
  emit_toast(*node_, "готово");
  auto texts = dev_.events->texts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], R"({"text":"t","type":"x"})");
  EXPECT_EQ(texts[1], R"({"text":"плохо","type":"error"})");
  EXPECT_EQ(texts[2], R"({"text":"готово","type":"toast"})");
}

}  // namespace
}  // namespace korvel
