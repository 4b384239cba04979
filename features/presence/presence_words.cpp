// How the diagnosis names a contact's devices and their delivery priority to a person:
// by kind in words, never by a device id or a number.
#include <map>

#include <fmt/format.h>

#include "base/json.h"
#include "features/presence/presence_internal.h"

namespace korvel {

using Json = nlohmann::json;

namespace {

// A device's kind, or the app that names one when the kind is unknown.
constexpr std::pair<std::string_view, std::string_view> kWords[] = {
    {"pc", "компьютер"},     {"desktop", "компьютер"}, {"laptop", "ноутбук"}, {"server", "сервер"},
    {"nas", "NAS"},          {"phone", "телефон"},     {"tablet", "планшет"}, {"veko", "компьютер"},
    {"mirel", "телефон"},
};

std::string_view word_of(const Json& element, const char* key) {
  const std::string value = json::text_or_empty(element, key);
  for (const auto& [k, word] : kWords) {
    if (k == value) return word;
  }
  return {};
}

}  // namespace

std::string presence_device_word(const Json& element) {
  std::string_view word = word_of(element, "kind");
  if (word.empty()) word = word_of(element, "app");
  return std::string(word.empty() ? std::string_view("устройство") : word);
}

std::vector<std::string> presence_device_names(const Json& list) {
  std::vector<std::string> words;
  std::map<std::string, int> count;
  if (list.is_array()) {
    for (const Json& e : list) {
      words.push_back(presence_device_word(e));
      ++count[words.back()];
    }
  }
  std::map<std::string, int> seen;
  for (std::string& w : words) {
    if (count[w] > 1) w = fmt::format("{} {}", w, ++seen[w]);
  }
  return words;
}

std::map<std::string, std::string> presence_device_names_by_id(const Json& list) {
  Json listed = Json::array();
  if (list.is_array()) {
    for (const Json& e : list) {
      if (e.is_object() && e.contains("id") && e["id"].is_string()) listed.push_back(e);
    }
  }
  const std::vector<std::string> names = presence_device_names(listed);
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < listed.size(); ++i) out.emplace(listed[i]["id"].get<std::string>(), names[i]);
  return out;
}

std::string presence_pri_words(uint64_t pri) {
  switch (pri) {
    case 5: return "человек сейчас за ним";
    case 4: return "работает от сети";
    case 3: return "на зарядке";
    case 2: return "от батареи";
    case 1: return "мобильная связь или мало заряда";
    default: return {};
  }
}

std::string presence_capitalized(std::string text) {
  if (text.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(text[0]);
    const auto b1 = static_cast<unsigned char>(text[1]);
    // Cyrillic а-п (D0 B0-BF) and р-я (D1 80-8F) to А-Я (D0 90-AF).
    if (b0 == 0xD0 && b1 >= 0xB0 && b1 <= 0xBF) {
      text[1] = static_cast<char>(b1 - 0x20);
    } else if (b0 == 0xD1 && b1 >= 0x80 && b1 <= 0x8F) {
      text[0] = static_cast<char>(0xD0);
      text[1] = static_cast<char>(b1 + 0x20);
    }
  }
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

}  // namespace korvel
