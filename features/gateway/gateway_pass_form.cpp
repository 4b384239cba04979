// The guest pass form of "gw_pass_save": the form the user edited, checked rule by rule,
// as the conditions of a pass.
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

constexpr size_t kNameMax = 64;
constexpr size_t kTextMax = 64;
constexpr uint64_t kDevicesMax = 5;

Error type_error(std::string_view path, std::string_view expected) {
  return Error(ErrorKind::kParse, fmt::format("{}: ожидается {}", path, expected));
}

template <typename T>
Result<std::optional<T>> opt_unsigned(const Json& o, std::string_view key, std::string_view path) {
  if (!o.contains(key) || o[std::string(key)].is_null()) return std::optional<T>{};
  auto v = json::read_integer<T>(o[std::string(key)], key);
  if (!v) return fail(type_error(fmt::format("{}.{}", path, key), "целое без знака"));
  return std::optional<T>{*v};
}

Result<std::string> text_field(const Json& o, std::string_view key, std::string_view path) {
  if (!o.contains(key)) return std::string();
  if (!o[std::string(key)].is_string()) return fail(type_error(fmt::format("{}.{}", path, key), "текст"));
  return o[std::string(key)].get<std::string>();
}

Result<const Json*> object_field(const Json& o, std::string_view key) {
  static const Json kEmpty = Json::object();
  if (!o.contains(key)) return &kEmpty;
  if (!o[std::string(key)].is_object()) return fail(type_error(key, "объект"));
  return &o[std::string(key)];
}

Result<std::vector<std::string>> text_list(const Json& o, std::string_view key, std::string_view path) {
  std::vector<std::string> out;
  if (!o.contains(key)) return out;
  const Json& v = o[std::string(key)];
  if (!v.is_array()) return fail(type_error(fmt::format("{}.{}", path, key), "список"));
  for (const auto& item : v) {
    if (!item.is_string()) return fail(type_error(fmt::format("{}.{}", path, key), "список текстов"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The form's fields of a pass; a missing "id" or a field of the wrong type is an error
// naming it.
Result<Pass> read_form(const Json& v) {
  if (!v.is_object()) return fail(type_error("пропуск", "объект"));
  if (!v.contains("id")) return fail(ErrorKind::kParse, "нет поля «id»");
  Pass p;
  p.id = TRY(text_field(v, "id", "пропуск"));
  p.name = TRY(text_field(v, "name", "пропуск"));
  const Json* devices = TRY(object_field(v, "devices"));
  p.devices.max = TRY(opt_unsigned<uint8_t>(*devices, "max", "devices")).value_or(0);
  p.devices.kinds = TRY(text_list(*devices, "kinds", "devices"));
  if (devices->contains("confirm")) {
    if (!(*devices)["confirm"].is_boolean()) return fail(type_error("devices.confirm", "да или нет"));
    p.devices.confirm = (*devices)["confirm"].get<bool>();
  }
  const Json* traffic = TRY(object_field(v, "traffic"));
  p.traffic.limit_bytes = TRY(opt_unsigned<uint64_t>(*traffic, "limit_bytes", "traffic"));
  p.traffic.period = TRY(text_field(*traffic, "period", "traffic"));
  const Json* speed = TRY(object_field(v, "speed"));
  p.speed.down_kbps = TRY(opt_unsigned<uint32_t>(*speed, "down_kbps", "speed"));
  p.speed.up_kbps = TRY(opt_unsigned<uint32_t>(*speed, "up_kbps", "speed"));
  const Json* valid = TRY(object_field(v, "valid"));
  p.valid.from = TRY(opt_unsigned<uint64_t>(*valid, "from", "valid"));
  p.valid.to = TRY(opt_unsigned<uint64_t>(*valid, "to", "valid"));
  if (v.contains("schedule")) {
    if (!v["schedule"].is_array()) return fail(type_error("schedule", "список"));
    for (const auto& s : v["schedule"]) {
      if (!s.is_object()) return fail(type_error("schedule", "список объектов"));
      Slot slot;
      if (s.contains("days")) {
        if (!s["days"].is_array()) return fail(type_error("schedule.days", "список"));
        for (const auto& d : s["days"]) {
          auto day = json::read_integer<uint8_t>(d, "schedule.days");
          if (!day) return fail(type_error("schedule.days", "байты"));
          slot.days.push_back(*day);
        }
      }
      slot.from = TRY(text_field(s, "from", "schedule"));
      slot.to = TRY(text_field(s, "to", "schedule"));
      p.schedule.push_back(std::move(slot));
    }
  }
  p.tz = TRY(text_field(v, "tz", "пропуск"));
  p.contact = TRY(text_field(v, "contact", "пропуск"));
  return p;
}

}  // namespace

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
      if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
  };
  auto h = number(t.substr(0, colon));
  auto m = number(t.substr(colon + 1));
  if (!h || !m || *h > 24 || *m > 59 || (*h == 24 && *m != 0)) return std::nullopt;
  return *h * 60 + *m;
}

Result<Pass> gw_pass_from_json(const Json& form) {
  const std::string name(trim_unicode_space(form.is_object() && form.contains("name") && form["name"].is_string()
                                                ? form["name"].get_ref<const std::string&>()
                                                : std::string_view()));
  if (name.empty()) return fail(ErrorKind::kInvalid, "укажите, кому пропуск");
  if (utf8_count(name) > kNameMax) return fail(ErrorKind::kInvalid, "имя длиннее 64 символов");
  Json inter{{"id", ""}, {"name", name}};
  for (std::string_view k : {"devices", "traffic", "speed", "valid", "schedule", "tz", "contact"}) {
    if (form.contains(k) && !form[std::string(k)].is_null()) inter[std::string(k)] = form[std::string(k)];
  }
  auto read = read_form(inter);
  if (!read) return fail(ErrorKind::kInvalid, "пропуск не разобран: {}", read.error().message());
  Pass p = std::move(*read);
  if (p.devices.max < 1 || p.devices.max > kDevicesMax) {
    return fail(ErrorKind::kInvalid, "устройств — от 1 до {}", kDevicesMax);
  }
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
  if (p.valid.from && p.valid.to && *p.valid.to <= *p.valid.from) {
    return fail(ErrorKind::kInvalid, "срок: «по» раньше «с»");
  }
  for (auto& slot : p.schedule) {
    std::set<uint8_t> days;
    for (uint8_t d : slot.days) {
      if (d >= 1 && d <= 7) days.insert(d);
    }
    if (days.empty()) return fail(ErrorKind::kInvalid, "в расписании выберите дни");
    slot.days.assign(days.begin(), days.end());
    auto from = gw_schedule_slot(slot.from), to = gw_schedule_slot(slot.to);
    if (!from || !to) return fail(ErrorKind::kInvalid, "время в расписании — ЧЧ:ММ");
    if (*from == *to) return fail(ErrorKind::kInvalid, "в расписании начало и конец совпадают");
  }
  p.tz = utf8_cut(p.tz, kTextMax);
  p.contact = utf8_cut(p.contact, kTextMax);
  return p;
}

}  // namespace korvel::gw
