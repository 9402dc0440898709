/*
 * Converts a release manifest between its text and its fields, strictly in both directions.
 * parse() takes line after line off the front of the text and gives up at the first deviation;
 * text() writes the same lines in the same order, so a parsed manifest gives back its exact input.
 * Channel, version and file are only checked to be plain words, so comparing them with what is
 * expected is up to the caller, as is the signature.
 */
#include "app/update_manifest.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace qvn::app {

namespace {

constexpr std::string_view kHeader = "quorvane-code-update 1";
// The order is that of the lines, and parse() picks size and digest by position (3 and 4); a
// change here must be made there and in text() too.
constexpr const char* kFields[] = {"channel", "version", "file", "size", "sha256"};

bool plain_word(std::string_view v) {
  // Refuses spaces, control characters and non-ASCII bytes, so a second space after the name or a
  // carriage return at the line's end fails.
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

bool lower_hex(std::string_view v) {
  return v.size() == 64 && std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::uint64_t> size_value(std::string_view v) {
  // One spelling per number: "0" passes, "007" does not.
  if (v.empty() || (v.size() > 1 && v.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), value);
  if (error != std::errc() || end != v.data() + v.size()) return std::nullopt;
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return value;
}

// The next line without its line feed; absent when no line feed ends it.
std::optional<std::string_view> next_line(std::string_view& text) {
  const auto end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const auto line = text.substr(0, end);
  text.remove_prefix(end + 1);
  return line;
}

}  // namespace

std::optional<UpdateManifest> UpdateManifest::parse(std::string_view text) {
  // An absent line compares unequal as well, so empty text ends here.
  if (next_line(text) != kHeader) return std::nullopt;
  std::string values[std::size(kFields)];
  for (std::size_t k = 0; k < std::size(kFields); ++k) {
    const auto line = next_line(text);
    const std::string_view name = kFields[k];
    // The length is tested before the character after the name is read; that must be a space, so
    // "filename x" does not pass as "file".
    if (!line || !line->starts_with(name) || line->size() <= name.size() || (*line)[name.size()] != ' ') {
      return std::nullopt;
    }
    const auto value = line->substr(name.size() + 1);
    if (!plain_word(value)) return std::nullopt;
    values[k] = std::string(value);
  }
  if (!text.empty()) return std::nullopt;
  const auto size = size_value(values[3]);
  if (!size || !lower_hex(values[4])) return std::nullopt;
  return UpdateManifest{values[0], values[1], values[2], *size, values[4]};
}

std::string UpdateManifest::text() const {
  std::string out(kHeader);
  out += "\nchannel " + channel + "\nversion " + version + "\nfile " + file + "\nsize " + std::to_string(size) +
         "\nsha256 " + sha256 + "\n";
  return out;
}

}  // namespace qvn::app
