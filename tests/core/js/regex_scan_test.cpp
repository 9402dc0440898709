#include "core/js/regex_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace qvn::regex_scan {
namespace {

std::size_t naive_lead(std::u16string_view text, std::size_t from,
                       const std::vector<std::u16string>& lead) {
  for (std::size_t i = from; i + lead.size() <= text.size(); ++i) {
    bool ok = true;
    for (std::size_t k = 0; k < lead.size() && ok; ++k) {
      ok = lead[k].find(text[i + k]) != std::u16string::npos;
    }
    if (ok) return i;
  }
  return std::u16string_view::npos;
}

// Every text length around the 8-unit blocks, every start, leads of one to five positions with
// one to three units each: the block scan, its masked tail and the short-text path all agree
// with a plain search.
TEST(RegexScan, FindLeadAgreesWithPlainSearch) {
  std::mt19937 rng(42);
  const std::u16string alphabet = u"ab\xD83D\xDE00";
  auto unit = [&] { return alphabet[rng() % alphabet.size()]; };
  for (int round = 0; round < 3000; ++round) {
    std::u16string text(rng() % 41, u'a');
    for (auto& c : text) c = unit();
    std::vector<std::u16string> lead(1 + rng() % 5);
    for (auto& set : lead) {
      set.resize(1 + rng() % 3);
      for (auto& c : set) c = unit();
    }
    const std::size_t from = rng() % (text.size() + 2);
    ASSERT_EQ(find_lead(text, from, lead), naive_lead(text, from, lead))
        << "round " << round << " length " << text.size() << " from " << from;
  }
}

// The byte scan over ASCII text finds what the unit scan finds over the same text widened, for
// every length around the 16-byte blocks and every start.
TEST(RegexScan, ByteLeadAgreesWithUnitLead) {
  std::mt19937 rng(7);
  const std::string alphabet = "abX\n";
  auto byte = [&] { return alphabet[rng() % alphabet.size()]; };
  for (int round = 0; round < 3000; ++round) {
    std::string text(rng() % 70, 'a');
    for (auto& c : text) c = byte();
    std::vector<std::string> lead(1 + rng() % 5);
    std::vector<std::u16string> units;
    for (auto& set : lead) {
      set.resize(1 + rng() % 3);
      for (auto& c : set) c = byte();
      units.emplace_back(set.begin(), set.end());
    }
    const std::u16string wide(text.begin(), text.end());
    const std::size_t from = rng() % (text.size() + 2);
    ASSERT_EQ(find_lead(std::string_view(text), from, lead), find_lead(std::u16string_view(wide), from, units))
        << "round " << round << " length " << text.size() << " from " << from;
  }
}

// Positions holding runs of consecutive units ("0-9", "a-c") and lone units together, up to
// four runs each, and one with more runs than a block test holds: the same answers as a plain
// search, in 16-bit units and in bytes.
TEST(RegexScan, LeadWithUnitRunsAgreesWithPlainSearch) {
  std::mt19937 rng(11);
  const std::string alphabet = "0123456789_abcxX\n";
  auto pick = [&] { return alphabet[rng() % alphabet.size()]; };
  const std::vector<std::string> sets = {"0123456789", "_", "abc", "9876543210_", "_0a", "0-_",
                                         "bx0123", "02468", "X0123456789abc_"};
  for (int round = 0; round < 3000; ++round) {
    std::string text(rng() % 70, 'a');
    for (auto& c : text) c = pick();
    std::vector<std::string> lead(1 + rng() % 4);
    std::vector<std::u16string> units;
    for (auto& set : lead) {
      set = sets[rng() % sets.size()];
      units.emplace_back(set.begin(), set.end());
    }
    const std::u16string wide(text.begin(), text.end());
    const std::size_t from = rng() % (text.size() + 2);
    const std::size_t expect = naive_lead(wide, from, units);
    ASSERT_EQ(find_lead(std::u16string_view(wide), from, units), expect) << "round " << round << " " << text;
    ASSERT_EQ(find_lead(std::string_view(text), from, lead), expect) << "round " << round << " " << text;
  }
  EXPECT_EQ(range_count(u"0123456789"), 1U);
  EXPECT_EQ(range_count(u"9_0a87"), 4U);
  EXPECT_EQ(range_count(u"02468"), 5U);
}

TEST(RegexScan, FindAnyStopsAtFirstListedUnit) {
  const std::u16string text = u"xxxxxxxxxxxxxxxxxxxbxxxxa";
  EXPECT_EQ(find_any(text, 0, u"ab"), 19u);
  EXPECT_EQ(find_any(text, 20, u"ab"), 24u);
  EXPECT_EQ(find_any(text, 0, u"z"), text.size());
}

// Counts agree with a plain count across the lengths where the per-lane counters are summed
// (every 255 blocks of bytes, 127 of 16-bit units), at any offset, with every unit matching too.
TEST(RegexScan, CountAgreesWithPlainCount) {
  std::mt19937 rng(47);
  for (const std::size_t n : {0UL, 1UL, 15UL, 16UL, 17UL, 2032UL, 4079UL, 4080UL, 4081UL, 9000UL}) {
    for (const int dense : {2, 16}) {
      std::string bytes(n, 'a');
      std::u16string units(n, u'a');
      for (std::size_t i = 0; i < n; ++i) {
        if (rng() % dense == 0) bytes[i] = '\n', units[i] = u'\n';
        if (rng() % 7 == 0) units[i] = u'\u0a0a';  // shares a byte with the unit looked for
      }
      for (const std::size_t from : {0UL, 3UL}) {
        if (from > n) continue;
        const std::string_view b = std::string_view(bytes).substr(from);
        const std::u16string_view u = std::u16string_view(units).substr(from);
        EXPECT_EQ(count(b, '\n'), static_cast<std::size_t>(std::count(b.begin(), b.end(), '\n'))) << n;
        EXPECT_EQ(count(u, u'\n'), static_cast<std::size_t>(std::count(u.begin(), u.end(), u'\n'))) << n;
      }
    }
  }
  EXPECT_EQ(count(std::string(5000, '\n'), '\n'), 5000U);
  EXPECT_EQ(count(std::u16string(5000, u'\n'), u'\n'), 5000U);
}

}  // namespace
}  // namespace qvn::regex_scan
