#include "core/fs/code_nav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/fs_io.hpp"
#include "base/unique_fd.hpp"
#include "base/utf.hpp"
#include "core/fs/code_nav_walk.hpp"
#include "core/fs/fs_kinds.hpp"
#include "core/fs/scope.hpp"
#include "core/js/js_regex.hpp"
#include "core/js/js_text.hpp"
#include "core/js/node_path.hpp"
#include "core/js/regex_scan.hpp"

namespace qvn::code_nav {

namespace {

constexpr std::array<std::string_view, 20> kSecretGlobTexts = {
    ".env",   ".env.*", "*.pem",       "*.key",         "*.p12",  "*.pfx",  "*.jks",
    "*.keystore", "id_rsa", "id_rsa.*", "id_ed25519", "id_ed25519.*", ".npmrc", ".netrc",
    ".pgpass", ".htpasswd", "credentials", "credentials.*", "service-account*.json", "*.kdbx",
};

constexpr std::array<std::string_view, 10> kSkippedNames = {
    ".git", "dist", "venv", "build", ".next", ".venv", "coverage", ".quorvane", "__pycache__", "node_modules",
};

// Walked files are read without blocking (a FIFO swapped in is never waited on) and without
// becoming anyone's controlling terminal.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

// ---- Reading what the walk found

// The metadata of an open regular file; nothing for any other kind of object.
std::optional<struct stat> regular_stat(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

bool looks_like_text(std::string_view bytes) {
  return std::memchr(bytes.data(), '\0', std::min(bytes.size(), kBinaryProbeBytes)) == nullptr;
}

// One buffer for all the files of a request, large enough for the largest file read; its bytes
// are never cleared, only overwritten. It starts on a page boundary: the kernel copies file pages
// into a buffer misaligned by 16 bytes (where a plain allocation of this size starts) at a
// third more cost.
class FileBuffer {
 public:
  FileBuffer() : bytes_(static_cast<char*>(std::aligned_alloc(kAlign, kAllocated))) {
    if (!bytes_) throw std::bad_alloc();
  }

  // The bytes of the open object when it is a regular file of at most kMaxFileBytes bytes that
  // looks like text; valid until the next call.
  std::optional<std::string_view> read(const Expected<UniqueFd, int>& fd) {
    if (!fd) return std::nullopt;
    const auto st = regular_stat(fd->get());
    if (!st) return std::nullopt;
    return read(fd->get(), *st);
  }

  // The same for a regular file whose metadata the caller holds.
  std::optional<std::string_view> read(int fd, const struct stat& st) {
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return std::nullopt;
    const auto size = static_cast<std::size_t>(st.st_size);
    std::size_t used = 0;
    for (;;) {
      const std::size_t want = kCapacity - used;
      const ssize_t n = ::read(fd, bytes_.get() + used, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
      if (used == kCapacity) return std::nullopt;  // it grew past the limit
      // A regular file's read comes up short only at its end: once the size it had when opened
      // is in, a short read needs no further read to show the end.
      if (used >= size && static_cast<std::size_t>(n) < want) break;
    }
    const std::string_view bytes(bytes_.get(), used);
    if (!looks_like_text(bytes)) return std::nullopt;
    return bytes;
  }

 private:
  struct Free {
    void operator()(char* p) const noexcept { std::free(p); }
  };
  static constexpr std::size_t kCapacity = kMaxFileBytes + 1;  // one more byte shows growth
  static constexpr std::size_t kAlign = 4096;
  static constexpr std::size_t kAllocated = (kCapacity + kAlign - 1) / kAlign * kAlign;
  std::unique_ptr<char, Free> bytes_;
};

// ---- The walk

// What the walk found below the start path: a walked directory, or the start path itself when
// it is a file.
struct Tree {
  std::optional<FileTree> dir;
  std::optional<std::string> file;  // the start path as a file, relative to the base
  std::uint64_t skipped = 0;
  bool truncated = false;
  UniqueFd start;  // the start path as opened below the base (links followed, checked inside)

  std::uint64_t skipped_count() const { return dir ? dir->skipped() : skipped; }
  bool was_truncated() const { return dir ? dir->truncated() : truncated; }
};

// The found files in the order of their relative paths' UTF-16 code units.
class Files {
 public:
  explicit Files(Tree& tree) : tree_(tree) {
    if (tree.dir) cursor_.emplace(*tree.dir);
  }
  bool next() {
    if (cursor_) return cursor_->next();
    if (given_ || !tree_.file) return false;
    given_ = true;
    return true;
  }
  const std::string& rel() const { return cursor_ ? cursor_->rel() : *tree_.file; }
  // Opens the file below its folder, never through a link; a start path that is itself the file
  // is the object opened and checked at the start.
  Expected<UniqueFd, int> open(int flags) {
    if (cursor_) return cursor_->open(flags);
    return fs_io::reopen(tree_.start.get(), flags);
  }

 private:
  Tree& tree_;
  std::optional<FileTree::Cursor> cursor_;
  bool given_ = false;
};

Tree walk_tree(const Folder& base, std::string_view start, const StopFn& should_stop) {
  Tree tree;
  // Opened below the base's descriptor (links followed) and checked to lie inside where the base
  // lies now; a start path swapped for a link out of the folder yields nothing.
  const std::string rel = base.rel(start);
  if (fs_io::has_nul(rel)) return tree;
  auto opened = fs_io::open_at(base.fd(), rel, O_PATH);
  const auto base_real = base.real();
  if (!opened || !base_real) return tree;
  const auto start_real = fs_io::fd_path(opened->get());
  if (!start_real || !fs_io::inside(*start_real, *base_real)) return tree;
  tree.start = std::move(*opened);
  struct stat st {};
  if (::fstat(tree.start.get(), &st) != 0) return tree;
  struct stat own {};
  if (::fstatat(base.fd(), rel.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode)) {
    if (SECRET_GLOBS.matches(node_path::basename(*start_real))) {
      tree.skipped = 1;
      return tree;
    }
  }
  if (S_ISREG(st.st_mode)) {
    if (SECRET_GLOBS.matches(node_path::basename(start))) {
      tree.skipped = 1;
    } else {
      tree.file = node_path::relative(base.path(), start);
    }
    return tree;
  }
  if (!S_ISDIR(st.st_mode)) return tree;
  // The start may be a link to a directory; it is walked like the directory itself, from what
  // was opened and checked, never by its path again. Names below it come from listings: each
  // file's relative path is the start's followed by "/" and the names.
  auto dir = fs_io::reopen(tree.start.get(), O_RDONLY | O_DIRECTORY);
  tree.dir = FileTree::list(dir ? std::move(*dir) : UniqueFd(), node_path::relative(base.path(), start),
                            *base_real, should_stop, FileTree::default_held());
  return tree;
}

// ---- "grep"

// The lines of files that match the expression, with the per-file and overall limits.
class Grep {
 public:
  enum class End { next_file, stop, fail };

  Grep(const Regex& regex, const StopFn& should_stop, std::size_t max)
      : regex_(regex), should_stop_(should_stop), limits_{should_stop, kMaxBacktrack}, max_(max),
        filter_(regex.line_filter(kMaxBacktrack)) {
    // A run of ASCII units that every match holds can be looked for in the UTF-8 bytes, so lines
    // without it are passed over undecoded; the engine would refuse them at once anyway.
    const auto& run = regex.required_run();
    const bool ascii = std::all_of(run.begin(), run.end(), [](const std::u16string& units) {
      return std::all_of(units.begin(), units.end(), [](char16_t u) { return u < 0x80; });
    });
    if (!ascii) return;
    for (const auto& units : run) byte_run_.emplace_back(units.begin(), units.end());
  }

  bool full() const { return results_.size() >= max_; }
  bool truncated() const { return truncated_; }
  std::vector<std::string> take_results() { return std::move(results_); }

  End search(std::string_view rel, std::string_view bytes) {
    if (!byte_run_.empty() || filter_) return scan<char>(rel, bytes, byte_run_);
    utf::assign_utf16(file_units_, bytes);
    return scan<char16_t>(rel, std::u16string_view(file_units_), regex_.required_run());
  }

 private:
  // The start of the first segment at or after `pos` (a segment start) that may match: one that
  // holds `run` and that the line filter, for UTF-8 text, cannot rule out; npos if none.
  template <class Char, class Run>
  std::size_t next_candidate(std::basic_string_view<Char> text, std::size_t pos, const Run& run) {
    constexpr auto npos = std::basic_string_view<Char>::npos;
    for (;;) {
      std::size_t begin = pos;
      std::size_t hit = pos;
      if (!run.empty()) {
        hit = regex_scan::find_lead(text, pos, run);
        if (hit == npos) return npos;
        begin = line_start(text, pos, hit);
      }
      if constexpr (std::is_same_v<Char, char>) {
        if (filter_ && !run.empty() && confine_.on()) {
          // Only the segment holding the run is given to the filter; the search for the run
          // passes over the segments after it much faster than the filter would.
          const std::size_t end = text.find('\n', hit);
          if (filter_->may_match(text.substr(begin, end == npos ? npos : end - begin))) return begin;
          if (end == npos) return npos;
          confine_.note(hit - pos);
          pos = end + 1;
          continue;
        }
        if (filter_) {
          const std::size_t candidate = filter_->next_candidate(text, begin);
          // A later segment that the filter keeps must still hold the run.
          if (candidate != begin && candidate != npos && !run.empty()) {
            pos = candidate;
            continue;
          }
          return candidate;
        }
      }
      return begin;
    }
  }

  // The start of the segment holding `at`, not before `from` (itself a segment start).
  template <class Char>
  static std::size_t line_start(std::basic_string_view<Char> text, std::size_t from, std::size_t at) {
    if constexpr (std::is_same_v<Char, char>) {
      const void* nl = ::memrchr(text.data() + from, '\n', at - from);
      return nl == nullptr ? from : static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
    } else {
      const std::size_t before = text.rfind(Char('\n'), at);
      return before == std::basic_string_view<Char>::npos || before < from ? from : before + 1;
    }
  }

  // Whether the filter is given only the segments that hold the required run. Where the run is
  // common (a lone "_" in source text) the segments holding it follow one another closely, and
  // one filter pass over the whole text costs less than a search and a filter call for each:
  // after a trial, the confined way is kept only while the search passes over enough bytes
  // between the segments it hands on.
  class Confine {
   public:
    bool on() const { return checks_ < kTrial || passed_ >= kGain * checks_; }
    void note(std::size_t passed) {
      ++checks_;
      passed_ += passed;
    }

   private:
    static constexpr std::size_t kTrial = 256;
    static constexpr std::size_t kGain = 64;
    std::size_t checks_ = 0, passed_ = 0;
  };

  // Goes through the segments between "\n" (the last one even when empty), skipping those that
  // cannot match, and matches each of the others on its own.
  template <class Char, class Run>
  End scan(std::string_view rel, std::basic_string_view<Char> text, const Run& run) {
    constexpr auto npos = std::basic_string_view<Char>::npos;
    std::size_t pos = 0;
    std::uint64_t line = 1;
    std::size_t taken = 0;
    for (;;) {
      if (full() || should_stop_()) {
        truncated_ = true;
        return End::stop;
      }
      const std::size_t begin = next_candidate(text, pos, run);
      if (begin == npos) return End::next_file;
      line += regex_scan::count(text.substr(pos, begin - pos), Char('\n'));
      pos = begin;
      const std::size_t nl = text.find(Char('\n'), pos);
      const auto segment = text.substr(pos, nl == npos ? npos : nl - pos);
      std::u16string_view units;
      if constexpr (std::is_same_v<Char, char>) {
        utf::assign_utf16(line_units_, segment);
        units = line_units_;
      } else {
        units = segment;
      }
      switch (regex_.is_match_ucs2_limited(units, limits_)) {
        case LimitedMatch::LimitExceeded: return End::fail;
        case LimitedMatch::Interrupted: truncated_ = true; return End::stop;
        case LimitedMatch::NoMatch: break;
        case LimitedMatch::Matched:
          add(rel, line, units);
          if (++taken == kMaxMatchesPerFile) {
            if (nl != npos) truncated_ = true;  // the file has more lines, matching or not
            return End::next_file;
          }
          break;
      }
      if (nl == npos) return End::next_file;
      pos = nl + 1;
      ++line;
    }
  }

  void add(std::string_view rel, std::uint64_t line, std::u16string_view units) {
    if (!units.empty() && units.back() == u'\r') units.remove_suffix(1);
    std::string text = utf::utf16_to_utf8(units);
    if (units.size() > kMaxMatchUnits) {
      text.resize(js_text::utf16_prefix(text, kMaxMatchUnits).size());
      text += "\u2026";
    }
    std::string out(rel);
    out += ':';
    out += std::to_string(line);
    out += ':';
    out += text;
    results_.push_back(std::move(out));
  }

  const Regex& regex_;
  const StopFn& should_stop_;
  MatchLimits limits_;
  std::size_t max_;
  std::optional<regex_dfa::LineFilter> filter_;  // for UTF-8 text
  Confine confine_;
  std::vector<std::string> byte_run_;
  std::u16string file_units_, line_units_;  // reused from file to file and line to line
  std::vector<std::string> results_;
  bool truncated_ = false;
};

Expected<CodeNavResult> grep(const Folder& base, std::string_view start, const BridgeMsg& request,
                             const StopFn& should_stop) {
  const std::string& pattern = request.pattern;
  if (js_text::js_trim(pattern).empty()) return unexpected(std::string(kPatternRequired));
  if (utf::utf16_length(pattern) > kMaxPatternUnits) return unexpected(pattern_too_long());
  auto compiled = js_regex::compile(pattern, request.ignoreCase);
  if (!compiled.regex) return unexpected(std::move(compiled.error));
  std::optional<Glob> glob;
  if (request.glob) glob = Glob::parse(*request.glob);

  Tree tree = walk_tree(base, start, should_stop);
  Grep search(compiled.regex->regex(), should_stop, result_limit(request.maxResults));
  FileBuffer buffer;
  bool truncated = tree.was_truncated();
  for (Files files(tree); files.next();) {
    if (search.full() || should_stop()) {
      truncated = true;
      break;
    }
    const std::string& rel = files.rel();
    if (glob && !glob->is_match(glob->basename_only() ? node_path::basename(rel) : std::string_view(rel))) continue;
    const auto bytes = buffer.read(files.open(kReadFlags));
    if (!bytes) continue;
    const auto end = search.search(rel, *bytes);
    if (end == Grep::End::fail) return unexpected(std::string(kBacktrackExceeded));
    if (end == Grep::End::stop) break;
  }
  return CodeNavResult{search.take_results(), truncated || search.truncated(), tree.skipped_count()};
}

// ---- "files"

// The line count of a found file; nothing when it is gone or is no longer a regular file.
std::optional<std::uint64_t> line_count(Files& files, FileBuffer& buffer) {
  auto fd = files.open(kReadFlags);
  if (!fd) {
    // A file that exists but may not be read is still listed, with no lines.
    if (fd.error() != EACCES) return std::nullopt;
    auto seen = files.open(O_PATH);
    if (!seen || !regular_stat(seen->get())) return std::nullopt;
    return 0;
  }
  const auto st = regular_stat(fd->get());
  if (!st) return std::nullopt;
  const auto bytes = buffer.read(fd->get(), *st);
  if (!bytes || bytes->empty()) return 0;
  const auto breaks = static_cast<std::uint64_t>(std::count(bytes->begin(), bytes->end(), '\n'));
  return breaks + 1 - (bytes->back() == '\n' ? 1 : 0);
}

CodeNavResult files(const Folder& base, std::string_view start, const StopFn& should_stop) {
  Tree tree = walk_tree(base, start, should_stop);
  FileBuffer buffer;
  std::vector<CodeNavFile> out;
  bool truncated = tree.was_truncated();
  for (Files found(tree); found.next();) {
    if (should_stop()) {
      truncated = true;
      break;
    }
    if (auto lines = line_count(found, buffer)) out.push_back(CodeNavFile{found.rel(), *lines});
  }
  return CodeNavResult{std::move(out), truncated, tree.skipped_count()};
}

}  // namespace

std::string pattern_too_long() {
  return "pattern 이 너무 깁니다 (" + std::to_string(kMaxPatternUnits) + "자 이하)";
}

namespace {

// What a name must begin and end with for a glob to match it: the glob's ASCII literals before
// its first wildcard and after its last, lower-cased. A name's bytes are held against these
// first; only a name that passes goes through the glob itself.
struct Affixes {
  std::string head, tail;
};

Affixes affixes_of(const Glob& glob) {
  const auto& tokens = glob.tokens();
  const auto literal = [](const glob::Tok& t) -> std::optional<char> {
    const auto* lit = std::get_if<glob::Literal>(&t);
    if (lit == nullptr || lit->unit >= 0x80) return std::nullopt;
    const auto c = static_cast<char>(lit->unit);
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
  };
  Affixes out;
  for (auto it = tokens.begin(); it != tokens.end() && literal(*it); ++it) out.head += *literal(*it);
  for (auto it = tokens.rbegin(); it != tokens.rend() && literal(*it); ++it) out.tail.insert(out.tail.begin(), *literal(*it));
  return out;
}

bool equal_ascii_icase(std::string_view bytes, std::string_view lower) {
  return std::equal(bytes.begin(), bytes.end(), lower.begin(), lower.end(), [](char b, char l) {
    return (b >= 'A' && b <= 'Z' ? static_cast<char>(b | 0x20) : b) == l;
  });
}

bool may_match(const Affixes& a, std::string_view name) {
  return name.size() >= a.head.size() && name.size() >= a.tail.size() &&
         equal_ascii_icase(name.substr(0, a.head.size()), a.head) &&
         equal_ascii_icase(name.substr(name.size() - a.tail.size()), a.tail);
}

using GlobSet = std::uint32_t;  // one bit per secret glob
static_assert(kSecretGlobTexts.size() <= 32);

struct ParsedSecrets {
  std::vector<Glob> globs;
  std::vector<Affixes> affixes;
  // By a name's first (last) byte: the globs whose fixed start (end) allows it.
  std::array<GlobSet, 256> by_first{}, by_last{};
};

// Marks the bytes a name may begin (or, with `last`, end) with for the glob `bit`: the first
// (last) byte of its fixed part in either case, or any byte when that part is empty.
void allow(std::array<GlobSet, 256>& table, std::string_view fixed, bool last, GlobSet bit) {
  if (fixed.empty()) {
    for (auto& set : table) set |= bit;
    return;
  }
  const auto c = static_cast<unsigned char>(last ? fixed.back() : fixed.front());
  table[c] |= bit;
  if (c >= 'a' && c <= 'z') table[c - 'a' + 'A'] |= bit;
}

const ParsedSecrets& parsed_secrets() {
  // Parsed once, under the once-only guard of a function-local static.
  static const ParsedSecrets parsed = [] {
    ParsedSecrets out;
    for (const auto text : kSecretGlobTexts) {
      out.globs.push_back(Glob::parse(text));
      out.affixes.push_back(affixes_of(out.globs.back()));
      const GlobSet bit = GlobSet{1} << (out.globs.size() - 1);
      allow(out.by_first, out.affixes.back().head, false, bit);
      allow(out.by_last, out.affixes.back().tail, true, bit);
    }
    return out;
  }();
  return parsed;
}

}  // namespace

std::span<const Glob> SecretGlobs::globs() const { return parsed_secrets().globs; }

bool SecretGlobs::matches(std::string_view name) const {
  const ParsedSecrets& all = parsed_secrets();
  if (name.empty()) {
    return std::any_of(all.globs.begin(), all.globs.end(), [](const Glob& g) { return g.is_match_ascii_icase(""); });
  }
  // Most names are ruled out by their first and last bytes alone.
  GlobSet left = all.by_first[static_cast<unsigned char>(name.front())] & all.by_last[static_cast<unsigned char>(name.back())];
  while (left != 0) {
    const auto i = static_cast<std::size_t>(__builtin_ctz(left));
    left &= left - 1;
    if (may_match(all.affixes[i], name) && all.globs[i].is_match_ascii_icase(name)) return true;
  }
  return false;
}

bool is_skipped_name(std::string_view name) {
  return std::find(kSkippedNames.begin(), kSkippedNames.end(), name) != kSkippedNames.end();
}

Walk walk_files(std::string_view base, std::string_view start, const StopFn& should_stop) {
  auto folder = Folder::open(std::string(base));
  if (!folder) return Walk{};
  Tree tree = walk_tree(*folder, start, should_stop);
  Walk walk{{}, tree.skipped_count(), tree.was_truncated()};
  for (Files files(tree); files.next();) walk.files.push_back(files.rel());
  return walk;
}

std::optional<std::string> read_text(std::string_view path) {
  FileBuffer buffer;
  const auto bytes = buffer.read(fs_io::open(path, kReadFlags));
  if (!bytes) return std::nullopt;
  return utf::sanitize_utf8(*bytes);
}

std::size_t result_limit(std::optional<double> max_results) {
  if (!max_results || !std::isfinite(*max_results) || *max_results <= 0) return kMaxResults;
  const double limit = std::ceil(*max_results);
  return limit >= static_cast<double>(kMaxResults) ? kMaxResults : static_cast<std::size_t>(limit);
}

Expected<CodeNavResult> run(std::string_view base, std::string_view start, const BridgeMsg& request,
                            const StopFn& should_stop) {
  // A base that cannot be opened has nothing to walk; the request's own checks still answer.
  auto folder = Folder::open(std::string(base));
  return run(folder ? *folder : Folder::adopt(std::string(base), UniqueFd()), start, request, should_stop);
}

Expected<CodeNavResult> run(const Folder& base, std::string_view start, const BridgeMsg& request,
                            const StopFn& should_stop) {
  if (request.op == "grep") return grep(base, start, request, should_stop);
  if (request.op == "files") return files(base, start, should_stop);
  return unexpected(std::string(kUnsupportedOp) + request.op_text);
}

}  // namespace qvn::code_nav
