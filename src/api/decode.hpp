#pragma once
// Reading a reply of the task API: the `success`/`data` envelope of a 2xx reply, the service's
// account of a failure otherwise.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/error.hpp"
#include "base/expected.hpp"

namespace qvn {

// A reply as the transport hands it on: the status and the whole body.
struct Response {
  std::uint16_t status = 0;
  std::string body;
};

namespace decode {

struct FailureFields {
  std::optional<std::string> code;
  std::optional<std::string> message;
};

// The `data` member of a 2xx reply whose envelope says `success` true. A non-2xx status gives
// the status mapping's error with server_error(); `success` false gives Unsuccessful; a body that
// is not the envelope (not JSON, not an object, `success` missing or not a boolean, no `data`)
// gives Decode.
Expected<nlohmann::json, ApiError> envelope_data(const Response& response);

// The record of type T (TaskList, TaskDetail) in a reply; a `data` it cannot decode gives Decode.
template <class T>
Expected<T, ApiError> decode(const Response& response) {
  auto data = envelope_data(response);
  if (!data) return unexpected(std::move(data.error()));
  auto record = T::decode(*data);
  if (!record) return unexpected(ApiError::decode());
  return std::move(*record);
}

// The service's account in a failed reply: code and message only when the body is an envelope
// with `success` exactly false.
ServerError server_error(std::uint16_t status, std::string_view body);

// The string members `code` and `message` of the envelope's `error` object; anything else is
// absent.
FailureFields failure_fields(const nlohmann::json& envelope);

}  // namespace decode
}  // namespace qvn
