/*
 * Brings signals into the Qt event loop: a readable descriptor there leads to a quit request.
 */
#include "app/qt/signal_watch.hpp"

#include "app/process_setup.hpp"

namespace qvn::app {

SignalWatch::SignalWatch(AppTermination& termination) {
  const int fd = ProcessSetup::signal_fd();
  if (fd < 0) return;
  notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [&termination] {
    // Several signals taken together make one request.
    if (ProcessSetup::take_signals() > 0) termination.request();
  });
}

}  // namespace qvn::app
