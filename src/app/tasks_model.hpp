#pragma once
// The state behind the task history window: the task list, the selected task and its details, and
// when the list was last loaded. It fetches when asked (window shown, refresh, selection, a task
// event, a new session); there is no timer.
//
// Every fetch is stamped with two generations, the session's (server address and key) and the
// selection's; an answer is applied only when the generations it was started under are still the
// current ones, so a slow answer for an old selection or an old key never overwrites newer state.
// The stamps are checked on the fetching thread before a request is made and again on the main
// thread before the answer is applied.
//
// Main thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/lifetime.hpp"
#include "app/task_errors.hpp"
#include "base/expected.hpp"
#include "ffi/records.hpp"

namespace qvn::app {

// The session and selection generations. Shared by the model and the staleness checks that run
// on the fetching thread; each read and increment holds the lock, never longer.
class TaskGenerations {
 public:
  std::int64_t session() const;
  // Both counters read together.
  std::pair<std::int64_t, std::int64_t> both() const;
  void next_session();
  void next_selection();

 private:
  mutable std::mutex lock_;
  std::int64_t session_ = 0;
  std::int64_t selection_ = 0;
};

// Safe to call on any thread: true while the fetch's generations are the current ones.
using IsCurrent = std::function<bool()>;

template <class T>
using Fetched = Expected<T, FetchFailure>;

// How the model fetches. `done` runs exactly once, on the main thread.
class TaskFetching {
 public:
  virtual ~TaskFetching() = default;
  // Drops the client object the fetcher keeps, so the next call builds a new one.
  virtual void invalidateClient() = 0;
  virtual void listTasks(const std::string& server, const std::string& key, IsCurrent isCurrent,
                         std::function<void(Fetched<ffi::TaskListRecord>)> done) = 0;
  virtual void getTask(const std::string& server, const std::string& key, const std::string& id, IsCurrent isCurrent,
                       std::function<void(Fetched<ffi::TaskDetailRecord>)> done) = 0;
};

struct Loading {
  bool operator==(const Loading&) const = default;
};
struct NoKey {
  bool operator==(const NoKey&) const = default;
};
struct NoDetail {
  bool operator==(const NoDetail&) const = default;
};
struct Failed {
  ErrorKind kind;
  bool operator==(const Failed&) const = default;
};
struct ListLoaded {
  std::vector<ffi::TaskRow> rows;  // in the service's order
  bool operator==(const ListLoaded&) const = default;
};
struct DetailLoaded {
  ffi::TaskDetailRecord record;
  bool operator==(const DetailLoaded&) const = default;
};

using ListState = std::variant<ListLoaded, Failed, NoKey, Loading>;
using DetailState = std::variant<DetailLoaded, Failed, NoDetail, Loading>;

class TasksModel {
 public:
  using Clock = std::chrono::system_clock;
  // The published values; the observer hears which one changed.
  enum class Field { list, selectedId, detail, lastRefreshed };

  struct Deps {
    std::shared_ptr<TaskFetching> fetcher;
    // The API key (absent or empty when there is none) and the server address of the moment.
    std::function<std::optional<std::string>()> key;
    std::function<std::string()> server;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };

  explicit TasksModel(Deps deps);
  ~TasksModel();
  TasksModel(const TasksModel&) = delete;
  TasksModel& operator=(const TasksModel&) = delete;

  const ListState& list() const { return list_; }
  const std::optional<std::string>& selectedId() const { return selectedId_; }
  const DetailState& detail() const { return detail_; }
  const std::optional<Clock::time_point>& lastRefreshed() const { return lastRefreshed_; }
  bool isVisible() const { return isVisible_; }
  void set_visible(bool visible) { isVisible_ = visible; }

  // Adds an observer, called after each change of a published value (only when it really changed).
  void observe(std::function<void(Field)> changed);

  void loadList();
  void loadDetail(const std::string& id);
  void select(const std::optional<std::string>& id);
  // The server address or the key changed: every fetch in flight or queued is stale.
  void sessionChanged();
  // The list, then the selected task's detail.
  void refresh();
  void refreshIfVisible();

  const std::shared_ptr<TaskGenerations>& generations() const { return gens_; }

 private:
  std::optional<std::string> current_key() const;
  void set_list(ListState state);
  void set_detail(DetailState state);
  void set_selected(std::optional<std::string> id);
  void set_last_refreshed(std::optional<Clock::time_point> at);
  void changed(Field field);

  Deps deps_;
  std::shared_ptr<TaskGenerations> gens_ = std::make_shared<TaskGenerations>();
  ListState list_ = Loading{};
  std::optional<std::string> selectedId_;
  DetailState detail_ = NoDetail{};
  std::optional<Clock::time_point> lastRefreshed_;
  bool isVisible_ = false;
  std::vector<std::function<void(Field)>> observers_;
  // Answers that arrive after the model is gone are dropped.
  Lifetime lifetime_;
};

}  // namespace qvn::app
