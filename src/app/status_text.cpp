/*
 * Maps a status code to a catalogue key through one fixed table and formats the localised line
 * from that key. Both the authentication test and the text go through the same lookup, so a code
 * missing from the table is not an authentication status and shows the caller's fallback. The
 * table is the only state and is not changed after it is built.
 */
#include "app/status_text.hpp"

namespace qvn::app {

const std::map<std::string, std::string, std::less<>>& statusKeys() {
  // Built on the first call and then shared. The transparent std::less<> lets find() take a
  // string_view without building a std::string.
  static const std::map<std::string, std::string, std::less<>> keys = {
      {"connecting", "status.connecting"},
      {"connected", "status.connected"},
      {"server_error", "status.serverError"},
      {"reconnecting", "status.reconnecting"},
      {"closed", "status.closed"},
      {"idle", "status.idle"},
      {"api_key_required", "status.apiKeyRequired"},
      {"folder_open_failed", "status.folderOpenFailed"},
      {"instance_conflict", "status.instance_conflict"},
      {"instance_lock_failed", "status.instance_lock_failed"},
      {"api_key_revoked", "status.auth.apiKeyRevoked"},
      {"api_key_invalid", "status.auth.apiKeyInvalid"},
      {"api_key_expired", "status.auth.apiKeyExpired"},
      {"api_key_inactive", "status.auth.apiKeyInactive"},
      {"account_disabled", "status.auth.accountDisabled"},
      {"account_deleted", "status.auth.accountDeleted"},
      {"bridge_scope_required", "status.auth.scopeRequired"},
      {"device_conflict", "status.deviceConflict"},
  };
  return keys;
}

std::optional<std::string> status_key(std::string_view code) {
  const auto& keys = statusKeys();
  const auto it = keys.find(code);
  if (it == keys.end()) return std::nullopt;
  return it->second;
}

bool is_auth_status(std::string_view code) {
  const auto key = status_key(code);
  // The prefix of the key decides, not the code: "api_key_revoked" maps to
  // "status.auth.apiKeyRevoked" and is true, "api_key_required" maps to "status.apiKeyRequired"
  // and is false. Renaming a key in the table can therefore change this answer.
  return key && key->starts_with("status.auth.");
}

std::string statusText(const Localizer& texts, std::string_view code, const std::optional<std::string>& arg,
                       const std::string& fallback) {
  const auto key = status_key(code);
  if (!key) return fallback;
  // One argument is passed even when the status has none; it is then the empty string.
  return texts.format(*key, {arg.value_or(std::string())});
}

}  // namespace qvn::app
