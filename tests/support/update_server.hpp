#pragma once
// python3's http.server on 127.0.0.1 serving a folder laid out as the service's update paths
// ("api/desktop/latest", "api/desktop/download/<image>" with its signed manifest). Debian's python3 is
// started directly, not through whatever shim comes first on the PATH.

#include <filesystem>
#include <string>

#include "support/child_process.hpp"

namespace qvn::test {

class UpdateServer {
 public:
  explicit UpdateServer(const std::filesystem::path& root);
  // "http://127.0.0.1:<port>".
  std::string address() const;
  std::string url(const std::string& path) const { return address() + path; }

 private:
  ChildProcess child_;
  int port_ = 0;
};

}  // namespace qvn::test
