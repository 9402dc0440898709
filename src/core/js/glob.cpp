/*
 * Parses a glob into tokens and matches it by carrying a set of reachable subject positions from
 * token to token. Pattern and subject are both converted to UTF-16, so they compare unit by unit.
 * The work grows with the number of tokens times the subject's length, whatever the glob.
 */
#include "core/js/glob.hpp"

#include "base/utf.hpp"
#include "core/js/regex_chars.hpp"

#include <algorithm>
#include <string>

namespace qvn {

Glob Glob::parse(std::string_view text) {
  Glob g;
  g.basename_only_ = text.find('/') == std::string_view::npos;
  const std::u16string u = utf::utf8_to_utf16(text);
  for (std::size_t i = 0; i < u.size(); ++i) {
    const char16_t c = u[i];
    if (c == u'*' && i + 1 < u.size() && u[i + 1] == u'*') {
      ++i;
      if (i + 1 < u.size() && u[i + 1] == u'/') ++i;
      g.tokens_.emplace_back(glob::GlobStar{});
    } else if (c == u'*') {
      g.tokens_.emplace_back(glob::Star{});
    } else if (c == u'?') {
      g.tokens_.emplace_back(glob::AnyOne{});
    } else {
      g.tokens_.emplace_back(glob::Literal{c});
    }
  }
  return g;
}

namespace {

char16_t fold_ascii(char16_t c) { return (c >= u'A' && c <= u'Z') ? c | 0x20 : c; }

}  // namespace

bool Glob::matches(std::string_view subject, bool icase) const {
  const std::u16string u = utf::utf8_to_utf16(subject);
  const std::size_t n = u.size();
  // cur[p] is set when the tokens handled so far can consume exactly the first p units. Before any
  // token only position 0 is reachable, so an empty glob matches just the empty subject.
  std::vector<char> cur(n + 1, 0), next(n + 1, 0);
  cur[0] = 1;
  for (const auto& tok : tokens_) {
    bool any = false;
    auto run = [&](auto passes) {  // Star and GlobStar: extend every reached position
      next[0] = cur[0];
      // next[p - 1] comes from the row being filled, so one pass spreads the reach to the right:
      // from position 1 in "ab/c", Star reaches 1 and 2 and stops before the slash.
      for (std::size_t p = 1; p <= n; ++p) next[p] = cur[p] || (next[p - 1] && passes(u[p - 1]));
    };
    auto one = [&](auto accepts) {  // AnyOne and Literal: advance by one unit
      next[0] = 0;
      for (std::size_t p = 0; p < n; ++p) next[p + 1] = cur[p] && accepts(u[p]);
    };
    if (std::holds_alternative<glob::Star>(tok)) {
      run([](char16_t c) { return c != u'/'; });
    } else if (std::holds_alternative<glob::GlobStar>(tok)) {
      run([](char16_t c) { return !regex_chars::is_line_terminator(c); });
    } else if (std::holds_alternative<glob::AnyOne>(tok)) {
      one([](char16_t c) { return c != u'/'; });
    } else {
      const char16_t want = std::get<glob::Literal>(tok).unit;
      if (icase) {
        one([w = fold_ascii(want)](char16_t c) { return fold_ascii(c) == w; });
      } else {
        one([want](char16_t c) { return c == want; });
      }
    }
    any = std::find(next.begin(), next.end(), 1) != next.end();
    if (!any) return false;
    cur.swap(next);
  }
  return cur[n] != 0;
}

bool Glob::is_match(std::string_view subject) const { return matches(subject, false); }
bool Glob::is_match_ascii_icase(std::string_view subject) const { return matches(subject, true); }

}  // namespace qvn
