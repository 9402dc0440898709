#include "app/app_identity.hpp"

#include "ffi/run.hpp"
#include "host/host.hpp"

namespace qvn::app {

std::string_view AppIdentity::version() { return QVN_APP_VERSION; }

std::optional<std::filesystem::path> AppIdentity::support_directory() {
  const auto home = ffi::run::home_folder();
  if (!home) return std::nullopt;
  return host::support_dir(*home);
}

}  // namespace qvn::app
