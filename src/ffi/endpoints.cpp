/*
 * Runs one address discovery to its end and hands back both addresses. resolve_endpoints guards
 * the call and turns an exception into Internal, while resolve_on_host_runtime starts the
 * discovery on a runtime and blocks. A promise carries the outcome from the completion handler to
 * the waiting caller.
 */
#include "ffi/endpoints.hpp"

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/fault.hpp"
#include "conn/runtime.hpp"
#include "ffi/api_runtime.hpp"
#include "ffi/panic.hpp"
#include "ffi/run.hpp"
#include "host/app.hpp"

namespace qvn::ffi {
namespace {

constexpr std::chrono::milliseconds kRuntimeGrace{1000};

Expected<Endpoints, HostError> resolve_on_host_runtime(const std::string& server) {
  auto runtime = runtime::host_runtime();
  if (!runtime) return unexpected(HostError::Internal);
  // Shared with the completion handler, so the promise lives as long as either side may still
  // touch it.
  auto result = std::make_shared<std::promise<ServerEndpoints>>();
  auto future = result->get_future();
  fault::spawn_then((*runtime)->executor(), app::discover(server),
                    [result](std::exception_ptr error, ServerEndpoints found) {
                      if (error) result->set_exception(error);
                      else result->set_value(std::move(found));
                    });
  // Blocks until the handler has stored an outcome; a stored exception is thrown again here and
  // ends in the catch of resolve_endpoints.
  auto found = future.get();
  (*runtime)->shutdown_for(kRuntimeGrace);
  return Endpoints{std::move(found.bridge_url), std::move(found.web_url), found.discovered};
}

}  // namespace

Expected<Endpoints, HostError> resolve_endpoints(std::string_view server) {
  run::install_panic_hook();
  // Blocking here would stall the runtime this thread is driving.
  if (ApiRuntime::inside_a_runtime()) return unexpected(HostError::Internal);
  try {
    return resolve_on_host_runtime(std::string(server));
  } catch (...) {
    panic::write_line(std::source_location::current());
    return unexpected(HostError::Internal);
  }
}

}  // namespace qvn::ffi
