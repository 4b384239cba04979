// A status icon with a menu in the desktop's tray. The system form is a
// StatusNotifierItem through libayatana-appindicator and GTK; MemoryIndicator is the
// stand-in for tests.
//
// Thread safety: an Indicator is used by one thread only (GTK's rule), the one that made
// it. MemoryIndicator may also be read from other threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

struct IndicatorEntry {
  enum class Kind { kLabel, kSeparator, kItem };
  Kind kind = Kind::kLabel;
  std::string text;
  uint32_t id = 0;  // kItem only: what take_chosen reports

  bool operator==(const IndicatorEntry&) const = default;
};

class Indicator {
 public:
  virtual ~Indicator() = default;
  // Replaces the menu; labels are shown disabled.
  virtual void set_menu(const std::vector<IndicatorEntry>& entries) = 0;
  // The text hosts show for the icon (the indicator has no tooltip of its own).
  virtual void set_title(std::string_view title) = 0;
  // Shown (active) or hidden from the tray (passive).
  virtual void set_active(bool active) = 0;
  // Runs the desktop's pending events; the ids of the items chosen since the last call.
  virtual std::vector<uint32_t> take_chosen() = 0;
};

// Why no icon can be shown here (no graphical session, no session bus that answers, GTK
// or the indicator library not installed, no access to the display), or nothing when one
// can. Opens those libraries (only once a session is there) and initialises GTK on the
// calling thread when it can.
std::optional<std::string> desktop_session_missing();

// The icon `id`, its picture "<id>.png" looked up in `icon_dir`. REQUIRES:
// desktop_session_missing() gave nothing on this thread.
std::unique_ptr<Indicator> make_app_indicator(std::string_view id, const std::filesystem::path& icon_dir);

class MemoryIndicator final : public Indicator {
 public:
  void set_menu(const std::vector<IndicatorEntry>& entries) override;
  void set_title(std::string_view title) override;
  void set_active(bool active) override;
  std::vector<uint32_t> take_chosen() override;

  // As if the person chose the item `id`.
  void choose(uint32_t id);
  std::vector<IndicatorEntry> menu() const;
  std::string title() const;
  bool active() const;

 private:
  mutable std::mutex mu_;
  std::vector<IndicatorEntry> menu_;
  std::string title_;
  bool active_ = false;
  std::vector<uint32_t> chosen_;
};

}  // namespace korvel
