// The task history window as a person sees it, under Xvfb, fed by a task service on 127.0.0.1
// through the real worker thread and the library's task API client.
#include "app/qt/tasks_window.hpp"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>
#include <QWindow>

#include <filesystem>
#include <iostream>

#include <nlohmann/json.hpp>

#include "app/qt/qt_app.hpp"
#include "app/qt/qt_artefact.hpp"
#include "app/qt/qt_executor.hpp"
#include "app/qt/qt_run.hpp"
#include "app/qt/qt_settings_store.hpp"
#include "app/qt/task_detail_view.hpp"
#include "app/task_api_worker.hpp"
#include "app/web_pages.hpp"
#include "ffi/task_api.hpp"
#include "support/task_service.hpp"
#include "support/temp_dir.hpp"

namespace qvn::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

using test::TaskService;

std::string ok(const json& data) { return TaskService::ok(data); }
json answer(int status, const std::string& body) { return TaskService::answer(status, body); }

// The two times differ in form on purpose of coverage: one has whole seconds, the other a
// fraction.
json task(const std::string& id, const std::string& status, const std::string& goal) {
  return {{"id", id}, {"status", status}, {"goal", goal}, {"created_at", "2024-05-01T09:30:00Z"},
          {"updated_at", "2024-05-01T09:42:10.250Z"}};
}

// If this were taken as rich text, the tags would vanish and a link would appear, so comparing
// with the literal string tells the two apart.
const std::string kHtmlGoal = "<b>Fix</b> the <a href=\"https://example.invalid\">login</a> page <img src=x>";

// The order matters, since tests pick rows by number: 0 is t-html, 1 t-wt, 2 t-fail and 3 t-odd.
// The last has an unfamiliar status, an empty goal and an update time that is no date, and must
// still take up a row.
json sampleList() {
  json worktree = task("t-wt", "running", "Refactor the session store");
  worktree["folder_rel"] = "services/api";
  worktree["isolation"] = {{"state", "worktree"}, {"branch", "qvn/t-wt"}};
  json failed = task("t-fail", "failed", "Upgrade the build to the new compiler");
  failed["error"] = "Command failed: make -j8\nerror: <unknown> flag -Wrestrict";
  json odd = task("t-odd", "Archived", "");
  odd["updated_at"] = "last week";
  return {{"tasks", json::array({task("t-html", "completed", kHtmlGoal), worktree, failed, odd})}, {"total", 4}};
}

json detailOf(const json& t, json steps) { return {{"task", t}, {"steps", std::move(steps)}}; }

json step(int n, const std::string& type, const std::string& content, const char* tool = nullptr) {
  json s = {{"step_number", n}, {"step_type", type}, {"content", content}, {"created_at", "2024-05-01T09:31:00Z"}};
  // Without a tool the field is left out altogether, not sent as null.
  if (tool != nullptr) s["tool_name"] = tool;
  return s;
}

class RecordingOpener : public UrlOpener {
 public:
  void open(const std::string& url) override { opened.push_back(url); }
  std::vector<std::string> opened;
};

class TasksWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::qt_app(); }

  // The service has to exist first, because its address is known only then; the model reads server
  // through a lambda and so sees the value set here. The window handle is null until the native
  // window is created, hence the check before isExposed.
  void start(TaskService& service) {
    server = service.address();
    window.show([this] { ++settingsOpened; });
    ASSERT_TRUE(test::run_until([this] { return window.window()->windowHandle() && window.window()->windowHandle()->isExposed(); }));
  }

  bool listLoaded() { return std::holds_alternative<ListLoaded>(model.list()); }
  bool detailLoaded() { return std::holds_alternative<DetailLoaded>(model.detail()); }

  // The panes are found by object name, so renaming a widget in the window makes these return
  // null.
  QListView* list() { return window.window()->findChild<QListView*>("taskList"); }
  QWidget* detailPane() { return window.window()->findChild<QWidget*>("detailPane"); }

  // The texts a person sees in a pane, in widget order.
  static std::vector<std::string> shownTexts(QWidget* pane) {
    std::vector<std::string> out;
    for (auto* w : pane->findChildren<QWidget*>()) {
      // Visibility is judged relative to the pane: hidden children are left out, but text that is
      // merely scrolled out of sight still counts.
      if (!w->isVisibleTo(pane)) continue;
      if (auto* l = qobject_cast<QLabel*>(w)) out.push_back(l->text().toStdString());
      if (auto* b = qobject_cast<QPushButton*>(w)) out.push_back(b->text().toStdString());
      if (auto* t = qobject_cast<QTextEdit*>(w)) out.push_back(t->toPlainText().toStdString());
    }
    return out;
  }
  // Compares whole texts, not parts: a label reading "Steps (3)" does not match "Steps".
  static bool shows(QWidget* pane, const std::string& text) {
    const auto all = shownTexts(pane);
    return std::find(all.begin(), all.end(), text) != all.end();
  }

  // Changing the current index goes through the view's own selection, so the window has to pass
  // the choice on to the model by itself.
  void selectRow(int row) { list()->setCurrentIndex(list()->model()->index(row, 0)); }

  // The condition never holds, so the full 200 ms pass. Needed after the model reports a result,
  // because the widgets may still have layout or queued work to do.
  void settle() { test::run_until([] { return false; }, 200ms); }

  void screenshot(const std::string& name) {
    // Layout must have come to rest first, as grab paints the widgets in whatever state they are
    // in.
    settle();
    const fs::path file = test::artefact(name);
    ASSERT_TRUE(window.window()->grab().save(QString::fromStdString(file.string())));
    std::cout << "screenshot: " << file << std::endl;
  }

  Localizer texts{{"en"}};
  QtExecutor executor;
  test::TempDir dir;
  QtSettingsStore settings{QString::fromStdString((dir.path() / "settings.json").string())};
  RecordingOpener opener;
  // Tests may change or clear this while running; the model asks for it through a lambda instead
  // of keeping the value it had at construction.
  std::optional<std::string> key = "key-1";
  std::string server;
  int settingsOpened = 0;
  // Stands after key and server, which its lambdas read, and before window, which is built on it.
  // Destruction runs the other way round, so the window goes first.
  TasksModel model{{std::make_shared<TaskApiClient>(executor), [this] { return key; }, [this] { return server; }}};
  TasksWindow window{{model, texts, settings, opener, [this](const std::string& id) -> std::optional<std::string> {
                        return task_page(server, id);
                      }}};
};

TEST_F(TasksWindowTest, ListAndDetailShowServiceTextsAsPlainText) {
  // The steps cover plain text, markup in a tool's output and an empty content; the heading must
  // count all three.
  json steps = json::array({step(1, "message", "Looking at the login page."),
                            step(2, "tool", "<script>alert(1)</script> ls -la", "bash"), step(3, "note", "")});
  TaskService service(answer(200, ok(sampleList())),
                      {{"t-html", answer(200, ok(detailOf(task("t-html", "completed", kHtmlGoal), steps)))}});
  start(service);
  QWidget* w = window.window();
  EXPECT_EQ(w->size(), QSize(960, 620));
  EXPECT_EQ(w->minimumSize(), QSize(760, 480));
  EXPECT_EQ(w->windowTitle().toStdString(), "Task History");
  ASSERT_TRUE(test::run_until([&] { return listLoaded(); }));
  // Requests are handed out one at a time in order of arrival, so the list request has to be taken
  // here before the one for the detail can be checked.
  EXPECT_EQ(service.nextRequest(), "/api/agent-tasks?executor=local");
  EXPECT_EQ(list()->model()->rowCount(), 4);
  EXPECT_TRUE(shows(detailPane(), "Select a task."));

  selectRow(0);
  EXPECT_EQ(model.selectedId(), "t-html");
  ASSERT_TRUE(test::run_until([&] { return detailLoaded(); }));
  EXPECT_EQ(service.nextRequest(), "/api/agent-tasks/t-html");
  // The model can be loaded before the pane has been rebuilt from it, so the window gets a moment
  // before its texts are read.
  test::run_until([] { return false; }, 100ms);
  // The goal's markup is shown as its characters, never as rich text.
  EXPECT_TRUE(shows(detailPane(), kHtmlGoal));
  // toPlainText would drop the tags of anything parsed as HTML, so finding them in the text proves
  // that it was set as plain characters.
  EXPECT_TRUE(shows(detailPane(), "<script>alert(1)</script> ls -la"));
  EXPECT_TRUE(shows(detailPane(), "Steps (3)"));
  // The task carries no folder_rel, and the pane names the root instead of leaving the line blank.
  EXPECT_TRUE(shows(detailPane(), "Folder: (folder root)"));
  EXPECT_TRUE(shows(detailPane(), "Completed"));
  // Checks every label in the window, because QLabel's default format guesses from the content and
  // would render text that looks like markup.
  for (auto* label : w->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
  screenshot("tasks-list-detail.png");

  // A task the service does not know: the detail shows the failure, the list stays.
  selectRow(3);
  // The service was given a detail for t-html alone, so asking for t-odd is answered with 404.
  ASSERT_TRUE(test::run_until([&] { return std::holds_alternative<Failed>(model.detail()); }));
  settle();
  EXPECT_TRUE(shows(detailPane(), "The server answered with an error (404)."));
  EXPECT_TRUE(detailPane()->findChildren<QPushButton*>().isEmpty()) << "only a too-large answer offers the web page";
  EXPECT_EQ(list()->model()->rowCount(), 4);
}

TEST_F(TasksWindowTest, RowsAreAsWideAsTheListOnFirstLoadAndAfterResizing) {
  json many = json::array();
  // 26 rows are more than fit even at the largest height used below, 700, so the vertical scroll
  // bar is there at each size. The emoji puts a character outside the basic plane into every row.
  for (int i = 0; i < 26; ++i) many.push_back(task("t-" + std::to_string(i), "completed", "🚀 Task number " + std::to_string(i)));
  TaskService service(answer(200, ok({{"tasks", many}, {"total", 26}})), {});
  start(service);
  ASSERT_TRUE(test::run_until([&] { return listLoaded(); }));
  settle();
  const auto rowsFit = [&] {
    QListView* view = list();
    EXPECT_FALSE(view->horizontalScrollBar()->isVisible()) << "no sideways scrolling";
    EXPECT_TRUE(view->verticalScrollBar()->isVisible()) << "26 rows need the vertical one";
    // The viewport is what remains beside the vertical scroll bar. A row laid out before that bar
    // appeared would be wider than this and bring up sideways scrolling.
    EXPECT_EQ(view->visualRect(view->model()->index(0, 0)).width(), view->viewport()->width());
  };
  rowsFit();
  screenshot("tasks-first-load.png");
  // First narrower than the initial 960, then wider, so rows have to shrink as well as grow. 800
  // by 500 still lies above the minimum size of 760 by 480.
  window.window()->resize(800, 500);
  settle();
  rowsFit();
  window.window()->resize(1100, 700);
  settle();
  rowsFit();
  screenshot("tasks-resized.png");
}

TEST_F(TasksWindowTest, DetailWithErrorBoxIsolationAndOpenInWeb) {
  json failed = sampleList()["tasks"][2];
  // The isolation is added to the detail answer and not to the list, so the worktree line below
  // can only come from the detail.
  failed["isolation"] = {{"state", "worktree"}, {"branch", "qvn/t-fail"}, {"outcome", "kept"}, {"rootRel", ".qvn/wt/t-fail"}};
  TaskService service(answer(200, ok(sampleList())),
                      {{"t-fail", answer(200, ok(detailOf(failed, json::array({step(1, "tool", "make -j8", "bash")}))))}});
  start(service);
  ASSERT_TRUE(test::run_until([&] { return listLoaded(); }));
  selectRow(2);
  ASSERT_TRUE(test::run_until([&] { return detailLoaded(); }));
  settle();
  EXPECT_TRUE(shows(detailPane(), "Error"));
  EXPECT_TRUE(shows(detailPane(), "Command failed: make -j8\nerror: <unknown> flag -Wrestrict"));
  EXPECT_TRUE(shows(detailPane(), "Worktree kept on branch qvn/t-fail in .qvn/wt/t-fail"));
  // Locale data differ in the space before AM: some use a narrow no-break space, others an
  // ordinary one, and both are accepted.
  EXPECT_TRUE(shows(detailPane(), "Created May 1, 2024, 9:30\u202fAM") || shows(detailPane(), "Created May 1, 2024, 9:30 AM"))
      << "dates in the application's language";
  screenshot("tasks-detail-error.png");
  QPushButton* web = nullptr;
  for (auto* b : detailPane()->findChildren<QPushButton*>()) {
    if (b->text() == "Open on the Web") web = b;
  }
  ASSERT_NE(web, nullptr);
  web->click();
  // Comparing the whole list also shows that one click opened exactly one page.
  EXPECT_EQ(opener.opened, (std::vector<std::string>{server + "/agent-tasks?task=t-fail"}));
}

TEST_F(TasksWindowTest, ListFailureReplacesTheList) {
  // The body is HTML instead of the usual JSON, so the message has to be built from the status
  // code.
  TaskService service(answer(503, "<html>busy</html>"));
  start(service);
  ASSERT_TRUE(test::run_until([&] { return std::holds_alternative<Failed>(model.list()); }));
  settle();
  EXPECT_TRUE(shows(window.window()->findChild<QWidget*>("listPane"), "The server answered with an error (503)."));
  screenshot("tasks-list-error.png");
}

TEST_F(TasksWindowTest, TooLargeDetailOffersTheWebPage) {
  TaskService service(answer(200, ok(sampleList())),
                      {{"t-wt", TaskService::filled(200, ffi::TaskApi::kMaxResponseBytes + 1)}});
  start(service);
  ASSERT_TRUE(test::run_until([&] { return listLoaded(); }));
  selectRow(1);
  ASSERT_TRUE(test::run_until([&] { return std::holds_alternative<Failed>(model.detail()); }, 20s));
  settle();
  EXPECT_TRUE(shows(detailPane(), "The server's answer is too large."));
  auto buttons = detailPane()->findChildren<QPushButton*>();
  // Asserts the count before indexing; the single button is the link to the web page, as the click
  // confirms.
  ASSERT_EQ(buttons.size(), 1);
  buttons[0]->click();
  EXPECT_EQ(opener.opened, (std::vector<std::string>{server + "/agent-tasks?task=t-wt"}));
  screenshot("tasks-too-large.png");
}

TEST_F(TasksWindowTest, WithoutKeyNothingIsSentAndRefreshIsDisabled) {
  // Cleared before start, so the window is without a key from the moment it is first shown.
  key.reset();
  TaskService service(answer(200, ok(sampleList())));
  start(service);
  settle();
  auto* pane = window.window()->findChild<QWidget*>("listPane");
  EXPECT_TRUE(shows(pane, "Enter an API key in Settings to see the task history."));
  auto* refresh = window.window()->findChild<QToolButton*>("refreshButton");
  ASSERT_NE(refresh, nullptr);
  EXPECT_FALSE(refresh->isEnabled());
  // The shortcut is tried as well as the button, since it could reach the refresh by another path.
  QTest::keyClick(window.window(), Qt::Key_R, Qt::ControlModifier);
  settle();
  // That nothing was sent can be shown only by waiting, so this gives a request 300 ms to turn up.
  EXPECT_EQ(service.nextRequest(300ms), std::nullopt) << "nothing is fetched without a key";
  QPushButton* settingsButton = nullptr;
  for (auto* b : pane->findChildren<QPushButton*>()) {
    if (b->text() == "Open Settings") settingsButton = b;
  }
  ASSERT_NE(settingsButton, nullptr);
  settingsButton->click();
  EXPECT_EQ(settingsOpened, 1);
  screenshot("tasks-no-key.png");

  // A key saved in the settings: the session changes and the open window loads.
  key = "key-2";
  // Changing key alone goes unnoticed; this call makes the model ask for it again and load the
  // list.
  model.sessionChanged();
  ASSERT_TRUE(test::run_until([&] { return listLoaded(); }));
  EXPECT_TRUE(refresh->isEnabled());
  EXPECT_EQ(service.nextRequest(), "/api/agent-tasks?executor=local");
  QTest::keyClick(window.window(), Qt::Key_R, Qt::ControlModifier);
  EXPECT_EQ(service.nextRequest(), "/api/agent-tasks?executor=local") << "Ctrl+R refreshes";
}

TEST_F(TasksWindowTest, EmptyListAndLongStepsClippedAndBuiltAsTheyScrollIntoView) {
  json steps = json::array();
  // Three limits in one list: the diff of 25000 characters is cut to 20000, the tool output of
  // 25000 to 4000, and the message of exactly 4000 stays whole. That makes two notes about
  // shortening, not three.
  steps.push_back(step(1, "diff", std::string(25000, 'd')));
  steps.push_back(step(2, "tool", std::string(25000, 't'), "bash"));
  steps.push_back(step(3, "message", std::string(4000, 'm')));
  // Steps 4 to 200 add 197 short ones to the three above, which makes 200 in all.
  for (int i = 4; i <= 200; ++i) steps.push_back(step(i, "message", "step " + std::to_string(i)));
  json t = task("t-long", "running", "A long task");
  TaskService service(answer(200, ok(json{{"tasks", json::array({t})}, {"total", 1}})),
                      {{"t-long", answer(200, ok(detailOf(t, steps)))}});
  start(service);
  ASSERT_TRUE(test::run_until([&] { return listLoaded(); }));
  selectRow(0);
  ASSERT_TRUE(test::run_until([&] { return detailLoaded(); }));
  settle();
  auto* view = dynamic_cast<TaskDetailView*>(detailPane()->findChild<QWidget*>("taskDetail"));
  ASSERT_NE(view, nullptr);
  std::vector<std::size_t> lengths;
  int notes = 0;
  // The text boxes come in the order they were created, the goal first and then the steps, which
  // the indexes below rely on.
  for (auto* text : view->findChildren<QTextEdit*>()) lengths.push_back(static_cast<std::size_t>(text->toPlainText().size()));
  for (const auto& s : shownTexts(view)) notes += s == "Shortened for display." ? 1 : 0;
  EXPECT_EQ(notes, 2) << "the diff and the tool output; exactly 4000 is not clipped";
  ASSERT_GE(lengths.size(), 4u);
  EXPECT_EQ(lengths[1], 20000u);  // [0] is the goal
  EXPECT_EQ(lengths[2], 4000u);
  EXPECT_EQ(lengths[3], 4000u);
  const std::size_t first = view->builtSteps();
  EXPECT_LT(first, 200u) << "rows are built as they scroll into view";
  // Building rows makes the content taller and moves the maximum, so a single jump to the end is
  // not enough. Each round scrolls to the new end and gives the view 20 ms; 50 rounds are the cap,
  // so a view that stops building fails instead of hanging.
  for (int i = 0; i < 50 && view->builtSteps() < 200; ++i) {
    view->scrollArea()->verticalScrollBar()->setValue(view->scrollArea()->verticalScrollBar()->maximum());
    test::run_until([] { return false; }, 20ms);
  }
  EXPECT_EQ(view->builtSteps(), 200u);
  screenshot("tasks-long-steps.png");
}

TEST_F(TasksWindowTest, ClosingHidesAndReopeningReusesTheWindowAtItsSavedFrame) {
  TaskService service(answer(200, ok(json{{"tasks", json::array()}, {"total", 0}})));
  start(service);
  ASSERT_TRUE(test::run_until([&] { return listLoaded(); }));
  settle();
  EXPECT_TRUE(shows(window.window()->findChild<QWidget*>("listPane"), "No tasks yet."));
  screenshot("tasks-empty.png");
  QWidget* first = window.window();
  // Differs from the initial 960 by 620, so a window that merely opens at its default size cannot
  // pass the check at the end.
  first->setGeometry(100, 80, 1000, 700);
  settle();
  first->close();
  EXPECT_FALSE(model.isVisible());
  EXPECT_FALSE(first->isVisible());
  // Closing has to write the frame to the settings, since the second window below can learn it
  // from nowhere else.
  ASSERT_TRUE(settings.text(TasksWindow::kFrameKey).has_value());

  window.show({});
  // The same pointer shows that closing hid the window and did not destroy it.
  EXPECT_EQ(window.window(), first);
  EXPECT_TRUE(model.isVisible());
  // Checked without waiting, so the list must have survived the close.
  EXPECT_TRUE(listLoaded()) << "the last list is shown at once while the refresh runs";

  // A later run restores the saved frame.
  TasksWindow later({model, texts, settings, opener, [](const std::string&) { return std::nullopt; }});
  later.show({});
  settle();
  EXPECT_EQ(later.window()->size(), QSize(1000, 700));
  later.window()->close();
}

}  // namespace
}  // namespace qvn::app
