/*
 * Sorts a fetch failure into the coarser class shown to the user, with several library errors
 * sharing one class. Cancellations and faults are not library errors and end up as internal, so a
 * caller that wants to ignore a cancellation must test for it first.
 */
#include "app/task_errors.hpp"

namespace qvn::app {

ErrorKind errorKind(const FetchFailure& failure) {
  const auto* api = std::get_if<ffi::ApiCallError>(&failure);
  if (api == nullptr) return ErrorKind::of(ErrorKind::Case::internal);
  using C = ffi::ApiCallError::Case;
  using K = ErrorKind::Case;
  switch (api->kind()) {
    case C::Http:
    case C::Server:
      // An error that carries no HTTP status is reported with 0.
      return ErrorKind::server(api->status().value_or(0));
    case C::Authentication:
    case C::Forbidden:
      return ErrorKind::of(K::auth);
    case C::Network:
    case C::Timeout:
      return ErrorKind::of(K::offline);
    case C::RateLimited:
      return ErrorKind::of(K::rateLimited);
    case C::ResponseTooLarge:
      return ErrorKind::of(K::tooLarge);
    case C::Decode:
      return ErrorKind::of(K::decode);
    case C::InvalidInput:
      return ErrorKind::of(K::input);
    case C::Internal:
      break;
  }
  return ErrorKind::of(K::internal);
}

}  // namespace qvn::app
