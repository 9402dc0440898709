/*
 * Checks the app's menu from two sides: which items a given state produces, and what an item does
 * when performed. The first tests flatten the result of menu_content into lines of text and
 * compare them with a table, which pins order, nesting and folder arguments. The later ones share
 * a fixture that feeds host events to the supervisor, rebuilds the menu from the state this leaves
 * and performs an item by its title. The effects are read from two lists: calls for the app's
 * handlers, log for what reached the host.
 */
#include "app/menu_content.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "conn/device_id.hpp"
#include "host/event.hpp"
#include "support/fake_supervisor.hpp"

namespace qvn::app {
namespace {

using test::Strings;

// One line per item, submenus indented: "Title -> action", "text: Title", "---".
void describe(const Menu& menu, const std::string& indent, Strings& out) {
  for (const auto& item : menu) {
    switch (item.kind) {
      case MenuItem::Kind::separator:
        out.push_back(indent + "---");
        break;
      case MenuItem::Kind::text:
        out.push_back(indent + "text: " + item.title);
        break;
      case MenuItem::Kind::submenu:
        out.push_back(indent + "submenu: " + item.title);
        describe(item.children, indent + "  ", out);
        break;
      case MenuItem::Kind::action:
        // The folder the action carries is part of the line, so an item wired to the wrong folder
        // fails the comparison: Disconnect for /w/a reads "Disconnect [/w/a]".
        out.push_back(indent + item.title + (item.folder.empty() ? "" : " [" + item.folder + "]"));
        break;
    }
  }
}

Strings describe(const Menu& menu) {
  Strings out;
  describe(menu, "", out);
  return out;
}

// Ends each expected menu in the table below, whatever the state. It opens with its own separator,
// so a case's own list must not end with one.
const Strings kTail = {"---", "Task History…", "Open the Web Dashboard", "Check for Updates…", "Settings…", "---",
                       "Quit Quorvane Code"};

Strings with_tail(Strings head) {
  head.insert(head.end(), kTail.begin(), kTail.end());
  return head;
}

struct MenuCase {
  const char* name;
  HelperState state;
  bool browserEnabled;
  Strings expected;
};

HelperState state_with(std::vector<std::string> folders, std::map<std::string, std::string> lines = {}) {
  HelperState s;
  s.statusText = "Not connected";
  s.connectedFolders = std::move(folders);
  s.rootStatus = std::move(lines);
  return s;
}

TEST(MenuContentTest, ItemsFollowTheSupervisorsState) {
  HelperState blocked = state_with({});
  blocked.statusText = "Another copy runs";
  blocked.instanceBlocked = true;
  HelperState approving = state_with({"/w/a"});
  approving.autoApproveCount = 3;
  HelperState none_approved = approving;
  none_approved.autoApproveCount = 0;
  HelperState user_has_browser = state_with({"/w/a"});
  user_has_browser.browserUserControl = true;

  // Browser items need both the flag and a connected folder: "no folder" and "blocked by another
  // copy" pass true and still expect none. Disconnect All needs a second folder. For "/w/proj/"
  // the title is shortened to proj, while the text and the actions keep the path as given.
  const std::vector<MenuCase> cases = {
      {"no folder", state_with({}), true, with_tail({"text: Status: Not connected", "---", "Connect a Folder…"})},
      {"one folder with a line",
       state_with({"/w/proj/"}, {{"/w/proj/", "Connected: proj"}}),
       false,
       with_tail({"submenu: Folder: proj", "  text: /w/proj/", "  text: Status: Connected: proj",
                  "  Open in File Manager [/w/proj/]", "  Disconnect [/w/proj/]", "---", "Add Folder…"})},
      {"one folder, no line yet, browser on",
       state_with({"/"}),
       true,
       with_tail({"submenu: Folder: /", "  text: /", "  Open in File Manager [/]", "  Disconnect [/]", "---",
                  "Add Folder…", "Take Over the Browser", "Stop Browser Work"})},
      {"two folders",
       state_with({"/w/a", "/w/b"}),
       false,
       with_tail({"submenu: Folder: a", "  text: /w/a", "  Open in File Manager [/w/a]", "  Disconnect [/w/a]",
                  "submenu: Folder: b", "  text: /w/b", "  Open in File Manager [/w/b]", "  Disconnect [/w/b]", "---",
                  "Add Folder…", "Disconnect All"})},
      {"blocked by another copy", blocked, true,
       with_tail({"text: Status: Another copy runs", "Try Again", "---", "Connect a Folder…"})},
      {"three tasks approved", approving, false,
       with_tail({"submenu: Folder: a", "  text: /w/a", "  Open in File Manager [/w/a]", "  Disconnect [/w/a]", "---",
                  "Add Folder…", "Clear Automatic Approval (3)"})},
      {"none approved", none_approved, false,
       with_tail({"submenu: Folder: a", "  text: /w/a", "  Open in File Manager [/w/a]", "  Disconnect [/w/a]", "---",
                  "Add Folder…"})},
      {"the user holds the browser", user_has_browser, true,
       with_tail({"submenu: Folder: a", "  text: /w/a", "  Open in File Manager [/w/a]", "  Disconnect [/w/a]", "---",
                  "Add Folder…", "Hand the Browser Back", "Stop Browser Work"})},
  };
  const Localizer texts{{"en"}};
  for (const auto& c : cases) {
    EXPECT_EQ(describe(menu_content(c.state, c.browserEnabled, texts)), c.expected) << c.name;
  }
}

TEST(MenuContentTest, KoreanTextsAndTheTwoIcons) {
  const Localizer texts{{"ko"}};
  const Menu menu = menu_content(state_with({"/홈/프로젝트"}), false, texts);
  EXPECT_EQ(menu.front().title, "폴더: 프로젝트");
  EXPECT_EQ(menu.back().title, "Quorvane Code 종료");
  EXPECT_EQ(tray_icon(state_with({})), TrayIcon::disconnected);
  EXPECT_EQ(tray_icon(state_with({"/w/a"})), TrayIcon::connected);
}

TEST(MenuContentTest, FolderNamesAreTheLastPathComponent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/me/proj", "proj"}, {"/home/me/proj//", "proj"}, {"/", "/"}, {"//", "/"}, {"relative", "relative"},
  };
  // Trailing slashes do not count, so "/home/me/proj//" gives proj; a path of slashes alone has no
  // component left and gives "/".
  for (const auto& [folder, name] : cases) EXPECT_EQ(folder_display_name(folder), name) << folder;
}

class MenuActionTest : public ::testing::Test, public test::SupervisorWorld {
 protected:
  MenuActionTest() {
    handlers.openFolder = [this](const std::string& folder) { calls.push_back("open " + folder); };
    // Calls openSettings at once, so a single click on the task history leaves "tasks" and then
    // "settings" in calls and shows that a working callback was passed.
    handlers.openTasks = [this](std::function<void()> openSettings) {
      calls.push_back("tasks");
      openSettings();
    };
    handlers.checkUpdates = [this](const std::string& server) { calls.push_back("updates " + server); };
    handlers.openSettings = [this] { calls.push_back("settings"); };
    handlers.quit = [this] { calls.push_back("quit"); };
  }
  // Performs the item of the current menu whose title is `title` (searched in submenus too).
  void click(const std::string& title) {
    // Built anew for each click, so a title is found only if the events delivered so far have put
    // it in the menu. The first match wins: with two folders connected, "Disconnect" would mean
    // the one listed first.
    const Menu menu = menu_content(manager().state(), manager().browserEnabled(), texts);
    for (const auto& item : menu) {
      if (item.title == title) return perform_menu_action(item, manager(), handlers);
      for (const auto& child : item.children)
        if (child.title == title) return perform_menu_action(child, manager(), handlers);
    }
    ADD_FAILURE() << "no item " << title;
  }

  MenuHandlers handlers;
  Strings calls;
};

TEST_F(MenuActionTest, ItemsReachTheSupervisorTheHostAndTheHandlers) {
  settings.set("browserEnabled", true);
  settings.set("server", std::string("https://svc.example"));
  manager().connect("/w/a");
  deliver(1, host_event::connected{"/w/a"});
  deliver(1, host_event::autoApprove{2});

  click("Open in File Manager");
  click("Clear Automatic Approval (2)");
  click("Take Over the Browser");
  click("Stop Browser Work");
  // With the user in control the menu offers Hand the Browser Back in place of Take Over the
  // Browser, and the next click sends "user off".
  deliver(1, host_event::browserControl{true});
  click("Hand the Browser Back");
  click("Task History…");
  click("Check for Updates…");
  click("Settings…");
  click("Quit Quorvane Code");
  // Comes last because it removes the only folder, and the browser items need one.
  click("Disconnect");
  // The first "settings" comes from the callback inside the tasks handler, the second from the
  // Settings item itself.
  EXPECT_EQ(calls, (Strings{"open /w/a", "tasks", "settings", "updates https://svc.example", "settings", "quit"}));
  EXPECT_EQ(log, (Strings{"host1: connect /w/a", "host1: clearAutoApprove", "host1: user on", "host1: stopBrowser",
                          "host1: user off", "host1: disconnect /w/a"}));
  EXPECT_TRUE(manager().lastFolders().empty());
}

TEST_F(MenuActionTest, HostItemsDoNothingWithoutAHostAndEmptyHandlersAreSkipped) {
  // Leaves the handlers unset, and no folder has been connected, so each action below meets a
  // missing handler or a missing host and must return quietly.
  handlers = {};
  for (const auto action : {MenuAction::clearAutoApprove, MenuAction::browserControl, MenuAction::stopBrowser,
                            MenuAction::openTasks, MenuAction::checkUpdates, MenuAction::openSettings, MenuAction::quit,
                            MenuAction::openFolder}) {
    perform_menu_action(MenuItem{MenuItem::Kind::action, "x", action, "/w/a"}, manager(), handlers);
  }
  EXPECT_TRUE(log.empty());
  // A request meant for the host must not start one just to receive it.
  EXPECT_TRUE(starts.empty());
}

// The event is the one the host sends for a remembered folder that has gone (its real path
// cannot be made): the menu names the folder, says why in words and offers to forget it.
TEST_F(MenuActionTest, ARememberedFolderThatCannotBeOpenedCanBeForgotten) {
  // Two folders are remembered but only /w/here is reported as connected, so the menu has to show
  // a working folder and a failed one together.
  manager().set_last_folders({"/w/gone", "/w/here"});
  manager().reconnectIfPossible();
  deliver(1, host_event::connected{"/w/here"});
  // Takes the error from a real lookup, so /w/gone must not exist on the machine. The assertion
  // comes before error() is read, because there is an error only after a failure.
  const auto real = device_id::node_realpath_sync("/w/gone");
  ASSERT_FALSE(real);
  deliver(1, std::get<host_event::status>(event::status_folder_open_failed("/w/gone", real.error())));
  const Menu menu = menu_content(manager().state(), false, texts);
  ASSERT_GE(menu.size(), 2u);
  EXPECT_EQ(menu[1].title, "Folder: gone");
  // Path, reason and the offer to forget: a folder that failed to open gets no Open in File
  // Manager and no Disconnect.
  ASSERT_EQ(menu[1].children.size(), 3u);
  EXPECT_EQ(menu[1].children[0].title, "/w/gone");
  EXPECT_EQ(menu[1].children[1].title, "Status: The folder could not be opened: No such file or directory");
  EXPECT_EQ(menu[1].children[2].title, "Forget This Folder");
  EXPECT_EQ(manager().state().statusText, t("status.idle")) << "the folder's failure is its own, not the host's";

  click("Forget This Folder");
  EXPECT_EQ(manager().lastFolders(), Strings{"/w/here"}) << "not tried again at the next launch";
  const Menu after = menu_content(manager().state(), false, texts);
  EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const MenuItem& i) { return i.title == "Folder: gone"; }), 0);
}

TEST_F(MenuActionTest, AFailureTheSystemHasNoWordsForIsShownAsTheHostSaysIt) {
  manager().connect("/w/odd");
  // The detail is free text from the host, so it follows the fixed words unchanged.
  deliver(1, status("/w/odd", "folder_open_failed", "the core could not be made"));
  const Menu menu = menu_content(manager().state(), false, texts);
  EXPECT_EQ(menu[1].children[1].title, "Status: The folder could not be opened: the core could not be made");
}

TEST_F(MenuActionTest, ConnectAndRetryGoThroughTheSupervisor) {
  click("Connect a Folder…");
  // The chooser works through the executor: after this run the dialog is open, and the run after
  // the answer takes the chosen folder to the host.
  executor.run_ready();
  ASSERT_EQ(modals.open_name(), "chooser: " + t("panel.title"));
  *presenter.chooser_target = "/w/chosen";
  modals.answer(kPanelOk);
  executor.run_ready();
  EXPECT_EQ(log, Strings{"host1: connect /w/chosen"});

  // No folder is named, so the conflict blocks the whole instance rather than one folder, which is
  // what brings Try Again into the menu.
  deliver(1, status(std::nullopt, "instance_conflict", "/opt/Other.app/bin/qvn-companion"));
  click("Try Again");
  EXPECT_FALSE(manager().state().instanceBlocked);
  // The retry repeats the connect for the folder chosen earlier, without another chooser.
  EXPECT_EQ(log.back(), "host1: connect /w/chosen");
}

}  // namespace
}  // namespace qvn::app
