#pragma once
// A desktop's keyring as it is after an automatic login: a session bus of its own with
// gnome-keyring serving a login keyring that holds an API key item but was loaded from disk
// locked, so nothing in it can be seen until the user unlocks it at the desktop's prompt (the
// real gcr prompter, started by the bus on the test's display).

#include <filesystem>
#include <memory>
#include <string>

#include "child_process.hpp"
#include "temp_dir.hpp"

namespace qvn::test {

class LockedKeyring {
 public:
  // The item of `service` and `account` holds `secret`, stored the way the application stores it.
  LockedKeyring(const std::string& password, const std::string& service, const std::string& account,
                const std::string& secret);
  ~LockedKeyring();
  LockedKeyring(const LockedKeyring&) = delete;
  LockedKeyring& operator=(const LockedKeyring&) = delete;

  // False when the keyring could not be set up (the reason is in `failure()`).
  bool ready() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  // The bus's address, for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<ChildProcess> start_keyring(bool unlock);
  bool secrets_on_bus() const;

  TempDir dir_;
  std::string password_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> keyring_;
  std::string address_;
  std::string failure_;
};

}  // namespace qvn::test
