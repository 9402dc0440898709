/*
 * Finds the first match of a compiled program in UTF-16 text. The search rules out subjects and
 * start positions with the program's prefilters, then has one Matcher try the remaining starts in
 * turn. An attempt is a loop over instructions that pushes alternatives and undo records onto one
 * stack; when a step fails, backtracking pops that stack, putting old values back until it reaches
 * an alternative to resume. Old values of registers and group captures must therefore be pushed
 * before they are overwritten. A failed attempt may also mean a tripped limit, so the search reads
 * the matcher's outcome before it goes on to the next start.
 */
#include "core/js/regex_matcher.hpp"

#include "core/js/regex_chars.hpp"
#include "core/js/regex_scan.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory_resource>
#include <cstdint>
#include <optional>

namespace qvn::regex_matcher {

using regex_program::Instr;
using regex_program::Loop;
using regex_program::Op;
using regex_program::Program;
using regex_syntax::kInfinity;

// Longer subjects get shorter periods: 1,000 units give 256 (capped from 262), 4,096 give 64, and
// anything above 262,144 gives 1. The result is at least 1, which Matcher::check relies on, since
// a zero period would keep its loop from ending.
std::size_t check_period(std::size_t length) noexcept {
  constexpr std::size_t kBase = 0x40000;
  if (length > kBase) return 1;
  return std::min<std::size_t>(kBase / std::max<std::size_t>(length, 1), 256);
}

namespace {

// The Restore kinds undo a change and let the popping go on; the others can hold a place to resume
// at.
enum class EntryKind : std::uint8_t {
  Choice,           // a: pc, b: pos
  RestoreCapture,   // a: group, b/c: its old start and end
  RestoreRegister,  // a: register, b: old value
  RestoreLoop,      // a: loop, b/c: its old counter and iteration start
  UnitRetreat,      // a: pc of a greedy UnitLoop, b: the least end, c: the current end
  UnitAdvance,      // a: pc of a lazy UnitLoop, b: the current end, c: iterations still allowed
  LazyLoop,         // a: loop, b: pos where one more iteration may start
  LookBarrier,      // a: lookaround, b: pos where it was entered
};

struct Entry {
  EntryKind kind;
  std::uint32_t a;
  std::size_t b;
  std::size_t c;
};

// Refers to the program and the subject without copying them, so both must outlive it. One object
// serves all starts of a search: run clears the captures and stacks, while the countdown carries
// on, so interrupt calls are spaced over the whole search and not over one attempt.
class Matcher {
 public:
  Matcher(const Program& p, std::u16string_view s, const Limits* limits,
          std::pmr::memory_resource* memory)
      : p_(p), s_(s.data()), n_(s.size()), caps_(2 * (p.group_count + 1), kUnset, memory),
        regs_(p.registers, 0, memory), stack_(memory), looks_(memory) {
    if (limits != nullptr) {
      limited_ = true;
      limits_ = *limits;
      period_ = check_period(n_);
      countdown_ = period_;
    }
    canon_ = &regex_chars::canonicalize;
  }

  // Read after run has returned false: NoMatch means the alternatives ran out, another value that
  // a limit ended the attempt.
  Outcome outcome() const { return stop_; }
  const std::pmr::vector<std::size_t>& captures() const { return caps_; }

  // One attempt at a start position; false on failure or when a limit stopped it.
  bool run(std::size_t start) {
    // Registers are not cleared, because GroupOpen, LoopInit or enter_body writes each one before
    // an instruction depends on its value.
    std::fill(caps_.begin(), caps_.end(), kUnset);
    stack_.clear();
    looks_.clear();
    std::uint32_t pc = 0;
    std::size_t pos = start;
    for (;;) {
      const Instr& in = p_.code[pc];
      bool ok = true;
      switch (in.op) {
        case Op::Char:
        case Op::CharFold:
        case Op::Class:
          ok = step(in, pos);
          ++pc;
          break;
        case Op::Start: ok = pos == 0; ++pc; break;
        case Op::End: ok = pos == n_; ++pc; break;
        case Op::StartLine:
          ok = pos == 0 || regex_chars::is_line_terminator(s_[pos - 1]);
          ++pc;
          break;
        case Op::EndLine:
          ok = pos == n_ || regex_chars::is_line_terminator(s_[pos]);
          ++pc;
          break;
        case Op::WordBoundary:
        case Op::NotWordBoundary: {
          const bool before = pos > 0 && regex_chars::is_word(s_[pos - 1]);
          const bool after = pos < n_ && regex_chars::is_word(s_[pos]);
          ok = (before != after) == (in.op == Op::WordBoundary);
          ++pc;
          break;
        }
        case Op::Backref:
        case Op::BackrefFold:
          ok = backref(in, pos);
          ++pc;
          break;
        case Op::Split:
          // The first branch runs at once; the saved one is reached only after everything pushed
          // later is undone, so earlier alternatives take priority.
          push(EntryKind::Choice, in.a, pos);
          ++pc;
          break;
        case Op::Jump: pc = in.a; break;
        case Op::GroupOpen:
          set_register(in.a - 1, pos);
          ++pc;
          break;
        case Op::GroupClose: {
          // In a lookbehind the group is entered at its right end, so the two positions are
          // sorted: opening at 7 and closing at 4 stores 4 to 7.
          const std::size_t other = regs_[in.a - 1];
          set_capture(in.a, std::min(other, pos), std::max(other, pos));
          ++pc;
          break;
        }
        case Op::LoopInit:
          set_register(p_.loops[in.a].counter, 0);
          ++pc;
          break;
        case Op::LoopHead:
          if (!check(1)) return false;
          pc = loop_head(in.a, pos);
          break;
        case Op::LoopTail: {
          const Loop& loop = p_.loops[in.a];
          // The counter already includes the iteration just finished. Above `min` that iteration
          // was optional, and if it consumed nothing it fails, which keeps a body that can match
          // empty from looping forever.
          ok = !(regs_[loop.counter] > loop.min && pos == regs_[loop.start]);
          pc = loop.body - 1;
          break;
        }
        case Op::UnitLoop:
          if (p_.loops[in.a].greedy) {
            ok = greedy_units(pc, pos);
          } else {
            ok = lazy_units(pc, pos);
          }
          // A stop has to leave here, because a plain failure would go on to backtrack and resume
          // the attempt.
          if (stop_ != Outcome::NoMatch) return false;
          // Skips the UnitLoop and the unit instruction behind it, which the loop has already run
          // itself.
          pc += 2;
          break;
        case Op::LookStart:
          push(EntryKind::LookBarrier, in.a, pos);
          looks_.push_back(stack_.size() - 1);
          ++pc;
          break;
        case Op::LookEnd:
          ok = look_end(in.a, pos);
          pc = p_.looks[in.a].exit;
          break;
        case Op::Match:
          caps_[0] = start;
          caps_[1] = pos;
          return true;
      }
      if (!ok && !backtrack(pc, pos)) return false;
    }
  }

 private:
  const Program& p_;
  const char16_t* s_;
  std::size_t n_;
  std::pmr::vector<std::size_t> caps_;
  std::pmr::vector<std::size_t> regs_;
  std::pmr::vector<Entry> stack_;
  std::pmr::vector<std::size_t> looks_;  // stack indices of the barriers of open lookarounds
  char16_t (*canon_)(char16_t) noexcept = nullptr;
  bool limited_ = false;
  Limits limits_;
  std::size_t period_ = 0, countdown_ = 0;
  Outcome stop_ = Outcome::NoMatch;  // NoMatch while running

  void push(EntryKind kind, std::uint32_t a, std::size_t b, std::size_t c = 0) {
    stack_.push_back(Entry{kind, a, b, c});
  }

  void set_register(std::uint32_t r, std::size_t value) {
    push(EntryKind::RestoreRegister, r, regs_[r]);
    regs_[r] = value;
  }

  void set_capture(std::uint32_t g, std::size_t from, std::size_t to) {
    push(EntryKind::RestoreCapture, g, caps_[2 * g], caps_[2 * g + 1]);
    caps_[2 * g] = from;
    caps_[2 * g + 1] = to;
  }

  // The bound and the interrupt, counted as `count` checks in a row.
  bool check(std::size_t count) {
    if (!limited_) return true;
    // Exactly `max_pending` entries are still allowed. The size is compared at checks, not at each
    // push.
    if (stack_.size() > limits_.max_pending) {
      stop_ = Outcome::LimitExceeded;
      return false;
    }
    // One call may span several periods. With a period of 64, a countdown of 10 and a count of
    // 100, the interrupt is asked after 10 and after 74 checks, and the 26 left over bring the
    // countdown to 38.
    while (count >= countdown_) {
      count -= countdown_;
      countdown_ = period_;
      if (limits_.interrupt != nullptr && *limits_.interrupt && (*limits_.interrupt)()) {
        stop_ = Outcome::Interrupted;
        return false;
      }
    }
    countdown_ -= count;
    return true;
  }

  // CharFold needs `in.a` to be a case key already, as the builder stores it. Class sets have
  // folding and negation worked in, so a lookup is enough.
  bool unit_ok(const Instr& in, char16_t c) const {
    switch (in.op) {
      case Op::Char: return c == in.a;
      case Op::CharFold: return canon_(c) == in.a;
      default: return p_.sets[in.a].has(c);
    }
  }

  bool step(const Instr& in, std::size_t& pos) const {
    if (in.backward) {
      if (pos == 0 || !unit_ok(in, s_[pos - 1])) return false;
      --pos;
    } else {
      if (pos >= n_ || !unit_ok(in, s_[pos])) return false;
      ++pos;
    }
    return true;
  }

  bool backref(const Instr& in, std::size_t& pos) const {
    const std::size_t from = caps_[2 * in.a], to = caps_[2 * in.a + 1];
    // A group that has not taken part matches the empty string, so the reference succeeds without
    // moving.
    if (from == kUnset || to == kUnset) return true;
    const std::size_t len = to - from;
    std::size_t at = pos;
    if (in.backward) {
      // Going backward the text must end at `pos`: with length 3 at position 7, units 4 to 6 are
      // compared and `pos` becomes 4.
      if (pos < len) return false;
      at = pos - len;
    } else if (n_ - pos < len) {
      return false;
    }
    for (std::size_t k = 0; k < len; ++k) {
      const char16_t a = s_[from + k], b = s_[at + k];
      if (a != b && (in.op == Op::Backref || canon_(a) != canon_(b))) return false;
    }
    pos = in.backward ? at : pos + len;
    return true;
  }

  void enter_body(std::uint32_t index, std::size_t pos) {
    const Loop& loop = p_.loops[index];
    const std::size_t count = regs_[loop.counter];
    push(EntryKind::RestoreLoop, index, count, regs_[loop.start]);
    regs_[loop.start] = pos;
    regs_[loop.counter] = count + 1;
    // Captures from the previous iteration must not survive into this one: when "(?:(a)|b)*"
    // matches "ab", the second iteration clears group 1 and it ends up unset. Each clearing is
    // pushed, so backtracking brings the old capture back.
    for (std::uint32_t g = loop.group_lo; g < loop.group_hi; ++g) {
      if (caps_[2 * g] != kUnset || caps_[2 * g + 1] != kUnset) set_capture(g, kUnset, kUnset);
    }
  }

  // Returns where to go on: the body or the exit. Iterations up to `min` push no alternative, as
  // leaving early is not allowed.
  std::uint32_t loop_head(std::uint32_t index, std::size_t pos) {
    const Loop& loop = p_.loops[index];
    const std::size_t count = regs_[loop.counter];
    if (count < loop.min) {
      enter_body(index, pos);
      return loop.body;
    }
    if (loop.max != kInfinity && count >= loop.max) return loop.exit;
    if (loop.greedy) {
      // The choice goes below the entries enter_body pushes, so the counter and captures are back
      // at their old values when the exit is tried.
      push(EntryKind::Choice, loop.exit, pos);
      enter_body(index, pos);
      return loop.body;
    }
    push(EntryKind::LazyLoop, index, pos);
    return loop.exit;
  }

  // Takes as many units as the loop allows, then gives them back one at a time on backtracking.
  bool greedy_units(std::uint32_t pc, std::size_t& pos) {
    const Loop& loop = p_.loops[p_.code[pc].a];
    const Instr& unit = p_.code[pc + 1];
    const std::size_t room = unit.backward ? pos : n_ - pos;
    const std::size_t most = loop.max == kInfinity ? room : std::min<std::size_t>(room, loop.max);
    std::size_t k = 0;
    if (unit.backward) {
      while (k < most && unit_ok(unit, s_[pos - 1 - k])) ++k;
    } else {
      while (k < most && unit_ok(unit, s_[pos + k])) ++k;
    }
    // Each unit taken counts as a check, so long runs still reach the interrupt although they push
    // at most one entry.
    if (!check(k)) return false;
    if (k < loop.min) return false;
    const std::size_t least = unit.backward ? pos - loop.min : pos + loop.min;
    pos = unit.backward ? pos - k : pos + k;
    // One entry stands for all shorter runs. For "a{2,5}" at position 3 before four a's, `pos`
    // becomes 7 and the least end is 5; backtracking then offers 6 and 5.
    if (k > loop.min) push(EntryKind::UnitRetreat, pc, least, pos);
    return true;
  }

  bool lazy_units(std::uint32_t pc, std::size_t& pos) {
    const Loop& loop = p_.loops[p_.code[pc].a];
    const Instr& unit = p_.code[pc + 1];
    for (std::uint32_t k = 0; k < loop.min; ++k) {
      if (!step(unit, pos)) return false;
    }
    if (!check(loop.min)) return false;
    if (loop.max > loop.min) {
      // The entry holds how many more units may follow: 2 for "a{1,3}?", kUnset for no upper
      // bound.
      push(EntryKind::UnitAdvance, pc, pos,
           loop.max == kInfinity ? kUnset : std::size_t{loop.max - loop.min});
    }
    return true;
  }

  // The body of a lookaround matched at `pos`.
  bool look_end(std::uint32_t index, std::size_t& pos) {
    const std::size_t barrier = looks_.back();
    looks_.pop_back();
    const std::size_t entered = stack_[barrier].b;
    if (p_.looks[index].negative) {
      // The body of a negative lookaround matched, so the lookaround fails. This removes the
      // barrier too, and the caller backtracks into what came before it.
      unwind_to(barrier);
      return false;
    }
    // A lookaround is atomic: its alternatives are dropped, but the capture restores stay so
    // that backtracking past it still undoes what it captured.
    std::size_t keep = barrier;
    // Register restores can go as well: registers written in the body belong to its own groups and
    // loops, which set them again when entered.
    for (std::size_t k = barrier + 1; k < stack_.size(); ++k) {
      if (stack_[k].kind == EntryKind::RestoreCapture) stack_[keep++] = stack_[k];
    }
    stack_.resize(keep);
    pos = entered;
    return true;
  }

  void restore(const Entry& e) {
    if (e.kind == EntryKind::RestoreCapture) {
      caps_[2 * e.a] = e.b;
      caps_[2 * e.a + 1] = e.c;
    } else if (e.kind == EntryKind::RestoreRegister) {
      regs_[e.a] = e.b;
    } else if (e.kind == EntryKind::RestoreLoop) {
      regs_[p_.loops[e.a].counter] = e.b;
      regs_[p_.loops[e.a].start] = e.c;
    }
  }

  void unwind_to(std::size_t size) {
    while (stack_.size() > size) {
      restore(stack_.back());
      stack_.pop_back();
    }
  }

  // Resumes at the most recent alternative; false when none is left or a limit stopped it.
  bool backtrack(std::uint32_t& pc, std::size_t& pos) {
    // A false return covers both an empty stack and a stop; `stop_` tells them apart.
    if (!check(1)) return false;
    while (!stack_.empty()) {
      Entry& e = stack_.back();
      switch (e.kind) {
        case EntryKind::Choice:
          pc = e.a;
          pos = e.b;
          stack_.pop_back();
          return true;
        case EntryKind::RestoreCapture:
        case EntryKind::RestoreRegister:
        case EntryKind::RestoreLoop:
          restore(e);
          stack_.pop_back();
          break;
        case EntryKind::UnitRetreat: {
          const bool backward = p_.code[e.a + 1].backward;
          // Giving back a unit moves left in a forward run and right in a backward one.
          pos = backward ? e.c + 1 : e.c - 1;
          pc = e.a + 2;
          e.c = pos;
          if (pos == e.b) stack_.pop_back();
          return true;
        }
        case EntryKind::UnitAdvance: {
          std::size_t at = e.b;
          if (e.c == 0 || !step(p_.code[e.a + 1], at)) {
            stack_.pop_back();
            break;
          }
          // kUnset stands for unlimited and must not be counted down.
          if (e.c != kUnset) --e.c;
          e.b = at;
          pos = at;
          pc = e.a + 2;
          return check(1);
        }
        case EntryKind::LazyLoop: {
          // The index is copied because `e` refers into the stack, which the pop and the pushes of
          // enter_body change.
          const std::uint32_t index = e.a;
          pos = e.b;
          stack_.pop_back();
          enter_body(index, pos);
          pc = p_.loops[index].body;
          return true;
        }
        case EntryKind::LookBarrier: {
          const auto& look = p_.looks[e.a];
          const std::size_t entered = e.b;
          stack_.pop_back();
          looks_.pop_back();
          // Reaching the barrier means the body has no way left to match. That is success for a
          // negative lookaround, which goes on from where it was entered; a positive one fails and
          // the popping continues.
          if (look.negative) {
            pos = entered;
            pc = look.exit;
            return true;
          }
          break;
        }
      }
    }
    return false;
  }
};

}  // namespace

// Each filter only drops starts that cannot match, so the leftmost match is still the one found.
// Filters run outside the matcher and do not count towards the limits.
Outcome search(const Program& program, std::u16string_view subject, std::size_t from,
               std::vector<std::size_t>& captures, const Limits* limits) {
  constexpr auto npos = std::u16string_view::npos;
  const std::size_t n = subject.size();
  if (from > n) return Outcome::NoMatch;
  if (!program.required.empty() && regex_scan::find_lead(subject, from, program.required) == npos) {
    return Outcome::NoMatch;
  }
  if (program.literal) {
    const std::size_t at = regex_scan::find_lead(subject, from, program.lead);
    if (at == npos) return Outcome::NoMatch;
    // A literal program has no groups, so the start and end of the match are all there is to
    // report.
    captures.assign({at, at + program.lead.size()});
    return Outcome::Matched;
  }
  const std::u16string_view first_units(program.first_units.data(), program.first_units.size());
  // The matcher is set up at the first candidate (most lines of a search have none), in memory
  // taken from this frame while it is small.
  std::array<std::byte, 2048> scratch;
  // Must be declared before the matcher, whose vectors live in it. Memory they give up while
  // growing is not reused until the search returns.
  std::pmr::monotonic_buffer_resource memory(scratch.data(), scratch.size());
  std::optional<Matcher> m;
  for (std::size_t start = from; start <= n; ++start) {
    // An anchored pattern can match at 0 only, so a search from a later position ends here at
    // once.
    if (program.anchored && start > 0) break;
    if (!program.lead.empty()) {
      start = regex_scan::find_lead(subject, start, program.lead);
      if (start == npos) break;
    } else if (!first_units.empty()) {
      start = regex_scan::find_any(subject, start, first_units);
      // Programs with known first units cannot match empty, so the end of the subject is no
      // candidate. Without such a filter the loop does try `n`, where an empty match may lie.
      if (start >= n) break;
    } else if (program.first) {
      while (start < n && !program.first->has(subject[start])) ++start;
      if (start >= n) break;
    }
    if (!m) m.emplace(program, subject, limits, &memory);
    if (m->run(start)) {
      captures.assign(m->captures().begin(), m->captures().end());
      return Outcome::Matched;
    }
    // A stop ends the whole search, not just this start.
    if (m->outcome() != Outcome::NoMatch) return m->outcome();
  }
  return Outcome::NoMatch;
}

}  // namespace qvn::regex_matcher
