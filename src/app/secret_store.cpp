/*
 * Maps saving an empty key to a removal and any other key to a write, and implements the in-memory
 * store, whose operations return a preset failure before they touch the secret.
 */
#include "app/secret_store.hpp"

namespace qvn::app {

bool SecretStore::save(const std::string& key) {
  if (key.empty()) {
    const std::int32_t status = remove();
    return status == kSecretOk || status == kSecretNotFound;
  }
  return write(key) == kSecretOk;
}

SecretRead MemorySecretStore::read() {
  ++reads_;
  if (read_failure_) return SecretRead::failed(*read_failure_);
  if (!secret_) return SecretRead::not_found();
  return SecretRead::found(*secret_);
}

std::int32_t MemorySecretStore::write(const std::string& secret) {
  // Counted before the failure check, so a refused write still shows in the count.
  ++writes_;
  if (write_failure_) return *write_failure_;
  secret_ = secret;
  return kSecretOk;
}

std::int32_t MemorySecretStore::remove() {
  if (remove_failure_) return *remove_failure_;
  if (!secret_) return kSecretNotFound;
  secret_.reset();
  return kSecretOk;
}

}  // namespace qvn::app
