/*
 * Creates the client's error values. Text from the service passes through `ServerError::create`,
 * which cleans the message but not the code; the finished account is then moved into an `ApiError`
 * by `from_status` or `unsuccessful`. `invalid_input` carries a text and no account.
 */
#include "api/error.hpp"

#include <algorithm>
#include <utility>

#include "base/utf.hpp"

namespace qvn {
namespace {

bool is_control(char32_t cp) noexcept { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

std::string clean_message(std::string_view message) {
  std::string out;
  out.reserve(std::min(message.size(), kServerMessageMaxBytes));
  for (std::size_t pos = 0; pos < message.size();) {
    const auto [cp, len] = utf::decode_one(message, pos);
    pos += len;
    // Dropped characters do not count towards the limit, since only `out` is measured.
    if (is_control(cp)) continue;
    // The size before the append is the way back: with 4095 bytes held, a two-byte character makes
    // 4097, and the resize returns to 4095 without splitting it.
    const std::size_t before = out.size();
    utf::append_utf8(out, cp);
    if (out.size() > kServerMessageMaxBytes) {
      out.resize(before);  // the first character that does not fit ends the message
      break;
    }
  }
  return out;
}

}  // namespace

ServerError ServerError::create(std::uint16_t status, std::optional<std::string> code,
                                std::optional<std::string_view> message) {
  ServerError e;
  e.status_ = status;
  e.code_ = std::move(code);
  if (message) e.message_ = clean_message(*message);
  return e;
}

ApiError ApiError::invalid_input(std::string_view text) {
  ApiError e(ApiErrorKind::InvalidInput);
  e.text_ = std::string(text);
  return e;
}

ApiError ApiError::from_status(ServerError server) {
  // Read before `server` is moved into the error below.
  const std::uint16_t status = server.status();
  ApiErrorKind kind = ApiErrorKind::HttpStatus;
  if (status == 401) {
    kind = ApiErrorKind::Unauthorized;
  } else if (status == 403) {
    kind = ApiErrorKind::Forbidden;
  } else if (status == 409) {
    kind = ApiErrorKind::Conflict;
  } else if (status == 429) {
    kind = ApiErrorKind::RateLimited;
  } else if (status >= 500 && status <= 599) {
    kind = ApiErrorKind::ServerFailure;
  }
  ApiError e(kind);
  e.server_ = std::move(server);
  return e;
}

ApiError ApiError::unsuccessful(ServerError server) {
  ApiError e(ApiErrorKind::Unsuccessful);
  e.server_ = std::move(server);
  return e;
}

}  // namespace qvn
