#pragma once
// Quit coordination and the serial modal queue.
//
// Every quit goes through `request()`; every alert and panel of the application goes through
// `run_modal()`. Modals show strictly one after another, never after a quit was requested (they
// then answer `kModalAbort` without showing), and a modal that is open when the quit comes is
// aborted so that it never stands in the way. Once the toolkit asks whether the application may
// terminate, the answer waits (at most 12 s) until every host generation has exited.
//
// Main thread only. The states only move forward: running -> quit requested -> termination
// entered -> (waiting for hosts) -> terminated.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>

#include "app/executor.hpp"
#include "app/lifetime.hpp"

namespace qvn::app {

// The response of a modal that was aborted, or not shown because a quit had been requested.
inline constexpr int kModalAbort = -1001;

// Reports the response of one modal; only its first call counts.
using ModalReply = std::function<void(int response)>;
// Shows one modal (an alert or a panel, opened without a nested event loop) and reports its
// response through the reply when it closes.
using ModalOp = std::function<void(ModalReply reply)>;

// The toolkit's modal windows, whoever opened them.
class ModalWindows {
 public:
  virtual ~ModalWindows() = default;
  virtual bool has_modal() const = 0;
  // Closes the open modal; its reply reports kModalAbort.
  virtual void abort_modal() = 0;
};

// What termination needs from the host supervisor.
class QuitHosts {
 public:
  virtual ~QuitHosts() = default;
  // A host generation that was started has not reported `exited` yet.
  virtual bool any_live() const = 0;
  // No new host may start, a waiting restart gives up, the current host is asked to stop.
  virtual void begin_termination() = 0;
};

enum class TerminateReply { now, later };

class AppTermination {
 public:
  static constexpr std::chrono::milliseconds kHostWait{12000};
  static constexpr std::chrono::milliseconds kHostPoll{100};
  static constexpr std::chrono::milliseconds kAbortRetry{50};

  // `terminate` asks the toolkit to end the application; the toolkit then calls
  // `should_terminate` (directly or by its own road).
  AppTermination(Executor& executor, ModalWindows& modals, std::function<void()> terminate);
  AppTermination(const AppTermination&) = delete;
  AppTermination& operator=(const AppTermination&) = delete;

  // Asks for an orderly quit; a second request does nothing.
  void request();

  // Queues a modal; `done` receives its response, or kModalAbort when it was not shown because a
  // quit had been requested, or was aborted by the quit.
  void run_modal(ModalOp op, std::function<void(int response)> done);

  // The toolkit asks whether the application may end now (by any road: quit request, logout).
  // With no live host: `now`. Otherwise `later`: the hosts are stopped and `reply` is called once
  // every generation has exited, or after kHostWait.
  TerminateReply should_terminate(QuitHosts& hosts, std::function<void()> reply);

  bool requested() const { return requested_; }
  bool entered() const { return entered_; }

 private:
  struct Pending {
    ModalOp op;
    std::function<void(int)> done;
  };

  void terminate_after_modal();
  void show_next_modal();
  void finish_modal(const std::function<void(int)>& done, int response);
  void wait_for_hosts(QuitHosts& hosts, Executor::Clock::time_point deadline, std::function<void()> reply);

  Executor& executor_;
  ModalWindows& modals_;
  std::function<void()> terminate_;
  bool requested_ = false;
  bool entered_ = false;
  bool modal_busy_ = false;
  std::deque<Pending> queue_;
  Lifetime lifetime_;
};

}  // namespace qvn::app
