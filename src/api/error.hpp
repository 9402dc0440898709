#pragma once
// The failures of the task API client. Each call ends in its record or in exactly one ApiError;
// the service's own account of a failure survives only inside ServerError.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvn {

// The service's account of a failed request.
class ServerError {
 public:
  // The code is kept exactly as received. The message loses every character below U+0020 and
  // from U+007F to U+009F and is cut at a character boundary to at most 4096 bytes; it may come
  // from anyone who answers on the server's address and ends up in front of the user.
  static ServerError create(std::uint16_t status, std::optional<std::string> code,
                            std::optional<std::string_view> message);

  std::uint16_t status() const noexcept { return status_; }
  const std::optional<std::string>& code() const noexcept { return code_; }
  const std::optional<std::string>& message() const noexcept { return message_; }

  bool operator==(const ServerError&) const = default;

 private:
  std::uint16_t status_ = 0;
  std::optional<std::string> code_;
  std::optional<std::string> message_;
};

inline constexpr std::size_t kServerMessageMaxBytes = 4096;

// The variants in their fixed order: the library interface maps them by position.
enum class ApiErrorKind : std::uint8_t {
  InvalidInput = 0,
  Unauthorized = 1,
  Forbidden = 2,
  Conflict = 3,
  RateLimited = 4,
  HttpStatus = 5,
  ServerFailure = 6,
  Unsuccessful = 7,
  Network = 8,
  Timeout = 9,
  Decode = 10,
  ResponseTooLarge = 11,
};

class ApiError {
 public:
  // InvalidInput with one of the client's fixed texts.
  static ApiError invalid_input(std::string_view text);
  // The status mapping: 401, 403, 409, 429 and 500-599 have variants of their own; every other
  // status (3xx included) is HttpStatus.
  static ApiError from_status(ServerError server);
  // A 2xx reply whose envelope says the request did not succeed.
  static ApiError unsuccessful(ServerError server);
  static ApiError network() { return ApiError(ApiErrorKind::Network); }
  static ApiError timeout() { return ApiError(ApiErrorKind::Timeout); }
  static ApiError decode() { return ApiError(ApiErrorKind::Decode); }
  static ApiError response_too_large() { return ApiError(ApiErrorKind::ResponseTooLarge); }

  ApiErrorKind kind() const noexcept { return kind_; }
  // The fixed text of InvalidInput; empty for every other variant.
  const std::string& text() const noexcept { return text_; }
  // The service's account for the status variants and Unsuccessful.
  const std::optional<ServerError>& server() const noexcept { return server_; }

  bool operator==(const ApiError&) const = default;

 private:
  explicit ApiError(ApiErrorKind kind) : kind_(kind) {}

  ApiErrorKind kind_;
  std::string text_;
  std::optional<ServerError> server_;
};

// The fixed texts of InvalidInput.
namespace api_text {
inline constexpr std::string_view kBadAddress = "서버 주소가 올바르지 않습니다";
inline constexpr std::string_view kZeroLimit = "요청 한도는 0 보다 커야 합니다";
inline constexpr std::string_view kTlsConfig = "TLS 설정을 만들지 못했습니다";
inline constexpr std::string_view kTooFewValues = "경로 값이 모자랍니다";
inline constexpr std::string_view kTooManyValues = "경로 값이 너무 많습니다";
inline constexpr std::string_view kBadValue = "경로 값이 올바르지 않습니다";
inline constexpr std::string_view kBadIdempotencyKey = "제출 키가 올바르지 않습니다";
inline constexpr std::string_view kBadRequest = "요청을 만들지 못했습니다";
}  // namespace api_text

}  // namespace qvn
