/*
 * Answers each question about the hardware by reading small kernel files under the three root
 * paths and turning their text into a value. The helpers at the top turn a missing or malformed
 * file into an empty string, an empty list or no value, so the readers above them pick a fallback
 * instead of failing. SysfsFacts keeps nothing but its roots, so each call reads the present state
 * afresh. MemoryFacts answers from fields guarded by one mutex, which its setters fill.
 */
#include "platform/os/device_facts.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>
#include <vector>

namespace korvel {
namespace {

namespace fs = std::filesystem;

// The first line of a small sysfs file, trimmed; "" when it cannot be read.
std::string read_line(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  size_t b = line.find_first_not_of(" \t\r\n");
  size_t e = line.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : line.substr(b, e - b + 1);
}

// The whole trimmed line has to be a decimal number: "80" gives 80, while "80%", "+5", an empty
// line or a value too big for long gives none.
std::optional<long> read_int(const fs::path& p) {
  std::string s = read_line(p);
  long v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Sorted because a directory is listed in no fixed order, and power() depends on which battery
// comes first. A missing directory gives an empty list, and an error midway ends the list there.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Whether the device file offers video capture; none when it cannot be asked.
std::optional<bool> device_captures(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  v4l2_capability cap{};
  int rc = ::ioctl(fd, VIDIOC_QUERYCAP, &cap);
  ::close(fd);
  if (rc != 0) return std::nullopt;
  // On a driver that fills device_caps, capabilities describes the whole physical device and
  // device_caps just this node. Using the former would let a metadata node pass for a camera.
  uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  return (caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) != 0;
}

}  // namespace

PowerSupplyReading SysfsFacts::power() {
  PowerSupplyReading r;
  bool mains_known = false;
  std::string battery_status;
  for (const auto& dir : entries(sys_ / "class" / "power_supply")) {
    const std::string type = read_line(dir / "type");
    if (type == "Mains" || type == "USB") {
      // Set even when the supply is offline: an unplugged adapter is an answer too, and it keeps
      // the battery status below from being consulted.
      mains_known = true;
      if (read_int(dir / "online").value_or(0) == 1) r.on_mains = true;
      continue;
    }
    // The first system battery in path order wins, so with BAT0 and BAT1 the charge and status are
    // those of BAT0.
    if (type != "Battery" || read_line(dir / "scope") == "Device" || r.has_battery) continue;
    r.has_battery = true;
    if (auto cap = read_int(dir / "capacity"); cap && *cap >= 0 && *cap <= 100) {
      r.percent = static_cast<uint8_t>(*cap);
    }
    battery_status = read_line(dir / "status");
  }
  if (!mains_known && r.has_battery) {
    r.on_mains = battery_status == "Charging" || battery_status == "Full" || battery_status == "Not charging";
  }
  return r;
}

uint32_t SysfsFacts::cameras() {
  uint32_t n = 0;
  for (const auto& dir : entries(sys_ / "class" / "video4linux")) {
    const std::string name = dir.filename().string();
    if (name.rfind("video", 0) != 0) continue;
    if (read_int(dir / "index").value_or(0) != 0) continue;  // metadata and secondary nodes
    // A node that cannot be opened or queried, for instance for lack of permission, still counts
    // as a camera.
    if (device_captures(dev_ / name).value_or(true)) ++n;
  }
  return n;
}

std::string SysfsFacts::default_route_interface() {
  std::ifstream in(proc_ / "net" / "route");
  std::string line;
  std::string best;
  unsigned long best_metric = std::numeric_limits<unsigned long>::max();
  if (!std::getline(in, line)) return {};  // heading
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    if (!(f >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    // Addresses and masks are eight hex digits here; a default route has both at zero.
    if (dest != "00000000" || mask != "00000000") continue;
    unsigned long m = 0;
    auto [p, ec] = std::from_chars(metric.data(), metric.data() + metric.size(), m);
    if (ec != std::errc() || p != metric.data() + metric.size()) continue;
    // The strict comparison keeps the earlier line on a tie: metrics 600, 100, 100 pick the second
    // line. The empty check lets in a first route whose metric equals the starting maximum.
    if (best.empty() || m < best_metric) {
      best = iface;
      best_metric = m;
    }
  }
  return best;
}

std::string SysfsFacts::default_route_link() {
  const std::string iface = default_route_interface();
  // The name becomes a path component below, so one that could lead out of class/net is turned
  // away first.
  if (iface.empty() || iface.find('/') != std::string::npos || iface == "." || iface == "..") return "unknown";
  const fs::path dir = sys_ / "class" / "net" / iface;
  if (!path_exists(dir)) return "unknown";
  // Tested before "type", since Wi-Fi interfaces commonly report the Ethernet type 1 as well and
  // would come out as "wired".
  if (path_exists(dir / "wireless") || path_exists(dir / "phy80211")) return "wifi";
  {
    std::ifstream in(dir / "uevent");
    for (std::string l; std::getline(in, l);) {
      if (l == "DEVTYPE=wwan") return "cellular";
    }
  }
  std::error_code ec;
  // Entries of class/net are links into the device tree; the resolved path is what shows whether
  // an interface is virtual. Bridges, for example, also report type 1.
  fs::path real = fs::canonical(dir, ec);
  if (!ec && real.string().find("/devices/virtual/") != std::string::npos) return "unknown";
  return read_int(dir / "type").value_or(0) == 1 ? "wired" : "unknown";
}

uint64_t SysfsFacts::uptime_ms() {
  timespec ts{};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  // Whole milliseconds, rounded down: 12 s and 345,678,901 ns give 12,345.
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000;
}

PowerSupplyReading MemoryFacts::power() {
  std::lock_guard lock(mu_);
  ++power_reads_;
  return power_;
}

uint32_t MemoryFacts::cameras() {
  std::lock_guard lock(mu_);
  return cameras_;
}

std::string MemoryFacts::default_route_link() {
  std::lock_guard lock(mu_);
  return link_;
}

// One lock covers all three values, so no reader meets a half-finished update.
void MemoryFacts::set(PowerSupplyReading power, uint32_t cameras, std::string link) {
  std::lock_guard lock(mu_);
  power_ = power;
  cameras_ = cameras;
  link_ = std::move(link);
}

uint64_t MemoryFacts::uptime_ms() {
  std::lock_guard lock(mu_);
  return uptime_ms_;
}

void MemoryFacts::set_uptime_ms(uint64_t ms) {
  std::lock_guard lock(mu_);
  uptime_ms_ = ms;
}

int MemoryFacts::power_reads() const {
  std::lock_guard lock(mu_);
  return power_reads_;
}

}  // namespace korvel
