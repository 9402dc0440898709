/*
 * Checks the stored key on each call, not at construction.
 */
#include "api/secret.hpp"

#include "conn/transport.hpp"

namespace qvn {

std::string ApiKey::header_value() const { return transport::valid_header_value(key_) ? key_ : std::string(); }

}  // namespace qvn
