/*
 * Builds the tray's rows from a snapshot of the helper's state and later carries out the row the
 * user picks. `menu_content` assembles the rows from small builders and puts into a row that does
 * something its action and, for one folder's row, the folder's full path. `perform_menu_action`
 * needs just that row: it forwards the request to the helper, or calls a handler for what lies
 * outside it. Nothing is remembered between the two steps, so the state at the click may be newer
 * than the one drawn.
 */
#include "app/menu_content.hpp"

#include <algorithm>
#include <utility>

namespace qvn::app {

namespace {

// The action keeps its default `none`, so performing such a row returns at once.
MenuItem text_line(std::string title) { return {MenuItem::Kind::text, std::move(title)}; }

// The folder stays empty for actions that do not concern one particular folder.
MenuItem action(std::string title, MenuAction what, std::string folder = {}) {
  return {MenuItem::Kind::action, std::move(title), what, std::move(folder)};
}

MenuItem separator() { return {MenuItem::Kind::separator}; }

MenuItem folder_submenu(const HelperState& state, const std::string& folder, const Localizer& texts) {
  MenuItem submenu{MenuItem::Kind::submenu, texts.format("menu.folder", {folder_display_name(folder)})};
  // The title shows only the last path component, so /a/src and /b/src look alike there; the full
  // path is kept for the actions and shown as the first row to tell them apart.
  submenu.folder = folder;
  submenu.children.push_back(text_line(folder));
  // The status is found by the exact folder string; a folder without an entry simply gets no
  // status row.
  if (const auto line = state.rootStatus.find(folder); line != state.rootStatus.end())
    submenu.children.push_back(text_line(texts.format("menu.status", {line->second})));
  submenu.children.push_back(action(texts.text("menu.openInFinder"), MenuAction::openFolder, folder));
  submenu.children.push_back(action(texts.text("menu.disconnect"), MenuAction::disconnectFolder, folder));
  return submenu;
}

// A remembered folder that could not be opened (gone, or unreadable): what happened, and a way
// to stop trying it at every launch.
MenuItem unopened_submenu(const HelperState& state, const std::string& folder, const Localizer& texts) {
  MenuItem submenu{MenuItem::Kind::submenu, texts.format("menu.folder", {folder_display_name(folder)})};
  submenu.folder = folder;
  submenu.children.push_back(text_line(folder));
  if (const auto line = state.rootStatus.find(folder); line != state.rootStatus.end())
    submenu.children.push_back(text_line(texts.format("menu.status", {line->second})));
  submenu.children.push_back(action(texts.text("menu.forgetFolder"), MenuAction::forgetFolder, folder));
  return submenu;
}

}  // namespace

std::string folder_display_name(std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  // The loop above stops at one character, so "/" and "//" both arrive here as "/"; the component
  // after that slash would be an empty name.
  if (folder == "/") return "/";
  const auto slash = folder.rfind('/');
  // "/home/a/src/" has lost its last slash by now and gives "src"; a text without a slash is
  // returned whole.
  return std::string(slash == std::string_view::npos ? folder : folder.substr(slash + 1));
}

Menu menu_content(const HelperState& state, bool browserEnabled, const Localizer& texts) {
  Menu menu;
  const auto& folders = state.connectedFolders;
  // With nothing connected the overall status stands here, so the first group has at least one row
  // and the separator below it never comes first.
  if (folders.empty()) menu.push_back(text_line(texts.format("menu.status", {state.statusText})));
  for (const auto& folder : folders) menu.push_back(folder_submenu(state, folder, texts));
  for (const auto& folder : state.unopenedFolders) {
    // A folder in both lists is shown once, as connected.
    if (std::find(folders.begin(), folders.end(), folder) == folders.end())
      menu.push_back(unopened_submenu(state, folder, texts));
  }
  // At most one retry row appears. Both carry the same title, so the blocked instance takes
  // precedence and the action decides what is retried.
  if (state.instanceBlocked) {
    menu.push_back(action(texts.text("menu.retry"), MenuAction::retry));
  } else if (state.keyringLocked) {
    menu.push_back(action(texts.text("menu.retry"), MenuAction::retryKeyring));
  }
  menu.push_back(separator());

  menu.push_back(action(texts.text(folders.empty() ? "menu.connectFolder" : "menu.addFolder"), MenuAction::chooseFolder));
  // With a single folder, the disconnect row in its submenu already does this.
  if (folders.size() >= 2) menu.push_back(action(texts.text("menu.disconnectAll"), MenuAction::disconnectAll));
  if (state.autoApproveCount >= 1)
    menu.push_back(action(texts.format("menu.clearAutoApprove", {state.autoApproveCount}), MenuAction::clearAutoApprove));
  if (browserEnabled && !folders.empty()) {
    // The label names what a click will do, not the present condition: while the user has control
    // it offers the release.
    const char* control = state.browserUserControl ? "menu.browser.release" : "menu.browser.takeover";
    menu.push_back(action(texts.text(control), MenuAction::browserControl));
    menu.push_back(action(texts.text("menu.browser.stop"), MenuAction::stopBrowser));
  }
  menu.push_back(separator());

  menu.push_back(action(texts.text("menu.openTasks"), MenuAction::openTasks));
  menu.push_back(action(texts.text("menu.openWeb"), MenuAction::openWeb));
  menu.push_back(action(texts.text("menu.checkUpdates"), MenuAction::checkUpdates));
  menu.push_back(action(texts.text("menu.settings"), MenuAction::openSettings));
  menu.push_back(separator());
  menu.push_back(action(texts.text("menu.quit"), MenuAction::quit));
  return menu;
}

// Folders that could not be opened do not count as connected here.
TrayIcon tray_icon(const HelperState& state) {
  return state.connectedFolders.empty() ? TrayIcon::disconnected : TrayIcon::connected;
}

void perform_menu_action(const MenuItem& item, HelperManager& helper, const MenuHandlers& handlers) {
  switch (item.action) {
    case MenuAction::none:
      return;
    case MenuAction::openFolder:
      // Calling an empty `std::function` throws, so each handler is tested first.
      if (handlers.openFolder) handlers.openFolder(item.folder);
      return;
    case MenuAction::disconnectFolder:
    // Both actions make the same request to the helper; only the rows that lead here differ.
    case MenuAction::forgetFolder:
      helper.disconnect(item.folder);
      return;
    case MenuAction::retry:
      helper.retryInstance();
      return;
    case MenuAction::retryKeyring:
      helper.retryKeyring();
      return;
    case MenuAction::chooseFolder:
      helper.chooseFolderAndConnect();
      return;
    case MenuAction::disconnectAll:
      helper.disconnectAll();
      return;
    case MenuAction::clearAutoApprove:
      helper.clearAutoApprove();
      return;
    // The item carries no target value: the helper's flag is read at the click and negated.
    case MenuAction::browserControl:
      // The shown flag changes only when the host reports the new control.
      helper.setBrowserUserControl(!helper.state().browserUserControl);
      return;
    case MenuAction::stopBrowser:
      helper.stopBrowser();
      return;
    case MenuAction::openTasks:
      // The settings handler is passed on as it is, possibly empty, so the receiver has to test it
      // before calling it.
      if (handlers.openTasks) handlers.openTasks(handlers.openSettings);
      return;
    case MenuAction::openWeb:
      helper.openWeb();
      return;
    case MenuAction::checkUpdates:
      if (handlers.checkUpdates) handlers.checkUpdates(helper.serverAddress());
      return;
    case MenuAction::openSettings:
      if (handlers.openSettings) handlers.openSettings();
      return;
    case MenuAction::quit:
      if (handlers.quit) handlers.quit();
      return;
  }
}

}  // namespace qvn::app
