#include "app/l10n_format.hpp"

#include <cstddef>
#include <optional>

namespace qvn::app {

namespace {

struct Placeholder {
  std::size_t length = 0;               // bytes from the '%' to the end of the specifier
  std::optional<std::size_t> position;  // 1-based, for the positional forms
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The conversion part after '%' and an optional "N$": "@", "d", "ld" or "lld".
std::size_t conversion_length(std::string_view s) {
  for (const std::string_view conv : {"@", "d", "ld", "lld"}) {
    if (s.substr(0, conv.size()) == conv) return conv.size();
  }
  return 0;
}

// Reads the specifier starting at the '%' at s[0]; a length of 0 means none.
Placeholder read_placeholder(std::string_view s) {
  std::size_t i = 1;
  Placeholder placeholder;
  std::size_t digits = 0;
  while (i + digits < s.size() && is_digit(s[i + digits])) ++digits;
  if (digits > 0 && digits <= 3 && i + digits < s.size() && s[i + digits] == '$' && s[i] != '0') {
    placeholder.position = std::stoul(std::string(s.substr(i, digits)));
    i += digits + 1;
  }
  const std::size_t conv = conversion_length(s.substr(i));
  if (conv == 0) return {};
  placeholder.length = i + conv;
  return placeholder;
}

void append_arg(std::string& out, const std::vector<FormatArg>& args, std::size_t index) {
  if (index >= args.size()) return;
  if (const auto* text = std::get_if<std::string>(&args[index])) {
    out += *text;
  } else {
    out += std::to_string(std::get<std::int64_t>(args[index]));
  }
}

}  // namespace

std::string format_text(std::string_view format, const std::vector<FormatArg>& args) {
  std::string out;
  out.reserve(format.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size();) {
    if (format[i] != '%') {
      out += format[i++];
      continue;
    }
    if (format.substr(i, 2) == "%%") {
      out += '%';
      i += 2;
      continue;
    }
    const Placeholder placeholder = read_placeholder(format.substr(i));
    if (placeholder.length == 0) {
      out += format[i++];
      continue;
    }
    append_arg(out, args, placeholder.position ? *placeholder.position - 1 : next++);
    i += placeholder.length;
  }
  return out;
}

}  // namespace qvn::app
