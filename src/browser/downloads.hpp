#pragma once
// Downloads of the pages the agent drives. The browser saves every download into a private
// staging folder beside the profile ("<profile>-downloads"), naming the staged file after the
// download's id; a finished download is then placed into the folder the request works in, or
// refused or failed, and reported in the run's result under `downloads`.
//
// The tracker of a local browser keeps this bookkeeping across runs: which task a download belongs
// to, which placement handler the task's latest run registered, each download's state and whether
// it has been reported. Its mutex is held only for list work, never while waiting or placing.
// It also rewrites the profile's download preferences before every launch.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/notify.hpp"
#include "browser/obj.hpp"
#include "core/fs/folder.hpp"
#include "core/fs/git_guard.hpp"
#include "core/fs/timed_fs.hpp"

namespace qvn {

class BridgeCore;

enum class DownloadState { saved, rejected, failed, canceled, in_progress };

// "saved", "rejected", "failed", "canceled", "inProgress".
std::string_view download_state_text(DownloadState state);

struct DownloadReport {
  std::string name;  // the browser's suggested file name, unchanged
  DownloadState state = DownloadState::in_progress;
  std::optional<std::string> saved_as;
  std::optional<std::string> error;

  // {name, state, savedAs (when present), error (when present)}.
  Obj to_obj() const;
  friend bool operator==(const DownloadReport&, const DownloadReport&) = default;
};

// Why a staged file was not placed: refused (the folder's rules) or failed.
struct PlaceError {
  enum class Kind { refused, failed };
  Kind kind = Kind::failed;
  std::string text;
  friend bool operator==(const PlaceError&, const PlaceError&) = default;
};

// The saved name (relative to the working folder), or why there is none.
using PlaceOutcome = Expected<std::string, PlaceError>;

// Places one finished download: (suggested name, staged file path).
using PlacementHandler = std::function<boost::asio::awaitable<PlaceOutcome>(std::string name, std::string staged)>;

namespace downloads {

inline constexpr std::string_view kNowhere = "다운로드를 저장할 곳이 없습니다";
inline constexpr std::string_view kConnectionLost = "브라우저 연결이 끊겨 받지 못했습니다";
inline constexpr std::string_view kGateLabel = "download";

// The staging folder of a profile: the profile path followed by "-downloads".
std::string staging_folder(const std::string& profile);

// Creates the folder with its parents, each new one with mode 0700.
std::error_code mkdir_private(const std::string& path);

// The placement handler of one run for its working folder (held by its descriptor, which the
// handler keeps): places through the gate under "download", inside the folder scope and outside
// the protected git paths. A placement the gate gives up on before it starts fails with the gate's
// text and never runs.
PlacementHandler placement_handler(Folder working, GitGuard guard, FsGate gate);
// The same through the core's general gate and its protected git paths.
PlacementHandler placement_handler(const BridgeCore& core, Folder working);

}  // namespace downloads

class DownloadTracker : public std::enable_shared_from_this<DownloadTracker> {
 public:
  struct Download {
    DownloadReport report;
    std::optional<std::string> task_key;  // none: no task found, or the task was forgotten
    std::shared_ptr<const PlacementHandler> handler;  // the task's handler when it began
    std::shared_ptr<bool> done;  // read and written under the tracker's mutex
    bool finishing = false;
    std::optional<DownloadState> last_reported;
  };

  struct Inner {
    // At most one entry per task key; a null handler means downloads of the task are refused.
    std::vector<std::pair<std::string, std::shared_ptr<const PlacementHandler>>> handlers;
    // In the order the downloads began; ids unique.
    std::vector<std::pair<std::string, Download>> downloads;
  };

  struct Locked {
    std::unique_lock<std::mutex> guard;
    Inner& inner;
  };

  static std::shared_ptr<DownloadTracker> create(std::string staging);

  DownloadTracker(const DownloadTracker&) = delete;
  DownloadTracker& operator=(const DownloadTracker&) = delete;

  const std::string& staging() const { return staging_; }
  Locked lock() { return Locked{std::unique_lock(mu_), inner_}; }

  // Sets the task's handler (none: its downloads are refused), replacing any earlier one.
  void configure(const std::string& task_key, std::optional<PlacementHandler> handler);
  // A download began ("downloadWillBegin" params), for the task found, if any.
  void begin(const nlohmann::json& params, std::optional<std::string> task_key);
  // A progress event; for a download's final event, the job that finishes it (to be started as
  // a task of its own).
  std::optional<boost::asio::awaitable<void>> progress(const nlohmann::json& params);
  // The browser connection was lost: every download in flight fails.
  void abandon();
  // The task ended: its handler and its finished downloads go; those still running finish quietly.
  void forget(std::string_view task_key);
  // The records of the task's downloads that changed since they were last reported, after
  // waiting at most `wait_ms` for them to finish. With `started`, the run knows it started a
  // download (a navigation ended in one) whose first event may still be on its way: the wait
  // also lasts until a download of the task not yet reported is known.
  boost::asio::awaitable<std::vector<Obj>> report(std::string task_key, std::uint64_t wait_ms, bool started = false);
  // Removes the staging folder with everything in it; errors are ignored.
  void clear();
  // Points the profile's downloads at the staging folder without a prompt; the error text stops
  // the launch.
  std::optional<std::string> set_launch_defaults(const std::string& profile);

 private:
  explicit DownloadTracker(std::string staging) : staging_(std::move(staging)) {}
  // The job holds the tracker: it may start after every other owner has let go.
  static boost::asio::awaitable<void> finish(std::shared_ptr<DownloadTracker> self, std::string id, bool completed);
  std::string staged_path(const std::string& id) const;
  // Whether every download of the task has finished and, with `started`, one of them is not yet
  // reported. Called under the mutex.
  bool settled(const std::string& task_key, bool started) const;
  // Sets the final report and the done flag; drops the download when it has no task.
  void settle(Inner& inner, const std::string& id, DownloadReport report);

  const std::string staging_;
  std::mutex mu_;
  Inner inner_;
  Notify done_;  // notified whenever a download begins or reaches its final state
};

}  // namespace qvn
