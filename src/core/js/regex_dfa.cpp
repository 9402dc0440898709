#include "core/js/regex_dfa.hpp"

#include <emmintrin.h>

#include <algorithm>

#include "core/js/regex_program.hpp"
#include "core/js/regex_syntax.hpp"

namespace qvn::regex_dfa {

namespace {

using regex_syntax::Kind;
using regex_syntax::kInfinity;
using regex_syntax::Node;
using Bits = std::array<std::uint64_t, 2>;

constexpr std::size_t kMaxNfaStates = 4000;
// Counts above this are read as this many followed by any number more: a superset.
constexpr std::uint32_t kMaxCount = 32;
constexpr std::size_t kMaxDfaStates = 2000;
constexpr std::size_t kMaxStartExits = 6;
constexpr std::size_t kSkipTrial = 256;  // skips before their gain is judged
constexpr std::size_t kSkipGain = 16;    // bytes a skip must pass over on average
constexpr std::uint64_t kSaturated = std::uint64_t{1} << 62;

void add_unit(Bits& bits, unsigned c) { bits[c >> 6] |= std::uint64_t{1} << (c & 63); }
bool has_unit(const Bits& bits, unsigned c) { return (bits[c >> 6] >> (c & 63)) & 1U; }

// The other case of an ASCII letter. Case-insensitive matching pairs an ASCII unit with no unit
// but its other case: no unit outside ASCII has an ASCII letter as its case key.
std::optional<unsigned> other_case(unsigned c) {
  if (c >= 'a' && c <= 'z') return c - 'a' + 'A';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
  return std::nullopt;
}

Bits folded(const Bits& bits) {
  Bits out = bits;
  for (unsigned c = 0; c < 128; ++c) {
    const auto other = other_case(c);
    if (other && has_unit(bits, *other)) add_unit(out, c);
  }
  return out;
}

class NfaBuilder {
 public:
  NfaBuilder(const regex_syntax::Tree& tree, const regex_syntax::Flags& flags) : tree_(tree), icase_(flags.ignore_case) {}

  std::optional<AsciiNfa> run() {
    const std::uint32_t accept = add({AsciiNfa::Kind::Accept});
    nfa_.start = compile(tree_.root, accept);
    if (failed_) return std::nullopt;
    return std::move(nfa_);
  }

 private:
  const regex_syntax::Tree& tree_;
  bool icase_;
  AsciiNfa nfa_;
  bool failed_ = false;

  std::uint32_t add(AsciiNfa::State state) {
    if (nfa_.states.size() >= kMaxNfaStates) failed_ = true;
    if (failed_) return 0;
    nfa_.states.push_back(state);
    return static_cast<std::uint32_t>(nfa_.states.size() - 1);
  }

  std::uint32_t units(const Bits& bits, std::uint32_t next) {
    nfa_.sets.push_back(bits);
    return add({AsciiNfa::Kind::Units, static_cast<std::uint32_t>(nfa_.sets.size() - 1), next});
  }

  std::uint32_t split(std::uint32_t out, std::uint32_t out2) { return add({AsciiNfa::Kind::Split, 0, out, out2}); }

  Bits char_bits(char16_t ch) const {
    Bits bits{};
    if (ch < 128) add_unit(bits, ch);
    return icase_ ? folded(bits) : bits;
  }

  // Case folding first, then the complement, as the matcher's class sets are made.
  Bits class_bits(std::uint32_t index) const {
    const auto& cls = tree_.classes[index];
    Bits bits{};
    for (const auto& [lo, hi] : cls.ranges) {
      for (unsigned c = lo; c <= hi && c < 128; ++c) add_unit(bits, c);
    }
    if (icase_) bits = folded(bits);
    if (cls.negated) bits = Bits{~bits[0], ~bits[1]};
    return bits;
  }

  // The states that match the node and go on at `next`, built back to front; the entry state.
  std::uint32_t compile(std::uint32_t id, std::uint32_t next) {
    if (failed_) return 0;
    const Node& n = tree_.nodes[id];
    switch (n.kind) {
      case Kind::Char: return units(char_bits(n.ch), next);
      case Kind::Class: return units(class_bits(n.index), next);
      case Kind::Group: return compile(n.kids[0], next);
      case Kind::Concat:
        for (auto it = n.kids.rbegin(); it != n.kids.rend(); ++it) next = compile(*it, next);
        return next;
      case Kind::Alternation: {
        std::vector<std::uint32_t> entries;
        for (const auto kid : n.kids) entries.push_back(compile(kid, next));
        std::uint32_t entry = entries.back();
        for (std::size_t k = entries.size() - 1; k-- > 0;) entry = split(entries[k], entry);
        return entry;
      }
      case Kind::Repeat: return repeat(n, next);
      case Kind::Look:
      case Kind::Backref:
        failed_ = true;
        return 0;
      case Kind::Empty:
      case Kind::Start:
      case Kind::End:
      case Kind::WordBoundary:
      case Kind::NotWordBoundary:
        return next;  // taken as always true
    }
    return next;
  }

  std::uint32_t repeat(const Node& n, std::uint32_t next) {
    std::uint32_t min = n.min, max = n.max;
    if (max == 0) return next;
    if (min > kMaxCount) min = kMaxCount, max = kInfinity;
    if (max != kInfinity && max > kMaxCount) max = kInfinity;
    std::uint32_t entry = next;
    if (max == kInfinity) {
      const std::uint32_t loop = split(AsciiNfa::kNone, next);
      const std::uint32_t body = compile(n.kids[0], loop);
      if (failed_) return 0;
      nfa_.states[loop].out = body;
      entry = loop;
    } else {
      for (std::uint32_t k = min; k < max; ++k) entry = split(compile(n.kids[0], entry), next);
    }
    for (std::uint32_t k = 0; k < min; ++k) entry = compile(n.kids[0], entry);
    return entry;
  }
};

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kSaturated / a) return kSaturated;
  return a * b;
}

// Entries one execution of the instruction may leave on the stack.
std::uint64_t pushes(const regex_program::Program& p, const regex_program::Instr& in) {
  using regex_program::Op;
  switch (in.op) {
    case Op::Split:
    case Op::GroupOpen:
    case Op::GroupClose:
    case Op::LoopInit:
    case Op::UnitLoop:
      return 1;
    case Op::LoopHead: {
      const auto& loop = p.loops[in.a];
      return 2 + (loop.group_hi - loop.group_lo);  // a choice, the loop's restore, capture resets
    }
    default: return 0;
  }
}

constexpr std::int32_t kUnknown = -1;  // not computed yet
constexpr std::int32_t kNewline = -2;  // the line ends
constexpr std::int32_t kHit = -3;      // the line may match: accepted, or a byte outside ASCII

// The bytes that leave the start state as ranges [first, first + width], set up once per scan
// for sixteen-byte comparisons.
struct StartExits {
  explicit StartExits(const std::vector<std::pair<unsigned char, unsigned char>>& exits) : ranges(exits.size()) {
    for (std::size_t k = 0; k < ranges; ++k) {
      first[k] = _mm_set1_epi8(static_cast<char>(exits[k].first));
      width[k] = _mm_set1_epi8(static_cast<char>(exits[k].second));
    }
  }
  __m128i first[kMaxStartExits], width[kMaxStartExits];
  std::size_t ranges;
};

// The first index at or after `at` whose byte leaves the start state (one of the exits, or a
// byte outside ASCII); `n` when there is none. `table` is the start state's row.
inline std::size_t skip_start(const StartExits& exits, const std::int32_t* table, const unsigned char* bytes,
                              std::size_t at, std::size_t n) {
  for (; at + 16 <= n; at += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
    __m128i hit = _mm_setzero_si128();
    for (std::size_t k = 0; k < exits.ranges; ++k) {
      const __m128i offset = _mm_sub_epi8(block, exits.first[k]);
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(offset, exits.width[k]), offset));
    }
    // Bytes outside ASCII (their top bit set) leave it too.
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit) | _mm_movemask_epi8(block));
    if (mask != 0) return at + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  for (; at < n && bytes[at] < 0x80 && table[bytes[at]] == 0; ++at) {
  }
  return at;
}

}  // namespace

std::optional<AsciiNfa> build_nfa(const regex_syntax::Tree& tree, const regex_syntax::Flags& flags) {
  return NfaBuilder(tree, flags).run();
}

std::uint64_t pending_per_unit(const regex_program::Program& p) {
  // Between two consumed units a path runs each instruction at most once per iteration of the
  // loops around it, and a loop runs at most min + 1 iterations that consume nothing (later
  // empty ones are refused) plus the one it was in.
  std::vector<std::uint64_t> times(p.code.size(), 1);
  for (std::size_t pc = 0; pc < p.code.size(); ++pc) {
    if (p.code[pc].op != regex_program::Op::LoopHead) continue;
    const auto& loop = p.loops[p.code[pc].a];
    const std::uint64_t factor = std::uint64_t{std::min(loop.min, loop.max)} + 2;
    for (std::size_t q = pc; q < loop.exit && q < p.code.size(); ++q) times[q] = saturating_mul(times[q], factor);
  }
  std::uint64_t total = 0;
  for (std::size_t pc = 0; pc < p.code.size(); ++pc) {
    total = std::min(kSaturated, total + saturating_mul(pushes(p, p.code[pc]), times[pc]));
  }
  return total;
}

LineFilter::LineFilter(std::shared_ptr<const AsciiNfa> nfa, std::size_t longest_line)
    : nfa_(std::move(nfa)), longest_(longest_line), seen_(nfa_->states.size(), 0) {
  ++stamp_;
  close(nfa_->start, start_set_);
  std::sort(start_set_.begin(), start_set_.end());
  start_accepts_ = std::any_of(start_set_.begin(), start_set_.end(),
                               [this](std::uint32_t s) { return nfa_->states[s].kind == AsciiNfa::Kind::Accept; });
  if (!start_accepts_) {
    add_state(start_set_, false);
    plan_start_skip();
  }
}

void LineFilter::plan_start_skip() {
  // Text spends most of its bytes in the start state: those that keep it there are passed over
  // sixteen at a time.
  std::vector<std::pair<unsigned char, unsigned char>> exits;
  for (unsigned b = 0; b < 128; ++b) {
    if (table_[b] == kUnknown) compute(0, static_cast<unsigned char>(b));
    if (gave_up_) return;
    if (table_[b] == 0) continue;
    if (!exits.empty() && exits.back().first + exits.back().second + 1U == b) {
      ++exits.back().second;
    } else {
      exits.emplace_back(static_cast<unsigned char>(b), 0);
    }
  }
  if (exits.size() <= kMaxStartExits) start_exits_ = std::move(exits);
}

void LineFilter::close(std::uint32_t state, DState& into) {
  std::vector<std::uint32_t> todo{state};
  while (!todo.empty()) {
    const std::uint32_t s = todo.back();
    todo.pop_back();
    if (s == AsciiNfa::kNone || seen_[s] == stamp_) continue;
    seen_[s] = stamp_;
    const auto& st = nfa_->states[s];
    if (st.kind != AsciiNfa::Kind::Split) {
      into.push_back(s);
      continue;
    }
    todo.push_back(st.out2);
    todo.push_back(st.out);
  }
}

std::int32_t LineFilter::add_state(DState states, bool accepting) {
  if (accepting) return kHit;
  if (const auto it = index_.find(states); it != index_.end()) return it->second;
  if (dstates_.size() >= kMaxDfaStates) {
    gave_up_ = true;
    return kHit;
  }
  const auto offset = static_cast<std::int32_t>(table_.size());
  table_.resize(table_.size() + 256, kUnknown);
  std::fill(table_.begin() + offset + 128, table_.end(), kHit);
  table_[static_cast<std::size_t>(offset) + '\n'] = kNewline;
  index_.emplace(states, offset);
  dstates_.push_back(std::move(states));
  return offset;
}

std::int32_t LineFilter::compute(std::int32_t from, unsigned char byte) {
  DState next;
  bool accepting = false;
  ++stamp_;
  for (const std::uint32_t s : dstates_[static_cast<std::size_t>(from / 256)]) {
    const auto& st = nfa_->states[s];
    if (st.kind == AsciiNfa::Kind::Units && has_unit(nfa_->sets[st.set], byte)) close(st.out, next);
  }
  // A match may also begin after this byte.
  for (const std::uint32_t s : start_set_) {
    if (seen_[s] != stamp_) {
      seen_[s] = stamp_;
      next.push_back(s);
    }
  }
  std::sort(next.begin(), next.end());
  for (const std::uint32_t s : next) accepting = accepting || nfa_->states[s].kind == AsciiNfa::Kind::Accept;
  const std::int32_t to = add_state(std::move(next), accepting);
  table_[static_cast<std::size_t>(from) + byte] = to;
  return to;
}

std::size_t LineFilter::next_candidate(std::string_view text, std::size_t from) {
  if (start_accepts_ || gave_up_) return from;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t line = from;
  std::int32_t state = 0;
  const bool skips = !start_exits_.empty() && (skip_calls_ < kSkipTrial || skipped_ >= kSkipGain * skip_calls_);
  const StartExits exits(skips ? start_exits_ : decltype(start_exits_){});
  // Counted here and added to the filter's totals once, whichever way the scan ends.
  struct Tally {
    LineFilter& filter;
    std::size_t calls = 0, skipped = 0;
    ~Tally() {
      filter.skip_calls_ += calls;
      filter.skipped_ += skipped;
    }
  } tally{*this};
  for (std::size_t i = from; i < n; ++i) {
    std::int32_t next = table_[static_cast<std::size_t>(state) + bytes[i]];
    if (next >= 0) {
      // A byte that keeps the start state is likely followed by more of them.
      if ((next | state) == 0 && skips) {
        const std::size_t to = skip_start(exits, table_.data(), bytes, i + 1, n);
        ++tally.calls;
        tally.skipped += to - i - 1;
        i = to - 1;
      }
      state = next;
      continue;
    }
    if (next == kUnknown) {
      next = compute(state, bytes[i]);
      if (next >= 0) {
        state = next;
        continue;
      }
    }
    if (next != kNewline || i - line > longest_) return line;
    state = 0;
    line = i + 1;
  }
  return n - line > longest_ ? line : std::string_view::npos;
}

bool LineFilter::may_match(std::string_view line) { return next_candidate(line, 0) != std::string_view::npos; }

}  // namespace qvn::regex_dfa
