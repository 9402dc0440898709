#include "core/fs/code_nav.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/unique_fd.hpp"
#include "base/utf.hpp"
#include "core/fs/fs_io.hpp"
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

// ---- Opening what the walk found

// Opens `sub` (raw names joined by "/") below the directory `dirfd` without following any link
// and without leaving that directory. The walk crossed no link, so a link met now was swapped
// in after the listing and the entry is refused.
Expected<UniqueFd, int> open_below(int dirfd, std::string_view sub, int flags) {
  if (fs_io::has_nul(sub)) return unexpected(EINVAL);
  const std::string name(sub);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // A rename racing the lookup makes the kernel answer EAGAIN; a few more tries settle it.
  for (int tries = 0; tries < 4; ++tries) {
    const long fd = ::syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno != ENOSYS && errno != EPERM && errno != E2BIG) return unexpected(errno);
    break;
  }
  // Without openat2 (an old kernel or a filter refusing it): one component at a time, each
  // opened relative to the last and never through a link.
  UniqueFd held;
  int at = dirfd;
  std::size_t from = 0;
  for (;;) {
    const std::size_t slash = sub.find('/', from);
    if (slash == std::string_view::npos) return fs_io::open_at(at, sub.substr(from), flags | O_NOFOLLOW);
    auto next = fs_io::open_at(at, sub.substr(from, slash - from), O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (!next) return unexpected(next.error());
    held = std::move(*next);
    at = held.get();
    from = slash + 1;
  }
}

// The metadata of an open regular file; nothing for any other kind of object.
std::optional<struct stat> regular_stat(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

// The bytes of an open regular file when it is small enough and looks like text.
std::optional<std::string> read_regular(int fd, const struct stat& st) {
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return std::nullopt;
  auto bytes = fs_io::read_all(fd, kMaxFileBytes, static_cast<std::size_t>(st.st_size));
  if (!bytes) return std::nullopt;
  if (std::memchr(bytes->data(), '\0', std::min(bytes->size(), kBinaryProbeBytes)) != nullptr) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> read_bytes(Expected<UniqueFd, int> fd) {
  if (!fd) return std::nullopt;
  const auto st = regular_stat(fd->get());
  if (!st) return std::nullopt;
  return read_regular(fd->get(), *st);
}

// ---- The walk

// One file the walk found.
struct Found {
  std::string rel;  // relative to the base, as results show it
  std::string sub;  // raw names below the walked directory; empty when the start path is the file
};

struct Tree {
  std::vector<Found> found;
  std::uint64_t skipped = 0;
  bool truncated = false;
  UniqueFd root;   // the walked directory, open for reading; not open when the start path is a file
  UniqueFd start;  // the start path as opened below the base (links followed, checked inside)
};

// A directory waiting on the walk's stack.
struct Pending {
  std::string path;
  std::string sub;  // empty for the start directory
};

std::optional<std::vector<ListedEntry>> list_pending(Tree& tree, const Pending& dir) {
  Expected<UniqueFd, int> fd = unexpected(EBADF);
  if (dir.sub.empty()) {
    // The start path may be a link to a directory; it is walked like the directory itself,
    // from what was opened and checked, never by its path again.
    fd = fs_io::reopen(tree.start.get(), O_RDONLY | O_DIRECTORY);
  } else if (tree.root) {
    fd = open_below(tree.root.get(), dir.sub, O_RDONLY | O_DIRECTORY);
  }
  if (!fd) return std::nullopt;
  auto entries = fs_kinds::read_dir_sorted_at(fd->get(), dir.path);
  if (dir.sub.empty()) tree.root = std::move(*fd);
  if (!entries) return std::nullopt;
  return std::move(*entries);
}

bool is_secret_or_skipped(const std::string& name, Tree& tree) {
  if (is_skipped_name(name)) return true;
  if (!SECRET_GLOBS.matches(name)) return false;
  ++tree.skipped;
  return true;
}

void walk_dirs(std::string_view base, std::string_view start, const StopFn& should_stop, Tree& tree) {
  std::vector<Pending> stack{{std::string(start), std::string()}};
  while (!stack.empty()) {
    if (tree.found.size() >= kMaxWalkFiles || should_stop()) {
      tree.truncated = true;
      return;
    }
    const Pending dir = std::move(stack.back());
    stack.pop_back();
    const auto entries = list_pending(tree, dir);
    if (!entries) continue;  // an unreadable directory counts as empty
    for (const ListedEntry& e : *entries) {
      if (e.entry.is_symlink || is_secret_or_skipped(e.entry.name, tree)) continue;
      if (!e.entry.is_dir && !e.entry.is_file) continue;
      std::string path = node_path::join({dir.path, e.entry.name});
      std::string sub = dir.sub.empty() ? e.raw : dir.sub + "/" + e.raw;
      if (e.entry.is_dir) {
        stack.push_back(Pending{std::move(path), std::move(sub)});
      } else if (tree.found.size() >= kMaxWalkFiles) {
        tree.truncated = true;
        break;
      } else {
        tree.found.push_back(Found{node_path::relative(base, path), std::move(sub)});
      }
    }
  }
}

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
      tree.found.push_back(Found{node_path::relative(base.path(), start), std::string()});
    }
    return tree;
  }
  if (!S_ISDIR(st.st_mode)) return tree;
  walk_dirs(base.path(), start, should_stop, tree);
  std::sort(tree.found.begin(), tree.found.end(),
            [](const Found& x, const Found& y) { return js_text::utf16_less(x.rel, y.rel); });
  return tree;
}

// Opens a found file: below the walked directory, never through a link, or, for a start path
// that is itself the file, the object opened and checked at the start.
Expected<UniqueFd, int> open_found(const Tree& tree, const Found& f, int flags) {
  if (f.sub.empty()) return fs_io::reopen(tree.start.get(), flags);
  return open_below(tree.root.get(), f.sub, flags);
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
      if (!run.empty()) {
        const std::size_t hit = regex_scan::find_lead(text, pos, run);
        if (hit == npos) return npos;
        const std::size_t before = text.rfind(Char('\n'), hit);
        begin = before == npos || before < pos ? pos : before + 1;
      }
      if constexpr (std::is_same_v<Char, char>) {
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
      line += static_cast<std::uint64_t>(std::count(text.begin() + pos, text.begin() + begin, Char('\n')));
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

  const Tree tree = walk_tree(base, start, should_stop);
  Grep search(compiled.regex->regex(), should_stop, result_limit(request.maxResults));
  bool truncated = tree.truncated;
  for (const Found& f : tree.found) {
    if (search.full() || should_stop()) {
      truncated = true;
      break;
    }
    if (glob && !glob->is_match(glob->basename_only() ? node_path::basename(f.rel) : f.rel)) continue;
    const auto bytes = read_bytes(open_found(tree, f, kReadFlags));
    if (!bytes) continue;
    const auto end = search.search(f.rel, *bytes);
    if (end == Grep::End::fail) return unexpected(std::string(kBacktrackExceeded));
    if (end == Grep::End::stop) break;
  }
  return CodeNavResult{search.take_results(), truncated || search.truncated(), tree.skipped};
}

// ---- "files"

// The line count of a found file; nothing when it is gone or is no longer a regular file.
std::optional<std::uint64_t> line_count(const Tree& tree, const Found& f) {
  auto fd = open_found(tree, f, kReadFlags);
  if (!fd) {
    // A file that exists but may not be read is still listed, with no lines.
    if (fd.error() != EACCES) return std::nullopt;
    auto seen = open_found(tree, f, O_PATH);
    if (!seen || !regular_stat(seen->get())) return std::nullopt;
    return 0;
  }
  const auto st = regular_stat(fd->get());
  if (!st) return std::nullopt;
  const auto bytes = read_regular(fd->get(), *st);
  if (!bytes || bytes->empty()) return 0;
  const auto breaks = static_cast<std::uint64_t>(std::count(bytes->begin(), bytes->end(), '\n'));
  return breaks + 1 - (bytes->back() == '\n' ? 1 : 0);
}

CodeNavResult files(const Folder& base, std::string_view start, const StopFn& should_stop) {
  const Tree tree = walk_tree(base, start, should_stop);
  std::vector<CodeNavFile> out;
  bool truncated = tree.truncated;
  for (const Found& f : tree.found) {
    if (should_stop()) {
      truncated = true;
      break;
    }
    if (auto lines = line_count(tree, f)) out.push_back(CodeNavFile{f.rel, *lines});
  }
  return CodeNavResult{std::move(out), truncated, tree.skipped};
}

}  // namespace

std::string pattern_too_long() {
  return "pattern 이 너무 깁니다 (" + std::to_string(kMaxPatternUnits) + "자 이하)";
}

std::span<const Glob> SecretGlobs::globs() const {
  // Parsed once, under the once-only guard of a function-local static.
  static const std::vector<Glob> parsed = [] {
    std::vector<Glob> out;
    for (const auto text : kSecretGlobTexts) out.push_back(Glob::parse(text));
    return out;
  }();
  return parsed;
}

bool SecretGlobs::matches(std::string_view name) const {
  const auto all = globs();
  return std::any_of(all.begin(), all.end(), [name](const Glob& g) { return g.is_match_ascii_icase(name); });
}

bool is_skipped_name(std::string_view name) {
  return std::find(kSkippedNames.begin(), kSkippedNames.end(), name) != kSkippedNames.end();
}

Walk walk_files(std::string_view base, std::string_view start, const StopFn& should_stop) {
  auto folder = Folder::open(std::string(base));
  if (!folder) return Walk{};
  Tree tree = walk_tree(*folder, start, should_stop);
  Walk walk{{}, tree.skipped, tree.truncated};
  walk.files.reserve(tree.found.size());
  for (auto& f : tree.found) walk.files.push_back(std::move(f.rel));
  return walk;
}

std::optional<std::string> read_text(std::string_view path) {
  auto bytes = read_bytes(fs_io::open(path, kReadFlags));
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
