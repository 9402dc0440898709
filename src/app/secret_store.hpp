#pragma once
// One stored secret (the API key): a Secret Service item named by a service and an account, held
// behind this interface so that tests replace the real store with `MemorySecretStore`.
//
// Statuses are signed 32-bit codes with one fixed meaning each, so that callers and log lines
// can name them: `kSecretOk`, `kSecretNotFound`, and failures (every other value).

#include <cstdint>
#include <optional>
#include <string>

namespace qvn::app {

inline constexpr std::int32_t kSecretOk = 0;
inline constexpr std::int32_t kSecretNotFound = -25300;     // no such item
inline constexpr std::int32_t kSecretUnavailable = -25291;  // no secret service could be reached
inline constexpr std::int32_t kSecretLocked = -25308;       // the collection is locked and was not unlocked
inline constexpr std::int32_t kSecretCancelled = -128;      // an unlock prompt was dismissed
inline constexpr std::int32_t kSecretInternal = -26276;     // any other failure of the service

struct SecretRead {
  enum class Kind { found, not_found, failed };
  Kind kind = Kind::not_found;
  std::string secret;             // the stored text, for `found`
  std::int32_t status = kSecretNotFound;  // for `failed`: the status; 0 when the item is no UTF-8 text

  static SecretRead found(std::string secret) { return {Kind::found, std::move(secret), kSecretOk}; }
  static SecretRead not_found() { return {}; }
  static SecretRead failed(std::int32_t status) { return {Kind::failed, {}, status}; }
  bool operator==(const SecretRead&) const = default;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  virtual SecretRead read() = 0;
  // Creates the item, or replaces its secret in one step; on failure the old secret stays.
  virtual std::int32_t write(const std::string& secret) = 0;
  // kSecretOk, kSecretNotFound when there was no item, or a failure.
  virtual std::int32_t remove() = 0;

  // A store that stops asking the user to unlock it once the user has refused (dismissed the
  // desktop's prompt) asks again at its next read. The others ignore it.
  virtual void ask_again() {}

  // Afterwards the item holds `key`, or, for the empty text, no item exists. A non-empty key
  // replaces the stored one without removing it first, so a failed save keeps the old key.
  bool save(const std::string& key);
};

// A secret held in memory, with failures that tests can ask for.
class MemorySecretStore : public SecretStore {
 public:
  SecretRead read() override;
  std::int32_t write(const std::string& secret) override;
  std::int32_t remove() override;

  // The next reads / writes / removes fail with the status (until cleared with nullopt).
  void fail_reads(std::optional<std::int32_t> status) { read_failure_ = status; }
  void fail_writes(std::optional<std::int32_t> status) { write_failure_ = status; }
  void fail_removes(std::optional<std::int32_t> status) { remove_failure_ = status; }

  const std::optional<std::string>& stored() const { return secret_; }
  void set_stored(std::optional<std::string> secret) { secret_ = std::move(secret); }
  int reads() const { return reads_; }
  int writes() const { return writes_; }

 private:
  std::optional<std::string> secret_;
  std::optional<std::int32_t> read_failure_;
  std::optional<std::int32_t> write_failure_;
  std::optional<std::int32_t> remove_failure_;
  int reads_ = 0;
  int writes_ = 0;
};

}  // namespace qvn::app
