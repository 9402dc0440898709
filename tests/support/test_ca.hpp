#pragma once
// A certificate authority made for one test with the openssl command: its certificate, and server
// certificates it issues for given names and addresses. Point SSL_CERT_FILE at cert() (with
// ScopedEnv) to make the TLS client trust it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace qvn::test {

class TestCa {
 public:
  TestCa();

  struct Leaf {
    std::filesystem::path cert;
    std::filesystem::path key;
  };
  // A server certificate for the subjectAltName entries given, e.g. {"DNS:localhost", "IP:127.0.0.1"}.
  Leaf issue(const std::vector<std::string>& alt_names);

  const std::filesystem::path& cert() const { return cert_; }

 private:
  TempDir dir_;
  std::filesystem::path cert_;
  std::filesystem::path key_;
  int issued_ = 0;
};

// Sets an environment variable for the lifetime of the object, then restores the old state.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  // Removes the variable instead.
  ScopedEnv(std::string name, std::nullopt_t);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace qvn::test
