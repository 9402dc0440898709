#pragma once
// Per-task git worktrees: each agent task gets a checkout of its own below the working folder
// (".quorvane/worktrees/<task id>") on a branch of its own ("qvn-task/" and the id's first 8
// characters). "add" creates or reuses it, "diff" shows its changes against the commit it started
// from, "remove" deletes it and its branch unless they still hold work.
//
// Nothing is kept in memory between requests: the worktree directory, its branch and the
// base-commit file "qvn-base" in the worktree's own git directory are the whole state. Every git
// command runs through the folder's tool environment (inside the tool sandbox when it is on) and
// every file-system step through the folder's general gate with the label "worktree".
//
// Operations answer with a result, or with a text that ends the request as a tool failure: git
// that could not run, a gate that timed out, or one of the refusals below.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/expected.hpp"
#include "core/exec/exec_types.hpp"
#include "core/exec/tool_env.hpp"
#include "core/fs/folder.hpp"
#include "core/tool_output.hpp"

namespace qvn {

class ExecState;
class FsGate;
struct BridgeMsg;

namespace worktree {

// What one request's git work runs with.
struct Ctx {
  ToolEnv tool_env;                     // no resolved PATH: the child's PATH comes from the host's
  std::string root;                     // the connected folder's real path
  std::optional<GitPaths> git_paths;    // trusted when the connection was prepared
  std::shared_ptr<const ExecState> exec;  // source of the command time limit
  std::optional<Folder> root_folder;      // the connected folder as the core holds it open
};

// The outcome of one git command that could be started.
struct Git {
  std::string stdout;
  std::string stderr;
  bool ok = false;  // exited 0 (also when it had exited 0 by the time limit)
};

inline constexpr std::string_view TASK_ID = "^[a-zA-Z0-9-]{8,64}$";
inline constexpr std::string_view kLabel = "worktree";
inline constexpr std::string_view kTasksDir = ".quorvane/worktrees";
inline constexpr std::string_view kBranchPrefix = "qvn-task/";
inline constexpr std::string_view kBaseFile = "qvn-base";
inline constexpr std::string_view kExcludeLine = ".quorvane/";

inline constexpr std::string_view kBadTaskId = "잘못된 taskId 형식";
inline constexpr std::string_view kUnsupportedOp = "지원하지 않는 worktree op: ";
inline constexpr std::string_view kNotRepo = "git 레포가 아닙니다";
inline constexpr std::string_view kRepoChanged =
    "git 디렉터리가 연결할 때와 달라 worktree 연산을 거부했습니다(폴더 재연결 필요).";
inline constexpr std::string_view kCreateFailed = "worktree 생성 실패: ";
inline constexpr std::string_view kMissing = "worktree 없음";
inline constexpr std::string_view kDiffFailed = "diff 실패: ";
inline constexpr std::string_view kRepoBusy =
    "다른 프로세스의 worktree 작업이 끝나지 않아 기다리다 중단했습니다(잠시 후 다시 시도).";

// Whether text is a well-formed task id (8 to 64 ASCII letters, digits and hyphens).
bool task_id_ok(std::string_view text);

// The names of a task's worktree inside working folder `base`.
std::string task_path(std::string_view task_id);
std::string branch_of(std::string_view task_id);
std::string worktree_rel(std::string_view task_path, std::string_view prefix);

// What a `worktree` request uses of its folder's core; every reference outlives the request.
struct FolderParts {
  const Folder& root;
  const std::shared_ptr<ExecState>& exec;
  const FsGate& gate;
};

// Answers one `worktree` request of the folder, `base` being its working folder.
boost::asio::awaitable<BridgeResult> handle(FolderParts folder, const BridgeMsg& request, std::string base);

boost::asio::awaitable<Expected<Git>> git(const Ctx& ctx, std::vector<std::string> args, std::string dir);

// Whether a equals b or lies below it, compared as text.
bool within(std::string_view a, std::string_view b);

// The refusal (or gate failure) when ".quorvane/worktrees" or the task path leaves `base`.
boost::asio::awaitable<std::optional<std::string>> check_scope(const FsGate& gate, std::string base,
                                                               std::string task_path);

// The real git and common directories of the checkout holding `dir`; none when git finds none.
boost::asio::awaitable<Expected<std::optional<GitPaths>>> git_dirs_of(const Ctx& ctx, const FsGate& gate,
                                                                      std::string dir);

// The repository of working folder `base` when it is the one trusted at connect time or lies
// inside the root; else a refusal (strict: "not a repository" where git found none to compare).
boost::asio::awaitable<Expected<GitPaths>> repo_for(const Ctx& ctx, const FsGate& gate, std::string base,
                                                    bool strict);

// Writes the base commit into the worktree's git directory; the outcome is not looked at.
boost::asio::awaitable<void> write_base_sha(const FsGate& gate, std::string meta, std::string sha);

// Replaces dir/name through a fresh temporary file, so a link at either path is never written
// through.
std::error_code write_no_follow(const std::string& dir, std::string_view name, std::string_view bytes);
// The same in the open directory `dirfd`.
std::error_code write_no_follow_at(int dirfd, std::string_view name, std::string_view bytes);

// Adds ".quorvane/" to the repository's "info/exclude" unless it is there or cannot be read
// safely. `common_dir` is the checked real path of the repository's git folder; everything below
// it is reached from descriptors, never through a link.
std::error_code exclude_worktree_dir(const std::string& common_dir);

// A linked worktree of a repository: the repository and the worktree's own git folder.
struct Linked {
  GitPaths repo;
  std::string meta;
};

// The repository of `base` and the worktree's git folder when `dir` is one of its linked
// worktrees; else the connect-time refusal.
boost::asio::awaitable<Expected<Linked>> verify_worktree(const Ctx& ctx, const FsGate& gate, std::string base,
                                                         std::string dir);

// The commit the worktree with git folder `meta` started from, or "HEAD" when the base-commit file
// is missing or holds anything but a full object id.
boost::asio::awaitable<Expected<std::string>> read_base_sha(const FsGate& gate, std::string meta);

// The three operations; `dir` is the worktree directory, join(base, task_path).
boost::asio::awaitable<Expected<BridgeResult>> add(const Ctx& ctx, const FsGate& gate, std::string base,
                                                   std::string task_path, std::string dir, std::string branch);
boost::asio::awaitable<Expected<BridgeResult>> diff(const Ctx& ctx, const FsGate& gate, std::string base,
                                                    std::string task_path, std::string dir, std::string branch);
boost::asio::awaitable<Expected<BridgeResult>> remove(const Ctx& ctx, const FsGate& gate, std::string base,
                                                      std::string task_path, std::string dir, std::string branch);

// Undoes a failed creation: the registration, a leftover directory inside the scope, and the
// branch unless it existed before. The text when git could not run or a gate failed.
boost::asio::awaitable<std::optional<std::string>> cleanup_failed_add(const Ctx& ctx, const FsGate& gate,
                                                                      std::string base, std::string task_path,
                                                                      std::string dir, std::string branch,
                                                                      bool branch_existed);

}  // namespace worktree
}  // namespace qvn
