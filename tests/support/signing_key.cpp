/*
 * Leaves key making and signing to the openssl tool, with its files in the object's own temporary
 * folder. The constructor writes the private key, derives the public key from it and keeps the raw
 * bytes in memory; sign() goes back to the private key file.
 */
#include "support/signing_key.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/child_process.hpp"

namespace qvn::test {

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

SigningKey::SigningKey() {
  const std::string key = (dir_ / "key.pem").string(), pub = (dir_ / "pub.der").string();
  // The second command reads the file the first one writes, and || runs it only if the first
  // succeeded.
  if (run_program({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key}) != 0 ||
      run_program({"openssl", "pkey", "-in", key, "-pubout", "-outform", "DER", "-out", pub}) != 0) {
    throw std::runtime_error("openssl could not make an Ed25519 key");
  }
  // The DER form ends with the raw key.
  const std::string der = slurp(pub);
  if (der.size() < 32) throw std::runtime_error("short public key");
  // An Ed25519 public key in DER is 44 bytes, a 12-byte header and the key, so this takes the
  // bytes from 12 on.
  public_key_ = der.substr(der.size() - 32);
}

std::string SigningKey::sign(const std::filesystem::path& file) const {
  const std::string out = (dir_ / "sig").string();
  // With -rawin openssl takes the file's bytes as the message itself, not as a digest made
  // beforehand.
  if (run_program({"openssl", "pkeyutl", "-sign", "-inkey", (dir_ / "key.pem").string(), "-rawin", "-in",
                   file.string(), "-out", out}) != 0) {
    throw std::runtime_error("openssl could not sign");
  }
  return slurp(out);
}

}  // namespace qvn::test
