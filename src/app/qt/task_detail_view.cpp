/*
 * Builds the detail pane of one task: a header with badge, goal, dates and error, then the
 * timeline of its steps. The constructor lays out both inside a scroll area, but step rows are
 * made in batches, because each is a small tree of widgets. Scroll bar signals drive
 * buildVisibleSteps(), which moves built_ forward through steps_ until enough rows lie below the
 * visible part. Longer texts sit in SelectableText, which grows to its full height so that the
 * pane has a single scroll bar.
 */
#include "app/qt/task_detail_view.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>
#include <QVBoxLayout>

#include <cmath>

#include "app/qt/task_list_view.hpp"
#include "app/qt/task_view_style.hpp"
#include "app/task_display.hpp"

namespace qvn::app {

namespace {

using task_style::plainLabel;
using task_style::qs;
using task_style::TextStyle;

// Gives the colour in style sheet form, with red, green and blue from 0 to 255 and alpha as a
// fraction of 1.
QString rgba(const QColor& c) {
  return QString("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

// A label drawn over a capsule of its colour at a low opacity.
QLabel* capsule(const std::string& text, const QFont& font, const QColor& textColour, const QColor& fill, int padX,
                int padY) {
  auto* label = new QLabel;
  label->setTextFormat(Qt::PlainText);
  label->setText(qs(text));
  label->setFont(font);
  // Half the label's height gives fully round ends. With a font height of 15 and padY 2 the label
  // is 19 high and the radius 9, as the integer division rounds down.
  const int radius = (QFontMetrics(font).height() + 2 * padY) / 2;
  label->setStyleSheet(QString("QLabel { color: %1; background-color: %2; border-radius: %3px; padding: %4px %5px; }")
                           .arg(rgba(textColour), rgba(fill))
                           .arg(radius)
                           .arg(padY)
                           .arg(padX));
  // Holds the label at its size hint; a layout that stretched it would stretch the coloured
  // capsule too.
  label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return label;
}

QLabel* secondaryLabel(const std::string& text, TextStyle style) {
  auto* label = plainLabel(text, style);
  task_style::setTextColour(label, task_style::secondary());
  return label;
}

QHBoxLayout* row(int spacing) {
  auto* layout = new QHBoxLayout;
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

// Builds one timeline row: number, type, optional tool name and date on one line, then the content
// in a tinted box. Parts the step lacks add no widget, so they leave no gap.
QWidget* stepView(const ffi::StepRow& step, const Localizer& texts) {
  auto* view = new QWidget;
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);

  auto* top = row(8);
  auto* number = secondaryLabel(texts.format("#%lld", {static_cast<std::int64_t>(step.stepNumber)}), TextStyle::caption);
  number->setFont(task_style::font(TextStyle::caption, false, true));
  top->addWidget(number);
  top->addWidget(capsule(step.stepType, task_style::font(TextStyle::caption, true),
                         QApplication::palette().color(QPalette::WindowText),
                         task_style::faded(task_style::secondary(), 0.15), 5, 1));
  if (step.toolName) {
    auto* tool = plainLabel(*step.toolName, TextStyle::caption);
    tool->setFont(task_style::font(TextStyle::caption, false, true));
    top->addWidget(tool);
  }
  top->addStretch(1);
  if (const auto date = task_display::dateText(step.createdAt, texts.language())) {
    top->addWidget(secondaryLabel(*date, TextStyle::caption2));
  }
  column->addLayout(top);

  if (step.content && !step.content->empty()) {
    // The limit depends on the step's type. Cutting happens before the text widget exists, so a
    // huge output is never laid out in full, and the note under the box appears only when
    // something was cut.
    const auto clipped = task_display::clip(*step.content, task_display::clip_limit(step.stepType));
    auto* box = new RoundedBox(task_style::faded(task_style::secondary(), 0.06), 4);
    auto* inner = new QVBoxLayout(box);
    inner->setContentsMargins(6, 6, 6, 6);
    inner->addWidget(new SelectableText(std::string(clipped.text), task_style::font(TextStyle::caption, false, true)));
    column->addWidget(box);
    if (clipped.clipped) column->addWidget(secondaryLabel(texts.text("tasks.steps.clipped"), TextStyle::caption2));
  }
  return view;
}

QWidget* errorBox(const std::string& error, const Localizer& texts) {
  const QColor red = task_style::tone(StatusTone::failure);
  auto* box = new RoundedBox(task_style::faded(red, 0.08), 6);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(8, 8, 8, 8);
  column->setSpacing(4);
  auto* label = plainLabel(texts.text("tasks.errorLabel"), TextStyle::caption);
  label->setFont(task_style::font(TextStyle::caption, true));
  task_style::setTextColour(label, red);
  column->addWidget(label);
  // The error is cut to kClipLimit before layout, as step content is cut to its own limit.
  auto* text = new SelectableText(std::string(task_display::clip(error, task_display::kClipLimit).text),
                                  task_style::font(TextStyle::body));
  task_style::setTextColour(text, red);
  column->addWidget(text);
  return box;
}

}  // namespace

// Sets up a read-only text that looks like a label but can be selected and copied. fitHeight()
// comes last because the font, margin and wrap mode set before it all change the measured height.
SelectableText::SelectableText(const std::string& text, const QFont& font, QWidget* parent) : QTextEdit(parent) {
  setReadOnly(true);
  setAcceptRichText(false);
  setFont(font);
  document()->setDefaultFont(font);
  // Without the document's own margin the text lines up with the labels around it.
  document()->setDocumentMargin(0);
  setPlainText(qs(text));
  setFrameShape(QFrame::NoFrame);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setLineWrapMode(QTextEdit::WidgetWidth);
  // Long paths or hashes have no word boundary to wrap at; they break anywhere, since with the
  // horizontal scroll bar off their end would be out of sight.
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  viewport()->setAutoFillBackground(false);
  setStyleSheet("QTextEdit { background: transparent; }");
  fitHeight();
}

// Reports the height that fitHeight() fixed, not QTextEdit's default, so layouts reserve just the
// room the text takes.
QSize SelectableText::sizeHint() const { return {QTextEdit::sizeHint().width(), height()}; }

QSize SelectableText::minimumSizeHint() const { return {40, height()}; }

// A new width wraps the text differently, so the height is measured again. The resize this causes
// comes back here, and ends once fitHeight() finds the height unchanged.
void SelectableText::resizeEvent(QResizeEvent* event) {
  QTextEdit::resizeEvent(event);
  fitHeight();
}

void SelectableText::fitHeight() {
  // Before the first layout the viewport may have no width; 400 then stands in until a resize
  // brings the real one.
  document()->setTextWidth(viewport()->width() > 0 ? viewport()->width() : 400);
  // Rounded up so that the last line is not cut: a document 47.25 high gets 48, plus the frame on
  // both sides.
  const int h = static_cast<int>(std::ceil(document()->size().height())) + 2 * frameWidth();
  if (h != height()) setFixedHeight(h);
}

RoundedBox::RoundedBox(QColor fill, double radius, QWidget* parent) : QFrame(parent), fill_(fill), radius_(radius) {}

// Fills the rounded shape first and lets QFrame paint over it; child widgets are painted after
// both.
void RoundedBox::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), radius_, radius_);
  p.fillPath(path, fill_);
  QFrame::paintEvent(event);
}

// Centres a message, with an optional widget below it, by equal stretches above and below. `extra`
// may be null; otherwise the layout makes it a child of the pane, which then owns it.
QWidget* paneMessage(const std::string& text, QWidget* extra) {
  auto* pane = new QWidget;
  auto* column = new QVBoxLayout(pane);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(10);
  column->addStretch(1);
  auto* label = secondaryLabel(text, TextStyle::body);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  column->addWidget(label);
  if (extra != nullptr) column->addWidget(extra, 0, Qt::AlignHCenter);
  column->addStretch(1);
  return pane;
}

QWidget* statusBadge(const std::string& status, const Localizer& texts) {
  // One tone colours both the text and, at 0.12 opacity, the capsule behind it.
  const QColor colour = task_style::tone(task_display::statusTone(status));
  return capsule(task_display::text(task_display::statusLabel(status), texts), task_style::font(TextStyle::caption, true),
                 colour, task_style::faded(colour, 0.12), 6, 2);
}

QWidget* openInWebButton(const std::string& taskId, const TaskDetailContext& context) {
  auto* button = new QPushButton(qs(context.texts.text("tasks.openInWeb")));
  // The handler holds its own copies of the callback and the id, so it does not rely on the
  // caller's arguments after this function returns. The connection ends with the button.
  QObject::connect(button, &QPushButton::clicked, button, [open = context.openTask, taskId] { open(taskId); });
  return button;
}

// Builds the fixed parts first and fills in steps last: buildVisibleSteps() needs both scroll_ and
// the stepRows_ layout that timeline() creates.
TaskDetailView::TaskDetailView(const ffi::TaskDetailRecord& record, const TaskDetailContext& context, QWidget* parent,
                               std::size_t batch)
    : QWidget(parent), steps_(record.steps), context_(context), batch_(batch) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea;
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll_);

  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(14);
  column->addWidget(header(record.task));
  auto* divider = new QFrame;
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  column->addWidget(divider);
  column->addWidget(timeline());
  // Takes up spare height, so a short task stays at the top of the pane.
  column->addStretch(1);
  scroll_->setWidget(content);

  connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { buildVisibleSteps(); });
  // New rows or a resized window change the range without any scrolling. Listening to it lets
  // batches follow one another until the rows reach far enough below the view.
  connect(scroll_->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { buildVisibleSteps(); });
  buildVisibleSteps();
}

// The error box comes last and only for a non-empty error; isolation and dates are likewise left
// out when there is no text for them.
QWidget* TaskDetailView::header(const ffi::TaskRow& task) {
  const auto& texts = context_.texts;
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);

  auto* top = row(8);
  top->addWidget(statusBadge(task.status, texts));
  top->addStretch(1);
  top->addWidget(openInWebButton(task.id, context_));
  column->addLayout(top);

  column->addWidget(new SelectableText(goalText(task, texts), task_style::font(TextStyle::title3)));
  column->addWidget(secondaryLabel(texts.format("tasks.folder", {folderLabel(task, texts)}), TextStyle::body));
  if (const auto isolation = task_display::isolationLabel(task.isolation)) {
    auto* label = secondaryLabel(task_display::text(*isolation, texts), TextStyle::body);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(label);
  }
  auto* dates = row(16);
  if (const auto created = task_display::dateText(task.createdAt, texts.language())) {
    dates->addWidget(secondaryLabel(texts.format("tasks.created", {*created}), TextStyle::caption));
  }
  if (const auto updated = task_display::dateText(task.updatedAt, texts.language())) {
    dates->addWidget(secondaryLabel(texts.format("tasks.updated", {*updated}), TextStyle::caption));
  }
  dates->addStretch(1);
  column->addLayout(dates);
  if (task.error && !task.error->empty()) column->addWidget(errorBox(*task.error, texts));
  return box;
}

// Creates the heading and an empty stepRows_ for buildVisibleSteps() to fill. The heading counts
// all steps, not just the rows built so far.
QWidget* TaskDetailView::timeline() {
  const auto& texts = context_.texts;
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  auto* title = plainLabel(texts.format("tasks.steps.title", {static_cast<std::int64_t>(steps_.size())}), TextStyle::headline);
  title->setFont(task_style::font(TextStyle::headline));
  column->addWidget(title);
  if (steps_.empty()) column->addWidget(secondaryLabel(texts.text("tasks.steps.empty"), TextStyle::body));
  auto* rows = new QWidget;
  stepRows_ = new QVBoxLayout(rows);
  stepRows_->setContentsMargins(0, 0, 0, 0);
  stepRows_->setSpacing(12);
  column->addWidget(rows);
  return box;
}

// Adds at most one batch per call and does nothing once all steps have rows. With a viewport of
// 400 and a maximum of 2000, a position of 1500 leaves 500 below and adds nothing; 1700 leaves 300
// and adds a batch. The first batch skips this test, as there are no rows to measure yet.
void TaskDetailView::buildVisibleSteps() {
  if (built_ >= steps_.size()) return;
  const QScrollBar* bar = scroll_->verticalScrollBar();
  const int viewport = scroll_->viewport()->height();
  // Built rows reach past the visible part by a screen: nothing to add yet.
  if (built_ > 0 && bar->maximum() - bar->value() > viewport) return;
  // The last batch may be short: with 45 steps, 40 built and a batch of 20, it ends at 45. A
  // batch_ of 0 would never add a row.
  const std::size_t end = std::min(steps_.size(), built_ + batch_);
  // built_ is both the count of rows and the index of the next step, so rows keep the order of
  // steps_ and none is built twice.
  for (; built_ < end; ++built_) stepRows_->addWidget(stepView(steps_[built_], context_.texts));
}

}  // namespace qvn::app
