#pragma once
// The API key in the desktop's Secret Service (gnome-keyring, KWallet) through libsecret: one
// item in the default collection, found by its `service` and `account` attributes. Storing
// replaces the item's secret in one step, so a failed store leaves the old key in place.
//
// Status mapping (see secret_store.hpp): no item -> kSecretNotFound; a locked collection that
// was not unlocked -> kSecretLocked; a dismissed prompt or cancelled call -> kSecretCancelled; no
// reachable service (no session bus, no provider, D-Bus errors) -> kSecretUnavailable; any other
// error of the service -> kSecretInternal; an item whose secret is no UTF-8 text reads as a
// failure with status 0.
//
// "No item" is answered only by an unlocked keyring: a read that finds nothing while the default
// collection is locked has the desktop ask the user to unlock it and searches again; a dismissed
// prompt reads as kSecretCancelled. After a dismissal the store does not ask again by itself (the
// user has just said no): its reads fail the same way until `ask_again()`, which the application
// calls when the user asks for the key (Try Again, a folder to connect).
//
// The calls block their thread until the service answers, which may take as long as an unlock
// prompt stays open: the application makes them on a worker thread (see Keychain), never on the
// main thread. Each call copies what it needs of the store before it waits, so an abandoned call
// touches nothing of a store that has gone meanwhile.

#include <atomic>
#include <string>

#include "app/secret_store.hpp"

namespace qvn::app {

class SecretServiceStore : public SecretStore {
 public:
  // Which items the store sees: those stored through this application's schema, or every item
  // with the service and account attributes, whoever stored it (another application's key).
  enum class Match { own_schema, any_schema };

  // Whether a read may have the desktop ask the user to unlock the keyring.
  enum class Prompt { ask, never };

  SecretServiceStore(std::string service, std::string account, Match match = Match::own_schema,
                     Prompt prompt = Prompt::ask);

  SecretRead read() override;
  std::int32_t write(const std::string& secret) override;
  std::int32_t remove() override;
  void ask_again() override { declined_ = false; }

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

 private:
  std::string service_;
  std::string account_;
  Match match_;
  Prompt prompt_;
  // The user dismissed the unlock prompt (reads run on a worker thread, ask_again on the main one).
  std::atomic<bool> declined_ = false;
};

}  // namespace qvn::app
