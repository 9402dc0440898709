// Task history window: a list of 1,000 tasks and a task with 5,000 steps, fetched from a local
// task service through the worker thread and the library's client. Reports the time from the
// request to the first paint of the list and of the detail, and the memory the process holds
// afterwards. The peer is the same detail view with every step row built at once (no lazy
// rows), so the ratio shows what building rows as they scroll into view saves.
//
//   tests/support/desktop-session build/release/bin/qvn_tasks_window_bench
// (without a display it falls back to Qt's offscreen platform).

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QListView>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/l10n.hpp"
#include "app/qt/qt_executor.hpp"
#include "app/qt/task_detail_view.hpp"
#include "app/qt/tasks_window.hpp"
#include "app/settings_store.hpp"
#include "app/task_api_worker.hpp"
#include "ffi/task_api.hpp"
#include "support/task_service.hpp"

namespace {

using nlohmann::json;
using namespace qvn;
using namespace qvn::app;

// Resident and peak memory of the process in KiB.
struct Memory {
  long rss = 0, peak = 0;
};
Memory memory() {
  std::ifstream status("/proc/self/status");
  Memory m;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) m.rss = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) m.peak = std::atol(line.c_str() + 6);
  }
  return m;
}

// Notes the first paint of a widget or any widget inside it once armed.
class PaintWatch : public QObject {
 public:
  std::function<QWidget*()> target;
  bool painted = false;

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Paint && !painted && target) {
      QWidget* t = target();
      auto* w = qobject_cast<QWidget*>(object);
      if (t != nullptr && w != nullptr && (w == t || t->isAncestorOf(w))) painted = true;
    }
    return false;
  }
};

bool runUntil(const std::function<bool()>& done, int limitMs = 120000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < limitMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return done();
}

json makeList(int n) {
  json tasks = json::array();
  const char* statuses[] = {"running", "completed", "failed", "queued", "cancelled"};
  for (int i = 0; i < n; ++i) {
    json t = {{"id", "task-" + std::to_string(i)},
              {"status", statuses[i % 5]},
              {"goal", "Goal number " + std::to_string(i) + ": make the parser accept trailing commas in lists"},
              {"folder_rel", i % 3 == 0 ? "" : "services/api"},
              {"created_at", "2024-05-01T09:30:00Z"},
              {"updated_at", "2024-05-01T09:42:10.250Z"}};
    if (i % 4 == 0) t["isolation"] = {{"state", "worktree"}, {"branch", "qvn/task-" + std::to_string(i)}};
    tasks.push_back(t);
  }
  return {{"tasks", tasks}, {"total", n}};
}

json makeDetail(int steps) {
  json out = json::array();
  for (int i = 1; i <= steps; ++i) {
    const bool diff = i % 50 == 0;
    std::string content;
    if (diff) {
      for (int l = 0; l < 400; ++l) content += "+ line " + std::to_string(l) + " of the change, with some text\n";
    } else {
      content = "Step " + std::to_string(i) + ": ran the command and read 42 lines of its output.";
    }
    out.push_back({{"step_number", i},
                   {"step_type", diff ? "diff" : (i % 2 ? "tool" : "message")},
                   {"tool_name", "bash"},
                   {"content", content},
                   {"created_at", "2024-05-01T09:31:00Z"}});
  }
  json task = {{"id", "task-0"}, {"status", "completed"}, {"goal", "A task with many steps"}};
  return {{"task", task}, {"steps", out}};
}

class NoOpener : public UrlOpener {
 public:
  void open(const std::string&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("DISPLAY") == nullptr) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int kTasks = 1000, kSteps = 5000;
  const json list = makeList(kTasks);
  const json detail = makeDetail(kSteps);
  test::TaskService service(test::TaskService::answer(200, test::TaskService::ok(list)),
                            {{"task-0", test::TaskService::answer(200, test::TaskService::ok(detail))}});
  const std::string server = service.address();

  QtExecutor executor;
  MemorySettingsStore settings;
  NoOpener opener;
  const Localizer texts({"en"});
  TasksModel model({std::make_shared<TaskApiClient>(executor), [] { return std::optional<std::string>("key-1"); },
                    [&] { return server; }});
  TasksWindow window({model, texts, settings, opener, [](const std::string&) { return std::nullopt; }});
  PaintWatch watch;
  app.installEventFilter(&watch);
  const Memory before = memory();

  // The list: from show (which fetches) to the first paint of the loaded rows.
  QElapsedTimer timer;
  timer.start();
  double listFetched = 0;
  model.observe([&](TasksModel::Field f) {
    if (f == TasksModel::Field::list && std::holds_alternative<ListLoaded>(model.list())) {
      listFetched = static_cast<double>(timer.nsecsElapsed()) / 1e6;
      watch.painted = false;
      watch.target = [&] { return window.window()->findChild<QListView*>("taskList")->viewport(); };
    }
  });
  window.show({});
  if (!runUntil([&] { return listFetched > 0 && watch.painted; })) return std::puts("list never painted"), 1;
  const double listPaint = static_cast<double>(timer.nsecsElapsed()) / 1e6;
  const Memory afterList = memory();

  // The detail: from the selection (which fetches) to the first paint of the detail view.
  double detailFetched = 0;
  watch.target = nullptr;
  model.observe([&](TasksModel::Field f) {
    if (f == TasksModel::Field::detail && std::holds_alternative<DetailLoaded>(model.detail())) {
      detailFetched = static_cast<double>(timer.nsecsElapsed()) / 1e6;
      watch.painted = false;
      watch.target = [&] { return window.window()->findChild<QWidget*>("taskDetail"); };
    }
  });
  timer.restart();
  auto* view = window.window()->findChild<QListView*>("taskList");
  view->setCurrentIndex(view->model()->index(0, 0));
  if (!runUntil([&] { return detailFetched > 0 && watch.painted; })) return std::puts("detail never painted"), 1;
  const double detailPaint = static_cast<double>(timer.nsecsElapsed()) / 1e6;
  const Memory afterDetail = memory();
  const auto* lazy = dynamic_cast<TaskDetailView*>(window.window()->findChild<QWidget*>("taskDetail"));
  const std::size_t lazyRows = lazy != nullptr ? lazy->builtSteps() : 0;

  // The peer: the same record with every row built before the first paint.
  const auto& record = std::get<DetailLoaded>(model.detail()).record;
  const TaskDetailContext context{texts, [](const std::string&) {}};
  timer.restart();
  auto* eager = new TaskDetailView(record, context, nullptr, static_cast<std::size_t>(kSteps));
  eager->resize(640, 620);
  watch.painted = false;
  watch.target = [&] { return static_cast<QWidget*>(eager); };
  eager->show();
  if (!runUntil([&] { return watch.painted; })) return std::puts("eager view never painted"), 1;
  const double eagerPaint = static_cast<double>(timer.nsecsElapsed()) / 1e6;
  const Memory afterEager = memory();

  // Where the fetch time goes: the library's calls alone, warm, best of three.
  auto api = std::move(ffi::TaskApi::create(server, "key-1")).value();
  double listCall = 1e9, detailCall = 1e9;
  for (int i = 0; i < 3; ++i) {
    timer.restart();
    if (!api->list_tasks()) return std::puts("list call failed"), 1;
    listCall = std::min(listCall, static_cast<double>(timer.nsecsElapsed()) / 1e6);
    timer.restart();
    if (!api->get_task("task-0")) return std::puts("detail call failed"), 1;
    detailCall = std::min(detailCall, static_cast<double>(timer.nsecsElapsed()) / 1e6);
  }

  std::printf("tasks window, %d tasks and a task of %d steps (service on 127.0.0.1)\n", kTasks, kSteps);
  std::printf("  list:   fetched+decoded %.1f ms, first paint %.1f ms, memory +%ld KiB\n", listFetched, listPaint,
              afterList.rss - before.rss);
  std::printf("  detail: fetched+decoded %.1f ms, first paint %.1f ms (build+paint %.1f ms, %zu rows built), "
              "memory +%ld KiB\n",
              detailFetched, detailPaint, detailPaint - detailFetched, lazyRows, afterDetail.rss - afterList.rss);
  std::printf("  peer (all %d rows built at once): first paint %.1f ms, memory +%ld KiB\n", kSteps, eagerPaint,
              afterEager.rss - afterDetail.rss);
  std::printf("  library calls alone (warm, best of 3): list %.1f ms (%zu KiB), detail %.1f ms (%zu KiB)\n", listCall,
              list.dump().size() / 1024, detailCall, detail.dump().size() / 1024);
  std::printf("  ratio build+paint lazy/eager: %.3f; resident %ld KiB, peak %ld KiB\n",
              (detailPaint - detailFetched) / eagerPaint, afterEager.rss, afterEager.peak);
  delete eager;
  return 0;
}
