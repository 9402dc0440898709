#pragma once
// The task list of the history window: one row per task, in the service's order, drawn by a
// delegate (status badge and date, the goal on one line, the folder and the branch), so that a
// long list costs no widget per row.

#include <QAbstractListModel>
#include <QStyledItemDelegate>

#include <optional>
#include <string>
#include <vector>

#include "app/l10n.hpp"
#include "ffi/records.hpp"

namespace qvn::app {

class TaskListModel : public QAbstractListModel {
 public:
  static constexpr int kIdRole = Qt::UserRole + 1;

  explicit TaskListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

  void setRows(std::vector<ffi::TaskRow> rows);
  const std::vector<ffi::TaskRow>& rows() const { return rows_; }
  // The row of a task id; absent when the list has none.
  std::optional<int> rowOf(const std::string& id) const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  std::vector<ffi::TaskRow> rows_;
};

class TaskRowDelegate : public QStyledItemDelegate {
 public:
  TaskRowDelegate(const TaskListModel& rows, const Localizer& texts, QObject* parent = nullptr)
      : QStyledItemDelegate(parent), rows_(rows), texts_(texts) {}

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  const TaskListModel& rows_;
  const Localizer& texts_;
};

// The goal text of a task: its goal, or "tasks.goal.empty" when it has none.
std::string goalText(const ffi::TaskRow& row, const Localizer& texts);
// The folder label of a task: its folder as given, or "tasks.folder.root" at the folder's root.
std::string folderLabel(const ffi::TaskRow& row, const Localizer& texts);
// The branch line of a list row ("⎇ " and the branch), only for an isolated task with a branch.
std::optional<std::string> branchText(const ffi::TaskRow& row, const Localizer& texts);

}  // namespace qvn::app
