#pragma once
// Splitting a text on one separator byte, keeping empty fields (as JavaScript's split does).

#include <string_view>
#include <vector>

namespace qvn::text_split {

// Views into text; "" gives one empty field.
inline std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace qvn::text_split
