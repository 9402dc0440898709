#pragma once
// Reading the URL tables under tests/data.

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "support/data_table.hpp"

namespace qvn::test {

inline bool is_surrogate_escape(std::string_view text, std::size_t i, char lo, char hi) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
  const char c2 = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i + 3])));
  return (text[i + 2] == 'd' || text[i + 2] == 'D') && c2 >= lo && c2 <= hi;
}

// The conformance tables hold lone surrogates ("\uD800"), which JavaScript turns into U+FFFD
// before parsing a URL; the JSON reader refuses them, so they are replaced here the same way.
inline std::string replace_lone_surrogates(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != 'u') {
      out.append(text, i, 2);
      i += 2;
    } else if (is_surrogate_escape(text, i, '8', 'B') &&
               is_surrogate_escape(text, i + 6, 'C', 'F')) {
      out.append(text, i, 12);
      i += 12;
    } else if (is_surrogate_escape(text, i, '8', 'F')) {
      out += "\\uFFFD";
      i += 6;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

// A conformance table under tests/data/wpt-url, lone surrogates replaced.
inline nlohmann::json load_wpt_json(const std::string& name) {
  std::ifstream in(std::string(QVN_TEST_DATA_DIR) + "/wpt-url/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(replace_lone_surrogates(text.str()));
}

// Whether `input` holds a domain whose IDNA result differs under ICU 72 (url/idna_exceptions.json).
inline bool idna_exception(std::string_view input) {
  static const nlohmann::json list = load_data_json("url/idna_exceptions.json");
  for (const auto& e : list)
    if (input.find(e["text"].get<std::string>()) != std::string_view::npos) return true;
  return false;
}

}  // namespace qvn::test
