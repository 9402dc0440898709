/*
 * Decides, by the state of the faulting thread, whether an internal fault stops the hosts now,
 * later or not at all. on_fault writes the line in every case and then looks at two thread-local
 * marks: an API call keeps the fault to itself, a registry lock holder leaves pending_abort set,
 * and otherwise abort_all runs.
 */
#include "ffi/panic.hpp"

#include <cstdio>
#include <mutex>

namespace qvn::ffi::panic {
namespace {

thread_local bool t_in_api_call = false;
thread_local bool t_holding = false;

void on_fault(const std::function<void()>& abort_all, const fault::Fault& fault) {
  write_line(fault.where);
  if (t_in_api_call) return;
  if (t_holding) {
    pending_abort().store(true);
    return;
  }
  abort_all();
}

}  // namespace

void install(std::function<void()> abort_all) {
  static std::once_flag once;  // the hook is process-wide and installed once
  std::call_once(once, [&] {
    fault::set_handler([abort = std::move(abort_all)](const fault::Fault& f) { on_fault(abort, f); });
  });
}

void write_line(const std::source_location& where) noexcept {
  std::fprintf(stderr, "qvn-ffi: 내부 오류 (%s:%u)\n", where.file_name(), static_cast<unsigned>(where.line()));
  std::fflush(stderr);
}

bool in_api_call() noexcept { return t_in_api_call; }

// The earlier mark is kept and put back at the end, so a nested scope does not clear the mark of
// the one around it.
ApiCallScope::ApiCallScope() noexcept : was_(t_in_api_call) { t_in_api_call = true; }
ApiCallScope::~ApiCallScope() { t_in_api_call = was_; }

bool& holding() noexcept { return t_holding; }

std::atomic<bool>& pending_abort() noexcept {
  static std::atomic<bool> pending{false};  // process-wide by nature: faults may hit any thread
  return pending;
}

}  // namespace qvn::ffi::panic
