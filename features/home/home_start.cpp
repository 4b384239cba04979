// The start of the home part and the pairing code of a headless node without an owner.
#include <cstdio>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/runtime.h"
#include "core/config.h"
#include "core/link/devices.h"
#include "core/link/node.h"
#include "core/link/node_time.h"
#include "core/link/own_devices.h"
#include "core/link/pairing.h"
#include "features/home/home.h"
#include "features/home/home_internal.h"
#include "platform/p2p/ticket.h"

namespace korvel {
namespace {

constexpr std::size_t kPairFileCap = 4096;

// The code the file holds, carried over as it stands (trimmed); else a new code.
std::string pair_code_for(const std::filesystem::path& file) {
  if (auto text = read_file(file, kPairFileCap)) {
    if (auto code = pair_link_tail(*text)) return *code;
  }
  return new_pairing_code();
}

Status pair_file_write(std::filesystem::path file, std::string text) { return write_secret_file(file, text); }

void pair_file_remove(std::filesystem::path file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

void show_pairing(const std::string& link) {
  auto qr = render_terminal_qr(link);
  std::string out = fmt::format(
      "\nKorvel Veko: сервер ещё не привязан к владельцу.\n"
      "Отсканируйте QR в Korvel Mirel («Устройства» → «Добавить») или вставьте код в Korvel Veko.\n"
      "Первое привязанное устройство станет владельцем этого сервера.\n"
      "{}\n{}\n\n",
      qr ? *qr : std::string(), link);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::optional<std::string> pair_link_tail(std::string_view text) {
  if (text.find("?pair=") == std::string_view::npos) return std::nullopt;
  std::string code = pair_text_split(text).code;
  if (code.empty()) return std::nullopt;
  return code;
}

asio::awaitable<void> home_pair_code_task(Link node) {
  const std::filesystem::path file = node->data_dir / "pair.txt";
  if (!own_device_ids(*node).empty()) {
    co_await run_blocking(pair_file_remove, file);
    co_return;
  }
  p2p::Endpoint endpoint = node->endpoint;
  // The ticket is taken once the endpoint is on line (its relay connected), so that it
  // carries the addresses the relay saw; without that within the bound it goes as it is.
  (void)co_await endpoint.wait_online(std::chrono::duration_cast<std::chrono::milliseconds>(kHomeOnlineWait));
  std::string code = co_await run_blocking(pair_code_for, file);
  // The endpoint's own ticket, as the pairing QR carries it.
  const std::string link = fmt::format("{}?pair={}", p2p::Ticket::format(endpoint.node_addr()), code);
  Status written = co_await run_blocking(pair_file_write, file, link + "\n");
  if (!written) {
    node->env->log(fmt::format("home: pair.txt не записан: {}", written.error().long_text()));
    co_return;
  }
  show_pairing(link);
  node->env->log("home: ждёт привязки владельца — код в pair.txt");
}

void home_start(const Link& node) {
  HomeFeatureState& st = home_state(*node);
  {
    std::lock_guard lock(st.started_mu);
    if (!st.started) st.started = link_now_ms(*node);
  }
  if (node->env->headless()) spawn(node->executor, home_pair_code_task(node), "home pair code");
}

}  // namespace korvel
