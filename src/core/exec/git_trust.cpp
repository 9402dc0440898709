/*
 * Decides which git directories may be used for a folder, and which files git's configuration
 * reads. detect_git_top asks git for the git directory, the common directory and the top level,
 * reads core.worktree, and hands them all to decide, which checks them against the file system.
 * Git's answer alone is not enough outside the folder, because a ".git" file can name a directory
 * elsewhere; the link must also lead back. Doubt or failure gives no trust. The configuration
 * parser is separate and works only on text it is given.
 */
#include "core/exec/git_trust.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "base/fs_io.hpp"
#include "base/text_split.hpp"
#include "core/exec/exec_path.hpp"
#include "core/exec/sandbox.hpp"
#include "core/fs/timed_fs.hpp"
#include "core/js/js_text.hpp"
#include "core/js/node_path.hpp"

namespace qvn::git_trust {

namespace {

using fs_io::inside;

// Hooks and the file-system monitor are programs the repository names; a probe never runs them.
constexpr std::string_view kQuietGit[] = {"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"};

// The job and the runner are taken by value, so they live in this coroutine's frame until the run
// ends.
boost::asio::awaitable<std::optional<std::string>> run_ok(ProcSpec job, ProcRunner run) {
  ProcOutput out = co_await run(std::move(job));
  if (out.end == ProcEnd{ProcExit{0}}) co_return std::move(out.stdout);
  co_return std::nullopt;
}

// A ".git" file names G; trust it as a linked worktree or a separate git directory.
bool gitfile_leads_back(const std::string& d, const std::string& g, const std::string& c, const std::string& t,
                        std::optional<std::string_view> core_worktree) {
  // The file must name the same directory git reported, before the way back is looked at.
  if (gitfile_target(d) != g) return false;
  // For a linked worktree, g is like /r/.git/worktrees/w and c is /r/.git. The gitdir file inside
  // g must then lead back to this very ".git" file.
  if (node_path::dirname(g) == node_path::join({c, "worktrees"})) {
    const auto back = backlink(g);
    return back && back == real(d);
  }
  // A separate git directory or a submodule: its core.worktree must lead to the top level.
  return c == g && core_worktree && real(node_path::resolve(g, *core_worktree)) == t;
}

// Git prints section and variable names in lower case, so an exact comparison is enough. The
// condition in the middle of an includeif key is not evaluated, so a conditional include is taken
// whether or not it applies.
bool is_include_key(std::string_view key) {
  return key == "include.path" ||
         (key.size() >= 10 && key.starts_with("includeif.") && key.ends_with(".path"));
}

// The file a configuration value names, or nothing when it is not taken.
std::optional<std::string> config_value_path(std::string_view key, std::string_view value, std::string_view home,
                                             const std::optional<std::string>& origin) {
  // This test must come before the one for a bare "~", which would turn down the user's own home
  // as well.
  if (value.starts_with("~/")) return node_path::resolve(home, value.substr(2));
  if (value.starts_with("/")) return node_path::resolve("/", value);
  if (value.starts_with("~")) return std::nullopt;  // another user's home: not followed
  // Only an include may be relative, and it counts from the file that holds it: inc/a in
  // /h/.gitconfig becomes /h/inc/a. A relative value of another key is dropped.
  if (is_include_key(key) && origin) return node_path::resolve(node_path::dirname(*origin), value);
  return std::nullopt;
}

}  // namespace

ProcSpec probe_spec(const std::vector<std::string>& args, std::string_view folder, const ProbeHost& host) {
  // The quiet options go before the caller's arguments because git takes -c only ahead of the
  // subcommand.
  std::vector<std::string> git_args(std::begin(kQuietGit), std::end(kQuietGit));
  git_args.insert(git_args.end(), args.begin(), args.end());
  std::string program = "git";
  if (host.sandboxed) {
    // Put in front of everything, so the launcher sees its own options, then git, then git's
    // arguments.
    git_args.insert(git_args.begin(), {"-p", std::string(sandbox::kProbeProfile), "git"});
    program = sandbox::launcher_path();
  }
  const std::string path = exec_path::abs_path_entries(exec_path::env_get(host.env, "PATH"), host.platform);
  auto env = exec_env::build_exec_env(host.env, path, host.platform);
  if (host.sandboxed) sandbox::add_host_places(env, host.env);
  return exec_path::probe(std::move(program), std::move(git_args), std::string(folder), std::move(env));
}

boost::asio::awaitable<std::optional<std::string>> probe(const std::vector<std::string>& args,
                                                         std::string_view folder, const ProbeHost& host,
                                                         ProcRunner run) {
  // Not a coroutine: the job is built before this returns, so args, folder and host need not
  // outlive the call, even if the result is awaited later.
  return run_ok(probe_spec(args, folder, host), std::move(run));
}

// Where a linked worktree's git directory says its ".git" file is. A relative text counts from g;
// a file that is unreadable or blank gives nothing.
std::optional<std::string> backlink(std::string_view g) {
  const auto text = read_regular_file(node_path::join({g, "gitdir"}), kGitfileMax);
  if (!text) return std::nullopt;
  const std::string_view trimmed = js_text::js_trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return real(node_path::resolve(g, trimmed));
}

std::optional<GitTrust> decide(std::string_view root, std::string_view git_dir, std::string_view common_dir,
                               std::string_view toplevel, std::optional<std::string_view> core_worktree) {
  const auto r = real(root), g = real(git_dir), c = real(common_dir), t = real(toplevel);
  // Comparisons below use real paths, so a symbolic link cannot make a path look inside or equal
  // when it is not. One path that cannot be resolved ends the decision.
  if (!r || !g || !c || !t) return std::nullopt;
  // Both directories lie within the folder itself, so no link has to be checked and no top level
  // is returned.
  if (inside(*g, *r) && inside(*c, *r)) return GitTrust{{*g, *c}, std::nullopt};
  // Otherwise the folder must be the repository's top level or lie below it.
  if (!inside(*r, *t)) return std::nullopt;
  const std::string d = node_path::join({*t, ".git"});
  struct stat st {};
  // lstat does not follow links, so a ".git" that is a symbolic link is neither a directory nor a
  // regular file here and is not trusted.
  if (fs_io::lstat(d, st) != 0) return std::nullopt;
  bool trusted = false;
  if (S_ISDIR(st.st_mode)) {
    // The plain case of a folder below the top level: root /r/sub, top level /r, and both git
    // directories equal to /r/.git.
    trusted = real(d) == g && *c == *g;
  } else if (S_ISREG(st.st_mode)) {
    trusted = gitfile_leads_back(d, *g, *c, *t, core_worktree);
  }
  if (!trusted) return std::nullopt;
  return GitTrust{{*g, *c}, *t};
}

boost::asio::awaitable<std::optional<GitTrust>> detect_git_top(std::string root, ProbeHost host, FsGate gate,
                                                               ProcRunner run) {
  // Named first: g++ 12 mishandles a braced list made inside an awaited expression
  // (docs/architecture.md, coroutine arguments).
  const std::vector<std::string> rev_parse{"rev-parse", "--absolute-git-dir", "--path-format=absolute",
                                           "--git-common-dir", "--show-toplevel"};
  auto rev_parse_run = probe(rev_parse, root, host, run);
  const auto dirs = co_await std::move(rev_parse_run);
  if (!dirs) co_return std::nullopt;
  const auto fields = text_split::split(*dirs, '\n');
  // The lines come in the order of the arguments above; a missing or empty one means there is no
  // usable repository.
  if (fields.size() < 3 || fields[0].empty() || fields[1].empty() || fields[2].empty()) co_return std::nullopt;
  std::string g(fields[0]), c(fields[1]), t(fields[2]);

  // The value is read from this repository's own config file, so a core.worktree set in the user's
  // configuration does not count.
  const std::vector<std::string> get_worktree{"config", "--file", node_path::join({g, "config"}), "--get",
                                              "core.worktree"};
  auto get_worktree_run = probe(get_worktree, root, host, run);
  std::optional<std::string> core_worktree;
  // A failed run does not end the detection, as git also exits with an error when the key is not
  // set. Only the separate git directory case needs the value.
  if (const auto out = co_await std::move(get_worktree_run)) {
    const std::string_view trimmed = js_text::js_trim(*out);
    if (!trimmed.empty()) core_worktree.emplace(trimmed);
  }

  // The checks touch the disk, so they run under the gate. The closure owns its strings and does
  // not depend on this frame.
  auto decide_op = [root = std::move(root), g = std::move(g), c = std::move(c), t = std::move(t),
                    core_worktree = std::move(core_worktree)]() -> Expected<std::optional<GitTrust>> {
    return decide(root, g, c, t, core_worktree);
  };
  auto gated = gate.run(std::string(kPrepareLabel), std::move(decide_op));
  auto decided = co_await std::move(gated);
  if (!decided) co_return std::nullopt;  // the gate timed out: as if there were no repository
  co_return std::move(*decided);
}

std::vector<std::string> parse_git_config_reads(std::string_view output, std::string_view home) {
  std::vector<std::string> list;
  const auto add = [&list](std::string path) {
    if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(std::move(path));
  };
  const auto fields = text_split::split(output, '\0');
  // Fields come in pairs, origin then entry, and a last field without a partner is ignored. With
  // home /h, the origin file:/h/.gitconfig and the entry core.excludesfile with value ~/ig add
  // /h/.gitconfig and /h/ig.
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    const std::string_view origin = fields[i], entry = fields[i + 1];
    std::optional<std::string> origin_file;
    // Only an absolute origin is taken; the cut after "file:" keeps the slash. The file is listed
    // whatever key the entry holds, since git read it.
    if (origin.starts_with("file:/")) {
      origin_file = node_path::resolve("/", origin.substr(5));
      add(*origin_file);
    }
    // The first line end separates key and value, so a value may hold more of them. An entry
    // without one has no value.
    const std::size_t nl = entry.find('\n');
    if (nl == std::string_view::npos) continue;
    const std::string_view key = entry.substr(0, nl), value = entry.substr(nl + 1);
    if (value.empty()) continue;
    if (!is_include_key(key) && key != "core.excludesfile" && key != "core.attributesfile") continue;
    if (auto path = config_value_path(key, value, home, origin_file)) add(std::move(*path));
  }
  // Cut after duplicates are gone; the paths met first are kept.
  if (list.size() > kMaxConfigReads) list.resize(kMaxConfigReads);
  return list;
}

}  // namespace qvn::git_trust
