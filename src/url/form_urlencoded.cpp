/*
 * Builds the text by appending the pairs, in list order, to one string.
 */
#include "url/form_urlencoded.hpp"

#include "base/utf.hpp"
#include "url/percent.hpp"

namespace qvn::form_urlencoded {

std::string serialize(const Pairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Even an empty pair leaves "=", so two of them give "=&=".
    if (!out.empty()) out.push_back('&');
    percent::encode_into(out, utf::sanitize_utf8(name), percent::kFormUrlencoded, true);
    out.push_back('=');
    percent::encode_into(out, utf::sanitize_utf8(value), percent::kFormUrlencoded, true);
  }
  return out;
}

}  // namespace qvn::form_urlencoded
