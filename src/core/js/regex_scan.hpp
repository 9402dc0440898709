#pragma once
// Fast scans over UTF-16 text that let the matcher skip positions where no match can begin.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::regex_scan {

// First index at or after `from` holding one of `units` (one to four units); size() if none.
std::size_t find_any(std::u16string_view text, std::size_t from, std::u16string_view units) noexcept;

// The most runs of consecutive units that one position of a lead may hold.
inline constexpr std::size_t kMaxRanges = 4;

// How many runs of consecutive units `units` holds (in any order, without repeats).
std::size_t range_count(std::u16string_view units);

// First index at or after `from` where every lead[k] holds the unit at index + k; npos if none.
// `lead` is not empty, and each lead[k] holds at most kMaxRanges runs of consecutive units
// ("_", "aA", "0123456789").
std::size_t find_lead(std::u16string_view text, std::size_t from,
                      const std::vector<std::u16string>& lead) noexcept;

// The same over UTF-8 bytes, for a lead whose units are all ASCII (an ASCII unit of the UTF-16
// form is the same byte of the UTF-8 form, and no other byte stands for it).
std::size_t find_lead(std::string_view text, std::size_t from, const std::vector<std::string>& lead) noexcept;

// How many times `unit` occurs in `text` (a caller counts the line breaks it passed over).
std::size_t count(std::string_view text, char unit) noexcept;
std::size_t count(std::u16string_view text, char16_t unit) noexcept;

}  // namespace qvn::regex_scan
