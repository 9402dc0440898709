#pragma once
// The application's executor on the Qt event loop of the GUI thread. Posted work runs from the
// event loop, also while a dialog is open (dialogs are opened without a nested loop; a nested one
// runs posted events too). Work still pending when the executor goes away is dropped.

#include <QObject>

#include "app/executor.hpp"

namespace qvn::app {

class QtExecutor : public Executor {
 public:
  QtExecutor() = default;

  void post(Task task) override;
  void post_after(std::chrono::milliseconds delay, Task task) override;
  Clock::time_point now() const override { return Clock::now(); }

 private:
  QObject context_;  // lives on the creating (GUI) thread; pending work dies with it
};

}  // namespace qvn::app
