#pragma once
// Formats the application's texts: the catalogues use printf-style specifiers for their
// arguments, `%@` (a text), `%d`, `%ld`, `%lld` (integers), positional forms such as `%1$@` and
// `%2$lld`, and `%%` for a percent sign. Arguments are taken in order by the plain specifiers and
// by number by the positional ones. A missing argument is shown as nothing; an argument of the
// other kind is shown as it is (a number as decimal digits). Any other `%` sequence stays as
// written, so a translation can never make the formatter read past its arguments.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qvn::app {

using FormatArg = std::variant<std::string, std::int64_t>;

std::string format_text(std::string_view format, const std::vector<FormatArg>& args);

}  // namespace qvn::app
