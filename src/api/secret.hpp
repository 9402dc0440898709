#pragma once
// The user's API key. It has no text form: no stream operator, no conversion, no accessor other
// than the header value, so neither it nor a client holding it can be printed by accident.

#include <string>
#include <utility>

namespace qvn {

class ApiKey {
 public:
  explicit ApiKey(std::string key) : key_(std::move(key)) {}

  // The x-api-key value: the key's bytes, or empty when the key holds a byte that cannot travel
  // in a header (below 0x20 other than TAB, or 0x7F). The value is sensitive: never log it.
  std::string header_value() const;

 private:
  std::string key_;
};

}  // namespace qvn
