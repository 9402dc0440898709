#include "core/exec/worktree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/file.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_semaphore.hpp"
#include "base/fs_io.hpp"
#include "base/unique_fd.hpp"
#include "core/constants.hpp"
#include "core/exec/exec_state.hpp"
#include "core/exec/worktree_status.hpp"
#include "core/fs/confined.hpp"
#include "core/fs/fs_kinds.hpp"
#include "core/fs/git_guard.hpp"
#include "core/fs/scope.hpp"
#include "core/fs/timed_fs.hpp"
#include "core/js/js_regex.hpp"
#include "core/js/js_text.hpp"
#include "core/js/node_path.hpp"
#include "core/msg.hpp"

namespace qvn::worktree {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kCreateErrorUnits = 300;
constexpr std::size_t kDiffErrorUnits = 200;
constexpr std::size_t kBaseFileMax = 4096;
constexpr std::size_t kExcludeMax = 1048576;

std::string trimmed(std::string_view text) { return std::string(js_text::js_trim(text)); }

std::string cut(std::string_view text, std::size_t units) {
  return std::string(js_text::utf16_prefix(js_text::js_trim(text), units));
}

// One gated step with the module's label (steps own copies of what they read, so a step
// abandoned at its timeout can finish later on the pool).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> fs_op(const FsGate& gate, F op) {
  std::string label(kLabel);
  co_return co_await gate.run(std::move(label), std::move(op));
}

asio::awaitable<Expected<bool>> exists(const FsGate& gate, std::string path) {
  auto op = [path = std::move(path)] { return Expected<bool>(tool_env::exists(path)); };
  co_return co_await fs_op(gate, std::move(op));
}

// A failed creation undoes what it made (the registration, the folder, a new branch), which must
// never be what a concurrent request made meanwhile. So operations on one repository and task
// branch run one at a time, across the whole process since two folders may share a repository.
class OperationLocks {
 public:
  // The lock, kept alive for as long as it is held.
  struct Held {
    std::shared_ptr<AsyncMutex> mutex;
    AsyncMutex::Guard guard;
  };

  asio::awaitable<Held> lock(const std::string& key) {
    std::shared_ptr<AsyncMutex> mutex = entry(key);
    AsyncMutex::Guard guard = co_await mutex->lock();
    co_return Held{std::move(mutex), std::move(guard)};
  }

 private:
  std::shared_ptr<AsyncMutex> entry(const std::string& key) {
    const std::lock_guard lock(mutex_);
    std::erase_if(table_, [](const auto& e) { return e.second.expired(); });
    std::weak_ptr<AsyncMutex>& slot = table_[key];
    std::shared_ptr<AsyncMutex> held = slot.lock();
    if (!held) {
      held = std::make_shared<AsyncMutex>();
      slot = held;
    }
    return held;
  }

  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<AsyncMutex>> table_;
};

OperationLocks& operation_locks() {
  static OperationLocks locks;
  return locks;
}

// Hosts in other processes (another user session, a second companion) may serve the same
// repository, so the operations that create or remove worktrees also take turns through a lock
// file in the repository's git folder; the lock ends with its descriptor, also when a process dies.
constexpr std::string_view kLockFile = "qvn-worktree.lock";
constexpr std::chrono::milliseconds kLockFirstPause{5};
constexpr std::chrono::milliseconds kLockLongestPause{100};

// The lock file's descriptor, locked; none while another holder has it. A lock file that cannot be
// opened (a link planted there, a folder git cannot write either) leaves the operation to the
// in-process order and to git's own errors.
using HeldFile = std::shared_ptr<UniqueFd>;
struct LockTry {
  HeldFile held;
  bool busy = false;
};

LockTry try_lock_file(const std::string& common_dir) {
  auto common = confined::open_inside(common_dir, common_dir, O_RDONLY | O_DIRECTORY, "open");
  if (!common) return {};
  auto file = fs_io::open_at(common->get(), kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (!file) return {};
  struct stat st {};
  if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  while (::flock(file->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return {nullptr, true};
    if (errno != EINTR) return {};
  }
  return {std::make_shared<UniqueFd>(std::move(*file)), false};
}

// Waits for the repository's lock file, each try on the gate (the git folder may sit on a slow
// mount), pausing between tries, for at most one command's time limit.
asio::awaitable<Expected<HeldFile>> lock_repository(const Ctx& ctx, const FsGate& gate, std::string common_dir) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ctx.exec->host().timeout_ms);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::chrono::milliseconds wait = kLockFirstPause;
  for (;;) {
    auto attempt = [common_dir] { return Expected<LockTry>(try_lock_file(common_dir)); };
    auto tried = co_await fs_op(gate, std::move(attempt));
    if (!tried) co_return unexpected(std::move(tried.error()));
    if (!tried->busy) co_return std::move(tried->held);
    if (std::chrono::steady_clock::now() >= until) co_return unexpected(std::string(kRepoBusy));
    pause.expires_after(wait);
    co_await pause.async_wait(asio::use_awaitable);
    wait = std::min(wait * 2, kLockLongestPause);
  }
}

// The repository trusted at connect time stands for the folder's repositories (a repository
// nested inside the folder shares its key, which only serialises a little more).
std::string lock_key(const Ctx& ctx, std::string_view branch) {
  const std::string& repo = ctx.git_paths && !ctx.git_paths->common_dir.empty() ? ctx.git_paths->common_dir : ctx.root;
  return repo + '\0' + std::string(branch);
}

// A commit id as git writes it; anything else must never reach git's command line.
bool object_id(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  for (const char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A checkout whose git directory is one of repo's linked worktrees.
bool linked_worktree_of(const std::optional<GitPaths>& wt, const GitPaths& repo) {
  return wt && wt->common_dir == repo.common_dir &&
         node_path::dirname(wt->git_dir) == node_path::join({repo.common_dir, "worktrees"});
}

BridgeResult kept(std::string branch, bool ignored_only) {
  BridgeResult result = BridgeResult::success();
  result.kept = true;
  result.branch = std::move(branch);
  if (ignored_only) result.ignoredOnly = true;
  return result;
}

// Whether the task branch holds commits that `base` lacks: a commit reachable only from the branch
// would be lost with it, even when the worktree's HEAD has moved elsewhere.
asio::awaitable<Expected<bool>> branch_ahead(const Ctx& ctx, std::string base_dir, std::string dir,
                                             std::string branch, std::string base) {
  std::vector<std::string> verify{"rev-parse", "--verify", "--quiet", "refs/heads/" + branch};
  auto tip = co_await git(ctx, std::move(verify), std::move(base_dir));
  if (!tip) co_return unexpected(std::move(tip.error()));
  if (!tip->ok) co_return false;  // no branch, nothing to lose
  if (trimmed(tip->stdout) == base) co_return false;
  std::vector<std::string> contained{"merge-base", "--is-ancestor", trimmed(tip->stdout), base};
  auto ancestor = co_await git(ctx, std::move(contained), std::move(dir));
  if (!ancestor) co_return unexpected(std::move(ancestor.error()));
  co_return !ancestor->ok;
}

// Line `n` (from 0) of what git printed; nothing when it printed fewer lines.
std::optional<std::string_view> line_of(std::string_view out, std::size_t n) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t end = out.find('\n', start);
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
  const std::size_t end = out.find('\n', start);
  return out.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// What git printed after its first `n` lines.
std::string_view after_lines(std::string_view out, std::size_t n) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < n && start <= out.size(); ++i) {
    const std::size_t end = out.find('\n', start);
    start = end == std::string_view::npos ? out.size() + 1 : end + 1;
  }
  return start <= out.size() ? out.substr(start) : std::string_view();
}

// The folder's path inside its checkout as `rev-parse --show-prefix` printed it; nothing at the
// checkout's top.
std::optional<std::string> prefix_of(std::string_view printed) {
  std::string_view prefix = js_text::js_trim(printed);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  if (prefix.empty()) return std::nullopt;
  return std::string(prefix);
}

// The real git and common folders of the checkout whose `rev-parse --absolute-git-dir
// --path-format=absolute --git-common-dir` printed `out` (more may follow); none when git printed
// no such pair or a folder has no real path.
asio::awaitable<Expected<std::optional<GitPaths>>> real_dirs(const FsGate& gate, std::string out) {
  const auto git_dir = line_of(out, 0);
  const auto common_dir = line_of(out, 1);
  if (!git_dir || git_dir->empty() || !common_dir || common_dir->empty()) co_return std::optional<GitPaths>();
  auto op = [git_dir = std::string(*git_dir), common_dir = std::string(*common_dir)] {
    auto real_git = git_trust::real(git_dir);
    auto real_common = git_trust::real(common_dir);
    if (!real_git || !real_common) return Expected<std::optional<GitPaths>>(std::nullopt);
    return Expected<std::optional<GitPaths>>(GitPaths{std::move(*real_git), std::move(*real_common)});
  };
  co_return co_await fs_op(gate, std::move(op));
}

// The repository git found (`here`) when it is the one trusted at connect time or lies inside the
// root; else the refusal.
Expected<GitPaths> repo_verdict(const Ctx& ctx, const std::optional<GitPaths>& here, bool strict) {
  if (here && ctx.git_paths && *here == *ctx.git_paths) return *ctx.git_paths;
  if (here && within(here->git_dir, ctx.root) && within(here->common_dir, ctx.root)) return *here;
  if (strict && (!ctx.git_paths || !here)) return unexpected(std::string(kNotRepo));
  return unexpected(std::string(kRepoChanged));
}

// The real path of the git folder git named (`raw`) when it is one of repo's linked worktrees.
asio::awaitable<Expected<std::optional<std::string>>> real_meta(const FsGate& gate, std::string raw,
                                                                const GitPaths& repo) {
  auto op = [raw = std::move(raw), expected = node_path::join({repo.common_dir, "worktrees"})] {
    std::optional<std::string> real = git_trust::real(raw);
    if (!real || node_path::dirname(*real) != expected) real.reset();
    return Expected<std::optional<std::string>>(std::move(real));
  };
  co_return co_await fs_op(gate, std::move(op));
}

// The creation command's message: its error output, or its standard output when that is empty.
std::string create_failed(const Git& created) {
  const std::string& said = created.stderr.empty() ? created.stdout : created.stderr;
  return std::string(kCreateFailed) + cut(said, kCreateErrorUnits);
}

}  // namespace

bool task_id_ok(std::string_view text) {
  static const std::optional<JsRegex> compiled = [] {
    js_regex::Compiled c = js_regex::compile(TASK_ID, false);
    return c.regex;
  }();
  return compiled && compiled->is_match(text);
}

std::string task_path(std::string_view task_id) { return std::string(kTasksDir) + "/" + std::string(task_id); }

std::string branch_of(std::string_view task_id) {
  return std::string(kBranchPrefix) + std::string(js_text::utf16_prefix(task_id, 8));
}

std::string worktree_rel(std::string_view task_path, std::string_view prefix) {
  if (prefix.empty()) return std::string(task_path);
  return std::string(task_path) + "/" + std::string(prefix);
}

bool within(std::string_view a, std::string_view b) { return fs_io::inside(a, b); }

// The request's working folder opened below the connected folder's descriptor (by its path when
// no descriptor is held); nothing when it no longer lies inside.
std::optional<Folder> working_folder(const std::optional<Folder>& root, const std::string& base) {
  if (!root) {
    auto opened = Folder::open(base);
    return opened ? std::optional<Folder>(std::move(*opened)) : std::nullopt;
  }
  auto resolved = fs_kinds::resolve_base(*root, base);
  return resolved ? std::optional<Folder>(std::move(*resolved)) : std::nullopt;
}

asio::awaitable<Expected<Git>> git(const Ctx& ctx, std::vector<std::string> args, std::string dir) {
  // Hooks and the file-system monitor would run programs the repository chose.
  std::vector<std::string> full{"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"};
  full.insert(full.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  std::string program = "git";
  const std::uint64_t limit = ctx.exec->host().timeout_ms;
  auto out = co_await ctx.tool_env.run(std::move(program), std::move(full), std::move(dir), limit);
  if (!out) co_return unexpected(std::move(out.error()));
  const ProcEnd& end = out->end;
  bool ok = false;
  if (const auto* exit = std::get_if<ProcExit>(&end)) ok = exit->code == 0;
  if (const auto* timeout = std::get_if<ProcTimeout>(&end)) ok = timeout->code == 0;
  co_return Git{std::move(out->stdout), std::move(out->stderr), ok};
}

asio::awaitable<std::optional<std::string>> check_scope(const FsGate& gate, std::string base,
                                                        std::string task_path) {
  auto op = [base = std::move(base), task_path = std::move(task_path)]() -> Expected<bool> {
    const std::string_view tasks = kTasksDir;
    for (const std::string_view path : {tasks, std::string_view(task_path)}) {
      auto safe = scope::safe_from(base, path);
      if (!safe) return unexpected(std::move(safe.error()));
    }
    return true;
  };
  auto checked = co_await fs_op(gate, std::move(op));
  if (!checked) co_return std::move(checked.error());
  co_return std::nullopt;
}

asio::awaitable<Expected<std::optional<GitPaths>>> git_dirs_of(const Ctx& ctx, const FsGate& gate, std::string dir) {
  std::vector<std::string> args{"rev-parse", "--absolute-git-dir", "--path-format=absolute", "--git-common-dir"};
  auto found = co_await git(ctx, std::move(args), std::move(dir));
  if (!found) co_return unexpected(std::move(found.error()));
  if (!found->ok) co_return std::nullopt;
  co_return co_await real_dirs(gate, std::move(found->stdout));
}

asio::awaitable<Expected<GitPaths>> repo_for(const Ctx& ctx, const FsGate& gate, std::string base, bool strict) {
  auto found = co_await git_dirs_of(ctx, gate, std::move(base));
  if (!found) co_return unexpected(std::move(found.error()));
  co_return repo_verdict(ctx, *found, strict);
}

asio::awaitable<void> write_base_sha(const FsGate& gate, std::string meta, std::string sha) {
  auto op = [meta = std::move(meta), sha = std::move(sha)] {
    return Expected<bool>(!write_no_follow(meta, kBaseFile, sha));
  };
  co_await fs_op(gate, std::move(op));
}

std::error_code write_no_follow_at(int dirfd, std::string_view name, std::string_view bytes) {
  // The rename replaces the entry itself, never what a link there points to.
  const fs_io::WriteOptions options{.stem = ".qvn-meta", .mode = 0666, .umask = true};
  auto written = fs_io::replace_file_at(dirfd, name, bytes, options);
  if (!written) return {written.error().err, std::generic_category()};
  return {};
}

std::error_code write_no_follow(const std::string& dir, std::string_view name, std::string_view bytes) {
  auto folder = fs_io::open(dir, O_RDONLY | O_DIRECTORY);
  if (!folder) return {folder.error(), std::generic_category()};
  return write_no_follow_at(folder->get(), name, bytes);
}

namespace {

// The regular file `name` of directory `dirfd` (not through a link, never blocking on a FIFO),
// bytes unchanged; none when it is missing. Anything else there, or a file over the limit, is an
// error.
Expected<std::optional<std::string>, int> read_regular_at(int dirfd, std::string_view name, std::size_t limit) {
  auto file = fs_io::open_at(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!file && file.error() == ENOENT) return std::optional<std::string>();
  if (!file) return unexpected(file.error());
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return unexpected(errno);
  if (!S_ISREG(st.st_mode)) return unexpected(EINVAL);
  auto bytes = fs_io::read_all(file->get(), limit, static_cast<std::size_t>(st.st_size));
  if (!bytes) return unexpected(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

bool has_exclude_line(std::string_view content) {
  std::size_t start = 0;
  while (start <= content.size()) {
    const std::size_t end = std::min(content.find('\n', start), content.size());
    if (js_text::js_trim(content.substr(start, end - start)) == kExcludeLine) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::error_code exclude_worktree_dir(const std::string& common_dir) {
  // Every step goes from a descriptor of the checked git folder, never by path, and never through
  // a link: a command that swaps "info" or "info/exclude" for a link while this runs cannot lead
  // the write anywhere else.
  auto common = confined::open_inside(common_dir, common_dir, O_RDONLY | O_DIRECTORY, "open");
  if (!common) return {};
  if (::mkdirat(common->get(), "info", 0777) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  auto info = fs_io::open_at(common->get(), "info", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!info) return {};
  auto read = read_regular_at(info->get(), "exclude", kExcludeMax);
  if (!read) return {};  // not a file we can read safely: left alone
  std::string content = std::move(read->value_or(std::string()));
  if (has_exclude_line(content)) return {};
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += std::string(kExcludeLine) + "\n";
  write_no_follow_at(info->get(), "exclude", content);  // a line that could not be added only costs noise
  return {};
}

asio::awaitable<Expected<Linked>> verify_worktree(const Ctx& ctx, const FsGate& gate, std::string base,
                                                  std::string dir) {
  auto repo = co_await repo_for(ctx, gate, std::move(base), false);
  if (!repo) co_return unexpected(std::move(repo.error()));
  auto wt = co_await git_dirs_of(ctx, gate, std::move(dir));
  if (!wt) co_return unexpected(std::move(wt.error()));
  if (!linked_worktree_of(*wt, *repo)) co_return unexpected(std::string(kRepoChanged));
  co_return Linked{std::move(*repo), std::move((*wt)->git_dir)};
}

asio::awaitable<Expected<std::string>> read_base_sha(const FsGate& gate, std::string meta) {
  auto op = [file = node_path::join({meta, kBaseFile})] {
    return Expected<std::optional<std::string>>(git_trust::read_regular_file(file, kBaseFileMax));
  };
  auto read = co_await fs_op(gate, std::move(op));
  if (!read || !*read) co_return std::string("HEAD");
  std::string sha = trimmed(**read);
  // Commands in the worktree can write this file; only an object id is ever passed to git.
  if (!object_id(sha)) co_return std::string("HEAD");
  co_return sha;
}

asio::awaitable<std::optional<std::string>> cleanup_failed_add(const Ctx& ctx, const FsGate& gate, std::string base,
                                                               std::string task_path, std::string dir,
                                                               std::string branch, bool branch_existed) {
  std::vector<std::string> unregister{"worktree", "remove", "--force", dir};
  auto removed = co_await git(ctx, std::move(unregister), base);
  if (!removed) co_return std::move(removed.error());
  auto left = co_await exists(gate, dir);
  if (!left) co_return std::move(left.error());
  if (*left) {
    auto refused = co_await check_scope(gate, base, task_path);
    if (!refused) {
      // Through the file tools' delete: from descriptors opened below the connected folder, never
      // following a link, so a folder on the way swapped for a link cannot lead it elsewhere.
      auto op = [root = ctx.root_folder, base, task_path = std::move(task_path),
                 guard = GitGuard{ctx.root, ctx.exec ? ctx.exec->protect_paths() : std::vector<GitPaths>{}}] {
        auto folder = working_folder(root, base);
        return Expected<bool>(folder && fs_kinds::delete_path(*folder, task_path, guard));
      };
      auto wiped = co_await fs_op(gate, std::move(op));
      if (!wiped) co_return std::move(wiped.error());
    }
  }
  if (!branch_existed) {
    std::vector<std::string> drop{"branch", "-D", std::move(branch)};
    auto dropped = co_await git(ctx, std::move(drop), std::move(base));
    if (!dropped) co_return std::move(dropped.error());
  }
  co_return std::nullopt;
}

asio::awaitable<Expected<BridgeResult>> add(const Ctx& ctx, const FsGate& gate, std::string base,
                                            std::string task_path, std::string dir, std::string branch) {
  // The repository, whether the folder lies in its work tree, and where: one git run.
  std::vector<std::string> probe{"rev-parse",          "--absolute-git-dir", "--path-format=absolute",
                                 "--git-common-dir",   "--is-inside-work-tree", "--show-prefix"};
  auto probed = co_await git(ctx, std::move(probe), base);
  if (!probed) co_return unexpected(std::move(probed.error()));
  std::optional<GitPaths> here;
  if (probed->ok) {
    auto found = co_await real_dirs(gate, probed->stdout);
    if (!found) co_return unexpected(std::move(found.error()));
    here = std::move(*found);
  }
  auto repo = repo_verdict(ctx, here, true);
  if (!repo) co_return unexpected(std::move(repo.error()));
  auto locked = co_await lock_repository(ctx, gate, repo->common_dir);
  if (!locked) co_return unexpected(std::move(locked.error()));
  const auto inside = line_of(probed->stdout, 2);
  if (!inside || js_text::js_trim(*inside) != "true") co_return unexpected(std::string(kNotRepo));
  const std::optional<std::string> prefix = prefix_of(after_lines(probed->stdout, 3));
  const std::string rel = worktree_rel(task_path, prefix.value_or(""));

  auto exclude = [common = repo->common_dir] { return Expected<bool>(!exclude_worktree_dir(common)); };
  auto excluded = co_await fs_op(gate, std::move(exclude));
  if (!excluded) co_return unexpected(std::move(excluded.error()));

  auto present = co_await exists(gate, dir);
  if (!present) co_return unexpected(std::move(present.error()));
  if (*present) {
    // Reused only when it is this repository's worktree: a plain directory or another
    // repository's checkout at the task path must not be reported as the task's worktree.
    auto wt = co_await git_dirs_of(ctx, gate, dir);
    if (!wt) co_return unexpected(std::move(wt.error()));
    if (!linked_worktree_of(*wt, *repo)) co_return unexpected(std::string(kRepoChanged));
  } else {
    std::vector<std::string> verify{"rev-parse", "--verify", "--quiet", "refs/heads/" + branch};
    auto before = co_await git(ctx, std::move(verify), base);
    if (!before) co_return unexpected(std::move(before.error()));
    const bool branch_existed = before->ok;

    if (auto refused = co_await check_scope(gate, base, task_path)) co_return unexpected(std::move(*refused));

    std::vector<std::string> create{"worktree", "add", dir, "-b", branch};
    auto created = co_await git(ctx, std::move(create), base);
    if (!created) co_return unexpected(std::move(created.error()));
    if (!created->ok) {
      auto cleaned = co_await cleanup_failed_add(ctx, gate, base, task_path, dir, branch, branch_existed);
      if (cleaned) co_return unexpected(std::move(*cleaned));
      co_return BridgeResult::failure(create_failed(*created));
    }

    // The worktree's git folder and its first commit: one git run.
    std::vector<std::string> head_args{"rev-parse", "--absolute-git-dir", "HEAD"};
    auto head = co_await git(ctx, std::move(head_args), dir);
    if (!head) co_return unexpected(std::move(head.error()));
    const auto named = line_of(head->stdout, 0);
    const auto sha = line_of(head->stdout, 1);
    if (head->ok && named && sha) {
      auto meta = co_await real_meta(gate, trimmed(*named), *repo);
      if (!meta) co_return unexpected(std::move(meta.error()));
      if (*meta) co_await write_base_sha(gate, **meta, trimmed(*sha));
    }
  }

  if (prefix) {
    // Made from descriptors below the connected folder, each folder checked to lie inside it.
    auto op = [root = ctx.root_folder, base, rel] {
      if (auto folder = working_folder(root, base)) {
        auto safe = scope::safe_at(*folder, rel);
        const auto real = folder->real();
        if (safe && real) (void)confined::make_dirs(*real, folder->fd(), folder->path(), *safe);
      }
      return Expected<bool>(true);
    };
    auto made = co_await fs_op(gate, std::move(op));
    if (!made) co_return unexpected(std::move(made.error()));
  }
  BridgeResult result = BridgeResult::success();
  result.worktreeRel = rel;
  result.branch = std::move(branch);
  co_return result;
}

asio::awaitable<Expected<BridgeResult>> diff(const Ctx& ctx, const FsGate& gate, std::string base,
                                             std::string /*task_path*/, std::string dir, std::string branch) {
  auto present = co_await exists(gate, dir);
  if (!present) co_return unexpected(std::move(present.error()));
  if (!*present) co_return BridgeResult::failure(std::string(kMissing));
  auto linked = co_await verify_worktree(ctx, gate, std::move(base), dir);
  if (!linked) co_return unexpected(std::move(linked.error()));

  // New files are registered (without content) so the diff shows them.
  std::vector<std::string> intent{"add", "-A", "-N", "."};
  auto registered = co_await git(ctx, std::move(intent), dir);
  if (!registered) co_return unexpected(std::move(registered.error()));

  auto since = co_await read_base_sha(gate, std::move(linked->meta));
  if (!since) co_return unexpected(std::move(since.error()));
  std::vector<std::string> args{"diff", std::move(*since)};
  auto shown = co_await git(ctx, std::move(args), std::move(dir));
  if (!shown) co_return unexpected(std::move(shown.error()));
  if (!shown->ok) co_return BridgeResult::failure(std::string(kDiffFailed) + cut(shown->stderr, kDiffErrorUnits));
  BridgeResult result = BridgeResult::success();
  result.stdout = std::move(shown->stdout);
  result.branch = std::move(branch);
  co_return result;
}

asio::awaitable<Expected<BridgeResult>> remove(const Ctx& ctx, const FsGate& gate, std::string base,
                                               std::string task_path, std::string dir, std::string branch) {
  auto present = co_await exists(gate, dir);
  if (!present) co_return unexpected(std::move(present.error()));
  if (!*present) {
    BridgeResult gone = BridgeResult::success();
    gone.kept = false;
    co_return gone;
  }
  auto linked = co_await verify_worktree(ctx, gate, base, dir);
  if (!linked) co_return unexpected(std::move(linked.error()));
  auto locked = co_await lock_repository(ctx, gate, linked->repo.common_dir);
  if (!locked) co_return unexpected(std::move(locked.error()));

  std::vector<std::string> status_args{"status", "--porcelain", "--ignored=matching", "--untracked-files=normal",
                                       "-z"};
  auto status = co_await git(ctx, std::move(status_args), dir);
  if (!status) co_return unexpected(std::move(status.error()));

  std::vector<std::string> head_args{"rev-parse", "HEAD"};
  auto head = co_await git(ctx, std::move(head_args), dir);
  if (!head) co_return unexpected(std::move(head.error()));
  auto since = co_await read_base_sha(gate, linked->meta);
  if (!since) co_return unexpected(std::move(since.error()));
  bool ahead = head->ok && trimmed(head->stdout) != *since;
  if (!ahead) {
    auto branch_holds = co_await branch_ahead(ctx, base, dir, branch, *since);
    if (!branch_holds) co_return unexpected(std::move(branch_holds.error()));
    ahead = *branch_holds;
  }

  if (!status->ok) co_return kept(std::move(branch), false);
  const int verdict = worktree_status::remove_verdict(status->stdout);
  if (verdict == worktree_status::kDirty || ahead) co_return kept(std::move(branch), false);
  if (verdict == worktree_status::kIgnoredOnly) co_return kept(std::move(branch), true);

  if (auto refused = co_await check_scope(gate, base, std::move(task_path))) co_return unexpected(std::move(*refused));
  std::vector<std::string> drop_tree{"worktree", "remove", "--force", dir};
  auto removed = co_await git(ctx, std::move(drop_tree), base);
  if (!removed) co_return unexpected(std::move(removed.error()));
  if (!removed->ok) co_return kept(std::move(branch), false);
  std::vector<std::string> drop_branch{"branch", "-D", branch};
  auto dropped = co_await git(ctx, std::move(drop_branch), std::move(base));
  if (!dropped) co_return unexpected(std::move(dropped.error()));
  BridgeResult result = BridgeResult::success();
  result.kept = false;
  result.branch = std::move(branch);
  co_return result;
}

asio::awaitable<BridgeResult> handle(FolderParts folder, const BridgeMsg& request, std::string base) {
  const std::shared_ptr<ExecState>& exec = folder.exec;
  if (!exec) co_return BridgeResult::failure(std::string(constants::kNoExecHost));
  const std::string task_id = request.taskId.value_or("");
  if (!task_id_ok(task_id)) co_return BridgeResult::failure(std::string(kBadTaskId));
  std::string path = task_path(task_id);
  std::string dir = node_path::join({base, path});
  std::string branch = branch_of(task_id);

  const std::optional<std::string>& op = request.op;
  const bool known = op && (*op == "add" || *op == "diff" || *op == "remove");
  if (!known) co_return BridgeResult::failure(std::string(kUnsupportedOp) + request.op_text);
  const FsGate& gate = folder.gate;
  if (auto refused = co_await check_scope(gate, base, path)) co_return BridgeResult::failure(std::move(*refused));

  const ExecHost& host = exec->host();
  // An empty resolved PATH: git is found on the host's own PATH, without a login-shell probe.
  const Ctx ctx{ToolEnv{host.env, "", exec->tool_sandbox(), host.platform, exec->launcher(), exec->private_tmp()},
                folder.root.path(), exec->git_paths(), exec, folder.root};
  const OperationLocks::Held held = co_await operation_locks().lock(lock_key(ctx, branch));
  Expected<BridgeResult> outcome = BridgeResult::success();
  if (*op == "add") {
    outcome = co_await add(ctx, gate, std::move(base), std::move(path), std::move(dir), std::move(branch));
  } else if (*op == "diff") {
    outcome = co_await diff(ctx, gate, std::move(base), std::move(path), std::move(dir), std::move(branch));
  } else {
    outcome = co_await remove(ctx, gate, std::move(base), std::move(path), std::move(dir), std::move(branch));
  }
  // Refusals and plain failures alike end with their text; only the sandbox's refusals add 126.
  if (!outcome) co_return tool_env::tool_failure(std::move(outcome.error()));
  co_return std::move(*outcome);
}

}  // namespace qvn::worktree
