#pragma once
// The tray menu as a value: a pure function of the supervisor's published state and the browser
// switch, so the toolkit only draws it (again after every change) and tests read it as a table.
// Each item that does something names its action; `perform_menu_action` carries it out.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/helper_manager.hpp"
#include "app/l10n.hpp"

namespace qvn::app {

enum class MenuAction {
  none,
  openFolder,        // the item's folder in the file manager
  disconnectFolder,  // the item's folder
  forgetFolder,      // the item's folder, which could not be opened: no longer remembered
  retry,
  retryKeyring,  // ask the locked keyring for the key again
  chooseFolder,
  disconnectAll,
  clearAutoApprove,
  browserControl,  // take the browser over, or hand it back
  stopBrowser,
  openTasks,
  openWeb,
  checkUpdates,
  openSettings,
  quit,
};

struct MenuItem {
  enum class Kind { text, submenu, action, separator };
  Kind kind = Kind::text;
  std::string title;
  MenuAction action = MenuAction::none;
  std::string folder;              // the folder a folder's item acts on
  std::vector<MenuItem> children;  // a submenu's items
  bool operator==(const MenuItem&) const = default;
};

using Menu = std::vector<MenuItem>;

// The name a folder is shown under: its last path component ("/" for the root).
std::string folder_display_name(std::string_view folder);

// The menu, top to bottom.
Menu menu_content(const HelperState& state, bool browserEnabled, const Localizer& texts);

// The tray shows one of two icons: a folder is connected, or none is.
enum class TrayIcon { connected, disconnected };
TrayIcon tray_icon(const HelperState& state);

// What the menu's items reach outside the supervisor. An empty handler does nothing.
struct MenuHandlers {
  std::function<void(const std::string& folder)> openFolder;
  // The task history window; it is given the action that opens the settings.
  std::function<void(std::function<void()> openSettings)> openTasks;
  // An interactive update check against the server address.
  std::function<void(const std::string& server)> checkUpdates;
  std::function<void()> openSettings;
  std::function<void()> quit;
};

// Carries out the item's action with the supervisor's current state.
void perform_menu_action(const MenuItem& item, HelperManager& helper, const MenuHandlers& handlers);

}  // namespace qvn::app
