/*
 * Turns paths into the text of a sandbox profile and into a ReadScope, by string work alone and
 * without looking at the disk. In the profile language a later matching rule overrides an earlier
 * one, so build_sandbox_profile_with writes broad denials first, then the paths reopened within
 * them, then the denials that must hold even there. The tool profile and tool_read_scope both take
 * their readable paths from tool_allow and reopen, so a change to either reaches the enforced
 * rules and the answers of reachable together. Comparisons are textual, so links have to be
 * resolved beforehand.
 */
#include "core/exec/sandbox_profile.hpp"

#include <algorithm>

#include "core/js/node_path.hpp"

// GCC 12 at -O3 reports a -Wrestrict overlap inside std::string's `"text" + std::string&&`
// (GCC bug 105329), which this file uses to build every profile line. Silenced here only.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace qvn::sandbox_profile {

namespace {

using node_path::join;

constexpr std::size_t kMaxDirs = 64;
constexpr std::size_t kMaxFiles = 32;
constexpr int kMaxVersionLevels = 16;

// A subpath filter covers the folder and everything below it, a literal filter just the one path.
// Both quote through sbq, so a path cannot break the rule around it.
std::string sub(std::string_view p) { return "(subpath " + sbq(p) + ")"; }
std::string lit(std::string_view p) { return "(literal " + sbq(p) + ")"; }

// The common folder of a pair; the git folder stands in when it is empty.
const std::string& common_of(const GitPaths& g) { return g.common_dir.empty() ? g.git_dir : g.common_dir; }

// A pair whose git folder is empty counts as no pair, even when its common folder is set.
bool has_git_dir(const std::optional<GitPaths>& g) { return g.has_value() && !g->git_dir.empty(); }

template <typename Table>
std::vector<std::string> joined(std::string_view home, const Table& table) {
  std::vector<std::string> out;
  out.reserve(table.size());
  for (const auto e : table) out.push_back(join({home, e}));
  return out;
}

// The first test finds p at or above a private folder, where opening p would open that folder too.
// With both_ways, p inside one counts as well: for a private /h/a, the path /h matches either way,
// but /h/a/b only with both_ways.
bool touches_privacy(std::string_view home, std::string_view p, bool both_ways) {
  for (const auto& q : joined(home, PRIVACY_DIRS)) {
    if (within(q, p) || (both_ways && within(p, q))) return true;
  }
  return false;
}

std::string joined_filters(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += ' ';
    out += sub(p);
  }
  return out;
}

// Version files of the folders strictly between the connected folder and the home folder,
// nearest first.
std::vector<std::string> version_files(std::string_view root, std::string_view home) {
  std::vector<std::string> out;
  // A folder at or above the home folder, or outside it, has no folders in between.
  if (within(home, root) || !within(root, home)) return out;
  std::string d = node_path::dirname(root);
  // For home /h and root /h/a/b/c this visits /h/a/b and /h/a, then stops at /h. A root directly
  // below the home folder adds nothing.
  for (int i = 0; i < kMaxVersionLevels && !within(home, d); ++i) {
    for (const auto n : VERSION_FILES) out.push_back(join({d, n}));
    d = node_path::dirname(d);
  }
  return out;
}

// A double-quoted shell word as user-dirs.dirs writes it, without its quotes; nothing when the
// value is not quoted.
std::optional<std::string> unquote(std::string_view value) {
  // The length test keeps a single quote mark from serving as both the opening and the closing
  // one.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  value = value.substr(1, value.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash is dropped and the character after it taken as it is, so an escaped quote or
    // dollar sign becomes plain. A backslash at the very end stays.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

std::optional<std::string> user_dir_path(std::string_view value, std::string_view home) {
  constexpr std::string_view kHomeVar = "$HOME";
  // The variable must stand as a whole word: "$HOME/Docs" is accepted, "$HOMEX/Docs" is not.
  // Values that are neither this nor absolute give nothing.
  if (value.starts_with(kHomeVar) && (value.size() == kHomeVar.size() || value[kHomeVar.size()] == '/'))
    return join({home, value.substr(kHomeVar.size())});
  if (value.starts_with('/')) return join({value});
  return std::nullopt;
}

}  // namespace

std::vector<std::string> parse_user_dirs(std::string_view text, std::string_view home) {
  std::vector<std::string> out;
  const std::vector<std::string> english = joined(home, PRIVACY_DIRS);
  std::size_t start = 0;
  while (start < text.size()) {
    // Without a further newline, find gives npos and min turns it into the text's size, so the
    // last line is still read and the loop then ends.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    // Keys must match exactly. A commented-out line keeps its # in the key and so falls out here.
    if (std::find(kUserDirKeys.begin(), kUserDirKeys.end(), key) == kUserDirKeys.end()) continue;
    const auto value = unquote(line.substr(eq + 1));
    const auto path = value ? user_dir_path(*value, home) : std::nullopt;
    // A disabled entry is commonly written as the home folder itself. Taking it, or a folder above
    // it, would deny reading the whole home folder.
    if (!path || within(home, *path)) continue;
    const std::string p = literal_path(*path);
    const auto known = [&](const std::string& q) { return literal_path(q) == p; };
    // Both sides are compared in normalised form, so "/h/Docs/" and "/h/Docs" count as one.
    // Folders already in the fixed privacy table are skipped because the profile denies them
    // anyway.
    if (std::none_of(english.begin(), english.end(), known) && std::none_of(out.begin(), out.end(), known))
      out.push_back(p);
  }
  return out;
}

// Escaping the quote and the backslash keeps a path inside its string: a folder named a"b is
// written as "a\"b". Left bare, the quote would end the string and the rest would be read as
// profile rules.
std::string sbq(std::string_view path) {
  std::string out = "\"";
  for (const char c : path) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string sb_sub(std::string_view home, std::span<const std::string_view> table) {
  std::string out;
  for (const auto e : table) {
    if (!out.empty()) out += ' ';
    out += sub(join({home, e}));
  }
  return out;
}

// The common form for comparing paths: "/a/./b//" becomes "/a/b". The root loses its only slash in
// the loop and gets it back on return.
std::string literal_path(std::string_view path) {
  std::string p = join({path});
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p.empty() ? "/" : p;
}

// A path is within itself. The slash test keeps /h/ab out of /h/a, and the root needs its own case
// because the character after its slash is the start of a name, not another slash.
bool within(std::string_view a, std::string_view b) {
  const std::string A = literal_path(a);
  const std::string B = literal_path(b);
  return A == B || B == "/" || (A.size() > B.size() && A.starts_with(B) && A[B.size()] == '/');
}

// The strict form accepts only paths below the home folder that neither contain a private folder
// nor lie in one. The lenient form also accepts paths outside the home folder or inside a private
// folder, yet still refuses one that would open a whole private folder or the home folder.
bool read_guard(std::string_view home, std::string_view p, bool lenient) {
  if (within(home, p)) return false;
  if (!lenient && !within(p, home)) return false;
  return !touches_privacy(home, p, !lenient);
}

bool guarded_extra(std::string_view home, std::string_view p) { return read_guard(home, p, false); }

// Also drops paths that fail the strict guard. The first occurrence keeps its place, so the limits
// in tool_allow cut from the end of the caller's order.
std::vector<std::string> dedupe(std::string_view home, const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  for (const auto& p : paths) {
    if (guarded_extra(home, p) && std::find(kept.begin(), kept.end(), p) == kept.end()) kept.push_back(p);
  }
  return kept;
}

ToolAllow tool_allow(std::string_view root, std::string_view home, const ToolRead& read) {
  std::vector<std::string> dirs = dedupe(home, read.dirs);
  if (dirs.size() > kMaxDirs) dirs.resize(kMaxDirs);
  std::vector<std::string> files = dedupe(home, read.files);
  // Files share the budget of 64 with the folders and have their own limit of 32: 40 folders leave
  // room for 24 files, 10 folders for 32, and 64 folders for none. The fixed locations and version
  // files added below do not count.
  files.resize(std::min(files.size(), std::min(kMaxDirs - dirs.size(), kMaxFiles)));
  ToolAllow out;
  out.subpaths = joined(home, TOOL_LOCATIONS);
  for (auto& v : version_files(root, home)) out.subpaths.push_back(std::move(v));
  for (auto& d : dirs) out.subpaths.push_back(std::move(d));
  out.literals = std::move(files);
  return out;
}

std::vector<std::string> reopen(std::string_view root, const std::optional<GitPaths>& trusted, std::string_view home,
                                const std::optional<std::string>& extra) {
  std::vector<std::string> out = {std::string(root)};
  if (has_git_dir(trusted)) {
    out.push_back(trusted->git_dir);
    // The two differ in a linked worktree, whose shared data lies in the main repository's git
    // folder. When they are the same, one entry is enough.
    if (literal_path(common_of(*trusted)) != literal_path(trusted->git_dir)) out.push_back(common_of(*trusted));
  }
  // The lenient guard is used because an extra folder may lie outside the home folder or inside a
  // private one.
  if (extra && read_guard(home, *extra, true) && literal_path(*extra) != literal_path(root)) out.push_back(*extra);
  return out;
}

std::optional<std::string> git_deny_line(const GitPaths& g) {
  if (g.git_dir.empty()) return std::nullopt;
  const std::string& c = common_of(g);
  const std::string& git = g.git_dir;
  // Git runs programs from hooks, so that whole subtree is closed, and its config can name
  // commands to run. The literal rule on the folder itself stops it from being renamed or
  // replaced, while objects and refs inside stay writable where an earlier rule allows it.
  std::string line = "(deny file-write* " + sub(join({c, "hooks"}));
  for (const auto& p : {join({c, "config"}), literal_path(c), join({c, "commondir"}), join({c, "config.worktree"})})
    line += " " + lit(p);
  // In a linked worktree the private git folder has files of its own, for instance
  // /r/.git/worktrees/w beside the common /r/.git. Its commondir says where git finds the shared
  // config and hooks, so it must not be rewritten either.
  if (literal_path(c) != literal_path(git)) {
    for (const auto& p : {join({c, "worktrees"}), literal_path(git), join({git, "commondir"}),
                          join({git, "config.worktree"})})
      line += " " + lit(p);
  }
  return line + ")";
}

// A link is refused wherever a sandboxed command may write, since it could have been pointed at a
// place the command wants opened. Inside the home folder those areas are the caches, elsewhere the
// temporary folders.
bool link_followable(std::string_view home, std::string_view root, const std::vector<std::string>& dirs,
                     std::string_view p) {
  if (within(p, root)) return false;
  if (std::any_of(dirs.begin(), dirs.end(), [&](const std::string& d) { return within(p, d); })) return false;
  const std::vector<std::string> writable =
      within(p, home) ? joined(home, HOME_CACHES) : std::vector<std::string>(TEMP_DIRS.begin(), TEMP_DIRS.end());
  return std::none_of(writable.begin(), writable.end(), [&](const std::string& w) { return within(p, w); });
}

ReadScope tool_read_scope(std::string_view root, const std::optional<GitPaths>& trusted, std::string_view home,
                          const ToolRead& read) {
  const std::optional<GitPaths> given = has_git_dir(trusted) ? trusted : std::nullopt;
  ToolAllow allow = tool_allow(root, home, read);
  ReadScope scope;
  scope.home = std::string(home);
  scope.roots = std::move(allow.subpaths);
  for (auto& p : reopen(root, given, home, read.extra)) scope.roots.push_back(std::move(p));
  scope.literals = std::move(allow.literals);
  return scope;
}

bool reachable(const ReadScope& scope, std::string_view p) {
  // This scope limits only the home folder; paths outside it pass at once.
  if (!within(p, scope.home)) return true;
  // Secret folders and credential files are tested before the roots, so they stay out of reach
  // even inside the connected folder. The tool profile gets the same result by denying them after
  // its allowances.
  for (const auto& s : joined(scope.home, SECRET_DIRS)) {
    if (within(p, s)) return false;
  }
  for (const auto& s : joined(scope.home, CREDENTIAL_FILES)) {
    if (within(p, s)) return false;
  }
  if (std::any_of(scope.roots.begin(), scope.roots.end(), [&](const std::string& r) { return within(p, r); }))
    return true;
  // A literal opens just that one path, as in the profile, so nothing below it is reachable
  // through it.
  const std::string lp = literal_path(p);
  return std::any_of(scope.literals.begin(), scope.literals.end(),
                     [&](const std::string& l) { return literal_path(l) == lp; });
}

std::string build_sandbox_profile_with(std::string_view root, const std::optional<GitPaths>& trusted,
                                       const std::vector<GitPaths>& protected_dirs, std::string_view home, bool tool,
                                       const ToolRead& read) {
  std::vector<std::string> lines = {"(version 1)", "(allow default)", "(deny file-write*)",
                                    "(allow file-write* " + sub(root) + ")"};
  if (has_git_dir(trusted)) {
    lines.push_back("(allow file-write* " + sub(trusted->git_dir) + ")");
    if (literal_path(common_of(*trusted)) != literal_path(trusted->git_dir))
      lines.push_back("(allow file-write* " + sub(common_of(*trusted)) + ")");
  }
  // On macOS /tmp and /var are links into /private, and rules are matched against resolved paths,
  // hence these spellings.
  lines.push_back("(allow file-write* " + sub("/private/tmp") + " " + sub("/private/var/folders") + " " + sub("/dev") +
                  ")");
  lines.push_back("(allow file-write* " + sb_sub(home, HOME_CACHES) + ")");
  std::string privacy = sb_sub(home, PRIVACY_DIRS);
  for (const auto& d : read.user_dirs) privacy += " " + sub(d);
  lines.push_back("(deny file-read* " + privacy + ")");
  // Reading includes metadata, so this must follow the denial: private folders can still be
  // examined with stat while their contents stay closed.
  lines.push_back("(allow file-read-metadata " + privacy + ")");
  if (tool) {
    const ToolAllow allow = tool_allow(root, home, read);
    // Closes the whole home folder and then reopens the allowed paths. In the opposite order the
    // denial would cancel the allowances.
    lines.push_back("(deny file-read* " + sub(home) + ")");
    lines.push_back("(allow file-read-metadata " + sub(home) + ")");
    std::string r = joined_filters(allow.subpaths);
    for (const auto& l : allow.literals) r += " " + lit(l);
    lines.push_back("(allow file-read* " + r + ")");
  }
  // Comes after the privacy and home denials, so a connected folder that lies inside a private
  // folder can still be read.
  lines.push_back("(allow file-read* " + joined_filters(reopen(root, trusted, home, read.extra)) + ")");
  // Comes after the read allowances, so a secret folder stays closed even when the connected
  // folder contains it.
  lines.push_back("(deny file-read* " + sb_sub(home, SECRET_DIRS) + ")");
  if (tool) {
    lines.push_back("(deny file-read* " + sb_sub(home, CREDENTIAL_FILES) + ")");
    // Metadata of the home folder was allowed by name above, so it is taken back by the same name
    // here; the tool cannot even learn whether such a file exists.
    lines.push_back("(deny file-read-metadata " + sb_sub(home, SECRET_DIRS) + " " + sb_sub(home, CREDENTIAL_FILES) +
                    ")");
    lines.push_back("(deny network*)");
  }
  // These stand last because the git folders usually lie inside a folder made writable above, and
  // an allowance written later would reopen their hooks and config.
  for (const auto& g : protected_dirs) {
    if (auto line = git_deny_line(g)) lines.push_back(std::move(*line));
  }
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

}  // namespace qvn::sandbox_profile

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif
