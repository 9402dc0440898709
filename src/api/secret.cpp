#include "api/secret.hpp"

namespace qvn {

namespace secret {

bool header_safe(std::string_view value) noexcept {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

}  // namespace secret

std::string ApiKey::header_value() const { return secret::header_safe(key_) ? key_ : std::string(); }

}  // namespace qvn
