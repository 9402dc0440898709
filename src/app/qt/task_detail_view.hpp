#pragma once
// The right side of the task history window: a message while nothing is shown, or the selected
// task's header (status, goal, folder, isolation, dates, error) and its step timeline in a
// scroll area. Step rows are built as they scroll into view; every long text is cut by the clip
// rule before it is laid out; every text from the service is plain text.

#include <QFrame>
#include <QTextEdit>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/l10n.hpp"
#include "ffi/records.hpp"

class QScrollArea;
class QVBoxLayout;

namespace qvn::app {

// A read-only, selectable plain text that wraps anywhere and is exactly as tall as its text.
class SelectableText : public QTextEdit {
 public:
  SelectableText(const std::string& text, const QFont& font, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void fitHeight();
};

// A box with rounded corners filled with a colour.
class RoundedBox : public QFrame {
 public:
  RoundedBox(QColor fill, double radius, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor fill_;
  double radius_;
};

// A centred secondary message over its pane, with an optional widget below it.
QWidget* paneMessage(const std::string& text, QWidget* extra = nullptr);

// The status capsule.
QWidget* statusBadge(const std::string& status, const Localizer& texts);

struct TaskDetailContext {
  const Localizer& texts;
  // Opens the web page of a task (nothing when its address does not parse).
  std::function<void(const std::string& taskId)> openTask;
};

// The button that opens a task's page on the web site.
QWidget* openInWebButton(const std::string& taskId, const TaskDetailContext& context);

// The loaded detail: header, divider and timeline in a vertical scroll area.
class TaskDetailView : public QWidget {
 public:
  // Step rows are added in batches of this many as the timeline scrolls into view.
  static constexpr std::size_t kBatch = 30;

  // `batch`: how many rows each step adds (the benchmark builds them all at once to compare).
  TaskDetailView(const ffi::TaskDetailRecord& record, const TaskDetailContext& context, QWidget* parent = nullptr,
                 std::size_t batch = kBatch);

  // How many step rows exist so far.
  std::size_t builtSteps() const { return built_; }
  QScrollArea* scrollArea() const { return scroll_; }

 private:
  QWidget* header(const ffi::TaskRow& task);
  QWidget* timeline();
  // Adds step rows while the end of the built ones is within a screen of the visible part.
  void buildVisibleSteps();

  std::vector<ffi::StepRow> steps_;
  TaskDetailContext context_;
  QScrollArea* scroll_ = nullptr;
  QVBoxLayout* stepRows_ = nullptr;
  std::size_t built_ = 0;
  std::size_t batch_;
};

}  // namespace qvn::app
