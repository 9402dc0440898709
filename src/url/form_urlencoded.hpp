#pragma once
// The application/x-www-form-urlencoded serialiser (what URLSearchParams.toString() gives).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::form_urlencoded {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// "name=value" pairs joined by "&"; a space becomes "+", and every byte other than ASCII letters,
// digits and "*-._" is percent-encoded. Texts are UTF-8; invalid sequences count as U+FFFD.
std::string serialize(const Pairs& pairs);

}  // namespace qvn::form_urlencoded
