/*
 * Hands tasks to Qt's event loop with context_ as receiver, queued even from its own thread, so
 * none runs inside post.
 */
#include "app/qt/qt_executor.hpp"

#include <QMetaObject>
#include <QTimer>

#include <utility>

namespace qvn::app {

void QtExecutor::post(Task task) {
  QMetaObject::invokeMethod(&context_, std::move(task), Qt::QueuedConnection);
}

void QtExecutor::post_after(std::chrono::milliseconds delay, Task task) {
  QTimer::singleShot(delay, Qt::PreciseTimer, &context_, std::move(task));
}

}  // namespace qvn::app
