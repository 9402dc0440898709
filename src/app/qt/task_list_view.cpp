/*
 * Paints task rows straight from the stored records and holds the text rules for goal, folder and
 * branch. The model gives out only the id and the goal through data(); the delegate reads the
 * whole record by row number from the model it was constructed with, so the view must show that
 * same model without sorting or filtering in between. sizeHint() and paint() stack the same three
 * lines from the same constants and fonts, so a change to one needs the matching change in the
 * other.
 */
#include "app/qt/task_list_view.hpp"

#include <QApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include "app/qt/task_view_style.hpp"
#include "app/task_display.hpp"

namespace qvn::app {

namespace {

using task_style::qs;
using task_style::TextStyle;

constexpr int kSideInset = 8;
constexpr int kVerticalInset = 3 + 2;  // the row's own inset and the list's spacing
constexpr int kLineSpacing = 3;
constexpr int kBadgeX = 6, kBadgeY = 2;

int lineHeight(TextStyle style, bool semibold = false) { return QFontMetrics(task_style::font(style, semibold)).height(); }

// Draws the status capsule at the top left of `area`; answers its height. On a selected row the
// capsule is light, so that its tone stays readable over the selection colour.
int drawBadge(QPainter& p, const QRect& area, const std::string& status, const Localizer& texts, bool selected,
              const QColor& light) {
  const QFont f = task_style::font(TextStyle::caption, true);
  const QFontMetrics fm(f);
  const QString label = qs(task_display::text(task_display::statusLabel(status), texts));
  // The label gets at most half of the row, which keeps the other side for the date; the padding
  // comes on top of that half.
  const QString shown = fm.elidedText(label, Qt::ElideRight, area.width() / 2);
  const QRect box(area.left(), area.top(), fm.horizontalAdvance(shown) + 2 * kBadgeX, fm.height() + 2 * kBadgeY);
  const QColor colour = task_style::tone(task_display::statusTone(status));
  QPainterPath capsule;
  // With a font 14 high the box is 14 + 2 * 2 = 18 high, and the radius of 9 turns both ends into
  // half circles.
  capsule.addRoundedRect(box, box.height() / 2.0, box.height() / 2.0);
  p.fillPath(capsule, selected ? task_style::faded(light, 0.92) : task_style::faded(colour, 0.12));
  p.setFont(f);
  p.setPen(colour);
  p.drawText(box, Qt::AlignCenter, shown);
  return box.height();
}

}  // namespace

std::string goalText(const ffi::TaskRow& row, const Localizer& texts) {
  return row.goal && !row.goal->empty() ? *row.goal : texts.text("tasks.goal.empty");
}

std::string folderLabel(const ffi::TaskRow& row, const Localizer& texts) {
  return row.folderRel && !row.folderRel->empty() ? *row.folderRel : texts.text("tasks.folder.root");
}

std::optional<std::string> branchText(const ffi::TaskRow& row, const Localizer& texts) {
  // The label serves only as a test for isolation. The dereference below relies on
  // isolationLabel() giving nothing when row.isolation is empty.
  if (!task_display::isolationLabel(row.isolation)) return std::nullopt;
  const auto& branch = row.isolation->branch;
  if (!branch || branch->empty()) return std::nullopt;
  return texts.format("⎇ %@", {*branch});
}

void TaskListModel::setRows(std::vector<ffi::TaskRow> rows) {
  // The rows must change between these two calls. A reset makes attached views forget their
  // selection and current row, so the caller has to put the selection back afterwards.
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
}

// A linear search that stops at the first match, so of two rows with the same id the earlier one
// wins.
std::optional<int> TaskListModel::rowOf(const std::string& id) const {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].id == id) return static_cast<int>(i);
  }
  return std::nullopt;
}

int TaskListModel::rowCount(const QModelIndex& parent) const {
  // The list is flat: only the invalid root index has children.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant TaskListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= rows_.size()) return {};
  const auto& row = rows_[static_cast<std::size_t>(index.row())];
  if (role == kIdRole) return qs(row.id);
  // A task without a goal gives an empty string here, not the placeholder that the painted row
  // shows.
  if (role == Qt::AccessibleTextRole || role == Qt::ToolTipRole) return qs(row.goal.value_or(""));
  return {};
}

QSize TaskRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  const int badge = lineHeight(TextStyle::caption, true) + 2 * kBadgeY;
  const int height = 2 * kVerticalInset + badge + kLineSpacing + lineHeight(TextStyle::body) + kLineSpacing +
                     lineHeight(TextStyle::caption);
  // No width of its own: a list row is as wide as the list's viewport (the view widens rows to
  // it, never narrows them), so the rows follow the viewport once a scroll bar takes its room.
  (void)option;
  return {1, height};
}

void TaskRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  if (!index.isValid() || static_cast<std::size_t>(index.row()) >= rows_.rows().size()) return;
  const auto& row = rows_.rows()[static_cast<std::size_t>(index.row())];
  QStyleOptionViewItem opt(option);
  initStyleOption(&opt, index);
  const QWidget* widget = option.widget;
  QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
  // The style draws just the row's panel, such as the selection colour; every text is drawn by
  // hand below.
  style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, widget);

  QPainter& p = *painter;
  // The view uses the same painter for its other rows, so font, pen and render hint are put back
  // by restore() at the end; a return in between would leak them.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  const bool selected = (option.state & QStyle::State_Selected) != 0;
  const QColor primary = option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
  const QColor secondary = selected ? task_style::faded(primary, 0.8) : task_style::secondary();
  // The part of the row still free: its top moves down past each finished line by that line's
  // height and kLineSpacing.
  QRect area = option.rect.adjusted(kSideInset, kVerticalInset, -kSideInset, -kVerticalInset);

  // Status badge, then the last update on the right.
  const int badgeHeight =
      drawBadge(p, area, row.status, texts_, selected, option.palette.color(QPalette::HighlightedText));
  if (const auto date = task_display::dateText(row.updatedAt, texts_.language())) {
    p.setFont(task_style::font(TextStyle::caption2));
    p.setPen(secondary);
    p.drawText(QRect(area.left(), area.top(), area.width(), badgeHeight), Qt::AlignRight | Qt::AlignVCenter, qs(*date));
  }
  area.setTop(area.top() + badgeHeight + kLineSpacing);

  // The goal on one line, cut at its end.
  const QFont body = task_style::font(TextStyle::body);
  p.setFont(body);
  p.setPen(primary);
  // simplified() turns line breaks and runs of spaces into single spaces, so a goal of several
  // lines fits on one.
  const QString goal = qs(goalText(row, texts_)).simplified();
  p.drawText(QRect(area.left(), area.top(), area.width(), lineHeight(TextStyle::body)), Qt::AlignLeft | Qt::AlignVCenter,
             QFontMetrics(body).elidedText(goal, Qt::ElideRight, area.width()));
  area.setTop(area.top() + lineHeight(TextStyle::body) + kLineSpacing);

  // Folder, then the branch, 8 apart.
  const QFont caption = task_style::font(TextStyle::caption);
  const QFontMetrics fm(caption);
  p.setFont(caption);
  p.setPen(secondary);
  const auto branch = branchText(row, texts_);
  // The folder may take the whole line, but only half of it when a branch follows.
  const QString folder = fm.elidedText(qs(folderLabel(row, texts_)), Qt::ElideRight, branch ? area.width() / 2 : area.width());
  const QRect line(area.left(), area.top(), area.width(), fm.height());
  p.drawText(line, Qt::AlignLeft | Qt::AlignVCenter, folder);
  if (branch) {
    // In an area from 8 to 307 with a folder 150 wide, the branch starts at 8 + 150 + 8 = 166 and
    // gets 307 - 166 = 141.
    const int x = area.left() + fm.horizontalAdvance(folder) + 8;
    p.drawText(QRect(x, area.top(), area.right() - x, fm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               fm.elidedText(qs(*branch), Qt::ElideRight, area.right() - x));
  }
  p.restore();
}

}  // namespace qvn::app
