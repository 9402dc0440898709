/*
 * Brings up a private session bus and runs gnome-keyring on it twice: unlocked to store the item,
 * then again without the password. Each step in the constructor needs the one before it, so the
 * first failure is noted in failure_ and ends the setup. Whether the keyring is up or gone is read
 * from the bus, by asking if the secrets name has an owner. Home, data and runtime folders lie in
 * the temporary folder, which is how the second daemon finds what the first one stored.
 */
#include "locked_keyring.hpp"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "command_output.hpp"
#include "eventually.hpp"

namespace qvn::test {

namespace {

using namespace std::chrono_literals;

}  // namespace

LockedKeyring::LockedKeyring(const std::string& password, const std::string& service, const std::string& account,
                             const std::string& secret)
    : password_(password) {
  std::filesystem::create_directories(dir_ / "home");
  std::filesystem::create_directories(dir_ / "run");
  std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
  std::ofstream(dir_ / "password") << password;
  std::ofstream(dir_ / "secret") << secret;

  // With --nofork the daemon stays the child that bus_ can stop, and its address comes out on
  // standard output for the read below.
  bus_ = std::make_unique<ChildProcess>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"});
  address_ = bus_->read_line(10s).value_or("");
  if (address_.empty()) {
    failure_ = "the session bus did not start";
    return;
  }
  // First unlocked, to store the item; then started again, which loads the keyring locked.
  keyring_ = start_keyring(true);
  if (!eventually([this] { return secrets_on_bus(); }, 10s)) {
    failure_ = "gnome-keyring did not start";
    return;
  }
  const std::string stored = command_output(
      "DBUS_SESSION_BUS_ADDRESS='" + address_ + "' secret-tool store --label='API key' xdg:schema com.quorvane.code.ApiKey service '" +
      service + "' account '" + account + "' < '" + (dir_ / "secret").string() + "' 2>&1 && echo stored");
  if (stored.find("stored") == std::string::npos) {
    failure_ = "the key could not be stored: " + stored;
    return;
  }
  keyring_->stop(SIGTERM, 10s);
  // Without this wait, the old daemon's name could still be on the bus and pass for the new
  // daemon's in the last check.
  if (!eventually([this] { return !secrets_on_bus(); }, 10s)) {
    failure_ = "gnome-keyring did not end";
    return;
  }
  keyring_ = start_keyring(false);
  if (!eventually([this] { return secrets_on_bus(); }, 10s)) failure_ = "gnome-keyring did not start again";
}

LockedKeyring::~LockedKeyring() {
  // The keyring goes first, while its bus still runs; either pointer is null when the setup ended
  // early.
  if (keyring_) keyring_->stop(SIGTERM, 5s);
  if (bus_) bus_->stop(SIGTERM, 5s);
}

std::unique_ptr<ChildProcess> LockedKeyring::start_keyring(bool unlock) {
  const std::string home = (dir_ / "home").string();
  // The exec replaces the shell with the daemon, so the signal from stop() reaches the daemon
  // itself.
  const std::string command = "exec gnome-keyring-daemon --foreground --components=secrets" +
                              std::string(unlock ? " --unlock < '" + (dir_ / "password").string() + "'" : " < /dev/null") +
                              " > /dev/null 2>&1";
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{"/bin/sh", "-c", command},
      std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + address_, "HOME=" + home,
                               "XDG_DATA_HOME=" + home + "/.local/share", "XDG_RUNTIME_DIR=" + (dir_ / "run").string()});
}

// A dbus-send that fails prints no "boolean true", so an unreachable bus counts as the name being
// absent.
bool LockedKeyring::secrets_on_bus() const {
  return command_output("dbus-send --bus='" + address_ +
                        "' --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null")
             .find("boolean true") != std::string::npos;
}

}  // namespace qvn::test
