#pragma once
// Numbers read from environment variables (milliseconds, byte counts). A value the user got
// wrong must never become a surprising setting, so anything but a plain decimal number is
// reported as absent and the caller falls back to its default.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qvn::env_number {

// Decimal digits with an optional leading "+", fitting an unsigned 64-bit integer; tab, line
// feed, form feed, carriage return and space around it are ignored (vertical tab and any other
// character are not). Absent, empty, invalid UTF-8 or anything else gives nullopt; 0 is valid.
std::optional<std::uint64_t> parse_u64(std::optional<std::string_view> value);

}  // namespace qvn::env_number
