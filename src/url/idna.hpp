#pragma once
// Converting an international domain name to its ASCII form the way browsers do: UTS #46
// processing, non-transitional, with the Bidi and joiner checks, without the STD3 rules and
// without the DNS length limits.

#include <optional>
#include <string>
#include <string_view>

namespace qvn::idna {

// `domain` is UTF-8. Nothing when the name is invalid (disallowed characters, bad Punycode,
// a Bidi or joiner violation) or maps to the empty text.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace qvn::idna
