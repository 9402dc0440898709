/*
 * Orders the application's end and its modals, with all waiting done by tasks posted to the
 * executor instead of blocking. `request` closes an open modal before calling `terminate_`;
 * `should_terminate` then gives live hosts a bounded time to finish. Modals run one at a time from
 * a queue. `requested_` links the two halves: once it is set, queued modals are answered with
 * `kModalAbort` unshown.
 */
#include "app/app_termination.hpp"

#include <utility>

namespace qvn::app {

AppTermination::AppTermination(Executor& executor, ModalWindows& modals, std::function<void()> terminate)
    : executor_(executor), modals_(modals), terminate_(std::move(terminate)) {}

void AppTermination::request() {
  if (requested_) return;
  requested_ = true;
  executor_.post(lifetime_.guard([this] { terminate_after_modal(); }));
}

void AppTermination::terminate_after_modal() {
  // `should_terminate` has already run, so a retry still pending must not terminate again.
  if (entered_) return;
  if (modals_.has_modal()) {
    // The aborted modal answers kModalAbort; look again shortly, once it has closed.
    modals_.abort_modal();
    executor_.post_after(kAbortRetry, lifetime_.guard([this] { terminate_after_modal(); }));
    return;
  }
  terminate_();
}

void AppTermination::run_modal(ModalOp op, std::function<void(int)> done) {
  queue_.push_back({std::move(op), std::move(done)});
  if (!modal_busy_) show_next_modal();
}

void AppTermination::show_next_modal() {
  if (queue_.empty()) {
    modal_busy_ = false;
    return;
  }
  modal_busy_ = true;
  // Shared because the operation and its callback must live until the reply, which may come after
  // this task has returned.
  auto next = std::make_shared<Pending>(std::move(queue_.front()));
  queue_.pop_front();
  executor_.post(lifetime_.guard([this, next] {
    if (requested_) {
      finish_modal(next->done, kModalAbort);
      return;
    }
    auto answered = std::make_shared<bool>(false);
    ModalReply reply = lifetime_.guard([this, answered, next](int response) {
      // Only the first answer counts; a second would advance the queue again and could put two
      // modals up at once.
      if (*answered) return;
      *answered = true;
      finish_modal(next->done, response);
    });
    next->op(std::move(reply));
  }));
}

void AppTermination::finish_modal(const std::function<void(int)>& done, int response) {
  if (done) done(response);
  // The next modal is shown from a fresh main-loop turn, never from inside this one's answer.
  show_next_modal();
}

TerminateReply AppTermination::should_terminate(QuitHosts& hosts, std::function<void()> reply) {
  requested_ = true;
  entered_ = true;
  if (!hosts.any_live()) return TerminateReply::now;
  hosts.begin_termination();
  const auto deadline = executor_.now() + kHostWait;
  // `hosts` is captured by reference and must outlive the wait.
  executor_.post(lifetime_.guard([this, &hosts, deadline, reply = std::move(reply)]() mutable {
    wait_for_hosts(hosts, deadline, std::move(reply));
  }));
  return TerminateReply::later;
}

void AppTermination::wait_for_hosts(QuitHosts& hosts, Executor::Clock::time_point deadline,
                                    std::function<void()> reply) {
  // Polls until no host is live or the deadline passes; either way `reply` then runs, so a stuck
  // host cannot hold up the quit indefinitely.
  if (executor_.now() < deadline && hosts.any_live()) {
    executor_.post_after(kHostPoll, lifetime_.guard([this, &hosts, deadline, reply = std::move(reply)]() mutable {
      wait_for_hosts(hosts, deadline, std::move(reply));
    }));
    return;
  }
  reply();
}

}  // namespace qvn::app
