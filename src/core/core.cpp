#include "core/core.hpp"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/fs_io.hpp"
#include "base/utf.hpp"
#include "core/core_browser.hpp"
#include "core/exec/diagnostics.hpp"
#include "core/exec/exec.hpp"
#include "core/exec/test_runner.hpp"
#include "core/exec/worktree.hpp"
#include "core/fs/cached_read.hpp"
#include "core/fs/code_nav.hpp"
#include "core/fs/read_ring.hpp"
#include "core/fs/fs_kinds.hpp"
#include "core/fs/scope.hpp"
#include "core/fs/timed_fs.hpp"
#include "core/js/node_error.hpp"

namespace qvn {

namespace asio = boost::asio;

struct BridgeCore::Gates {
  FsGate general;
  FsGate nav;
  bool cached_reads = false;  // the root's file system serves reads from its caches without waiting
  std::shared_ptr<cached_read::OpenFiles::Share> kept_reads;  // this folder's share of the kept descriptors
};

// One request on its way through dispatch: the record, its working folder and the instant
// dispatch started (code navigation counts its budget from there).
struct BridgeCore::Request {
  const BridgeMsg& msg;
  Folder folder;
  std::string base;  // the working folder's path
  std::chrono::steady_clock::time_point start;
  // A write's text, taken out of the request: its step takes it over (and frees it on the pool).
  mutable std::optional<std::string> content;
};

namespace {

std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The folder opened at its canonical path (bytes unchanged), or the Node-style text of the
// failure. The path kept is the one the opened directory has, so text and descriptor agree.
Expected<Folder> real_root(const std::string& root) {
  const std::string shown = utf::sanitize_utf8(root);
  if (root.find('\0') != std::string::npos) return unexpected(node_error::null_bytes(shown));
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(root.c_str(), nullptr), &std::free);
  if (!real) return unexpected(node_error::format(errno, "realpath", shown));
  auto fd = fs_io::open(real.get(), O_PATH | O_DIRECTORY);
  if (!fd) return unexpected(node_error::format(fd.error(), "realpath", shown));
  auto now = fs_io::fd_path(fd->get());
  if (!now) return unexpected(node_error::format(ENOENT, "realpath", shown));
  return Folder::adopt(std::move(*now), std::move(*fd));
}

// Runs a blocking step through a gate and, when it delivers a value, lets `fill` put the value
// into a success result. The step owns copies of everything it reads, so a step abandoned at its
// timeout can finish on the pool after the request has gone.
template <class Op, class Fill>
asio::awaitable<Expected<BridgeResult>> gated(const FsGate& gate, const char* label, Op op, Fill fill) {
  std::string name = label;
  auto outcome = co_await gate.run(std::move(name), std::move(op));
  if (!outcome) co_return unexpected(std::move(outcome.error()));
  BridgeResult result = BridgeResult::success();
  fill(result, std::move(*outcome));
  co_return result;
}

void no_fields(BridgeResult&, std::monostate) {}

void set_entries(BridgeResult& result, std::vector<std::string> entries) { result.entries = std::move(entries); }

// The kinds announced in the hello, in this order; `browser` is announced separately, only when
// a browser is attached.
constexpr std::array<std::string_view, 12> kAnnouncedKinds = {
    "exec",   "read",     "write",   "list",           "listAll",  "delete",
    "task_end", "worktree", "folders", "lsp_diagnostics", "code_nav", "test_runner",
};

}  // namespace

namespace core {

std::string unsupported(std::string_view kind_text) {
  return std::string(constants::kUnsupportedPrefix) + std::string(kind_text);
}

}  // namespace core

BridgeCore::BridgeCore(Folder root, std::uint64_t fs_ms, TaskEndCallback task_end,
                       std::shared_ptr<const Gates> gates)
    : root_(std::move(root)), fs_ms_(fs_ms), task_end_(std::move(task_end)), gates_(std::move(gates)) {}

Expected<BridgeCore> BridgeCore::create(Config config, BlockingPool& pool) {
  auto real = real_root(config.root);
  if (!real) return unexpected(std::move(real.error()));
  if (!utf::is_valid_utf8(real->path())) {
    return unexpected(std::string(constants::kRootNotUtf8) + utf::sanitize_utf8(config.root));
  }
  const bool cached_reads = cached_read::local_fs(real->fd());
  auto gates = std::make_shared<const Gates>(Gates{FsGate(pool, constants::kGeneralGatePermits, config.fs_ms),
                                                   FsGate(pool, constants::kCodeNavGatePermits, config.fs_ms),
                                                   cached_reads, std::make_shared<cached_read::OpenFiles::Share>(
                                                       config.open_files ? std::move(config.open_files)
                                                                         : std::make_shared<cached_read::OpenFiles>())});
  return BridgeCore(std::move(*real), config.fs_ms, std::move(config.task_end), std::move(gates));
}

BridgeCore BridgeCore::with_exec_host(ExecHost host) && {
  exec_ = std::make_shared<ExecState>(std::move(host));
  return std::move(*this);
}

BridgeCore BridgeCore::with_browser_profile(std::shared_ptr<BrowserSlot> browser) && {
  if (browser) browser_ = std::move(browser);
  return std::move(*this);
}

const FsGate& BridgeCore::gate() const { return gates_->general; }
const FsGate& BridgeCore::nav_gate() const { return gates_->nav; }

std::vector<std::string> BridgeCore::capabilities() const {
  std::vector<std::string> out;
  for (const std::string_view name : kAnnouncedKinds) {
    const ToolKind kind = msg::kind_from_name(name);
    if (kind != ToolKind::unknown && kind != ToolKind::browser) out.emplace_back(name);
  }
  out.emplace_back("worktree_keep_ignored");
  if (browser_) {
    out.emplace_back("browser");
    out.emplace_back("browser_upload");
  }
  return out;
}

GitGuard BridgeCore::git_guard() const {
  return GitGuard{root_.path(), exec_ ? exec_->protect_paths() : std::vector<GitPaths>{}};
}

void BridgeCore::clear_auto_approve() const {
  if (exec_) exec_->clear();
}

std::size_t BridgeCore::auto_approved_count() const { return exec_ ? exec_->auto_approved_count() : 0; }

asio::awaitable<BridgeResult> BridgeCore::dispatch(BridgeMsg msg) const {
  const auto start = std::chrono::steady_clock::now();
  if (msg.bad_field) {
    co_return BridgeResult::failure(std::string(constants::kBadFieldPrefix) + std::string(*msg.bad_field));
  }
  Folder folder = root_;
  if (msg.folder) {
    // Every kind, unknown ones included, works in the folder it names, so a bad folder is
    // reported before anything looks at the kind. It is opened once, below the root, and the
    // file tools work from that descriptor.
    std::string label(constants::kFolderCheckLabel);
    auto check = [root = root_, folder = *msg.folder] { return fs_kinds::resolve_base(root, folder); };
    auto resolved = co_await gate().run(std::move(label), std::move(check));
    if (!resolved) co_return BridgeResult::failure(std::move(resolved.error()));
    folder = std::move(*resolved);
  }
  if (msg.kind == ToolKind::unknown) co_return BridgeResult::failure(core::unsupported(msg.kind_text));
  std::string base = folder.path();
  std::optional<std::string> content;
  if (msg.kind == ToolKind::write) content = std::exchange(msg.contentB64, std::nullopt);
  const Request request{msg, std::move(folder), std::move(base), start, std::move(content)};
  Routed routed = co_await route(request);
  // A failing route answers with its text alone, whatever fields it had set before.
  if (!routed) co_return BridgeResult::failure(std::move(routed.error()));
  co_return std::move(*routed);
}

asio::awaitable<BridgeCore::Routed> BridgeCore::route(const Request& request) const {
  switch (request.msg.kind) {
    case ToolKind::read:
    case ToolKind::write:
    case ToolKind::list:
    case ToolKind::listAll:
    case ToolKind::delete_:
    case ToolKind::folders:
      co_return co_await run_file_tool(request);
    case ToolKind::task_end:
      co_return run_task_end(request);
    case ToolKind::browser: {
      Folder working = request.folder;
      co_return co_await handle_browser(request.msg, std::move(working));
    }
    case ToolKind::exec: {
      // Named before the call (see run_file_tool); refusals come back as whole results.
      std::string root = root_.path();
      std::string base = request.base;
      std::shared_ptr<ExecState> state = exec_;
      co_return co_await exec::run_exec(std::move(root), std::move(base), std::move(state), request.msg);
    }
    case ToolKind::worktree: {
      // The route answers every outcome itself, failures included.
      std::string base = request.base;
      const worktree::FolderParts folder{root_, exec_, gate()};
      co_return co_await worktree::handle(folder, request.msg, std::move(base));
    }
    case ToolKind::lsp_diagnostics: {
      const BridgeMsg& msg = request.msg;
      co_return co_await diagnostics::collect_with(gate(), exec_, root_.path(), request.base, msg.paths, diag_ms_,
                                                   msg.taskId);
    }
    case ToolKind::test_runner: {
      const BridgeMsg& msg = request.msg;
      co_return co_await test_runner::route(gate(), exec_, root_.path(), request.base, msg.path);
    }
    case ToolKind::code_nav:
      co_return co_await run_code_nav(request);
    case ToolKind::unknown:
      break;
  }
  co_return unexpected(core::unsupported(request.msg.kind_text));
}

asio::awaitable<BridgeCore::Routed> BridgeCore::run_file_tool(const Request& request) const {
  // Steps are named before they are awaited: g++ 12 destroys a lambda that captures by value twice
  // when it is made inside an awaited expression (docs/architecture.md, coroutine arguments).
  const BridgeMsg& msg = request.msg;
  const Folder& base = request.folder;
  const std::optional<std::string>& path = msg.path;
  switch (msg.kind) {
    case ToolKind::read:
      co_return co_await run_read(request);
    case ToolKind::write: {
      auto op = [base, path, content = std::move(request.content), guard = git_guard()] {
        return fs_kinds::write(base, view(path), view(content), guard);
      };
      co_return co_await gated(gate(), "write", std::move(op), no_fields);
    }
    case ToolKind::list: {
      auto op = [base, path] { return fs_kinds::list(base, view(path)); };
      co_return co_await gated(gate(), "list", std::move(op), set_entries);
    }
    case ToolKind::listAll: {
      auto op = [base] { return fs_kinds::list_all(base); };
      // Whether the walk stopped at its limit is not part of this answer.
      auto fill = [](BridgeResult& result, PathList found) { result.entries = std::move(found.entries); };
      co_return co_await gated(gate(), "listAll", std::move(op), fill);
    }
    case ToolKind::delete_: {
      auto op = [base, path, guard = git_guard()] { return fs_kinds::delete_path(base, view(path), guard); };
      co_return co_await gated(gate(), "delete", std::move(op), no_fields);
    }
    case ToolKind::folders: {
      // Listed from the connected folder, whatever working folder the request chose.
      auto op = [root = root_, path] { return fs_kinds::folders(root, view(path)); };
      auto fill = [](BridgeResult& result, PathList found) {
        result.entries = std::move(found.entries);
        result.truncated = found.truncated;
      };
      co_return co_await gated(gate(), "folders", std::move(op), fill);
    }
    default:
      break;
  }
  co_return unexpected(core::unsupported(msg.kind_text));
}

bool BridgeCore::cached_root_read(const BridgeMsg& msg) const { return gates_->cached_reads && !msg.folder; }

asio::awaitable<BridgeCore::Routed> BridgeCore::run_read(const Request& request) const {
  // Steps are named before they are awaited: g++ 12 destroys a lambda that captures by value twice
  // when it is made inside an awaited expression (docs/architecture.md, coroutine arguments).
  const BridgeMsg& msg = request.msg;
  if (cached_root_read(msg)) {
    // Below the root, whose file system was checked when the core was made: the kernel's workers
    // read a small file the name cache finds, so this thread never opens or reads one.
    const auto executor = co_await asio::this_coro::executor;
    if (ReadRing* ring = ReadRing::of(executor)) {
      auto read = co_await read_on_ring(*ring, msg);
      if (!read) co_return unexpected(std::move(read.error()));
      if (*read) {
        BridgeResult result = BridgeResult::success();
        result.content = std::move(**read);
        co_return result;
      }
    }
  }
  // Opening a file can be held by another party (a scanner's permission hook, a FUSE server),
  // and so can a read, so both run on the pool, never on the thread that serves the connections.
  // There the descriptor an earlier read kept is tried first, then the page cache (keeping the
  // descriptor for later reads); anything they cannot give takes the full road. The share is
  // not kept alive by a step abandoned at its time limit: once the folder has gone, what the
  // step opens is not kept.
  const Folder& base = request.folder;
  const std::optional<std::string>& path = msg.path;
  std::weak_ptr<cached_read::OpenFiles::Share> share = gates_->kept_reads;
  auto op = [base, path, share, cached = cached_root_read(msg)]() -> Expected<std::string> {
    if (cached) {
      const auto kept = share.lock();
      if (kept) {
        if (auto text = cached_read::read_open(base, view(path), *kept)) return std::move(*text);
      }
      if (auto text = cached_read::read(base, view(path), kept.get())) return std::move(*text);
    }
    return fs_kinds::read(base, view(path));
  };
  auto fill = [](BridgeResult& result, std::string text) { result.content = std::move(text); };
  co_return co_await gated(gate(), "read", std::move(op), fill);
}

asio::awaitable<Expected<std::optional<std::string>>> BridgeCore::read_on_ring(ReadRing& ring,
                                                                               const BridgeMsg& msg) const {
  using Result = Expected<std::optional<std::string>>;
  // Only a path descriptor and its attributes here: nothing another party can hold.
  auto found = cached_read::find(root_, view(msg.path));
  if (!found) co_return Result(std::nullopt);
  auto kept_fd = gates_->kept_reads->find(*found);
  std::weak_ptr<cached_read::OpenFiles::Share> share = gates_->kept_reads;
  auto start = [&ring, found = std::move(*found), kept_fd = std::move(kept_fd), share, root = root_](
                   AsyncSemaphore::Permit permit, timed_fs::detail::GateSender<Result> answer) mutable {
    // The permit is held until the kernel is done, whenever the request itself ends.
    ReadRing::Done done = [permit = std::move(permit), answer = std::move(answer), found, share, root](
                              ReadRing::Read read) mutable {
      permit.release();
      std::optional<std::string> text;
      if (read.bytes) text = cached_read::text_read(std::move(*read.bytes), found);
      if (text && read.opened) {
        if (const auto kept = share.lock()) kept->keep(found, std::move(read.opened), root);
      }
      answer.answer(Result(std::move(text)));
    };
    // One byte past the size tells a file that grew meanwhile.
    const auto limit = static_cast<std::size_t>(found.st.st_size) + 1;
    const bool handed = kept_fd ? ring.read(kept_fd, limit, std::move(done))
                                : ring.reopen_and_read(found.node, limit, true, std::move(done));
    if (!handed) done(ReadRing::Read{});  // the ring is full: the pool reads it
  };
  std::string label = "read";
  co_return co_await gate().run_handed<Result>(std::move(label), std::move(start));
}

asio::awaitable<BridgeCore::Routed> BridgeCore::run_code_nav(const Request& request) const {
  // The budget runs from the start of dispatch and ends before the gate's own timeout, so a long
  // search comes back with what it found, marked truncated, instead of the gate's timeout text.
  const auto deadline = timeout::deadline_after(constants::code_nav_budget_ms(code_nav_ms_, fs_ms_), request.start);
  auto op = [base = request.folder, msg = request.msg, deadline]() -> Expected<CodeNavResult> {
    auto start = scope::safe_at(base, view(msg.path));
    if (!start) return unexpected(std::move(start.error()));
    // A deadline past the clock's range is its largest value, which is never reached.
    const code_nav::StopFn should_stop = [deadline] { return timeout::Clock::now() >= deadline; };
    return code_nav::run(base, *start, msg, should_stop);
  };
  auto fill = [](BridgeResult& result, CodeNavResult found) {
    result.output = ToolOutput{ToolOutput::CodeNav{std::move(found)}};
  };
  co_return co_await gated(nav_gate(), "code_nav", std::move(op), fill);
}

BridgeCore::Routed BridgeCore::run_task_end(const Request& request) const {
  const std::optional<std::string>& task_id = request.msg.taskId;
  if (task_end_) task_end_(task_id);
  if (exec_ && task_id) exec_->revoke(*task_id);
  close_browser_task(task_id);
  return BridgeResult::success();
}

}  // namespace qvn
