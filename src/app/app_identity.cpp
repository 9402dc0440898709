/*
 * Takes the version from a build macro and the support folder from `ffi::support_dir()`.
 */
#include "app/app_identity.hpp"

#include "ffi/common_rules.hpp"

namespace qvn::app {

std::string_view AppIdentity::version() { return QVN_APP_VERSION; }

std::optional<std::filesystem::path> AppIdentity::support_directory() {
  return ffi::support_dir();
}

}  // namespace qvn::app
