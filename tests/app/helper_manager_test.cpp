/*
 * Exercises the supervisor that starts companion hosts, turns their events into menu state and
 * decides when a host may start again. Each host start takes a new generation number, and events
 * are delivered under that number so that late ones can be told from current ones. Calls to a host
 * are written to `log` as "hostN: ...", which lets a test compare the exact order of commands.
 * Restarts and quits wait for an `exited` event on the virtual clock, while web addresses are
 * resolved by background work that the test runs itself.
 */
#include "app/helper_manager.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "app/menu_content.hpp"
#include "app/status_text.hpp"
#include "support/fake_supervisor.hpp"

namespace qvn::app {
namespace {

using namespace std::chrono_literals;
using ffi::HostEvent;
using test::Start;
using test::Strings;

// The fakes and the settings live in the fixture, apart from the supervisor, so `manager_.reset()`
// followed by `manager()` acts like a new launch with the old settings kept.
class HelperManagerTest : public ::testing::Test, public test::SupervisorWorld {};

TEST_F(HelperManagerTest, ConnectStartsOneHostAndRemembersEachFolderOnce) {
  settings.set("server", std::string("https://svc.example:8443"));
  settings.set("browserEnabled", true);
  manager().connect("/work/a");
  manager().connect("/work/b");
  manager().connect("/work/a");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].config, (ffi::HostConfig{"https://svc.example:8443", true}));
  EXPECT_EQ(starts[0].key, "sk-stored");
  // The repeated folder is sent to the host again; it is the remembered list that drops
  // duplicates.
  EXPECT_EQ(log, (Strings{"host1: connect /work/a", "host1: connect /work/b", "host1: connect /work/a"}));
  EXPECT_EQ(manager().lastFolders(), (Strings{"/work/a", "/work/b"}));
  EXPECT_EQ(manager().hostGeneration(), 1);
  EXPECT_EQ(manager().liveGenerations(), std::set<std::int64_t>{1});
}

TEST_F(HelperManagerTest, TheDevelopmentKeyComesFirstAndAnEmptyOneCountsAsNoKey) {
  dev_key = "sk-dev";
  manager().connect("/work/a");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].key, "sk-dev");
  EXPECT_EQ(secrets.reads(), 0);

  // A fresh supervisor meets the empty key, so nothing from the first half can carry over.
  manager_.reset();
  dev_key = "";
  EXPECT_EQ(manager().currentApiKey(), std::nullopt);
  EXPECT_EQ(secrets.reads(), 0) << "an empty development key does not consult the store";
}

TEST_F(HelperManagerTest, WithoutAKeyNoHostStartsAndTheFolderIsNotRemembered) {
  secrets.set_stored(std::nullopt);
  manager().connect("/work/a");
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(manager().state().statusText, t("status.apiKeyRequired"));
  // The key is needed before the folder is written down, so a failed connect leaves no trace in
  // the settings.
  EXPECT_TRUE(manager().lastFolders().empty());
  EXPECT_FALSE(settings.contains("lastFolders"));
}

TEST_F(HelperManagerTest, ARefusedStartShowsWhyAndUsesUpItsGeneration) {
  start_error = ffi::HostStartError::ApiKeyRequired;
  EXPECT_FALSE(manager().ensureHelper());
  EXPECT_EQ(manager().state().statusText, t("status.apiKeyRequired"));
  start_error = ffi::HostStartError::ThreadFailed;
  EXPECT_FALSE(manager().ensureHelper());
  EXPECT_EQ(manager().state().statusText, f("status.helperLaunchFailed", "QvnFfi.HostStartError.ThreadFailed"));
  // The two refused starts used generations 1 and 2 without leaving a live one, so the successful
  // start below gets 3. Numbers are not reused, which keeps events of different hosts apart.
  EXPECT_EQ(manager().hostGeneration(), 2);
  EXPECT_TRUE(manager().liveGenerations().empty());
  EXPECT_FALSE(manager().host_running());
  start_error.reset();
  EXPECT_TRUE(manager().ensureHelper()) << "the next try starts a host";
  EXPECT_EQ(manager().liveGenerations(), std::set<std::int64_t>{3});
}

TEST_F(HelperManagerTest, HostEventsBecomeTheMenuState) {
  manager().connect("/w/a");
  deliver(1, host_event::endpoints{"http://b", "https://web.example", true});
  deliver(1, host_event::connected{"/w/a"});
  deliver(1, host_event::connected{"/w/b"});
  // A second `connected` for the same folder must not list it twice.
  deliver(1, host_event::connected{"/w/a"});
  deliver(1, status("/w/a", "connected", "a"));
  // A revoked key marks the folder as closed by authentication besides setting its status line;
  // the missing argument is formatted as empty text.
  deliver(1, status("/w/b", "api_key_revoked"));
  // A status without a folder goes to the general line, not to `rootStatus`.
  deliver(1, status(std::nullopt, "brand_new_code", std::nullopt, "새 상태"));
  deliver(1, host_event::autoApprove{3});
  deliver(1, host_event::browserControl{true});
  auto s = manager().state();
  EXPECT_EQ(s.connectedFolders, (Strings{"/w/a", "/w/b"}));
  EXPECT_EQ(s.rootStatus.at("/w/a"), f("status.connected", "a"));
  EXPECT_EQ(s.rootStatus.at("/w/b"), f("status.auth.apiKeyRevoked", ""));
  EXPECT_EQ(s.authClosedFolders, std::set<std::string>{"/w/b"});
  EXPECT_EQ(s.statusText, "새 상태") << "a code without a key keeps the core's text";
  EXPECT_EQ(s.resolvedWebUrl, "https://web.example");
  EXPECT_EQ(s.autoApproveCount, 3);
  EXPECT_TRUE(s.browserUserControl);

  deliver(1, status("/w/b", "connected", "b"));
  EXPECT_TRUE(manager().state().authClosedFolders.empty()) << "a later status of another kind clears the mark";
  // 2^63 is one more than a signed 64-bit integer can hold, so the count is clamped to 2^63 - 1
  // instead of turning negative.
  deliver(1, host_event::autoApprove{std::uint64_t{1} << 63});
  EXPECT_EQ(manager().state().autoApproveCount, std::numeric_limits<std::int64_t>::max());
  deliver(1, host_event::disconnected{"/w/a"});
  EXPECT_EQ(manager().state().connectedFolders, Strings{"/w/b"});
  EXPECT_FALSE(manager().state().rootStatus.contains("/w/a"));
  deliver(1, status("/w/b", "bridge_scope_required"));
  // An `idle` without a folder speaks for the whole host, so the folders, their status lines and
  // the authentication marks are cleared together.
  deliver(1, status(std::nullopt, "idle"));
  s = manager().state();
  EXPECT_EQ(s.statusText, t("status.idle"));
  EXPECT_TRUE(s.connectedFolders.empty());
  EXPECT_TRUE(s.rootStatus.empty());
  EXPECT_TRUE(s.authClosedFolders.empty());
}

TEST_F(HelperManagerTest, EveryStatusCodeOfTheTableIsShownThroughItsKeyWithTheArgument) {
  // The fixed size makes an added or removed code fail here, so that the table is not changed
  // unnoticed.
  ASSERT_EQ(statusKeys().size(), 18u);
  for (const auto& [code, key] : statusKeys()) {
    EXPECT_EQ(statusText(texts, code, std::string("ARG"), "fallback"), texts.format(key, {std::string("ARG")})) << code;
    // A text equal to its key would mean that the lookup found no entry.
    EXPECT_NE(texts.text(key), key) << "the catalogue has " << key;
  }
  EXPECT_EQ(statusText(texts, "auth_error", std::string("x"), "인증 오류"), "인증 오류");
  EXPECT_EQ(statusText(texts, "serverError", std::nullopt, "fallback"), "fallback") << "codes are matched exactly";
}

TEST_F(HelperManagerTest, InstanceConflictBlocksStartsUntilTheUserRetries) {
  settings.set("lastFolders", Strings{"/w/a", "/w/b"});
  manager().connect("/w/a");
  deliver(1, status(std::nullopt, "instance_conflict", "/Applications/Example.app/Contents/MacOS/Example"));
  EXPECT_TRUE(manager().state().instanceBlocked);
  // The event carries the path of the other program's executable; the user is shown the enclosing
  // `.app` folder, cut after that part of the path.
  EXPECT_EQ(manager().state().statusText, f("status.instance_conflict", "/Applications/Example.app"));
  deliver(1, host_event::exited{3});
  EXPECT_FALSE(manager().host_running());

  manager().connect("/w/c");
  EXPECT_EQ(starts.size(), 1u) << "no host starts while blocked";
  // The refused folder is not remembered either, so the retry below connects /w/a and /w/b but not
  // /w/c.
  EXPECT_EQ(manager().lastFolders(), (Strings{"/w/a", "/w/b"}));

  manager().retryInstance();
  EXPECT_FALSE(manager().state().instanceBlocked);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(log, (Strings{"host1: connect /w/a", "host2: connect /w/a", "host2: connect /w/b"}));

  // The installed layout of this platform: the application folder holds bin/.
  deliver(2, status(std::nullopt, "instance_lock_failed", "/home/u/.local/opt/Quorvane Code.app/bin/qvn-companion"));
  EXPECT_TRUE(manager().state().instanceBlocked);
  // The cut is made at the `.app` part, whatever follows it: here `bin/`, above `Contents/MacOS/`.
  EXPECT_EQ(manager().state().statusText, f("status.instance_lock_failed", "/home/u/.local/opt/Quorvane Code.app"));
}

TEST_F(HelperManagerTest, RetryWithNoRememberedFolderOnlyTriesTheLockAgain) {
  manager().ensureHelper();
  deliver(1, status(std::nullopt, "instance_conflict", "/usr/bin/other"));
  deliver(1, host_event::exited{3});
  // A path without an `.app` part is shown whole.
  EXPECT_EQ(manager().state().statusText, f("status.instance_conflict", "/usr/bin/other"));
  manager().retryInstance();
  // The retry starts a host although there is nothing to connect, because starting is how the
  // instance lock is tried. The status then leaves the conflict text for idle.
  EXPECT_EQ(starts.size(), 2u);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(manager().state().statusText, t("status.idle"));
}

TEST_F(HelperManagerTest, LateEventsOfAnOldHostAreDroppedButItsExitedIsKept) {
  manager().connect("/w/a");
  deliver(1, host_event::connected{"/w/a"});
  manager().restartHelper();
  EXPECT_EQ(log.back(), "host1: shutdown");
  deliver(1, host_event::exited{0});  // host 1 ends; the restart connects again on the next poll
  executor.advance(100ms);
  ASSERT_EQ(starts.size(), 2u);
  deliver(2, host_event::connected{"/w/a"});

  // A third host after another restart, while host 2 is still stopping.
  manager().restartHelper();
  // Host 2 sends no `exited`, so the restart waits out its 12 s and starts host 3 beside it. Two
  // generations are now live, and 3 is the current one.
  executor.advance(12s);
  ASSERT_EQ(starts.size(), 3u);
  deliver(3, host_event::connected{"/w/new"});
  EXPECT_EQ(manager().liveGenerations(), (std::set<std::int64_t>{2, 3}));

  // Host 2's late events would overwrite host 3's state; they are dropped.
  deliver(2, status(std::nullopt, "idle"));
  deliver(2, host_event::connected{"/w/old"});
  deliver(2, host_event::confirm{7, "rm -rf /", std::nullopt, "/w/old", "/w/old", false});
  EXPECT_EQ(manager().state().connectedFolders, Strings{"/w/new"});
  EXPECT_FALSE(modals.has_modal());

  // Its exited still counts, and does not touch the current host.
  deliver(2, host_event::exited{0});
  // An exit is matched by its generation: 2 leaves the live set, while the running host and its
  // folders stay as they are.
  EXPECT_EQ(manager().liveGenerations(), std::set<std::int64_t>{3});
  EXPECT_TRUE(manager().host_running());
  EXPECT_EQ(manager().state().connectedFolders, Strings{"/w/new"});
}

TEST_F(HelperManagerTest, TheCurrentHostExitingByItselfClearsTheFoldersAndStartsNothing) {
  manager().connect("/w/a");
  deliver(1, host_event::connected{"/w/a"});
  deliver(1, host_event::exited{101});
  EXPECT_FALSE(manager().host_running());
  EXPECT_TRUE(manager().liveGenerations().empty());
  EXPECT_EQ(manager().state().statusText, t("status.helperExited"));
  EXPECT_TRUE(manager().state().connectedFolders.empty());
  // Longer than the 12 s a restart may wait, so a restart left pending by mistake would show up as
  // a second start.
  executor.advance(20s);
  EXPECT_EQ(starts.size(), 1u);

  // Without folders the line stays as it was.
  manager().ensureHelper();
  deliver(2, status(std::nullopt, "idle"));
  deliver(2, host_event::exited{1});
  EXPECT_EQ(manager().state().statusText, t("status.idle"));
}

TEST_F(HelperManagerTest, RestartWaitsForTheOldHostToExitAtMostTwelveSeconds) {
  manager().connect("/w/a");
  deliver(1, host_event::connected{"/w/a"});
  // This folder is known from the event alone and was never passed to `connect`, so it is missing
  // from the remembered list. That lets the check after the restart tell which of the two lists
  // was used.
  deliver(1, host_event::connected{"/w/b"});
  manager().restartHelper();
  EXPECT_TRUE(manager().state().connectedFolders.empty()) << "stopping clears the folders at once";
  executor.advance(3s);
  EXPECT_EQ(starts.size(), 1u) << "the old host is still alive";
  // The restart looks for this event by polling, hence the 100 ms step before the second start is
  // expected.
  deliver(1, host_event::exited{0});
  executor.advance(100ms);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(Strings(log.end() - 2, log.end()), (Strings{"host2: connect /w/a", "host2: connect /w/b"}))
      << "the connected folders, not the remembered ones";

  // A host that never exits: the restart goes on after 12 s.
  manager().restartHelper();
  executor.advance(11900ms);
  EXPECT_EQ(starts.size(), 2u);
  // The wait has now lasted 12.1 s, past the limit. Host 2 still counts as live below, since
  // giving up the wait does not pretend that it exited.
  executor.advance(200ms);
  EXPECT_EQ(starts.size(), 3u);
  EXPECT_EQ(manager().liveGenerations(), (std::set<std::int64_t>{2, 3}));
}

TEST_F(HelperManagerTest, ANewerRestartOrTerminationMakesAWaitingRestartGiveUp) {
  settings.set("lastFolders", Strings{"/w/a"});
  manager().connect("/w/a");
  manager().restartHelper();
  manager().restartHelper();
  // Both restarts are waiting on a host that does not exit, and 13 s takes each of them past its
  // limit. The older one must see that it has been overtaken, or the folder would be connected a
  // second time.
  executor.advance(13s);
  EXPECT_EQ(starts.size(), 2u) << "one reconnect, by the newest restart";
  EXPECT_EQ(log.back(), "host2: connect /w/a");

  manager().restartHelper();
  // Termination has to cancel the waiting restart as well as block new connects; otherwise a host
  // would start in the middle of the quit.
  manager().begin_termination();
  executor.advance(13s);
  EXPECT_EQ(starts.size(), 2u);
  EXPECT_TRUE(manager().terminating());
  manager().connect("/w/b");
  EXPECT_EQ(starts.size(), 2u) << "no host starts while terminating";
}

TEST_F(HelperManagerTest, QuitWaitsForEveryLiveGeneration) {
  manager().connect("/w/a");
  bool replied = false;
  // The supervisor itself plays the hosts' part here: asked to begin termination it sends the
  // shutdown, and it reports a live host until `exited` arrives.
  EXPECT_EQ(termination.should_terminate(manager(), [&] { replied = true; }), TerminateReply::later);
  EXPECT_EQ(log.back(), "host1: shutdown");
  executor.advance(1s);
  EXPECT_FALSE(replied);
  deliver(1, host_event::exited{0});
  executor.advance(100ms);
  EXPECT_TRUE(replied);
}

TEST_F(HelperManagerTest, DisconnectForgetsOnlyFoldersWithTheSameRealPath) {
  real_paths = {{"/home/u/link-to-x", "/home/u/x"}, {"/home/u/./x", "/home/u/x"}};
  // Three of the five entries lead to /home/u/x: the folder itself, the link and the spelling with
  // a dot. /srv/home/u/x guards against matching by the end of the text.
  settings.set("lastFolders", Strings{"/home/u/x", "/srv/home/u/x", "/home/u/link-to-x", "/home/u/./x", "/missing/x"});
  manager().connect("/home/u/x");
  deliver(1, host_event::connected{"/home/u/x"});
  deliver(1, status("/home/u/x", "connected", "x"));
  manager().disconnect("/home/u/link-to-x");
  EXPECT_EQ(log.back(), "host1: disconnect /home/u/link-to-x");
  EXPECT_EQ(manager().lastFolders(), (Strings{"/srv/home/u/x", "/missing/x"}))
      << "a folder that only ends with the same text stays remembered";
  EXPECT_EQ(manager().state().connectedFolders, Strings{"/home/u/x"}) << "the host's disconnected event finishes it";

  manager().disconnect("/home/u/x");
  // The connected list is matched by text. The link did not match the entry above, so that waited
  // for the host's event; the exact path is removed at once, along with its status line.
  EXPECT_TRUE(manager().state().connectedFolders.empty());
  EXPECT_TRUE(manager().state().rootStatus.empty());
  manager().disconnect("/missing/x");
  EXPECT_EQ(manager().lastFolders(), Strings{"/srv/home/u/x"}) << "an unresolvable folder matches its own text";
}

TEST_F(HelperManagerTest, DisconnectAllForgetsEveryFolder) {
  // The older single-folder setting must go too, since it is still read as a remembered folder and
  // would bring /w/legacy back at the next launch.
  settings.set("lastFolder", std::string("/w/legacy"));
  manager().connect("/w/a");
  deliver(1, host_event::connected{"/w/a"});
  manager().disconnectAll();
  EXPECT_EQ(log.back(), "host1: disconnect *");
  EXPECT_TRUE(manager().lastFolders().empty());
  EXPECT_FALSE(settings.contains("lastFolder"));
  EXPECT_TRUE(manager().state().connectedFolders.empty());
}

TEST_F(HelperManagerTest, ReconnectAtLaunchPrefersTheFolderOfTheEnvironment) {
  settings.set("lastFolders", Strings{"/w/a", "/w/b"});
  // The folder from the environment replaces the remembered ones for this launch but is added to
  // their list, so the second launch below connects all three.
  env["QVN_COMPANION_FOLDER"] = "/w/env";
  manager().reconnectIfPossible();
  EXPECT_EQ(log, Strings{"host1: connect /w/env"});
  EXPECT_EQ(manager().lastFolders(), (Strings{"/w/a", "/w/b", "/w/env"}));

  log.clear();
  manager_.reset();
  env.clear();
  manager().reconnectIfPossible();
  EXPECT_EQ(log, (Strings{"host2: connect /w/a", "host2: connect /w/b", "host2: connect /w/env"}));
}

TEST_F(HelperManagerTest, ADevelopmentKeyAloneDoesNotReconnectTheRememberedFolders) {
  secrets.set_stored(std::nullopt);
  dev_key = "sk-dev";
  settings.set("lastFolder", std::string("/w/legacy"));
  // With no stored key the remembered folders are left alone, even though the development key
  // could start a host. A folder named in the environment is an explicit wish and does connect
  // with that key.
  manager().reconnectIfPossible();
  EXPECT_TRUE(starts.empty());
  env["QVN_COMPANION_FOLDER"] = "/w/env";
  manager().reconnectIfPossible();
  EXPECT_EQ(log, Strings{"host1: connect /w/env"});
  // Writing the list carries the legacy folder over into it before the old setting is removed, so
  // no folder is lost.
  EXPECT_EQ(manager().lastFolders(), (Strings{"/w/legacy", "/w/env"}));
  EXPECT_FALSE(settings.contains("lastFolder")) << "writing the list removes the legacy key";
}

// A keyring left locked at login is no "no key": the menu says it is locked and offers to ask
// again; asking again reads the keyring anew and connects what launch would have.
TEST_F(HelperManagerTest, ALockedKeyringIsShownAsLockedAndAskedAgainOnRetry) {
  settings.set("lastFolders", Strings{"/w/a", "/w/b"});
  // A failed read differs from a successful read that finds no key; this one stands for a prompt
  // that was cancelled.
  secrets.fail_reads(kSecretCancelled);
  manager().reconnectIfPossible();
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(manager().state().statusText, t("status.keyringLocked"));
  EXPECT_TRUE(manager().state().keyringLocked);
  EXPECT_EQ(manager().lastFolders(), (Strings{"/w/a", "/w/b"})) << "nothing forgotten";
  const Menu menu = menu_content(manager().state(), false, texts);
  EXPECT_EQ(menu[0].title, f("menu.status", t("status.keyringLocked")));
  EXPECT_EQ(menu[1], (MenuItem{MenuItem::Kind::action, t("menu.retry"), MenuAction::retryKeyring}));

  // A folder chosen meanwhile needs the key too: the keyring is asked again, and still locked.
  manager().connect("/w/c");
  // The failure is not kept as an answer: every attempt that needs the key reads the keyring
  // again.
  EXPECT_EQ(secrets.reads(), 2);
  EXPECT_EQ(manager().state().statusText, t("status.keyringLocked"));

  secrets.fail_reads(std::nullopt);  // the user unlocks it at the next prompt
  // Goes through the menu item rather than the supervisor's method, so the item's action is
  // checked too. One further read serves both folders, and /w/c, refused while locked, is not
  // among them.
  perform_menu_action(menu[1], manager(), {});
  EXPECT_EQ(secrets.reads(), 3);
  EXPECT_FALSE(manager().state().keyringLocked);
  EXPECT_EQ(log, (Strings{"host1: connect /w/a", "host1: connect /w/b"}));
  EXPECT_EQ(starts.at(0).key, "sk-stored");
}

TEST_F(HelperManagerTest, AKeyringThatCannotBeReachedIsNotAMissingKeyEither) {
  secrets.fail_reads(kSecretUnavailable);
  manager().connect("/w/a");
  EXPECT_EQ(manager().state().statusText, t("status.keyringUnavailable"));
  EXPECT_TRUE(manager().state().keyringLocked);
  // The keyring now answers and holds no key. This must replace the unavailable text with the
  // request for a key and clear the mark that offers a retry.
  secrets.fail_reads(std::nullopt);
  secrets.set_stored(std::nullopt);
  manager().connect("/w/a");
  EXPECT_EQ(manager().state().statusText, t("status.apiKeyRequired")) << "the keyring's own answer";
  EXPECT_FALSE(manager().state().keyringLocked);
}

TEST_F(HelperManagerTest, SettingsReadWithTheirDefaultsAndLegacyKeys) {
  EXPECT_EQ(manager().serverAddress(), "http://localhost:52416");
  // An empty address counts as unset, so the default still applies.
  settings.set("server", std::string(""));
  EXPECT_EQ(manager().serverAddress(), "http://localhost:52416");
  settings.set("backend", std::string("http://old"));
  // Writing the server removes the older `backend` setting, leaving one place that holds the
  // address.
  manager().set_server_address("https://svc.example");
  EXPECT_EQ(manager().serverAddress(), "https://svc.example");
  EXPECT_FALSE(settings.contains("backend"));
  EXPECT_FALSE(manager().browserEnabled());
}

TEST_F(HelperManagerTest, TheBrowserSwitchRestartsTheHostOnlyWhenItChanges) {
  manager().connect("/w/a");
  deliver(1, host_event::connected{"/w/a"});
  deliver(1, host_event::browserControl{true});
  // Off is already the default, so this changes nothing, and the log still holds just the first
  // connect.
  manager().setBrowserEnabled(false);
  EXPECT_EQ(log.size(), 1u);
  // A host gets the browser setting in its start configuration, so a change needs a new host. The
  // browser control reported by the old one is cleared at once, before that host has exited.
  manager().setBrowserEnabled(true);
  EXPECT_FALSE(manager().state().browserUserControl);
  EXPECT_EQ(settings.flag("browserEnabled"), true);
  deliver(1, host_event::exited{0});
  executor.advance(100ms);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_TRUE(starts[1].config.browserEnabled);
  EXPECT_EQ(log.back(), "host2: connect /w/a");
}

TEST_F(HelperManagerTest, TheChosenFolderIsConnectedAndACancelledChooserConnectsNothing) {
  manager().chooseFolderAndConnect();
  executor.run_ready();
  EXPECT_EQ(modals.open_name(), "chooser: " + t("panel.title"));
  // Zero is not the chooser's OK code, so nothing is connected and no host is started.
  modals.answer(0);
  EXPECT_TRUE(starts.empty());

  manager().chooseFolderAndConnect();
  executor.run_ready();
  *presenter.chooser_target = "/w/picked";
  // The target has to be filled in before this answer, because the folder is read and connected
  // while the answer is handled.
  modals.answer(kPanelOk);
  EXPECT_EQ(log, Strings{"host1: connect /w/picked"});

  manager().chooseFolderAndConnect();
  // The chooser is queued but not yet open when the quit is asked for, so it is aborted unseen;
  // the count of 2 comes from the two choosers above.
  termination.request();
  executor.run_ready();
  EXPECT_EQ(modals.shown().size(), 2u) << "no chooser after a quit request";
}

TEST_F(HelperManagerTest, AConfirmationIsAnsweredToItsHostWithTheChosenAnswer) {
  // One row per button or way of closing; `buttons` is the number of buttons the prompt must offer
  // for that sandbox and task.
  struct Case {
    bool sandbox;
    std::optional<std::string> task;
    int response;
    ffi::ConfirmChoice choice;
    std::size_t buttons;
  };
  // "All" needs both the sandbox and a task. With either missing there are two buttons, and
  // `kConfirmSecond` changes from "all" to "no", so reading the code without regard to the prompt
  // would approve what the user denied. Closing the window or aborting it also counts as "no".
  const std::vector<Case> cases = {
      {true, "t1", kConfirmRun, ffi::ConfirmChoice::yes, 3},
      {true, "t1", kConfirmSecond, ffi::ConfirmChoice::all, 3},
      {true, "t1", kConfirmThird, ffi::ConfirmChoice::no, 3},
      {false, "t1", kConfirmSecond, ffi::ConfirmChoice::no, 2},  // the deny button of two
      {true, std::nullopt, kConfirmSecond, ffi::ConfirmChoice::no, 2},
      {true, "t1", 0, ffi::ConfirmChoice::no, 3},  // closed with Escape
      {true, "t1", kModalAbort, ffi::ConfirmChoice::no, 3},
  };
  manager().ensureHelper();
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    // A new id for each row shows that the answer goes back under the id of its own request, not
    // an earlier one.
    deliver(1, host_event::confirm{++id, "make test", c.task, "/w/a", "/w/a", c.sandbox});
    executor.run_ready();
    ASSERT_EQ(modals.open_name(), "confirm");
    EXPECT_EQ(presenter.prompts.back().buttons.size(), c.buttons) << id;
    modals.answer(c.response);
    EXPECT_EQ(log.back(), "host1: answer " + std::to_string(id) + " " + std::to_string(static_cast<int>(c.choice)));
  }
}

TEST_F(HelperManagerTest, ConfirmationsWaitInTurnAndAQuitAnswersNo) {
  manager().ensureHelper();
  deliver(1, host_event::confirm{1, "one", std::nullopt, "/w", "/w", true});
  deliver(1, host_event::confirm{2, "two", std::nullopt, "/w", "/w", true});
  executor.run_ready();
  EXPECT_EQ(modals.shown().size(), 1u);
  termination.request();
  executor.run_ready();
  EXPECT_EQ(modals.aborts(), 1);
  // The trailing 3 is the number of `ConfirmChoice::no`. Both requests get an answer, so the host
  // is not left waiting for the one whose window did not open.
  EXPECT_EQ(log, (Strings{"host1: answer 1 3", "host1: answer 2 3"}));
  EXPECT_EQ(modals.shown().size(), 1u) << "the second is answered without being shown";
}

TEST_F(HelperManagerTest, AConfirmationOfAHostThatHasGoneIsShownButAnsweredToNobody) {
  manager().ensureHelper();
  deliver(1, host_event::confirm{1, "one", std::nullopt, "/w", "/w", true});
  // The host exits after its question was queued but before the window opens. The window still
  // appears, and its answer finds no host to go to, so the log stays empty.
  deliver(1, host_event::exited{0});
  executor.run_ready();
  ASSERT_TRUE(modals.has_modal());
  modals.answer(kConfirmRun);
  EXPECT_TRUE(log.empty());
}

TEST_F(HelperManagerTest, NotificationsCarryTheirTaskPage) {
  manager().ensureHelper();
  deliver(1, host_event::endpoints{"http://b", "https://web.example", true});
  deliver(1, host_event::approvalPending{"T1", "exec", "/w"});
  deliver(1, host_event::approvalPending{"T2", "ask_human", "/w"});
  // The end of a task first withdraws its pending approval notice, then posts its own under the
  // bare task id.
  deliver(1, host_event::taskEnd{"T1", "/w"});
  deliver(1, host_event::taskEnd{std::nullopt, "/w"});
  deliver(1, host_event::approvalPending{"a/../b&x=1#f", "exec", "/w"});
  ASSERT_EQ(notifier.calls.size(), 6u);
  EXPECT_EQ(Strings(notifier.calls.begin(), notifier.calls.begin() + 4),
            (Strings{"post approval-T1", "post approval-T2", "remove approval-T1", "post T1"}));
  // `posted` holds posts alone, without the removal: the approvals of T1 and T2, the end of T1,
  // the end without a task, and the approval with the odd id, as 0 to 4.
  const auto& n = notifier.posted;
  EXPECT_EQ(n[0], (Notification{"approval-T1", t("notify.approval.title"), f("notify.approval.body", "exec"), true,
                                "https://web.example/agent-tasks?task=T1"}));
  EXPECT_EQ(n[1].title, t("notify.question.title"));
  EXPECT_EQ(n[1].body, t("notify.question.body"));
  EXPECT_EQ(n[2], (Notification{"T1", t("notify.taskEnd.title"), t("notify.taskEnd.body"), false,
                                "https://web.example/agent-tasks?task=T1"}));
  // Without a task id the notification opens the web address itself and gets a random identifier,
  // so it does not replace another one.
  EXPECT_EQ(n[3].url, "https://web.example");
  EXPECT_EQ(n[3].identifier.size(), 36u) << "a fresh UUID: " << n[3].identifier;
  // The id is percent-encoded: a bare `&` would begin another parameter and a bare `#` would cut
  // the rest off as a fragment.
  EXPECT_EQ(n[4].url, "https://web.example/agent-tasks?task=a%2F..%2Fb%26x%3D1%23f");
  // Three approvals and two task ends ask for a refresh; the `endpoints` event does not.
  EXPECT_EQ(task_refreshes, 5);
  EXPECT_EQ(manager().taskUrl(std::nullopt), std::nullopt);
}

TEST_F(HelperManagerTest, WebPagesUseTheResolvedAddressOfTheCurrentServerOnly) {
  settings.set("server", std::string("http://127.0.0.1:5000"));
  web_urls = {{"http://127.0.0.1:5000", "http://127.0.0.1:5001"}, {"https://other.example", "https://web.other"}};
  EXPECT_EQ(manager().taskUrl("T"), "http://127.0.0.1:5000/agent-tasks?task=T") << "the server until resolved";

  // The address is looked up for the server given here, which is not the configured one, so the
  // page opens but the result must not become the state's web address.
  manager().openApiAccess("https://other.example");
  run_background();
  EXPECT_EQ(opener.opened, Strings{"https://web.other/api-access"});
  EXPECT_EQ(manager().state().resolvedWebUrl, std::nullopt) << "another server's answer is not kept";

  manager().openWeb();
  run_background();
  EXPECT_EQ(opener.opened.back(), "http://127.0.0.1:5001");
  EXPECT_EQ(manager().state().resolvedWebUrl, "http://127.0.0.1:5001");
  manager().openWeb();
  EXPECT_TRUE(background.empty()) << "a known address needs no resolution";
  // One lookup for each server so far; the second `openWeb` used the kept address.
  EXPECT_EQ(resolved.size(), 2u);

  // An answer that arrives after the server changed is not kept either.
  manager().forget_web_url();
  manager().openWeb();
  // The server changes between the start of the lookup and its answer. The answer belongs to port
  // 5000 and is compared with the server now set, so it is dropped.
  settings.set("server", std::string("http://127.0.0.1:6000"));
  run_background();
  EXPECT_EQ(manager().state().resolvedWebUrl, std::nullopt);
}

TEST_F(HelperManagerTest, OnlyHttpAndHttpsAddressesAreOpened) {
  settings.set("server", std::string("file:///etc/passwd"));
  manager().openWeb();
  run_background();
  EXPECT_TRUE(opener.opened.empty());
  manager().ensureHelper();
  // An address reported by a host goes through the same scheme check as one from the settings. It
  // is already resolved, so `openWeb` decides at once and needs no background run.
  deliver(1, host_event::endpoints{"x", "javascript:alert(1)", true});
  manager().openWeb();
  EXPECT_TRUE(opener.opened.empty());
  manager().openApiAccess("not an address");
  run_background();
  EXPECT_TRUE(opener.opened.empty());
}

TEST_F(HelperManagerTest, EventsQueuedForASupervisorThatHasGoneAreDropped) {
  manager().ensureHelper();
  // Keeps the listener as a host would, so that it outlives the supervisor.
  auto listener = starts[0].listener;
  listener->onEvent(host_event::connected{"/w/a"});
  manager_.reset();
  executor.run_ready();  // the queued event finds the supervisor gone
  // Covers the second order: the first event was queued before the supervisor went, this one is
  // sent afterwards. Neither may reach the destroyed object or leave work pending.
  listener->onEvent(host_event::exited{0});
  executor.run_ready();
  EXPECT_EQ(executor.pending(), 0u);
}

TEST_F(HelperManagerTest, ObserversHearOfEveryChange) {
  int changes = 0;
  manager().observe([&] { ++changes; });
  manager().connect("/w/a");
  const int after_connect = changes;
  // Lower bounds on purpose: a single action may notify more than once, and observers can rely on
  // hearing of a change but not on the number of calls.
  EXPECT_GE(after_connect, 1);
  deliver(1, host_event::connected{"/w/a"});
  EXPECT_GT(changes, after_connect);
}

}  // namespace
}  // namespace qvn::app
