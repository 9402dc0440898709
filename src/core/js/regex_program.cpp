/*
 * Turns a parsed pattern into the instructions the matcher runs, along with facts that let a
 * search skip text. One recursive pass emits the code, reserving loop, lookaround and register
 * numbers before the nested parts and filling in jump targets once the code they skip exists. An
 * analysis of the same tree then works out whether matches are anchored, which units they can
 * begin with and which run they must contain. A fact that is too weak costs only speed, but one
 * that excluded a possible match would make the search miss it. Class sets are cached and shared
 * by both steps.
 */
#include "core/js/regex_program.hpp"

#include "core/js/regex_chars.hpp"
#include "core/js/regex_dfa.hpp"
#include "core/js/regex_scan.hpp"

#include <bit>
#include <memory>

namespace qvn::regex_program {

using regex_syntax::Kind;
using regex_syntax::Node;
using regex_syntax::Tree;

std::size_t UnitSet::count() const {
  std::size_t n = 0;
  for (const auto w : bits) n += static_cast<std::size_t>(std::popcount(w));
  return n;
}

// Lists the members in ascending order, or gives nothing when there are more than `most`. An empty
// set yields an empty string, which callers must tell apart from nothing.
std::optional<std::u16string> UnitSet::members(std::size_t most) const {
  std::u16string out;
  for (std::size_t w = 0; w < bits.size(); ++w) {
    // Clearing the lowest set bit each round visits only the members: bit 1 of word 1 gives 1 * 64
    // + 1 = 65, the letter A.
    for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
      if (out.size() == most) return std::nullopt;
      out.push_back(static_cast<char16_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word))));
    }
  }
  return out;
}

namespace {

void add_range(UnitSet& set, unsigned lo, unsigned hi) {
  // Both ends are included, and the wider type of `c` lets a range end at 0xFFFF without wrapping.
  // Whole words are filled at once: 60 to 130 adds 60 to 63 singly, 64 to 127 as one word, then
  // 128 to 130 singly.
  for (unsigned c = lo; c <= hi;) {
    if ((c & 63) == 0 && c + 63 <= hi) {
      set.bits[c >> 6] = ~std::uint64_t{0};
      c += 64;
    } else {
      set.add(static_cast<char16_t>(c));
      ++c;
    }
  }
}

void unite(UnitSet& into, const UnitSet& from) {
  for (std::size_t k = 0; k < into.bits.size(); ++k) into.bits[k] |= from.bits[k];
}

// Good for one run only, as run moves the program out.
class Builder {
 public:
  Builder(const Tree& tree, const regex_syntax::Flags& flags) : tree_(tree), flags_(flags) {
    class_sets_.assign(tree.classes.size(), UINT32_MAX);
    prog_.group_count = tree.group_count;
    // Group g uses register g - 1; emit_repeat appends the loops' registers after these.
    prog_.registers = tree.group_count;
    prog_.names = tree.names;
  }

  Program run() {
    emit(tree_.root, false);
    add(Op::Match, false, 0);
    // Has to follow the emitting: it reads the finished tree facts into the program and reuses the
    // class sets built on the way.
    analyse();
    return std::move(prog_);
  }

 private:
  const Tree& tree_;
  regex_syntax::Flags flags_;
  Program prog_;
  // Index into the program's sets for each class of the tree, UINT32_MAX until it is built.
  std::vector<std::uint32_t> class_sets_;

  std::uint32_t here() const { return static_cast<std::uint32_t>(prog_.code.size()); }
  std::uint32_t add(Op op, bool backward, std::uint32_t a) {
    prog_.code.push_back(Instr{op, backward, a});
    return here() - 1;
  }

  // Adds every unit that shares its case key with a member; only cased units can.
  static UnitSet folded(const UnitSet& set) {
    // The first pass collects the case keys of the members, the second adds each cased unit with
    // one of those keys. Members without case stay because the result starts as a copy.
    UnitSet keys;
    for (const char16_t c : regex_chars::cased_units()) {
      if (set.has(c)) keys.add(regex_chars::canonicalize(c));
    }
    UnitSet out = set;
    for (const char16_t c : regex_chars::cased_units()) {
      if (keys.has(regex_chars::canonicalize(c))) out.add(c);
    }
    return out;
  }

  // The units a class node accepts, after case folding and negation.
  std::uint32_t class_set(std::uint32_t index) {
    if (class_sets_[index] != UINT32_MAX) return class_sets_[index];
    const auto& cls = tree_.classes[index];
    UnitSet set;
    for (const auto& [lo, hi] : cls.ranges) add_range(set, lo, hi);
    // Folding must come before negation. For "[^a]" with the i flag the set becomes a and A, and
    // the complement leaves out both; the other way round, A would be in the complement and
    // folding would bring a back.
    if (flags_.ignore_case) set = folded(set);
    if (cls.negated) {
      for (auto& w : set.bits) w = ~w;
    }
    prog_.sets.push_back(set);
    class_sets_[index] = static_cast<std::uint32_t>(prog_.sets.size() - 1);
    return class_sets_[index];
  }

  // Looks through groups that capture nothing, so "(?:a)*" can use the fast unit loop. Capturing
  // groups stay, as each iteration has to record their positions.
  const Node& unwrap(std::uint32_t id) const {
    const Node* n = &tree_.nodes[id];
    while (n->kind == Kind::Group && n->index == 0) n = &tree_.nodes[n->kids[0]];
    return *n;
  }

  void emit(std::uint32_t id, bool back) {
    const Node& n = tree_.nodes[id];
    switch (n.kind) {
      case Kind::Empty: break;
      case Kind::Char:
        if (flags_.ignore_case) {
          // The matcher compares case keys, so the key is stored and not the character.
          add(Op::CharFold, back, regex_chars::canonicalize(n.ch));
        } else {
          add(Op::Char, back, n.ch);
        }
        break;
      case Kind::Class: add(Op::Class, back, class_set(n.index)); break;
      case Kind::Start: add(flags_.multiline ? Op::StartLine : Op::Start, back, 0); break;
      case Kind::End: add(flags_.multiline ? Op::EndLine : Op::End, back, 0); break;
      case Kind::WordBoundary: add(Op::WordBoundary, back, 0); break;
      case Kind::NotWordBoundary: add(Op::NotWordBoundary, back, 0); break;
      case Kind::Backref:
        add(flags_.ignore_case ? Op::BackrefFold : Op::Backref, back, n.index);
        break;
      case Kind::Group:
        if (n.index == 0) {
          emit(n.kids[0], back);
        } else {
          add(Op::GroupOpen, back, n.index);
          emit(n.kids[0], back);
          add(Op::GroupClose, back, n.index);
        }
        break;
      case Kind::Look: emit_look(n); break;
      case Kind::Alternation: emit_alternation(n, back); break;
      case Kind::Concat:
        if (back) {
          // Backward code meets the rightmost item first.
          for (auto it = n.kids.rbegin(); it != n.kids.rend(); ++it) emit(*it, back);
        } else {
          for (const auto kid : n.kids) emit(kid, back);
        }
        break;
      case Kind::Repeat: emit_repeat(n, back); break;
    }
  }

  void emit_look(const Node& n) {
    const auto index = static_cast<std::uint32_t>(prog_.looks.size());
    // The slot is taken before the body is emitted, because nested lookarounds append their own.
    // It is reached by index, since the vector may move as it grows.
    prog_.looks.push_back(Look{n.negative, 0});
    add(Op::LookStart, n.behind, index);
    // The direction comes from this lookaround alone: a lookahead inside a lookbehind still runs
    // forward.
    emit(n.kids[0], n.behind);
    add(Op::LookEnd, n.behind, index);
    prog_.looks[index].exit = here();
  }

  void emit_alternation(const Node& n, bool back) {
    std::vector<std::uint32_t> jumps;
    // For "a|b|c" starting at instruction 0 the code is Split, a, Jump, Split, b, Jump, c. The
    // splits lead to 3 and 6 and both jumps to 7; the last alternative needs neither.
    for (std::size_t k = 0; k + 1 < n.kids.size(); ++k) {
      const auto split = add(Op::Split, back, 0);
      emit(n.kids[k], back);
      jumps.push_back(add(Op::Jump, back, 0));
      prog_.code[split].a = here();
    }
    emit(n.kids.back(), back);
    for (const auto j : jumps) prog_.code[j].a = here();
  }

  void emit_repeat(const Node& n, bool back) {
    // A repeat of at most zero emits nothing and so matches empty, leaving the groups inside
    // unset.
    if (n.max == 0) return;
    const auto index = static_cast<std::uint32_t>(prog_.loops.size());
    Loop loop;
    loop.min = n.min;
    loop.max = n.max;
    loop.greedy = n.greedy;
    loop.group_lo = n.group_lo;
    loop.group_hi = n.group_hi;
    const Node& body = unwrap(n.kids[0]);
    if (body.kind == Kind::Char || body.kind == Kind::Class) {
      prog_.loops.push_back(loop);
      // The matcher steps over exactly two instructions here, so the body must emit a single one;
      // unwrapped groups emit none of their own.
      add(Op::UnitLoop, back, index);
      emit(n.kids[0], back);
      prog_.loops[index].exit = here();
      return;
    }
    loop.counter = prog_.registers++;
    loop.start = prog_.registers++;
    prog_.loops.push_back(loop);
    add(Op::LoopInit, back, index);
    // LoopInit runs once per entry and the head once per iteration. For "(?:ab)*" at instruction 0
    // the head is 1, the body starts at 2, the tail is 4 and the exit 5; the tail finds the head
    // at body - 1.
    const auto head = add(Op::LoopHead, back, index);
    emit(n.kids[0], back);
    add(Op::LoopTail, back, index);
    prog_.loops[index].body = head + 1;
    prog_.loops[index].exit = here();
  }

  // Adds the units a match of the node can begin with to `units` (kept off the C++ stack, which
  // the recursion over nested groups must not fill); true when the node can match empty.
  bool first_into(std::uint32_t id, UnitSet& units) {
    const Node& n = tree_.nodes[id];
    switch (n.kind) {
      case Kind::Char:
        if (flags_.ignore_case) {
          for (const char16_t c : units_of_char(n.ch)) units.add(c);
        } else {
          units.add(n.ch);
        }
        return false;
      case Kind::Class:
        unite(units, prog_.sets[class_set(n.index)]);
        return false;
      case Kind::Backref:
        // The captured text is not known here, so any unit may come first, and an unset group
        // matches empty.
        for (auto& w : units.bits) w = ~std::uint64_t{0};
        return true;
      case Kind::Group: return first_into(n.kids[0], units);
      case Kind::Alternation: {
        bool nullable = false;
        // The call stands on the left of the `||` so that it runs for each alternative; after a
        // nullable one, the units of the rest would otherwise be lost.
        for (const auto kid : n.kids) nullable = first_into(kid, units) || nullable;
        return nullable;
      }
      case Kind::Concat:
        for (const auto kid : n.kids) {
          // Later items can begin the match only while all earlier ones can match empty.
          if (!first_into(kid, units)) return false;
        }
        return true;
      case Kind::Repeat:
        if (n.max == 0) return true;
        return first_into(n.kids[0], units) || n.min == 0;
      default: return true;  // assertions and lookarounds consume nothing
    }
  }

  // Looks only at the first item of a sequence and answers false in doubt, which merely gives up
  // the shortcut.
  bool anchored(std::uint32_t id) const {
    const Node& n = tree_.nodes[id];
    switch (n.kind) {
      case Kind::Start: return !flags_.multiline;
      case Kind::Group: return anchored(n.kids[0]);
      case Kind::Concat: return !n.kids.empty() && anchored(n.kids[0]);
      case Kind::Alternation:
        for (const auto kid : n.kids) {
          if (!anchored(kid)) return false;
        }
        return true;
      default: return false;
    }
  }

  void analyse() {
    prog_.anchored = anchored(tree_.root);
    auto first = std::make_unique<UnitSet>();
    // A pattern that can match empty may match at any position, and a full set rules nothing out,
    // so neither keeps a first set.
    if (!first_into(tree_.root, *first) && !first->full()) {
      if (auto units = first->members(4)) prog_.first_units.assign(units->begin(), units->end());
      prog_.first = *first;
    }
    prog_.lead = lead_of(tree_.root).sets;
    // Joining the leads of nested parts can overshoot: two parts of 40 positions make 80, cut to
    // 64 here.
    if (prog_.lead.size() > kMaxLead) prog_.lead.resize(kMaxLead);
    // Comes last because it compares its run with the lead.
    literal_runs();
  }

  // The units a literal character accepts under the i flag: those sharing its case key.
  static std::u16string units_of_char(char16_t ch) {
    const char16_t key = regex_chars::canonicalize(ch);
    std::u16string out;
    for (const char16_t c : regex_chars::cased_units()) {
      if (regex_chars::canonicalize(c) == key) out.push_back(c);
    }
    // A unit without case variants stands for itself.
    if (out.empty()) out.push_back(ch);
    return out;
  }

  // The units one literal character accepts, when they are few enough to scan for.
  std::optional<std::u16string> units_of(const Node& n) const {
    if (n.kind != Kind::Char) return std::nullopt;
    if (!flags_.ignore_case) return std::u16string(1, n.ch);
    auto out = units_of_char(n.ch);
    if (out.size() > 4) return std::nullopt;
    return out;
  }

  // One position of a required run: the units a one-unit node accepts, and how much finding
  // them narrows a search (a literal character most, a class of many units least).
  struct Position {
    std::u16string units;
    int weight = 0;
  };
  static constexpr std::size_t kMaxRunClass = 16;

  std::optional<Position> position_of(const Node& n) {
    if (auto units = units_of(n)) return Position{std::move(*units), 4};
    if (n.kind != Kind::Class) return std::nullopt;
    auto units = prog_.sets[class_set(n.index)].members(kMaxRunClass);
    // An empty class is refused along with those too wide to scan for, so no run holds a position
    // that nothing fits.
    if (!units || units->empty() || regex_scan::range_count(*units) > regex_scan::kMaxRanges) return std::nullopt;
    const int weight = units->size() <= 4 ? 2 : 1;
    return Position{std::move(*units), weight};
  }

  // The run of the pattern's top-level sequence that every match contains and that narrows a
  // search most (its positions' weights added up; the first of equal runs), and whether the
  // whole pattern is one run of literal characters. A repeated one-unit atom adds its required
  // copies and, when its count varies, ends the run and begins the next one with its last copy
  // ("_[0-9]+x" holds "_[0-9]" and "[0-9]x").
  void literal_runs() {
    const Node& root = tree_.nodes[tree_.root];
    const std::vector<std::uint32_t> items =
        root.kind == Kind::Concat ? root.kids : std::vector<std::uint32_t>{tree_.root};
    std::vector<std::u16string> run, best;
    int score = 0, best_score = 0;
    bool run_at_start = true, best_at_start = false;
    std::size_t leading = 0;
    bool at_start = true;
    auto close = [&] {
      // The strict comparison keeps the first of equal runs.
      if (score > best_score) {
        best = run;
        best_score = score;
        best_at_start = run_at_start;
      }
      run.clear();
      score = 0;
      run_at_start = false;
    };
    for (const auto id : items) {
      const Node& n = tree_.nodes[id];
      if (n.kind == Kind::Char && units_of(n)) {
        const auto pos = position_of(n);
        run.push_back(pos->units);
        score += pos->weight;
        if (at_start) ++leading;
        continue;
      }
      at_start = false;
      const Node& atom = n.kind == Kind::Repeat ? tree_.nodes[n.kids[0]] : n;
      // An atom that may be absent cannot be part of a required run, so it ends the run like any
      // item without a position.
      const auto pos = (n.kind != Kind::Repeat || n.min > 0) ? position_of(atom) : std::nullopt;
      if (!pos) {
        close();
        continue;
      }
      const std::uint32_t copies = n.kind == Kind::Repeat ? std::min<std::uint32_t>(n.min, kMaxLead) : 1;
      for (std::uint32_t c = 0; c < copies; ++c) {
        run.push_back(pos->units);
        score += pos->weight;
      }
      // With a varying count, or more copies than were added, the next item no longer follows the
      // run directly, though it does follow the last copy. For "_[0-9]+x" the first run scores 4 +
      // 1 = 5 and the second 1 + 4 = 5, so "_[0-9]" is kept.
      if (n.kind == Kind::Repeat && (n.max != n.min || copies != n.min)) {
        close();
        run.push_back(pos->units);
        score = pos->weight;
      }
    }
    close();
    // The sizes differ when the lead was cut: 70 plain characters leave a lead of 64, and finding
    // that much is not yet a match.
    prog_.literal = at_start && leading > 0 && leading == prog_.lead.size();
    // The lead scan covers a run at the start that it holds whole, and one that narrows a
    // search no more than the literal characters it begins with.
    const bool lead_covers = best_at_start && best.size() <= prog_.lead.size();
    // Each leading character weighs 4, so "_[0-9]" with 5 beats the 4 of its lead "_" and stays as
    // the required run.
    if (lead_covers || best_score <= 4 * static_cast<int>(leading)) best.clear();
    prog_.required = std::move(best);
  }

  // Units the matches of a node begin with, position by position (each position at most four
  // units), and whether every match is exactly that many units long.
  struct Lead {
    std::vector<std::u16string> sets;
    bool whole = false;
  };
  static constexpr std::size_t kMaxLead = 64;

  Lead lead_of(std::uint32_t id) {
    const Node& n = tree_.nodes[id];
    switch (n.kind) {
      case Kind::Empty: return {{}, true};
      case Kind::Char: {
        auto units = units_of(n);
        if (!units) return {};
        return {{*units}, true};
      }
      case Kind::Class: {
        auto units = prog_.sets[class_set(n.index)].members(4);
        if (!units) return {};
        return {{*units}, true};
      }
      case Kind::Group: return lead_of(n.kids[0]);
      case Kind::Concat: {
        Lead out{{}, true};
        for (const auto kid : n.kids) {
          Lead l = lead_of(kid);
          out.sets.insert(out.sets.end(), l.sets.begin(), l.sets.end());
          // After a part of varying length the next position is no longer known, so the lead ends
          // there.
          if (!l.whole || out.sets.size() >= kMaxLead) {
            out.whole = false;
            break;
          }
        }
        return out;
      }
      case Kind::Alternation: {
        Lead out = lead_of(n.kids[0]);
        for (std::size_t k = 1; k < n.kids.size(); ++k) {
          const Lead l = lead_of(n.kids[k]);
          // Compares the lengths before the next line trims them to the shorter one.
          out.whole = out.whole && l.whole && l.sets.size() == out.sets.size();
          out.sets.resize(std::min(out.sets.size(), l.sets.size()));
          // Alternatives are merged position by position: "cat|cow" gives c, then a or o, then t
          // or w. A position that grows past four units ends the lead just before it.
          for (std::size_t p = 0; p < out.sets.size(); ++p) {
            for (const char16_t c : l.sets[p]) {
              if (out.sets[p].find(c) == std::u16string::npos) out.sets[p].push_back(c);
            }
            if (out.sets[p].size() > 4) {
              out.sets.resize(p);
              out.whole = false;
            }
          }
        }
        return out;
      }
      case Kind::Repeat:
        if (n.min == 0) return {};
        // Only the first copy is used, so the lead of "(?:ab)+" is a, b and more may follow.
        return {lead_of(n.kids[0]).sets, false};
      case Kind::Start:
      case Kind::End:
      case Kind::WordBoundary:
      case Kind::NotWordBoundary:
      case Kind::Look:
        return {{}, true};  // consume nothing, so the lead goes on after them
      case Kind::Backref: return {};
    }
    return {};
  }
};

}  // namespace

Program build(const regex_syntax::Tree& tree, const regex_syntax::Flags& flags) {
  Program program = Builder(tree, flags).run();
  if (auto nfa = regex_dfa::build_nfa(tree, flags)) {
    program.ascii_nfa = std::make_shared<const regex_dfa::AsciiNfa>(std::move(*nfa));
  }
  // Computed from the finished program, as the bound concerns what its instructions push.
  program.pending_per_unit = regex_dfa::pending_per_unit(program);
  return program;
}

}  // namespace qvn::regex_program
