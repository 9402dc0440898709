/*
 * Picks the offered release out of the server's answer and tells whether an address may serve
 * updates. decide() takes this build's entry, checks the form of its three texts and only then
 * compares versions, so a malformed entry gives `none` even when its version is an old one.
 * isNewer() makes no such demand on its input, because the running version reaches it unchecked.
 * No state is kept between calls.
 */
#include "app/update_choice.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <vector>

#include "app/server_address.hpp"

namespace qvn::app {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_name_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '_';
}

// ^[0-9]+(\.[0-9]+)*$
bool valid_version(std::string_view v) {
  // Set by a digit and cleared by a dot, so a dot needs a digit before it and the text must end in
  // one: "1.", ".1", "1..2" and the empty text are refused.
  bool digit_seen = false;
  for (const char c : v) {
    if (is_digit(c)) {
      digit_seen = true;
    } else if (c == '.' && digit_seen) {
      digit_seen = false;
    } else {
      return false;
    }
  }
  return digit_seen;
}

// ^Quorvane-Code-[A-Za-z0-9._-]+\.tar(\.gz|\.xz)?$ (the machine's name, as in "x86_64", may be part)
bool valid_file(std::string_view f) {
  if (!f.starts_with(kImagePrefix)) return false;
  for (const std::string_view suffix : kImageSuffixes) {
    // At least one character must remain between prefix and suffix; the size test also keeps the
    // subtraction below from wrapping around.
    if (!f.ends_with(suffix) || f.size() <= kImagePrefix.size() + suffix.size()) continue;
    const auto middle = f.substr(kImagePrefix.size(), f.size() - kImagePrefix.size() - suffix.size());
    if (std::all_of(middle.begin(), middle.end(), is_name_char)) return true;
  }
  return false;
}

// ^[0-9A-Fa-f]{64}$
bool valid_sha256(std::string_view s) { return s.size() == 64 && std::all_of(s.begin(), s.end(), is_hex); }

// The pointer leads into `object` and is good only while that lives unchanged; a missing or
// non-text member gives null.
const std::string* text_member(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// A piece as a signed 64-bit number: an optional sign and decimal digits; anything else is 0.
std::int64_t piece_value(std::string_view piece) {
  // std::from_chars takes a minus but no plus, so the plus is removed first.
  if (!piece.empty() && piece.front() == '+') {
    piece.remove_prefix(1);
    if (!piece.empty() && piece.front() == '-') return 0;  // one sign at most
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // Stopping before the end counts as failure: "3rc" gives 0, not 3.
  if (piece.empty() || error != std::errc() || end != piece.data() + piece.size()) return 0;
  return value;
}

std::vector<std::int64_t> pieces(std::string_view v) {
  std::vector<std::int64_t> out;
  while (!v.empty()) {
    const auto dot = v.find('.');
    const auto piece = v.substr(0, dot);
    if (!piece.empty()) out.push_back(piece_value(piece));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

bool UpdateChoice::isNewer(std::string_view a, std::string_view b) {
  const auto x = pieces(a), y = pieces(b);
  for (std::size_t k = 0; k < std::max(x.size(), y.size()); ++k) {
    // The shorter version is filled up with zeros, so 1.2 equals 1.2.0; pieces compare as numbers,
    // so 1.10 is newer than 1.9.
    const std::int64_t p = k < x.size() ? x[k] : 0, q = k < y.size() ? y[k] : 0;
    if (p != q) return p > q;
  }
  return false;
}

UpdateChoice UpdateChoice::decide(const nlohmann::json* payload, std::string_view current) {
  if (payload == nullptr || !payload->is_object()) return {};
  const auto release = payload->find(std::string(kReleaseMember));
  if (release == payload->end() || !release->is_object()) return {};
  const auto* version = text_member(*release, "version");
  const auto* file = text_member(*release, "file");
  const auto* sha256 = text_member(*release, "sha256");
  if (version == nullptr || file == nullptr || sha256 == nullptr) return {};
  if (!valid_version(*version) || !valid_file(*file) || !valid_sha256(*sha256)) return {};
  // An offered release older than the running version ends here too.
  if (!isNewer(*version, current)) return {Kind::upToDate, {}, {}, {}};
  return {Kind::available, *version, *file, *sha256};
}

bool isSecureOrigin(std::string_view address) {
  const auto parts = parse_server_address(address);
  if (!parts || parts->host.empty()) return false;
  if (parts->scheme == "https") return true;
  std::string host = parts->host;
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return host == "localhost" || host == "127.0.0.1";
}

}  // namespace qvn::app
