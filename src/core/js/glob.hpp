#pragma once
// The system's own glob: "*" (no "/"), "**" (anything but line ends, "**/" included), "?" (one
// unit but "/") and literal UTF-16 code units. Matching tracks the set of reachable positions,
// so no glob can make it backtrack.

#include <string_view>
#include <variant>
#include <vector>

namespace qvn {

namespace glob {

struct Star {};
struct GlobStar {};
struct AnyOne {};
struct Literal {
  char16_t unit;
};
using Tok = std::variant<Star, GlobStar, AnyOne, Literal>;

}  // namespace glob

class Glob {
 public:
  static Glob parse(std::string_view text);

  // Whole-subject matches; the second compares ASCII letters of literals without case.
  bool is_match(std::string_view subject) const;
  bool is_match_ascii_icase(std::string_view subject) const;

  const std::vector<glob::Tok>& tokens() const { return tokens_; }
  // True when the text had no "/": the caller matches the file's base name only.
  bool basename_only() const { return basename_only_; }

 private:
  bool matches(std::string_view subject, bool icase) const;
  std::vector<glob::Tok> tokens_;
  bool basename_only_ = true;
};

}  // namespace qvn
