#pragma once
// Resolving a server address's bridge and web addresses without a host: one discovery on a
// runtime of its own, blocking the caller. Discovery problems are no error (both addresses fall
// back); only a runtime that cannot be had, a fault, or a caller that is itself driving a runtime
// gives HostError::Internal. A fault here fails this call alone: it stops no running host.

#include <string_view>

#include "base/expected.hpp"
#include "ffi/records.hpp"

namespace qvn::ffi {

Expected<Endpoints, HostError> resolve_endpoints(std::string_view server);

}  // namespace qvn::ffi
