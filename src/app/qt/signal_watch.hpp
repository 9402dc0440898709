#pragma once
// Turns SIGTERM and SIGINT into a quit request: watches the self-pipe that the process set-up's
// signal handler writes to, and asks the quit coordination for an orderly quit on the GUI thread.

#include <QSocketNotifier>

#include <memory>

#include "app/app_termination.hpp"

namespace qvn::app {

class SignalWatch {
 public:
  // Watches nothing when `ProcessSetup::apply()` has not run.
  explicit SignalWatch(AppTermination& termination);

 private:
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace qvn::app
