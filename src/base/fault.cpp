/*
 * Keeps one handler for the process behind a mutex and passes reported faults to it; with no
 * handler, or one that throws, the process ends with a line on standard error. Exceptions are
 * examined by rethrowing them and catching by type.
 */
#include "base/fault.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace qvn::fault {
namespace {

struct Registry {
  std::mutex mutex;
  Handler handler;
};

Registry& registry() {
  static Registry r;  // the process-wide fault handler
  return r;
}

}  // namespace

void set_handler(Handler handler) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.handler = std::move(handler);
}

void report(const Fault& fault) noexcept {
  Handler handler;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Copied so the call runs without the lock: a handler may itself call set_handler or report,
    // and replacing it meanwhile does not destroy the one running.
    handler = r.handler;
  }
  if (!handler) abort_with_line(fault);
  try {
    handler(fault);
  } catch (...) {
    abort_with_line(Fault{"fault handler failed: " + describe(std::current_exception()), fault.where});
  }
}

void abort_with_line(const Fault& fault) noexcept {
  std::fprintf(stderr, "qvn: 내부 오류 (%s:%u): %s\n", fault.where.file_name(),
               static_cast<unsigned>(fault.where.line()), fault.what.c_str());
  std::fflush(stderr);
  std::abort();
}

std::string describe(std::exception_ptr error) noexcept {
  try {
    // Rethrowing a null exception_ptr is undefined, hence the check.
    if (error) std::rethrow_exception(error);
    return "no exception";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool is_cancellation(std::exception_ptr error) noexcept {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    // A system_error with another code is a real failure and gives false, as does a null pointer
    // below.
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

}  // namespace qvn::fault
