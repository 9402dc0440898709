#pragma once
// The task history window: the task list on the left, the selected task's details and steps on
// the right. Built on first show and kept for the life of the process: closing only hides it,
// and the next show brings back the same window at its last frame and refreshes the model. The
// views only read the model and call its operations.
//
// Wiring (main thread):
//   TasksModel model({std::make_shared<TaskApiClient>(executor),
//                     [&] { return helper.currentApiKey(); }, [&] { return helper.serverAddress(); }});
//   helperDeps.tasksChanged = [&] { model.refreshIfVisible(); };   // task ended or waits
//   (settings saved with a host restart)                 -> model.sessionChanged();
//   TasksWindow tasks({model, texts, settings, opener, [&](const std::string& id) { return helper.taskUrl(id); }});
//   (menu's task entry)                                   -> tasks.show([&] { /* open the settings */ });

#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/l10n.hpp"
#include "app/settings_store.hpp"
#include "app/tasks_model.hpp"
#include "app/web_pages.hpp"

class QWidget;

namespace qvn::app {

struct TasksWindowDeps {
  TasksModel& model;
  const Localizer& texts;
  // Keeps the window's frame under kFrameKey.
  SettingsStore& settings;
  UrlOpener& opener;
  // The web page of a task (the supervisor's taskUrl).
  std::function<std::optional<std::string>(const std::string& taskId)> taskUrl;
};

class TasksWindowWidget;

class TasksWindow {
 public:
  static constexpr const char* kFrameKey = "QuorvaneTasks";
  static constexpr int kWidth = 960, kHeight = 620;
  static constexpr int kMinWidth = 760, kMinHeight = 480;

  // All dependencies outlive the window.
  explicit TasksWindow(TasksWindowDeps deps);
  ~TasksWindow();
  TasksWindow(const TasksWindow&) = delete;
  TasksWindow& operator=(const TasksWindow&) = delete;

  // Keeps `openSettings` for the list's settings button, builds the window on first use, brings
  // it to the front, marks the model visible and refreshes it.
  void show(std::function<void()> openSettings);

  // The window, absent until first shown.
  QWidget* window() const;

 private:
  TasksWindowDeps deps_;
  std::shared_ptr<std::function<void()>> openSettings_ = std::make_shared<std::function<void()>>([] {});
  std::unique_ptr<TasksWindowWidget> window_;
};

}  // namespace qvn::app
