/*
 * Holds what the user has typed and carries a Save through the keyring's callbacks. Saving
 * validates the address, loads the stored key, writes the typed one if it differs, and ends in
 * finish_save, which updates the helper, commits the settings and sets the outcome flags.
 * Observers are told when the waiting starts and again when the outcome is known.
 */
#include "app/settings_form.hpp"

#include <utility>

#include "app/server_address.hpp"
#include "ffi/common_rules.hpp"

namespace qvn::app {

SettingsForm::SettingsForm(SettingsFormDeps deps)
    : deps_(std::move(deps)), server_(deps_.helper.serverAddress()), browserEnabled_(deps_.helper.browserEnabled()) {
  deps_.keychain.load(lifetime_.guard([this](const std::optional<std::string>& key) {
    // The key may arrive after the user has begun typing, and must not overwrite that.
    if (key_edited_) return;
    apiKey_ = key.value_or("");
    publish();
  }));
}

void SettingsForm::set_server(std::string server) { server_ = std::move(server); }

SettingsForm::ServerCaption SettingsForm::server_caption() const {
  if (serverInvalid_) return ServerCaption::invalid;
  return isPlainRemoteHttp(server_) ? ServerCaption::insecure : ServerCaption::none;
}

void SettingsForm::publish() {
  if (changed_) changed_();
}

void SettingsForm::save() {
  if (waiting_) return;  // the previous Save still waits for the keyring
  // What went wrong the last time is no longer news: this Save reports its own outcome.
  key_refused_ = false;
  write_error_.reset();
  const std::string_view typed = ffi::trim(server_);
  // An empty field saves the default address.
  std::string address = kDefaultServer;
  if (!typed.empty()) {
    const auto normal = normalizeServer(typed);
    if (!normal) {
      serverInvalid_ = true;
      publish();
      return;
    }
    address = *normal;
  }
  serverInvalid_ = false;
  server_ = address;

  // The field keeps the key as typed; the store gets it trimmed, and only when it differs.
  waiting_ = true;
  publish();
  const std::string key(ffi::trim(apiKey_));
  // Key and address are captured by value, so edits made while the keyring is busy do not change
  // what this Save stores.
  deps_.keychain.load(lifetime_.guard([this, key, address](const std::optional<std::string>& stored) {
    // An equal key skips the write and counts as stored but unchanged, so by itself it causes no
    // restart.
    if (key == stored.value_or("")) return finish_save(address, false, true);
    deps_.keychain.save(key, lifetime_.guard([this, address](bool ok) { finish_save(address, true, ok); }));
  }));
}

void SettingsForm::finish_save(const std::string& address, bool key_changed, bool key_stored) {
  HelperManager& helper = deps_.helper;
  waiting_ = false;
  key_refused_ = key_changed && !key_stored;

  if (address != helper.serverAddress()) {
    helper.set_server_address(address);
    helper.forget_web_url();
    helper.restartHelper();
    if (deps_.sessionChanged) deps_.sessionChanged();
  } else if (key_changed || !helper.state().authClosedFolders.empty()) {
    helper.restartHelper();
    if (deps_.sessionChanged) deps_.sessionChanged();
  }
  helper.setBrowserEnabled(browserEnabled_);
  write_error_ = helper.commit_settings();

  // Numbers each finished Save. If Save 2 ends one second after Save 1, the timer of Save 1 finds
  // 2 here and leaves the newer mark alone.
  const std::uint64_t save = ++saves_;
  saved_ = !key_refused_ && !write_error_;
  if (saved_) {
    deps_.executor.post_after(kSavedMark, lifetime_.guard([this, save] {
      if (save != saves_) return;
      saved_ = false;
      publish();
    }));
  }
  publish();
}

void SettingsForm::openApiAccess() {
  const auto typed = normalizeServer(server_);
  deps_.helper.openApiAccess(typed ? *typed : deps_.helper.serverAddress());
}

}  // namespace qvn::app
