#pragma once
// Fast scans over UTF-16 text that let the matcher skip positions where no match can begin.

#include <cstddef>
#include <string_view>

namespace qvn::regex_scan {

// First index at or after `from` holding one of `units` (one to four units); size() if none.
std::size_t find_any(std::u16string_view text, std::size_t from, std::u16string_view units) noexcept;

// First index at or after `from` where `needle` (not empty) occurs; npos if none.
std::size_t find_text(std::u16string_view text, std::size_t from, std::u16string_view needle) noexcept;

}  // namespace qvn::regex_scan
