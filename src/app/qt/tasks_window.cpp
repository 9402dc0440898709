/*
 * Builds the task history window and keeps it in step with the tasks model. Refreshing and picking
 * a row go into the model; the model reports which field changed, and render() redraws that part
 * from the model's current state. The selection travels both ways, so syncing_ keeps changes made
 * by the code from returning to the model as the user's. The window is made at the first show,
 * only hidden on closing, and reused afterwards.
 */
#include "app/qt/tasks_window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include "app/lifetime.hpp"
#include "app/qt/task_detail_view.hpp"
#include "app/qt/task_list_view.hpp"
#include "app/qt/task_view_style.hpp"
#include "app/task_display.hpp"

namespace qvn::app {

namespace {

using task_style::plainLabel;
using task_style::qs;
using task_style::TextStyle;

// Puts `content` in place of whatever `holder` showed.
void replaceContent(QWidget* holder, QWidget* content) {
  auto* layout = holder->layout();
  // takeAt() hands over the layout item but not its widget, so the two are disposed of separately.
  // The widget is hidden at once and deleted later from the event loop, because this call may come
  // from within a signal of that very widget.
  while (auto* item = layout->takeAt(0)) {
    if (auto* old = item->widget()) {
      old->hide();
      old->deleteLater();
    }
    delete item;
  }
  layout->addWidget(content);
}

// Gives a widget the layout that replaceContent() uses without a check. It has no parent until the
// splitter or stack it is added to adopts it.
QWidget* holderWidget(const char* name) {
  auto* holder = new QWidget;
  holder->setObjectName(name);
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(0, 0, 0, 0);
  return holder;
}

}  // namespace

// The window itself. It borrows its dependencies from the TasksWindow that made it and must not
// outlive them; the settings callback is shared, so a later show() can exchange it while the
// widgets stay.
class TasksWindowWidget : public QWidget {
 public:
  TasksWindowWidget(const TasksWindowDeps& deps, std::shared_ptr<std::function<void()>> openSettings)
      : deps_(deps), openSettings_(std::move(openSettings)), detailContext_{deps.texts, [this](const std::string& id) {
                                                                              openTask(id);
                                                                            }} {
    setWindowTitle(qs(deps_.texts.text("tasks.window.title")));
    setMinimumSize(TasksWindow::kMinWidth, TasksWindow::kMinHeight);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* split = new QSplitter(Qt::Horizontal);
    split->setChildrenCollapsible(false);
    split->addWidget(listPane());
    detailHolder_ = holderWidget("detailPane");
    split->addWidget(detailHolder_);
    // Extra width goes to the detail pane; the list keeps its own width when the window grows.
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setSizes({320, TasksWindow::kWidth - 320});
    layout->addWidget(split);

    refreshShortcut_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_R), this);
    connect(refreshShortcut_, &QShortcut::activated, this, [this] { deps_.model.refresh(); });

    restoreFrame();
    // Observing starts only after both panes and the shortcut exist, since render() uses them
    // unchecked. The three calls after it bring in whatever state the model already has.
    deps_.model.observe(lifetime_.guard([this](TasksModel::Field field) { render(field); }));
    renderList();
    renderRefreshed();
    renderDetail();
  }

  // The geometry is binary, so it is stored as Base64 text; restoreFrame() reverses this.
  void saveFrame() { deps_.settings.set(TasksWindow::kFrameKey, saveGeometry().toBase64().toStdString()); }

 protected:
  void closeEvent(QCloseEvent* event) override {
    saveFrame();
    deps_.model.set_visible(false);
    event->accept();  // hides; the window is kept for the next show
  }
  void moveEvent(QMoveEvent* event) override {
    QWidget::moveEvent(event);
    // Moves and resizes of a hidden window are not saved, so placing it in the constructor does
    // not overwrite the stored frame.
    if (isVisible()) saveFrame();
  }
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    if (isVisible()) saveFrame();
  }

 private:
  // Builds the left pane and fills the members for the list, its message, the refresh button and
  // the refresh time. It must run before any render method.
  QWidget* listPane() {
    auto* pane = new QWidget;
    pane->setObjectName("listPane");
    pane->setMinimumWidth(280);
    auto* column = new QVBoxLayout(pane);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget;
    auto* top = new QHBoxLayout(header);
    top->setContentsMargins(10, 10, 10, 10);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* subtitle = plainLabel(deps_.texts.text("tasks.subtitle"), TextStyle::caption);
    task_style::setTextColour(subtitle, task_style::secondary());
    titles->addWidget(subtitle);
    refreshed_ = plainLabel("", TextStyle::caption2);
    refreshed_->setObjectName("lastRefreshed");
    task_style::setTextColour(refreshed_, task_style::tertiary());
    titles->addWidget(refreshed_);
    top->addLayout(titles);
    top->addStretch(1);
    refresh_ = new QToolButton;
    refresh_->setObjectName("refreshButton");
    refresh_->setIcon(QIcon::fromTheme("view-refresh", style()->standardIcon(QStyle::SP_BrowserReload)));
    refresh_->setToolTip(qs(deps_.texts.text("tasks.refresh")));
    refresh_->setAutoRaise(true);
    connect(refresh_, &QToolButton::clicked, this, [this] { deps_.model.refresh(); });
    top->addWidget(refresh_, 0, Qt::AlignTop);
    column->addWidget(header);

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);

    listStack_ = new QStackedWidget;
    listMessage_ = holderWidget("listMessage");
    listStack_->addWidget(listMessage_);
    list_ = new QListView;
    list_->setObjectName("taskList");
    rows_ = new TaskListModel(this);
    list_->setModel(rows_);
    // The delegate looks records up by row number, so it gets the same model as the view. The view
    // does not take ownership of a delegate, hence the parent.
    list_->setItemDelegate(new TaskRowDelegate(*rows_, deps_.texts, list_));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Holds because the delegate's sizeHint() ignores the record; rows of differing heights would
    // be laid out wrongly with this set.
    list_->setUniformItemSizes(true);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setFrameShape(QFrame::NoFrame);
    // Rows fit the width; goals and folders are cut at their ends instead.
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Connected after setModel(), which gives the view a new selection model; another setModel()
    // later would leave this connection on the old one.
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { selectionChanged(); });
    listStack_->addWidget(list_);
    column->addWidget(listStack_, 1);
    return pane;
  }

  void render(TasksModel::Field field) {
    switch (field) {
      case TasksModel::Field::list:
        return renderList();
      case TasksModel::Field::selectedId:
        return syncSelection();
      case TasksModel::Field::detail:
        return renderDetail();
      case TasksModel::Field::lastRefreshed:
        return renderRefreshed();
    }
  }

  void renderList() {
    const auto& state = deps_.model.list();
    const bool noKey = std::holds_alternative<NoKey>(state);
    // Without a key there is nothing to refresh with, so the button and the shortcut are switched
    // off together.
    refresh_->setEnabled(!noKey);
    refreshShortcut_->setEnabled(!noKey);
    const auto* loaded = std::get_if<ListLoaded>(&state);
    if (loaded != nullptr && !loaded->rows.empty()) {
      // Whatever the view reports about its selection during the reset is not the user's choice
      // and must not reach the model.
      syncing_ = true;
      rows_->setRows(loaded->rows);
      syncing_ = false;
      listStack_->setCurrentWidget(list_);
      // The reset dropped the list's selection, so it is set again from the model by id, as the
      // task may now be in another row.
      syncSelection();
      return;
    }
    const auto& texts = deps_.texts;
    QWidget* message = nullptr;
    // A loaded list gets here only when it has no rows.
    if (loaded != nullptr) {
      message = paneMessage(texts.text("tasks.empty"));
    } else if (noKey) {
      auto* button = new QPushButton(qs(texts.text("tasks.openSettings")));
      // The lambda copies the shared pointer, not the function, so a click runs the callback of
      // the latest show() even when the button is older.
      connect(button, &QPushButton::clicked, this, [open = openSettings_] { (*open)(); });
      message = paneMessage(texts.text("tasks.noKey"), button);
    } else if (const auto* failed = std::get_if<Failed>(&state)) {
      message = paneMessage(task_display::text(task_display::errorPhrase(failed->kind), texts));
    } else {
      message = paneMessage(texts.text("tasks.loading"));
    }
    replaceContent(listMessage_, message);
    listStack_->setCurrentWidget(listMessage_);
  }

  void renderRefreshed() {
    const auto& at = deps_.model.lastRefreshed();
    refreshed_->setVisible(at.has_value());
    if (at) {
      refreshed_->setText(
          qs(deps_.texts.format("tasks.lastRefreshed", {task_display::time_text(*at, deps_.texts.language())})));
    }
  }

  void renderDetail() {
    const auto& texts = deps_.texts;
    const auto& state = deps_.model.detail();
    QWidget* content = nullptr;
    if (const auto* loaded = std::get_if<DetailLoaded>(&state)) {
      // Each report of a loaded detail makes a new view, so the scroll position and the step rows
      // built so far start over.
      content = new TaskDetailView(loaded->record, detailContext_);
      content->setObjectName("taskDetail");
    } else if (const auto* failed = std::get_if<Failed>(&state)) {
      const auto& selected = deps_.model.selectedId();
      // Only a detail that is too large gets the web button, and only with a task selected,
      // because the button needs its id.
      QWidget* extra = failed->kind.kind == ErrorKind::Case::tooLarge && selected
                           ? openInWebButton(*selected, detailContext_)
                           : nullptr;
      content = paneMessage(task_display::text(task_display::errorPhrase(failed->kind), texts), extra);
    } else if (std::holds_alternative<Loading>(state)) {
      content = paneMessage(texts.text("tasks.loading"));
    } else {
      content = paneMessage(texts.text("tasks.selectPrompt"));
    }
    replaceContent(detailHolder_, content);
  }

  // Shows the model's selection in the list without echoing it back.
  void syncSelection() {
    syncing_ = true;
    const auto& id = deps_.model.selectedId();
    const auto row = id ? rows_->rowOf(*id) : std::nullopt;
    if (row) {
      const QModelIndex index = rows_->index(*row);
      // Moves the current row along with the selection, so that the arrow keys continue from the
      // task shown as selected.
      list_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
      list_->scrollTo(index);
    } else {
      // The selected task may be absent from the list. Only the list's highlight goes then; the
      // model keeps its selection, because syncing_ mutes the signal.
      list_->selectionModel()->clearSelection();
    }
    syncing_ = false;
  }

  void selectionChanged() {
    if (syncing_) return;
    const auto picked = list_->selectionModel()->selectedIndexes();
    if (picked.isEmpty()) {
      // An emptied selection is passed on as well, as no selected task.
      deps_.model.select(std::nullopt);
    } else {
      deps_.model.select(picked.front().data(TaskListModel::kIdRole).toString().toStdString());
    }
  }

  void openTask(const std::string& id) {
    if (const auto url = deps_.taskUrl(id)) open_web_address(deps_.opener, *url);
  }

  void restoreFrame() {
    const auto saved = deps_.settings.text(TasksWindow::kFrameKey);
    // A frame that is missing or that restoreGeometry() rejects falls through to the default size,
    // centred on the primary screen.
    if (saved && restoreGeometry(QByteArray::fromBase64(QByteArray::fromStdString(*saved)))) return;
    resize(TasksWindow::kWidth, TasksWindow::kHeight);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      // size() is read after resize(), so the centring counts with the size the window really got,
      // minimum included.
      QRect frame(QPoint(0, 0), size());
      frame.moveCenter(screen->availableGeometry().center());
      move(frame.topLeft());
    }
  }

  const TasksWindowDeps& deps_;
  std::shared_ptr<std::function<void()>> openSettings_;
  TaskDetailContext detailContext_;
  TaskListModel* rows_ = nullptr;  // a child of the window, like the view that shows it
  QLabel* refreshed_ = nullptr;
  QToolButton* refresh_ = nullptr;
  QShortcut* refreshShortcut_ = nullptr;
  QStackedWidget* listStack_ = nullptr;
  QWidget* listMessage_ = nullptr;
  QListView* list_ = nullptr;
  QWidget* detailHolder_ = nullptr;
  // True while the code itself changes the list, which makes selectionChanged() return early. It
  // is a flag and not a counter, so the stretches that set it must not nest: the inner one would
  // clear it too soon. That is why renderList() clears it before calling syncSelection().
  bool syncing_ = false;
  // Wraps the callback given to the model. Being declared last, it is destroyed before the other
  // members.
  Lifetime lifetime_;
};

TasksWindow::TasksWindow(TasksWindowDeps deps) : deps_(std::move(deps)) {}

// Defined here because destroying window_ needs the complete TasksWindowWidget type.
TasksWindow::~TasksWindow() = default;

// Exchanges the function inside the shared holder, so a window that already exists picks it up
// too. An empty function becomes one that does nothing, which lets the settings button call it
// without a check.
void TasksWindow::show(std::function<void()> openSettings) {
  *openSettings_ = openSettings ? std::move(openSettings) : [] {};
  if (!window_) window_ = std::make_unique<TasksWindowWidget>(deps_, openSettings_);
  window_->show();
  window_->raise();
  window_->activateWindow();
  // Closing sets this back to false, so it is set on every show and not just when the window is
  // made.
  deps_.model.set_visible(true);
  deps_.model.refresh();
}

// Null before the first show(); the window stays owned by this object.
QWidget* TasksWindow::window() const { return window_.get(); }

}  // namespace qvn::app
