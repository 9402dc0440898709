#pragma once
// How a task-history fetch can fail, and the classes of failure the task window tells apart.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "ffi/records.hpp"

namespace qvn::app {

// A fetch that ended without a result: the library's error, the cancellation of a call that had
// gone stale before it ran, or any other failure (described for diagnostics only).
struct FetchCancelled {
  bool operator==(const FetchCancelled&) const = default;
};
struct FetchFault {
  std::string what;
  bool operator==(const FetchFault&) const = default;
};
using FetchFailure = std::variant<ffi::ApiCallError, FetchCancelled, FetchFault>;

inline bool is_cancellation(const FetchFailure& failure) { return std::holds_alternative<FetchCancelled>(failure); }

struct ErrorKind {
  enum class Case : std::uint8_t { server, auth, offline, rateLimited, tooLarge, decode, input, internal };
  Case kind = Case::internal;
  std::uint16_t status = 0;  // the HTTP status of `server`; 0 for the others

  static ErrorKind of(Case kind) { return {kind, 0}; }
  static ErrorKind server(std::uint16_t status) { return {Case::server, status}; }
  bool operator==(const ErrorKind&) const = default;
};

// The class of a failure: HTTP and server errors keep their status; everything that is not a
// library error is internal.
ErrorKind errorKind(const FetchFailure& failure);

}  // namespace qvn::app
