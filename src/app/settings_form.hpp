#pragma once
// The settings form's state and its Save: the API key, the server address and the browser switch.
//
// Save checks the address first (an invalid one stops everything, shown by the "invalid"
// caption), stores the key only when it differs from the stored one, stores a new address, and
// restarts the host (and reloads the task history) when the address or the key changed or a
// folder was closed for an authentication reason; then it applies the browser switch and writes
// the settings through to the disk. A key the store refuses, or settings the disk refuses, are
// reported by an error caption each and the "saved" mark is not shown; otherwise the mark shows
// for two seconds.
//
// The keyring may take its time to answer (an unlock prompt): the form then starts with an empty
// key field that is filled once the key arrives (unless the user has typed one), and a Save waits
// for the keyring's answers (`waiting()`), during which a second Save does nothing.
//
// Main thread only. The development key is never shown.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/executor.hpp"
#include "app/helper_manager.hpp"
#include "app/keychain.hpp"
#include "app/lifetime.hpp"

namespace qvn::app {

struct SettingsFormDeps {
  HelperManager& helper;
  Keychain& keychain;
  Executor& executor;
  // The server or the key changed: the task history starts a new session. May be empty.
  std::function<void()> sessionChanged;
};

class SettingsForm {
 public:
  static constexpr std::chrono::milliseconds kSavedMark{2000};

  enum class ServerCaption { none, invalid, insecure };

  // Starts from the stored key (empty when none), the server address and the browser switch.
  explicit SettingsForm(SettingsFormDeps deps);
  SettingsForm(const SettingsForm&) = delete;
  SettingsForm& operator=(const SettingsForm&) = delete;

  const std::string& apiKey() const { return apiKey_; }
  const std::string& server() const { return server_; }
  bool browserEnabled() const { return browserEnabled_; }
  void set_api_key(std::string key) {
    apiKey_ = std::move(key);
    key_edited_ = true;
  }
  void set_server(std::string server);
  void setBrowserEnabled(bool enabled) { browserEnabled_ = enabled; }

  // Red "invalid" after a refused Save, else orange "insecure" while the typed address is plain
  // http to another machine.
  ServerCaption server_caption() const;
  bool saved() const { return saved_; }
  // The last Save could not store the key.
  bool key_refused() const { return key_refused_; }
  // The last Save could not write the settings: the system's reason.
  const std::optional<std::string>& write_error() const { return write_error_; }
  // A Save waits for the keyring.
  bool waiting() const { return waiting_; }

  void save();
  // The API-access page of the typed address, else of the saved one.
  void openApiAccess();

  // Called after every change that Save or the saved mark's end made.
  void observe(std::function<void()> changed) { changed_ = std::move(changed); }

 private:
  void publish();
  // The rest of Save once the keyring has answered.
  void finish_save(const std::string& address, bool key_changed, bool key_stored);

  SettingsFormDeps deps_;
  std::string apiKey_;
  std::string server_;
  bool browserEnabled_ = false;
  bool serverInvalid_ = false;
  bool saved_ = false;
  bool key_refused_ = false;
  bool key_edited_ = false;
  bool waiting_ = false;
  std::optional<std::string> write_error_;
  std::uint64_t saves_ = 0;  // the saved mark's end belongs to the latest save only
  std::function<void()> changed_;
  Lifetime lifetime_;
};

}  // namespace qvn::app
