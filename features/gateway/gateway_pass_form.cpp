// The guest pass form of "gw_pass_save": the form the user edited, read as a stored pass
// is and then checked rule by rule, as the conditions of a pass.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "core/service/service_helpers.h"
#include "features/gateway/gateway_internal.h"

namespace korvel::gw {
namespace {

using Json = nlohmann::json;

// Counted in characters, not bytes: a name of 64 Cyrillic letters takes 128 bytes and is accepted.
// A longer name is refused, whereas an overlong time zone or contact is cut.
constexpr size_t kNameMax = 64;
constexpr size_t kTextMax = 64;
constexpr uint64_t kDevicesMax = 5;

}  // namespace

// Gives minutes since midnight: "09:30" is 570 and "24:00" is 1440, the end of the day. One-digit
// parts are accepted, so "9:5" is 545. A second colon or a space around the colon lands in a
// number part and yields nullopt.
std::optional<uint32_t> gw_schedule_slot(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  const size_t colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Digits after at most one "+", within 32 bits.
  auto number = [](std::string_view s) -> std::optional<uint32_t> {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      // Checked after every digit, so `v` is within 32 bits before each multiplication and the
      // 64-bit sum can't overflow, however long the input.
      if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
  };
  auto h = number(t.substr(0, colon));
  auto m = number(t.substr(colon + 1));
  // Hour 24 is allowed only with zero minutes, so "24:01" is refused.
  if (!h || !m || *h > 24 || *m > 59 || (*h == 24 && *m != 0)) return std::nullopt;
  return *h * 60 + *m;
}

Result<Pass> gw_pass_from_json(const Json& form) {
  // A form that isn't an object, or whose name is missing or not a string, ends up with an empty
  // name and is refused just below. From there on the form is known to be an object.
  const std::string name(trim_unicode_space(form.is_object() && form.contains("name") && form["name"].is_string()
                                                ? form["name"].get_ref<const std::string&>()
                                                : std::string_view()));
  if (name.empty()) return fail(ErrorKind::kInvalid, "укажите, кому пропуск");
  if (utf8_count(name) > kNameMax) return fail(ErrorKind::kInvalid, "имя длиннее 64 символов");
  // Only the name and the fields listed below are taken over, so an id, key or counter sent in the
  // form never reaches the pass. A null field counts as absent.
  Json inter{{"id", ""}, {"name", name}};
  for (std::string_view k : {"devices", "traffic", "speed", "valid", "schedule", "tz", "contact"}) {
    if (form.contains(k) && !form[std::string(k)].is_null()) inter[std::string(k)] = form[std::string(k)];
  }
  // Read by the stored passes' own reader: its refusal, in its words, is what the user sees.
  auto read = jrec::from_value<Pass>(inter);
  if (!read) return fail(ErrorKind::kInvalid, "пропуск не разобран: {}", read.error().message());
  Pass p = std::move(*read);
  if (p.devices.max < 1 || p.devices.max > kDevicesMax) {
    return fail(ErrorKind::kInvalid, "устройств — от 1 до {}", kDevicesMax);
  }
  // The set drops repeats and sorts, and unknown kinds are skipped without an error: phone, tv,
  // computer, phone becomes computer, phone. The form is refused only when nothing is left.
  std::set<std::string> kinds;
  for (const auto& k : p.devices.kinds) {
    if (k == "computer" || k == "tablet" || k == "phone") kinds.insert(k);
  }
  if (kinds.empty()) return fail(ErrorKind::kInvalid, "выберите, какие устройства можно подключать");
  p.devices.kinds.assign(kinds.begin(), kinds.end());
  if (p.traffic.period.empty()) p.traffic.period = "total";
  static const std::set<std::string> kPeriods = {"day", "week", "total", "month"};
  if (!kPeriods.contains(p.traffic.period)) return fail(ErrorKind::kInvalid, "неизвестный период лимита");
  if (p.traffic.limit_bytes && *p.traffic.limit_bytes == 0) return fail(ErrorKind::kInvalid, "лимит трафика — больше нуля");
  if ((p.speed.down_kbps && *p.speed.down_kbps == 0) || (p.speed.up_kbps && *p.speed.up_kbps == 0)) {
    return fail(ErrorKind::kInvalid, "потолок скорости — больше нуля");
  }
  // Either end may be absent. Equal ends are refused too, as the range would be empty.
  if (p.valid.from && p.valid.to && *p.valid.to <= *p.valid.from) {
    return fail(ErrorKind::kInvalid, "срок: «по» раньше «с»");
  }
  for (auto& slot : p.schedule) {
    // Days outside 1 to 7 are dropped and the rest sorted without repeats: 7, 1, 1, 9 becomes 1,
    // 7.
    std::set<uint8_t> days;
    for (uint8_t d : slot.days) {
      if (d >= 1 && d <= 7) days.insert(d);
    }
    if (days.empty()) return fail(ErrorKind::kInvalid, "в расписании выберите дни");
    slot.days.assign(days.begin(), days.end());
    auto from = gw_schedule_slot(slot.from), to = gw_schedule_slot(slot.to);
    if (!from || !to) return fail(ErrorKind::kInvalid, "время в расписании — ЧЧ:ММ");
    // Only equal times are refused. A slot from 22:00 to 06:00 (1320 and 360) passes, as does
    // 00:00 to 24:00 (0 and 1440).
    if (*from == *to) return fail(ErrorKind::kInvalid, "в расписании начало и конец совпадают");
  }
  p.tz = utf8_cut(p.tz, kTextMax);
  p.contact = utf8_cut(p.contact, kTextMax);
  return p;
}

}  // namespace korvel::gw
