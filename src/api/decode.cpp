#include "api/decode.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace qvn::decode {
namespace {

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The body as one JSON value. A leading byte-order mark is not JSON, though the reader would
// skip it.
std::optional<nlohmann::json> parse_body(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  return qvn::json::parse(body);
}

std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Expected<nlohmann::json, ApiError> envelope_data(const Response& response) {
  if (!is_success(response.status))
    return unexpected(ApiError::from_status(server_error(response.status, response.body)));
  auto envelope = parse_body(response.body);
  if (!envelope || !envelope->is_object()) return unexpected(ApiError::decode());
  const auto success = envelope->find("success");
  if (success == envelope->end() || !success->is_boolean()) return unexpected(ApiError::decode());
  if (!success->get<bool>()) {
    auto fields = failure_fields(*envelope);
    return unexpected(ApiError::unsuccessful(
        ServerError::create(response.status, std::move(fields.code), fields.message)));
  }
  const auto data = envelope->find("data");
  if (data == envelope->end()) return unexpected(ApiError::decode());
  return std::move(*data);
}

ServerError server_error(std::uint16_t status, std::string_view body) {
  FailureFields fields;
  const auto envelope = parse_body(body);
  if (envelope && envelope->is_object()) {
    const auto success = envelope->find("success");
    if (success != envelope->end() && success->is_boolean() && !success->get<bool>())
      fields = failure_fields(*envelope);
  }
  return ServerError::create(status, std::move(fields.code), fields.message);
}

FailureFields failure_fields(const nlohmann::json& envelope) {
  FailureFields fields;
  const auto error = envelope.find("error");
  if (error == envelope.end() || !error->is_object()) return fields;
  fields.code = string_member(*error, "code");
  fields.message = string_member(*error, "message");
  return fields;
}

}  // namespace qvn::decode
