#pragma once
// An Ed25519 key pair made with the openssl tool for one test, to sign files as an update
// publisher would.

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace qvn::test {

class SigningKey {
 public:
  SigningKey();
  // The public key's 32 raw bytes.
  const std::string& public_key() const { return public_key_; }
  // The private key's PEM file.
  std::filesystem::path key_file() const { return dir_ / "key.pem"; }
  // The 64-byte detached signature of the file's bytes.
  std::string sign(const std::filesystem::path& file) const;

 private:
  TempDir dir_;
  std::string public_key_;
};

}  // namespace qvn::test
