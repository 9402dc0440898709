/*
 * Keeps the task list, the selection, its detail and the time of the last refresh, and tells
 * observers when one of them changes. Each fetch is stamped with the current generation numbers; a
 * new session or selection advances them, so older answers no longer match and are dropped. The
 * setters store the value first and notify afterwards, and stay silent when nothing changed.
 */
#include "app/tasks_model.hpp"

#include <utility>

namespace qvn::app {

std::int64_t TaskGenerations::session() const {
  std::lock_guard lock(lock_);
  return session_;
}

std::pair<std::int64_t, std::int64_t> TaskGenerations::both() const {
  // Both numbers are read under one lock, so the pair is never a mix from before and after a
  // change.
  std::lock_guard lock(lock_);
  return {session_, selection_};
}

void TaskGenerations::next_session() {
  std::lock_guard lock(lock_);
  ++session_;
}

void TaskGenerations::next_selection() {
  std::lock_guard lock(lock_);
  ++selection_;
}

TasksModel::TasksModel(Deps deps) : deps_(std::move(deps)) {}

TasksModel::~TasksModel() = default;

void TasksModel::observe(std::function<void(Field)> changed) { observers_.push_back(std::move(changed)); }

std::optional<std::string> TasksModel::current_key() const {
  auto key = deps_.key();
  // An empty key counts as no key, so no request is sent with it.
  if (key && key->empty()) return std::nullopt;
  return key;
}

void TasksModel::loadList() {
  const auto key = current_key();
  if (!key) {
    set_list(NoKey{});
    return;
  }
  // A loaded list or a failure stays on screen while the fetch runs.
  if (std::holds_alternative<NoKey>(list_)) set_list(Loading{});
  const auto stamp = gens_->session();
  // The check captures the generations and not the model, since the worker thread calls it too. A
  // list depends on the session alone, so selecting another task does not make it stale.
  IsCurrent isCurrent = [gens = gens_, stamp] { return gens->session() == stamp; };
  auto done = lifetime_.guard([this, isCurrent](Fetched<ffi::TaskListRecord> result) {
    // Tested again here because the session may have changed while the request was running.
    if (!isCurrent()) return;
    if (result) {
      set_list(ListLoaded{std::move(result).value().tasks});
      set_last_refreshed(deps_.now());
    } else if (!is_cancellation(result.error())) {
      // A failure replaces the list but leaves the last refresh time at the last success. A
      // cancellation changes nothing.
      set_list(Failed{errorKind(result.error())});
    }
  });
  deps_.fetcher->listTasks(deps_.server(), *key, std::move(isCurrent), std::move(done));
}

void TasksModel::loadDetail(const std::string& id) {
  // Without a key nothing is fetched and the detail stays as it is. No `loading` here either: a
  // refresh keeps the current detail on screen until the answer comes.
  const auto key = current_key();
  if (!key) return;
  const auto stamp = gens_->both();
  // The detail belongs to one session and one selection, so a change of either number makes it
  // stale.
  IsCurrent isCurrent = [gens = gens_, stamp] { return gens->both() == stamp; };
  auto done = lifetime_.guard([this, isCurrent](Fetched<ffi::TaskDetailRecord> result) {
    if (!isCurrent()) return;
    if (result) {
      set_detail(DetailLoaded{std::move(result).value()});
    } else if (!is_cancellation(result.error())) {
      set_detail(Failed{errorKind(result.error())});
    }
  });
  deps_.fetcher->getTask(deps_.server(), *key, id, std::move(isCurrent), std::move(done));
}

void TasksModel::select(const std::optional<std::string>& id) {
  if (id == selectedId_) return;
  set_selected(id);
  // Must come before loadDetail(), which stamps its request with the current numbers; advanced
  // afterwards, it would make the new request stale at once.
  gens_->next_selection();
  if (id) {
    set_detail(Loading{});
    loadDetail(*id);
  } else {
    set_detail(NoDetail{});
  }
}

void TasksModel::sessionChanged() {
  // Advanced first, so that the calls still queued are stale and the loadList() below is stamped
  // with the new session.
  gens_->next_session();
  // The worker drops its client behind the calls already queued, which are stale by now.
  deps_.fetcher->invalidateClient();
  // Set directly instead of through select(): the new session number already makes running detail
  // fetches stale.
  set_selected(std::nullopt);
  set_detail(NoDetail{});
  set_last_refreshed(std::nullopt);
  if (current_key()) {
    set_list(Loading{});
  } else {
    set_list(NoKey{});
  }
  if (isVisible_) loadList();
}

void TasksModel::refresh() {
  loadList();
  // Fetches the detail again under the same selection number, so an earlier detail request for
  // this task remains valid too.
  if (selectedId_) loadDetail(*selectedId_);
}

void TasksModel::refreshIfVisible() {
  if (isVisible_) refresh();
}

void TasksModel::set_list(ListState state) {
  if (state == list_) return;
  list_ = std::move(state);
  changed(Field::list);
}

void TasksModel::set_detail(DetailState state) {
  if (state == detail_) return;
  detail_ = std::move(state);
  changed(Field::detail);
}

void TasksModel::set_selected(std::optional<std::string> id) {
  if (id == selectedId_) return;
  selectedId_ = std::move(id);
  changed(Field::selectedId);
}

void TasksModel::set_last_refreshed(std::optional<Clock::time_point> at) {
  if (at == lastRefreshed_) return;
  lastRefreshed_ = at;
  changed(Field::lastRefreshed);
}

void TasksModel::changed(Field field) {
  // Observers run inside the setter, so one that reads the model sees the new value of this field,
  // while fields that the caller sets later still hold their old ones.
  for (const auto& observer : observers_) observer(field);
}

}  // namespace qvn::app
