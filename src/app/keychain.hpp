#pragma once
// The application's stored API key with its process cache: the store is read once, at the first
// `load()`, and then served from the cache. A save updates the cache first; a save that fails
// empties the cache so that the next load reads the store again. A read that fails (other than
// "no such item") is not cached either, so the next load tries again instead of leaving the whole
// session without a key.
//
// Main thread only; the application holds one `Keychain` for the life of the process.

#include <optional>
#include <string>

#include "app/secret_store.hpp"

namespace qvn::app {

class Keychain {
 public:
  explicit Keychain(SecretStore& store) : store_(store) {}

  // The stored key, or absent when none is stored or it cannot be read now.
  std::optional<std::string> load();
  // Stores the key (the empty text deletes it); answers whether the store took it.
  bool save(const std::string& key);
  // Sets the cache to the key without touching the store (a key this process must use even though
  // the store refused it).
  void remember(std::string key);

  SecretStore& store() { return store_; }

 private:
  enum class State { not_loaded, loaded };

  SecretStore& store_;
  State state_ = State::not_loaded;
  std::optional<std::string> cached_;
};

}  // namespace qvn::app
