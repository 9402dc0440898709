/*
 * Turns the text of a regular expression into a syntax tree, or into an error message when the
 * pattern is malformed. A first pass over the text counts the groups, because some escapes depend
 * on groups that come later; then a recursive descent goes from alternatives to terms to groups
 * and back to alternatives. The steps share one cursor and one tree, and nodes refer to each other
 * and to their unit sets by index. Named references are filled in last, once the descent has seen
 * every group name.
 */
#include "core/js/regex_syntax.hpp"

#include <unicode/uchar.h>

#include <optional>

namespace qvn::regex_syntax {
namespace {

// Nesting of groups is bounded so that the recursive descent (and every later walk of the tree)
// keeps a small, fixed C++ stack whatever the pattern.
constexpr int kMaxDepth = 400;

bool is_hex(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}
// Expects a digit that passed is_hex. Setting bit 0x20 folds upper case to lower, so "F" (0x46)
// becomes "f" (0x66) and gives 5 + 10 = 15.
unsigned hex_value(char16_t c) {
  if (c <= u'9') return c - u'0';
  return (c | 0x20) - u'a' + 10;
}
bool is_octal(char16_t c) { return c >= u'0' && c <= u'7'; }
bool is_ascii_letter(char16_t c) { return (c | 0x20) >= u'a' && (c | 0x20) <= u'z'; }

const std::vector<Range>& digit_ranges() {
  static const std::vector<Range> r = {{u'0', u'9'}};
  return r;
}
// Kept in ascending order of code units, with "_" (0x5F) between "Z" (0x5A) and "a" (0x61),
// because complement() relies on it for \W.
const std::vector<Range>& word_ranges() {
  static const std::vector<Range> r = {{u'0', u'9'}, {u'A', u'Z'}, {u'_', u'_'}, {u'a', u'z'}};
  return r;
}
// White space and line terminators together, in ascending order for complement(). A new entry has
// to go in its sorted place, or \S comes out wrong.
const std::vector<Range>& space_ranges() {
  static const std::vector<Range> r = {{0x09, 0x0D}, {0x20, 0x20},     {0xA0, 0xA0},
                                       {0x1680, 0x1680}, {0x2000, 0x200A}, {0x2028, 0x2029},
                                       {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
                                       {0xFEFF, 0xFEFF}};
  return r;
}

// Collects the gaps between ranges, which must be ascending and must not overlap. For \D the input
// 0x30-0x39 gives 0x00-0x2F and 0x3A-0xFFFF.
std::vector<Range> complement(const std::vector<Range>& sorted) {
  std::vector<Range> out;
  // Wider than a code unit on purpose: after a range ending at 0xFFFF it holds 0x10000, where a
  // char16_t would wrap to 0 and add a false last range.
  unsigned next = 0;
  for (const auto& [lo, hi] : sorted) {
    // Two ranges that touch leave no gap, and a range starting at 0 leaves none before it; without
    // the test, lo - 1 would give a reversed range.
    if (lo > next) out.emplace_back(static_cast<char16_t>(next), static_cast<char16_t>(lo - 1));
    next = static_cast<unsigned>(hi) + 1;
  }
  if (next <= 0xFFFF) out.emplace_back(static_cast<char16_t>(next), char16_t{0xFFFF});
  return out;
}

// Ranges of \d \D \s \S \w \W for the escape letter, or nothing.
std::optional<std::vector<Range>> class_escape(char16_t c) {
  // The shared tables are copied into the result, so the caller can move it into a class without
  // touching them.
  switch (c) {
    case u'd': return digit_ranges();
    case u'D': return complement(digit_ranges());
    case u's': return space_ranges();
    case u'S': return complement(space_ranges());
    case u'w': return word_ranges();
    case u'W': return complement(word_ranges());
    default: return std::nullopt;
  }
}

struct Quantifier {
  std::uint32_t min = 0, max = 0;
};

// Serves one pattern, since run() moves the tree out. A parsing method starts with the cursor on
// its construct, or just after an opener its caller consumed, and leaves it after what it read.
// After an error the returned index is a mere placeholder 0, so error_ decides whether the tree
// may be used.
class Parser {
 public:
  Parser(std::u16string_view p, Flags flags) : p_(p), flags_(flags) { prescan(); }

  std::variant<Tree, std::string> run() {
    tree_.root = disjunction();
    // The descent stops early only at a ")" that no open group claims. After an earlier error the
    // cursor is already at the end, so this test stays quiet.
    if (!eof()) fail("Unmatched ')'");
    // Waits for a complete descent, because a reference such as the one in "\k<n>(?<n>a)" comes
    // before its group.
    if (error_.empty()) resolve_named_references();
    if (!error_.empty()) return error_;
    tree_.group_count = groups_;
    return std::move(tree_);
  }

 private:
  std::u16string_view p_;
  std::size_t i_ = 0;
  Flags flags_;
  Tree tree_;
  std::uint32_t total_groups_ = 0;  // from the prescan, for deciding what "\N" means
  bool has_names_ = false;
  std::uint32_t groups_ = 0;
  int depth_ = 0;
  std::vector<std::pair<std::uint32_t, std::u16string>> named_refs_;
  std::string error_;

  // Keeps the first error and moves the cursor to the end, so that every loop of the descent
  // winds down at once; the callers' placeholder results are never used.
  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    i_ = p_.size();
  }

  bool eof() const { return i_ >= p_.size(); }
  // Gives 0 past the end, but U+0000 may also occur in a pattern. Where the difference matters,
  // callers ask eof() or has() too.
  char16_t peek(std::size_t ahead = 0) const {
    return i_ + ahead < p_.size() ? p_[i_ + ahead] : char16_t{0};
  }
  bool has(std::size_t ahead) const { return i_ + ahead < p_.size(); }

  // Counts capturing groups and notes named ones before parsing: a backreference may point
  // forward, and a named group anywhere makes "\k" a named reference everywhere.
  void prescan() {
    bool in_class = false;
    for (std::size_t k = 0; k < p_.size(); ++k) {
      const char16_t c = p_[k];
      // An escaped unit can neither open a group nor open or close a class, so it is skipped
      // whole.
      if (c == u'\\') {
        ++k;
      } else if (in_class) {
        if (c == u']') in_class = false;
      } else if (c == u'[') {
        in_class = true;
      } else if (c == u'(') {
        // A bare "(" captures, and so does "(?<" unless "=" or "!" makes it a lookbehind.
        // "(a)(?:b)(?<n>c)" counts 2. This must agree with the numbering in group(), or "\2" could
        // be taken for the wrong thing.
        if (k + 1 >= p_.size() || p_[k + 1] != u'?') {
          ++total_groups_;
        } else if (k + 2 < p_.size() && p_[k + 2] == u'<' &&
                   (k + 3 >= p_.size() || (p_[k + 3] != u'=' && p_[k + 3] != u'!'))) {
          ++total_groups_;
          has_names_ = true;
        }
      }
    }
  }

  // Children are added before their parent. The index stays valid while the vector grows, which a
  // pointer or reference into it would not.
  std::uint32_t add(Node n) {
    tree_.nodes.push_back(std::move(n));
    return static_cast<std::uint32_t>(tree_.nodes.size() - 1);
  }
  std::uint32_t add_char(char16_t c) {
    Node n;
    n.kind = Kind::Char;
    n.ch = c;
    return add(std::move(n));
  }
  // The set is stored apart from the nodes; the node carries just its position in tree_.classes.
  std::uint32_t add_class(ClassSet set) {
    tree_.classes.push_back(std::move(set));
    Node n;
    n.kind = Kind::Class;
    n.index = static_cast<std::uint32_t>(tree_.classes.size() - 1);
    return add(std::move(n));
  }
  std::uint32_t add_simple(Kind k) {
    Node n;
    n.kind = k;
    return add(std::move(n));
  }

  std::uint32_t disjunction() {
    std::vector<std::uint32_t> alts{alternative()};
    while (!eof() && peek() == u'|') {
      ++i_;
      alts.push_back(alternative());
    }
    // A lone alternative is returned without a wrapper node. In "a|" the second alternative is an
    // Empty node, so there are still two.
    if (alts.size() == 1) return alts[0];
    Node n;
    n.kind = Kind::Alternation;
    n.kids = std::move(alts);
    return add(std::move(n));
  }

  std::uint32_t alternative() {
    std::vector<std::uint32_t> items;
    while (!eof() && peek() != u'|' && peek() != u')') items.push_back(term());
    // Reached for "", "()" and either side of a bare "|". The "|" or ")" that ended the loop is
    // left for the caller.
    if (items.empty()) return add_simple(Kind::Empty);
    if (items.size() == 1) return items[0];
    Node n;
    n.kind = Kind::Concat;
    n.kids = std::move(items);
    return add(std::move(n));
  }

  // Reads "{n}", "{n,}" or "{n,m}" at the cursor; leaves the cursor alone when there is none.
  std::optional<Quantifier> braced() {
    // Works on a private position so that a failed attempt consumes nothing: "{,5}" and "{2" are
    // then read as ordinary text.
    std::size_t k = i_ + 1;
    auto number = [&](std::uint32_t& out) {
      const std::size_t from = k;
      std::uint64_t v = 0;
      while (k < p_.size() && p_[k] >= u'0' && p_[k] <= u'9') {
        v = v * 10 + (p_[k] - u'0');
        // Capping at each digit keeps the 64-bit product from overflowing, however long the number
        // is.
        if (v > kInfinity) v = kInfinity;
        ++k;
      }
      out = static_cast<std::uint32_t>(v);
      return k > from;
    };
    Quantifier q;
    if (!number(q.min)) return std::nullopt;
    q.max = q.min;
    if (k < p_.size() && p_[k] == u',') {
      ++k;
      // A comma without a number means no upper bound: "{2,}" gives 2 to kInfinity, while "{3}"
      // keeps the max of 3 copied from min.
      if (!number(q.max)) q.max = kInfinity;
    }
    if (k >= p_.size() || p_[k] != u'}') return std::nullopt;
    i_ = k + 1;
    return q;
  }

  std::optional<Quantifier> quantifier() {
    if (eof()) return std::nullopt;
    switch (peek()) {
      case u'*': ++i_; return Quantifier{0, kInfinity};
      case u'+': ++i_; return Quantifier{1, kInfinity};
      case u'?': ++i_; return Quantifier{0, 1};
      case u'{': return braced();
      default: return std::nullopt;
    }
  }

  std::uint32_t term() {
    // Taken before the atom is parsed, so that the groups opened inside it can be told from the
    // earlier ones.
    const std::uint32_t groups_before = groups_;
    bool quantifiable = true;
    const char* not_quantifiable = "Nothing to repeat";
    std::uint32_t atom = 0;
    const char16_t c = peek();
    switch (c) {
      case u'^':
        ++i_;
        atom = add_simple(Kind::Start);
        quantifiable = false;
        break;
      case u'$':
        ++i_;
        atom = add_simple(Kind::End);
        quantifiable = false;
        break;
      case u'\\':
        // Word boundaries are handled here because they consume no text and take no quantifier.
        // Inside a class, class_atom() reads \b as a backspace instead.
        if (peek(1) == u'b' || peek(1) == u'B') {
          atom = add_simple(peek(1) == u'b' ? Kind::WordBoundary : Kind::NotWordBoundary);
          i_ += 2;
          quantifiable = false;
        } else {
          ++i_;
          atom = atom_escape();
        }
        break;
      case u'(':
        atom = group(quantifiable);
        not_quantifiable = "Invalid quantifier";
        break;
      case u'.': {
        ++i_;
        ClassSet set;
        // Without dot_all the set lists the four line terminators and is negated, so the dot takes
        // every other unit.
        if (flags_.dot_all) {
          set.ranges = {{0, 0xFFFF}};
        } else {
          set.ranges = {{0x0A, 0x0A}, {0x0D, 0x0D}, {0x2028, 0x2029}};
          set.negated = true;
        }
        atom = add_class(std::move(set));
        break;
      }
      case u'[':
        ++i_;
        atom = char_class();
        break;
      // Also catches a second quantifier, as in "a**": the first term takes one quantifier, and
      // the next term then begins with "*".
      case u'*':
      case u'+':
      case u'?':
        { fail("Nothing to repeat"); return {}; }
      case u'{':
        // "{" is an error only where it forms a complete quantifier with nothing before it, as in
        // "{2}". Otherwise, as in "{x", it is a literal unit.
        if (braced()) { fail("Nothing to repeat"); return {}; }
        ++i_;
        atom = add_char(c);
        break;
      default:
        ++i_;
        atom = add_char(c);
        break;
    }
    const std::size_t at = i_;
    const auto q = quantifier();
    // After a failed atom the cursor is at the end, so no quantifier is found and the placeholder
    // goes straight up.
    if (!q) return atom;
    if (!quantifiable) {
      i_ = at;
      fail(not_quantifiable);
      return {};
    }
    if (q->min > q->max) {
      fail("numbers out of order in {} quantifier");
      return {};
    }
    Node n;
    n.kind = Kind::Repeat;
    n.min = q->min;
    n.max = q->max;
    // A "?" directly after a quantifier makes it lazy and does not count as a second quantifier.
    if (!eof() && peek() == u'?') {
      ++i_;
      n.greedy = false;
    }
    // A half-open range of the groups inside the repeated atom, whose captures are reset before
    // each iteration. In "(a)(?:(b)(c))*" it is 2 to 4, meaning groups 2 and 3; an atom without
    // groups gives an empty range.
    n.group_lo = groups_before + 1;
    n.group_hi = groups_ + 1;
    n.kids = {atom};
    return add(std::move(n));
  }

  std::uint32_t group(bool& quantifiable) {
    ++i_;  // "("
    Node n;
    n.kind = Kind::Group;
    if (peek() == u'?' && has(1)) {
      const char16_t k = peek(1);
      if (k == u':') {
        i_ += 2;
      } else if (k == u'=' || k == u'!') {
        n.kind = Kind::Look;
        n.negative = k == u'!';
        i_ += 2;
      } else if (k == u'<' && (peek(2) == u'=' || peek(2) == u'!') && has(2)) {
        n.kind = Kind::Look;
        n.behind = true;
        n.negative = peek(2) == u'!';
        // Only lookbehinds refuse a quantifier; a lookahead such as "(?=a)*" leaves the flag true
        // and is accepted.
        quantifiable = false;
        i_ += 3;
      } else if (k == u'<') {
        i_ += 2;
        std::u16string name = group_name();
        for (const auto& [existing, idx] : tree_.names) {
          if (existing == name) { fail("Duplicate capture group name"); return {}; }
        }
        // Numbered before the body is parsed, so groups count by their opening parenthesis: in
        // "(a(b))" the outer one is 1 and the inner one 2.
        n.index = ++groups_;
        tree_.names.emplace_back(std::move(name), n.index);
      } else {
        { fail("Invalid group"); return {}; }
      }
    } else if (peek() == u'?') {
      { fail("Invalid group"); return {}; }
    } else {
      n.index = ++groups_;
    }
    if (++depth_ > kMaxDepth) { fail("Regular expression too large"); return {}; }
    n.kids = {disjunction()};
    --depth_;
    // If the body failed, the cursor is at the end and this test fires too, but fail() keeps the
    // earlier message.
    if (eof() || peek() != u')') { fail("Unterminated group"); return {}; }
    ++i_;
    return add(std::move(n));
  }

  // One code point of a group name, with "\uXXXX", "\u{...}" and surrogate pairs; nothing when
  // the text there is not one.
  std::optional<char32_t> name_code_point() {
    if (eof()) return std::nullopt;
    char32_t cp = peek();
    if (cp == u'\\') {
      if (peek(1) != u'u') return std::nullopt;
      i_ += 2;
      if (peek() == u'{') {
        std::size_t k = i_ + 1;
        char32_t v = 0;
        while (k < p_.size() && is_hex(p_[k]) && v <= 0x10FFFF) v = v * 16 + hex_value(p_[k++]);
        if (k == i_ + 1 || k >= p_.size() || p_[k] != u'}' || v > 0x10FFFF) {
          fail("Invalid Unicode escape");
          return std::nullopt;
        }
        i_ = k + 1;
        return v;
      }
      auto hex4 = [&]() -> std::optional<char32_t> {
        if (!has(3) || !is_hex(peek()) || !is_hex(peek(1)) || !is_hex(peek(2)) || !is_hex(peek(3)))
          return std::nullopt;
        char32_t v = 0;
        for (int d = 0; d < 4; ++d) v = v * 16 + hex_value(peek(d));
        i_ += 4;
        return v;
      };
      auto hi = hex4();
      if (!hi) {
        fail("Invalid Unicode escape");
        return std::nullopt;
      }
      if (*hi >= 0xD800 && *hi <= 0xDBFF && peek() == u'\\' && peek(1) == u'u') {
        const std::size_t save = i_;
        i_ += 2;
        auto lo = hex4();
        if (lo && *lo >= 0xDC00 && *lo <= 0xDFFF)
          return 0x10000 + ((*hi - 0xD800) << 10) + (*lo - 0xDC00);
        // The second escape is not a low surrogate, so it is given back and the high one is
        // returned alone; group_name() then rejects it as a name character.
        i_ = save;
      }
      return hi;
    }
    ++i_;
    if (cp >= 0xD800 && cp <= 0xDBFF && !eof() && peek() >= 0xDC00 && peek() <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (peek() - 0xDC00);
      ++i_;
    }
    return cp;
  }

  // The reverse of the pairing in name_code_point(): 0x1F600 becomes 0xD83D 0xDE00. A name is
  // therefore stored alike whether it was written with escapes or directly, and comparing the
  // strings is enough.
  static void append_code_point(std::u16string& out, char32_t cp) {
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }

  // After "(?<" or "\k<": the name and its closing ">".
  std::u16string group_name() {
    std::u16string name;
    bool first = true;
    for (;;) {
      if (!eof() && peek() == u'>') {
        // A ">" before the first character means an empty name, which is an error.
        if (first) break;
        ++i_;
        return name;
      }
      const auto cp = name_code_point();
      if (!cp) break;
      // The joiners U+200C and U+200D and characters such as digits may continue a name but not
      // begin it.
      const bool ok = *cp == u'$' || *cp == u'_' ||
                      (first ? u_hasBinaryProperty(static_cast<UChar32>(*cp), UCHAR_ID_START)
                             : (*cp == 0x200C || *cp == 0x200D ||
                                u_hasBinaryProperty(static_cast<UChar32>(*cp), UCHAR_ID_CONTINUE)));
      if (!ok) break;
      append_code_point(name, *cp);
      first = false;
    }
    { fail("Invalid capture group name"); return {}; }
  }

  // A legacy octal escape at the cursor (the first digit is known to be 0-7): at most three
  // digits and at most 0377.
  char16_t legacy_octal() {
    unsigned v = peek() - u'0';
    ++i_;
    if (!eof() && is_octal(peek())) {
      v = v * 8 + (peek() - u'0');
      ++i_;
      // A third digit is taken only below 32, so the most is 31 * 8 + 7 = 255. "\400" stops at 40
      // octal, which is a space, and leaves "0" as the next unit.
      if (v < 040 && !eof() && is_octal(peek())) {
        v = v * 8 + (peek() - u'0');
        ++i_;
      }
    }
    return static_cast<char16_t>(v);
  }

  // The escapes shared by atoms and classes: control letters, \0, octal, \x, \u, identity.
  // The cursor is just after the backslash (which is not the last unit).
  char16_t character_escape(bool in_class) {
    const char16_t c = peek();
    switch (c) {
      case u'f': ++i_; return 0x0C;
      case u'n': ++i_; return 0x0A;
      case u'r': ++i_; return 0x0D;
      case u't': ++i_; return 0x09;
      case u'v': ++i_; return 0x0B;
      case u'x':
        if (has(2) && is_hex(peek(1)) && is_hex(peek(2))) {
          const auto v = static_cast<char16_t>(hex_value(peek(1)) * 16 + hex_value(peek(2)));
          i_ += 3;
          return v;
        }
        ++i_;
        return c;
      case u'u':
        if (has(4) && is_hex(peek(1)) && is_hex(peek(2)) && is_hex(peek(3)) && is_hex(peek(4))) {
          unsigned v = 0;
          for (int d = 1; d <= 4; ++d) v = v * 16 + hex_value(peek(d));
          i_ += 5;
          return static_cast<char16_t>(v);
        }
        ++i_;
        return c;
      case u'k':
        if (has_names_) { fail(in_class ? "Invalid escape" : "Invalid named reference"); return {}; }
        ++i_;
        return c;
      default:
        if (is_octal(c)) return legacy_octal();
        ++i_;
        return c;
    }
  }

  std::uint32_t atom_escape() {
    if (eof()) { fail("\\ at end of pattern"); return {}; }
    const char16_t c = peek();
    if (auto ranges = class_escape(c)) {
      ++i_;
      return add_class(ClassSet{std::move(*ranges), false});
    }
    if (c == u'c') {
      if (has(1) && is_ascii_letter(peek(1))) {
        // The remainder maps both cases to one control unit: "J" (74) and "j" (106) both give 10,
        // a line feed.
        const char16_t v = peek(1) % 32;
        i_ += 2;
        return add_char(v);
      }
      return add_char(u'\\');  // "\c" without a letter is a backslash; the "c" follows
    }
    if (c >= u'1' && c <= u'9') {
      const std::size_t save = i_;
      std::uint64_t v = 0;
      while (!eof() && peek() >= u'0' && peek() <= u'9') {
        v = v * 10 + (peek() - u'0');
        if (v > kInfinity) v = kInfinity;
        ++i_;
      }
      // Compares with the prescan's total, not with the groups seen so far, so "\1(a)" is a back
      // reference. With only two groups "\12" is none: the cursor goes back and octal 12 gives
      // U+000A.
      if (v <= total_groups_) {
        Node n;
        n.kind = Kind::Backref;
        n.index = static_cast<std::uint32_t>(v);
        return add(std::move(n));
      }
      i_ = save;
      if (c >= u'8') {
        ++i_;
        return add_char(c);
      }
      return add_char(legacy_octal());
    }
    if (c == u'k' && has_names_) {
      ++i_;
      if (eof() || peek() != u'<') { fail("Invalid named reference"); return {}; }
      ++i_;
      Node n;
      n.kind = Kind::Backref;
      // The node is added without its group number; resolve_named_references() fills that in by
      // this index.
      const auto id = add(std::move(n));
      named_refs_.emplace_back(id, group_name());
      return id;
    }
    return add_char(character_escape(false));
  }

  void resolve_named_references() {
    for (auto& [id, name] : named_refs_) {
      bool found = false;
      for (const auto& [existing, idx] : tree_.names) {
        // At most one entry can match, because group() refuses duplicate names.
        if (existing == name) {
          tree_.nodes[id].index = idx;
          found = true;
        }
      }
      if (!found) fail("Invalid named capture referenced");
    }
  }

  // One member of a class: a single unit, or a set for \d and friends.
  struct ClassAtom {
    char16_t ch = 0;
    // When present, this is the whole member and ch is ignored.
    std::optional<std::vector<Range>> set;
  };

  ClassAtom class_atom() {
    const char16_t c = peek();
    if (c != u'\\') {
      ++i_;
      return {c, std::nullopt};
    }
    ++i_;
    if (eof()) { fail("\\ at end of pattern"); return {}; }
    const char16_t e = peek();
    if (auto ranges = class_escape(e)) {
      ++i_;
      return {0, std::move(ranges)};
    }
    if (e == u'b') {
      ++i_;
      return {0x08, std::nullopt};
    }
    if (e == u'c') {
      const char16_t l = peek(1);
      // A class accepts digits and "_" here as well as letters: "\c1" is 49 % 32 = 17 and "\c_" is
      // 95 % 32 = 31.
      if (has(1) && (is_ascii_letter(l) || (l >= u'0' && l <= u'9') || l == u'_')) {
        i_ += 2;
        return {static_cast<char16_t>(l % 32), std::nullopt};
      }
      return {u'\\', std::nullopt};  // the "c" is read as the next member
    }
    if (e == u'8' || e == u'9') {
      ++i_;
      return {e, std::nullopt};
    }
    return {character_escape(true), std::nullopt};
  }

  std::uint32_t char_class() {
    ClassSet set;
    if (!eof() && peek() == u'^') {
      set.negated = true;
      ++i_;
    }
    auto add_atom = [&set](const ClassAtom& a) {
      if (a.set) {
        set.ranges.insert(set.ranges.end(), a.set->begin(), a.set->end());
      } else {
        set.ranges.emplace_back(a.ch, a.ch);
      }
    };
    for (;;) {
      if (eof()) { fail("Unterminated character class"); return {}; }
      // Tested before a member is read, so "[]" is an empty set that matches nothing and "[^]" is
      // its negation, which matches every unit.
      if (peek() == u']') {
        ++i_;
        break;
      }
      const ClassAtom first = class_atom();
      // A "-" just before "]" is a plain member: "[a-]" holds "a" and "-".
      if (!eof() && peek() == u'-' && has(1) && peek(1) != u']') {
        ++i_;
        const ClassAtom last = class_atom();
        // A set cannot be the end of a range, so the hyphen counts as itself: "[\d-x]" holds the
        // digits, "-" and "x".
        if (first.set || last.set) {
          add_atom(first);
          add_atom(ClassAtom{u'-', std::nullopt});
          add_atom(last);
        } else if (first.ch > last.ch) {
          { fail("Range out of order in character class"); return {}; }
        } else {
          set.ranges.emplace_back(first.ch, last.ch);
        }
      } else {
        add_atom(first);
      }
    }
    // The ranges stay in pattern order and may overlap, and negation is just a flag. Unlike the
    // input of complement(), they cannot be assumed sorted.
    return add_class(std::move(set));
  }
};

}  // namespace

// The parser only views the pattern, so the text must stay alive until this call returns. The
// result holds either the tree or the first error met.
std::variant<Tree, std::string> parse(std::u16string_view pattern, Flags flags) {
  return Parser(pattern, flags).run();
}

}  // namespace qvn::regex_syntax
