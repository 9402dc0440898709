/*
 * Mostly thin adapters over the host's own path, id, text and URL code, so the application needs
 * no second implementation of these rules. Where an underlying call fails, the caller gets nullopt
 * and the reason is dropped.
 */
#include "ffi/common_rules.hpp"

#include "conn/device_id.hpp"
#include "core/js/js_text.hpp"
#include "core/js/node_error.hpp"
#include "ffi/run.hpp"
#include "host/host.hpp"
#include "url/percent.hpp"
#include "url/url.hpp"

namespace qvn::ffi {

std::optional<std::filesystem::path> support_dir() {
  const auto home = run::home_folder();
  if (!home) return std::nullopt;
  return host::support_dir(*home);
}

std::optional<std::string> real_path(std::string_view path) {
  auto resolved = device_id::node_realpath_sync(path);
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

std::optional<std::string> random_uuid() {
  auto uuid = device_id::uuid_v4();
  if (!uuid) return std::nullopt;
  return std::move(*uuid);
}

std::optional<int> error_number(std::string_view error_text) {
  const auto colon = error_text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view name = error_text.substr(0, colon);
  // Linux's error numbers stay well below 256.
  for (int number = 1; number < 256; ++number) {
    // The lookup goes from number to name, so the name is found by trying the numbers in turn:
    // "ENOENT: no such file" is cut to "ENOENT" and matches at 2.
    if (node_error::code(number) == name) return number;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view text) noexcept { return js_text::js_trim(text); }

bool is_web_address(std::string_view text) {
  const auto url = Url::parse(text);
  return url && (url->scheme() == "http" || url->scheme() == "https");
}

std::string encode_component(std::string_view text) { return percent::encode(text, percent::kComponent); }

}  // namespace qvn::ffi
