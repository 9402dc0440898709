#pragma once
// The application's main-thread scheduler. Everything the application decides runs on one thread;
// work that must happen later (a quit step, a poll while hosts exit, the rest of the launch) is
// posted here. The toolkit's implementation runs posted work also while a dialog is open; tests
// use a virtual clock.

#include <chrono>
#include <functional>

namespace qvn::app {

class Executor {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;

  virtual ~Executor() = default;

  // Runs the task on the main thread after the work already posted.
  virtual void post(Task task) = 0;
  // Runs the task on the main thread once the delay has passed (in posting order for equal times).
  virtual void post_after(std::chrono::milliseconds delay, Task task) = 0;
  // The clock the delays are measured on.
  virtual Clock::time_point now() const = 0;
};

}  // namespace qvn::app
