#pragma once
// The tool executor of one connected folder.
//
// The host builds one core per folder (`create`, then `with_exec_host`, then the browser) and
// shares it with the folder's connection, which calls `dispatch` once per accepted request, each
// in a task of its own, and `capabilities` for its hello. Dispatch checks the request's field
// types, resolves its working folder inside the connected folder, routes it by kind and always
// answers with exactly one result.
//
// The core is read-only once shared: what changes afterwards lives in the execution state (the
// approved task ids) and in the browser. Blocking file-system work runs through the folder's two
// gates on the host's blocking pool, so the pool must outlive the core and every dispatch.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "core/constants.hpp"
#include "core/exec/exec_state.hpp"
#include "core/fs/folder.hpp"
#include "core/fs/git_guard.hpp"
#include "core/msg.hpp"
#include "core/tool_output.hpp"

namespace qvn {

class BlockingPool;
namespace cached_read {
class OpenFiles;
}
class FsGate;
class ReadRing;
class BrowserSlot;

// Told the task id of every `task_end` request (absent when the request has none). Called on the
// request's task, so it must be callable from any thread.
using TaskEndCallback = std::function<void(std::optional<std::string>)>;

class BridgeCore {
 public:
  struct Config {
    std::string root;  // the folder as the user named it
    std::uint64_t fs_ms = constants::kDefaultFsMs;
    TaskEndCallback task_end;  // may be empty
    // Read descriptors kept for later reads, shared by the folders of a host; null: the core
    // keeps a table of its own.
    std::shared_ptr<cached_read::OpenFiles> open_files;
  };

  // A core for the folder's canonical real path, or the reason there is none: the Node-style
  // "realpath" text when the folder cannot be resolved, or a refusal when its real path is not
  // valid UTF-8 (a core working on a repaired path would act on a different folder).
  static Expected<BridgeCore> create(Config config, BlockingPool& pool);

  // The core with an execution state made from `host`, replacing any earlier one.
  BridgeCore with_exec_host(ExecHost host) &&;
  // The core with the host's shared browser of its profile attached, replacing any earlier one;
  // none (no browser executable was found) leaves the core without a browser.
  BridgeCore with_browser_profile(std::shared_ptr<BrowserSlot> browser) &&;

  // The host's own limits, stored after `with_exec_host`.
  void set_code_nav_ms(std::uint64_t ms) { code_nav_ms_ = ms; }
  void set_diag_ms(std::uint64_t ms) { diag_ms_ = ms; }

  const std::string& root() const { return root_.path(); }
  // The connected folder held open since the core was made: renaming or replacing its path
  // afterwards never redirects a request.
  const Folder& root_folder() const { return root_; }
  std::uint64_t fs_ms() const { return fs_ms_; }
  std::uint64_t code_nav_ms() const { return code_nav_ms_; }
  std::uint64_t diag_ms() const { return diag_ms_; }
  // The execution state; null until `with_exec_host`.
  const std::shared_ptr<ExecState>& exec() const { return exec_; }
  // The general gate (4 permits) and the code-navigation gate (2 permits).
  const FsGate& gate() const;
  const FsGate& nav_gate() const;

  // The capability texts of the hello.
  std::vector<std::string> capabilities() const;
  // The folder and the git directories that file tools must not write.
  GitGuard git_guard() const;
  // Forgets every task approved for automatic runs, telling the host even when there was none.
  void clear_auto_approve() const;
  std::size_t auto_approved_count() const;

  // The attached browser; null without one.
  const std::shared_ptr<BrowserSlot>& browser() const { return browser_; }
  // Whether the user has taken over the attached browser; false without one.
  bool browser_user_control() const;
  // The user takes over the browser (stopping every run) or hands it back; nothing without one.
  void set_browser_user_control(bool user) const;
  // Stops every browser run; nothing without a browser.
  void stop_browser() const;
  // Starts closing the task's browser state and returns at once; nothing without a browser.
  void close_browser_task(const std::optional<std::string>& task_id) const;

  // Answers one request; the core must outlive the call. A request handed over by move gives a
  // write's text to the step that writes it, so megabytes are neither copied nor freed where the
  // call runs.
  boost::asio::awaitable<BridgeResult> dispatch(BridgeMsg request) const;

 private:
  struct Gates;
  struct Request;
  using Routed = Expected<BridgeResult>;

  BridgeCore(Folder root, std::uint64_t fs_ms, TaskEndCallback task_end, std::shared_ptr<const Gates> gates);

  boost::asio::awaitable<Routed> route(const Request& request) const;
  boost::asio::awaitable<Routed> run_file_tool(const Request& request) const;
  boost::asio::awaitable<Routed> run_code_nav(const Request& request) const;
  // Whether a read may try the page cache: below the root, on a file system that allows it.
  bool cached_root_read(const BridgeMsg& msg) const;
  boost::asio::awaitable<Routed> run_read(const Request& request) const;
  // A read of the root by the kernel's workers: the text, or nothing when the pool must read it.
  boost::asio::awaitable<Expected<std::optional<std::string>>> read_on_ring(ReadRing& ring,
                                                                             const BridgeMsg& msg) const;
  Routed run_task_end(const Request& request) const;
  // The `browser` route: one run on the attached browser for the request in its working folder,
  // held by the descriptor dispatch checked.
  boost::asio::awaitable<Routed> handle_browser(const BridgeMsg& msg, Folder working) const;

  Folder root_;
  std::uint64_t fs_ms_;
  std::uint64_t code_nav_ms_ = constants::kDefaultCodeNavMs;
  std::uint64_t diag_ms_ = constants::kDefaultDiagMs;
  TaskEndCallback task_end_;
  std::shared_ptr<const Gates> gates_;
  std::shared_ptr<ExecState> exec_;
  std::shared_ptr<BrowserSlot> browser_;
};

namespace core {

// "지원하지 않는 kind: " followed by the kind as the request spelled it.
std::string unsupported(std::string_view kind_text);

}  // namespace core
}  // namespace qvn
