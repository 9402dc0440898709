#include "app/tasks_model.hpp"

#include <utility>

namespace qvn::app {

std::int64_t TaskGenerations::session() const {
  std::lock_guard lock(lock_);
  return session_;
}

std::pair<std::int64_t, std::int64_t> TaskGenerations::both() const {
  std::lock_guard lock(lock_);
  return {session_, selection_};
}

void TaskGenerations::nextSession() {
  std::lock_guard lock(lock_);
  ++session_;
}

void TaskGenerations::nextSelection() {
  std::lock_guard lock(lock_);
  ++selection_;
}

TasksModel::TasksModel(Deps deps) : deps_(std::move(deps)) {}

TasksModel::~TasksModel() = default;

void TasksModel::observe(std::function<void(Field)> changed) { observers_.push_back(std::move(changed)); }

std::optional<std::string> TasksModel::currentKey() const {
  auto key = deps_.key();
  if (key && key->empty()) return std::nullopt;
  return key;
}

void TasksModel::loadList() {
  const auto key = currentKey();
  if (!key) {
    setList(NoKey{});
    return;
  }
  // A loaded list or a failure stays on screen while the fetch runs.
  if (std::holds_alternative<NoKey>(list_)) setList(Loading{});
  const auto stamp = gens_->session();
  IsCurrent isCurrent = [gens = gens_, stamp] { return gens->session() == stamp; };
  auto done = lifetime_.guard([this, isCurrent](Fetched<ffi::TaskListRecord> result) {
    if (!isCurrent()) return;
    if (result) {
      setList(ListLoaded{std::move(result).value().tasks});
      setLastRefreshed(deps_.now());
    } else if (!isCancellation(result.error())) {
      setList(Failed{errorKind(result.error())});
    }
  });
  deps_.fetcher->listTasks(deps_.server(), *key, std::move(isCurrent), std::move(done));
}

void TasksModel::loadDetail(const std::string& id) {
  // Without a key nothing is fetched and the detail stays as it is. No `loading` here either: a
  // refresh keeps the current detail on screen until the answer comes.
  const auto key = currentKey();
  if (!key) return;
  const auto stamp = gens_->both();
  IsCurrent isCurrent = [gens = gens_, stamp] { return gens->both() == stamp; };
  auto done = lifetime_.guard([this, isCurrent](Fetched<ffi::TaskDetailRecord> result) {
    if (!isCurrent()) return;
    if (result) {
      setDetail(DetailLoaded{std::move(result).value()});
    } else if (!isCancellation(result.error())) {
      setDetail(Failed{errorKind(result.error())});
    }
  });
  deps_.fetcher->getTask(deps_.server(), *key, id, std::move(isCurrent), std::move(done));
}

void TasksModel::select(const std::optional<std::string>& id) {
  if (id == selectedId_) return;
  setSelected(id);
  gens_->nextSelection();
  if (id) {
    setDetail(Loading{});
    loadDetail(*id);
  } else {
    setDetail(NoDetail{});
  }
}

void TasksModel::sessionChanged() {
  gens_->nextSession();
  // The worker drops its client behind the calls already queued, which are stale by now.
  deps_.fetcher->invalidateClient();
  setSelected(std::nullopt);
  setDetail(NoDetail{});
  setLastRefreshed(std::nullopt);
  if (currentKey()) {
    setList(Loading{});
  } else {
    setList(NoKey{});
  }
  if (isVisible_) loadList();
}

void TasksModel::refresh() {
  loadList();
  if (selectedId_) loadDetail(*selectedId_);
}

void TasksModel::refreshIfVisible() {
  if (isVisible_) refresh();
}

void TasksModel::setList(ListState state) {
  if (state == list_) return;
  list_ = std::move(state);
  changed(Field::list);
}

void TasksModel::setDetail(DetailState state) {
  if (state == detail_) return;
  detail_ = std::move(state);
  changed(Field::detail);
}

void TasksModel::setSelected(std::optional<std::string> id) {
  if (id == selectedId_) return;
  selectedId_ = std::move(id);
  changed(Field::selectedId);
}

void TasksModel::setLastRefreshed(std::optional<Clock::time_point> at) {
  if (at == lastRefreshed_) return;
  lastRefreshed_ = at;
  changed(Field::lastRefreshed);
}

void TasksModel::changed(Field field) {
  for (const auto& observer : observers_) observer(field);
}

}  // namespace qvn::app
