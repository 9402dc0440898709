/*
 * Exercises the settings form against fake stores, a hand-driven clock and scripted host events. A
 * test types into the form, calls save(), then looks at the form's captions and marks, at the
 * stored address and key, and at the host log and start list. A changed address or key shuts the
 * running host down; the new start shows only after the test delivers the exit event and advances
 * the executor. Time and host events move only when a test moves them, so the order of those calls
 * is part of the scenario.
 */
#include "app/settings_form.hpp"

#include <gtest/gtest.h>

#include "support/fake_supervisor.hpp"

namespace qvn::app {
namespace {

using namespace std::chrono_literals;
using test::Strings;

// Adds the form and two counters to the supervisor world: sessions counts calls of the form's last
// dependency, changes counts notices to its observer.
class SettingsFormTest : public ::testing::Test, public test::SupervisorWorld {
 protected:
  SettingsFormTest() {
    // Both keys exist from the start, so a test can tell an untouched store from one where saving
    // a new address removed backend.
    settings.set("server", std::string("https://svc.example"));
    settings.set("backend", std::string("https://legacy.example"));
  }
  SettingsForm& form() {
    // The form is built on first use, so a test can set dev_key or settings beforehand and have
    // the form start from them. The observer is attached after construction, so changes leaves out
    // whatever happens while the form is built.
    if (!form_) {
      form_ = std::make_unique<SettingsForm>(SettingsFormDeps{manager(), keychain, executor, [this] { ++sessions; }});
      form_->observe([this] { ++changes; });
    }
    return *form_;
  }
  // A connected folder of a running host (host 1).
  void connect_folder() {
    manager().connect("/w/a");
    deliver(1, host_event::connected{"/w/a"});
    // Dropping what connecting logged lets a test compare log with the effects of its own save.
    log.clear();
  }

  int sessions = 0;
  int changes = 0;
  // Null until form() is first called. As a member of the derived class it is destroyed before the
  // SupervisorWorld base, whose manager, keychain and executor the form was given.
  std::unique_ptr<SettingsForm> form_;
};

TEST_F(SettingsFormTest, StartsFromTheStoredValuesButNeverShowsTheDevelopmentKey) {
  dev_key = "sk-dev";
  settings.set("browserEnabled", true);
  EXPECT_EQ(form().apiKey(), "sk-stored");
  EXPECT_EQ(form().server(), "https://svc.example");
  EXPECT_TRUE(form().browserEnabled());
  EXPECT_FALSE(form().saved());
  EXPECT_EQ(form().server_caption(), SettingsForm::ServerCaption::none);
}

TEST_F(SettingsFormTest, ANewAddressIsNormalisedStoredAndRestartsTheHost) {
  connect_folder();
  form().set_server("  https://10.0.0.5:8443/x  ");
  form().save();
  EXPECT_EQ(form().server(), "https://10.0.0.5:8443");
  EXPECT_EQ(settings.text("server"), "https://10.0.0.5:8443");
  EXPECT_FALSE(settings.contains("backend")) << "the legacy key goes with the new address";
  // At this point the log holds the shutdown alone: the new start waits for the old host to exit.
  EXPECT_EQ(log, Strings{"host1: shutdown"});
  EXPECT_EQ(sessions, 1);
  EXPECT_EQ(secrets.writes(), 0) << "the unchanged key is not stored again";
  EXPECT_TRUE(form().saved());
  // The restart needs both steps, the exit event and then 200ms on the executor. starts[0] is the
  // host from connect_folder(), so starts[1] is the reconnect.
  deliver(1, host_event::exited{0});
  executor.advance(200ms);
  ASSERT_EQ(starts.size(), 2u) << "the folder reconnects once the old host is gone";
  EXPECT_EQ(starts[1].config.server, "https://10.0.0.5:8443");
}

// A keyring that answers only when the test says so (an unlock prompt still open).
struct HeldKeyring {
  // Pairs of the keyring work and what follows it, oldest first. They are parked here until
  // answer() runs them.
  std::vector<std::pair<std::function<void()>, std::function<void()>>> calls;
  Keychain::Offload offload() {
    // The function captures this, so the HeldKeyring has to outlive the keychain it is given to.
    return [this](std::function<void()> work, std::function<void()> then) { calls.emplace_back(work, then); };
  }
  void answer() {
    ASSERT_FALSE(calls.empty());
    // The pair is taken out of the queue before it runs, because running it may queue another call
    // and so move the vector's elements.
    auto [work, then] = std::move(calls.front());
    calls.erase(calls.begin());
    work();
    then();
  }
};

TEST_F(SettingsFormTest, ASaveWaitsForTheKeyringAndSaysWhetherItTookTheKey) {
  HeldKeyring held;
  Keychain slow(secrets, held.offload());
  // Building the form already queues a read of the key, which is the call that the first answer()
  // completes.
  SettingsForm f(SettingsFormDeps{manager(), slow, executor, [this] { ++sessions; }});
  EXPECT_EQ(f.apiKey(), "") << "the field is filled once the keyring answers";
  held.answer();
  EXPECT_EQ(f.apiKey(), "sk-stored");

  f.set_api_key("sk-new");
  f.save();
  EXPECT_TRUE(f.waiting());
  EXPECT_FALSE(f.saved());
  f.save();
  EXPECT_EQ(held.calls.size(), 1u) << "a second Save while the first waits does nothing";
  // The refusal is set while the save is still parked. The write happens inside answer(), so it
  // meets the refusal even though save() was called earlier.
  secrets.fail_writes(kSecretLocked);
  held.answer();
  EXPECT_FALSE(f.waiting());
  EXPECT_TRUE(f.key_refused());
  EXPECT_FALSE(f.saved());

  // The next Save waits afresh: the old error is not shown beside "waiting".
  secrets.fail_writes(std::nullopt);
  // The refused key is still in the field, so it goes to the keyring again without being retyped.
  // The loop below drains however many calls this save queues, so the test does not depend on
  // their number.
  f.save();
  EXPECT_TRUE(f.waiting());
  EXPECT_FALSE(f.key_refused());
  while (!held.calls.empty()) held.answer();
  EXPECT_TRUE(f.saved());

  // A key typed before the keyring answered stays in the field.
  Keychain fresh(secrets, held.offload());
  // This form is never saved, so its session callback can be empty.
  SettingsForm early(SettingsFormDeps{manager(), fresh, executor, {}});
  early.set_api_key("sk-typed");
  held.answer();
  EXPECT_EQ(early.apiKey(), "sk-typed");
}

TEST_F(SettingsFormTest, SettingsTheDiskRefusesAreReportedWithTheReasonAndNeverSaved) {
  settings.fail_commits("No space left on device");
  form().set_server("https://other.example");
  form().save();
  EXPECT_EQ(form().write_error(), "No space left on device");
  EXPECT_FALSE(form().saved());
  settings.fail_commits(std::nullopt);
  // The address is still in the field, so the retry needs no second set_server().
  form().save();
  EXPECT_EQ(form().write_error(), std::nullopt);
  EXPECT_TRUE(form().saved());
}

TEST_F(SettingsFormTest, AnInvalidAddressStopsEverything) {
  connect_folder();
  form().set_server("ftp://x");
  form().set_api_key("sk-new");
  form().setBrowserEnabled(true);
  // Taken after the three edits, so the one extra change counted below comes from the rejected
  // save.
  const int before = changes;
  form().save();
  EXPECT_EQ(form().server_caption(), SettingsForm::ServerCaption::invalid);
  EXPECT_EQ(changes, before + 1);
  EXPECT_FALSE(form().saved());
  // Address, key, browser switch and host are checked in turn: the address is validated before
  // anything is written, so a bad one cannot leave half of the form applied.
  EXPECT_EQ(settings.text("server"), "https://svc.example");
  EXPECT_EQ(secrets.stored(), "sk-stored");
  EXPECT_FALSE(manager().browserEnabled());
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(form().server(), "ftp://x") << "the field keeps what was typed";

  // The red caption stays until a Save succeeds, even while a plain remote address is typed.
  form().set_server("http://192.168.0.2:52416");
  EXPECT_EQ(form().server_caption(), SettingsForm::ServerCaption::invalid);
  // Plain http to another machine is a valid address, so this save succeeds and clears invalid.
  // The insecure caption, which invalid had hidden, then appears.
  form().save();
  EXPECT_EQ(form().server_caption(), SettingsForm::ServerCaption::insecure);
}

TEST_F(SettingsFormTest, TheInsecureCaptionFollowsTheTypedText) {
  const std::vector<std::pair<std::string, SettingsForm::ServerCaption>> cases = {
      {"http://192.168.0.2:52416", SettingsForm::ServerCaption::insecure},
      {"  http://Example.com  ", SettingsForm::ServerCaption::insecure},
      {"http://localhost:52416", SettingsForm::ServerCaption::none},
      {"http://[::1]:52416", SettingsForm::ServerCaption::none},
      {"https://192.168.0.2", SettingsForm::ServerCaption::none},
      {"not a url", SettingsForm::ServerCaption::none},
  };
  // No save happens here: the caption is worked out as the text changes, and not a url gives none
  // because only a save reports invalid. One form serves the whole table, so the none rows also
  // show an insecure caption going away.
  for (const auto& [typed, caption] : cases) {
    form().set_server(typed);
    EXPECT_EQ(form().server_caption(), caption) << typed;
  }
}

TEST_F(SettingsFormTest, AnEmptyAddressStoresTheDefaultWhenItDiffers) {
  form().set_server(" \n ");
  form().save();
  EXPECT_EQ(form().server(), "http://localhost:52416");
  EXPECT_EQ(settings.text("server"), "http://localhost:52416");
  EXPECT_EQ(sessions, 1);
}

TEST_F(SettingsFormTest, UnchangedAddressAndKeyOnlyApplyTheBrowserSwitchAndShowTheMarkForTwoSeconds) {
  connect_folder();
  // Trimmed, this equals the stored key, so the save finds no change: no write, no restart, no
  // session call.
  form().set_api_key("  sk-stored\n");
  form().save();
  EXPECT_TRUE(log.empty()) << "no restart";
  EXPECT_EQ(sessions, 0);
  EXPECT_EQ(secrets.writes(), 0);
  EXPECT_EQ(form().apiKey(), "  sk-stored\n") << "the field keeps the key as typed";
  EXPECT_TRUE(form().saved());
  // Counted from save(), the mark still stands at 1999ms and is gone at 2000ms.
  executor.advance(1999ms);
  EXPECT_TRUE(form().saved());
  executor.advance(1ms);
  EXPECT_FALSE(form().saved());

  // Address and key are the same as before, so the shutdown below can come from the switch alone.
  form().setBrowserEnabled(true);
  form().save();
  EXPECT_TRUE(manager().browserEnabled());
  EXPECT_EQ(log, Strings{"host1: shutdown"}) << "the switch restarts the host";
}

TEST_F(SettingsFormTest, ALaterSaveKeepsTheMarkForItsOwnTwoSeconds) {
  form().save();
  // The first save alone would end the mark at 2000ms; the second, at 1500ms, moves the end to
  // 3500ms. The clock reads 2500ms at the first check and 3500ms at the last.
  executor.advance(1500ms);
  form().save();
  executor.advance(1000ms);
  EXPECT_TRUE(form().saved()) << "the first save's end does not clear the second's mark";
  executor.advance(1000ms);
  EXPECT_FALSE(form().saved());
}

TEST_F(SettingsFormTest, AChangedKeyIsStoredTrimmedAndRestartsTheHost) {
  connect_folder();
  form().set_api_key(" sk-new ");
  form().save();
  EXPECT_EQ(secrets.stored(), "sk-new");
  EXPECT_FALSE(form().key_refused());
  EXPECT_EQ(log, Strings{"host1: shutdown"});
  EXPECT_EQ(sessions, 1);
  deliver(1, host_event::exited{0});
  executor.advance(200ms);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].key, "sk-new");
}

TEST_F(SettingsFormTest, AnEmptyKeyFieldDeletesTheStoredKey) {
  // An empty field is a change like another: it asks for deletion, so the stored value becomes
  // nullopt and not an empty text.
  form().set_api_key("");
  form().save();
  EXPECT_EQ(secrets.stored(), std::nullopt);
  EXPECT_TRUE(form().saved());
}

TEST_F(SettingsFormTest, AKeyTheStoreRefusesIsReportedAndNeverShownAsSaved) {
  secrets.fail_writes(app::kSecretLocked);
  form().set_api_key("sk-new");
  form().save();
  EXPECT_TRUE(form().key_refused());
  EXPECT_FALSE(form().saved());
  EXPECT_EQ(secrets.stored(), "sk-stored") << "the old key stays";
  EXPECT_EQ(executor.pending(), 1u) << "only the restart's wait is pending, no end of a mark";

  // The next Save tries again and clears the error once the store takes the key.
  secrets.fail_writes(std::nullopt);
  form().save();
  EXPECT_FALSE(form().key_refused());
  EXPECT_TRUE(form().saved());
  EXPECT_EQ(secrets.stored(), "sk-new");
}

TEST_F(SettingsFormTest, AFolderClosedForItsKeyGetsAFreshTryWithTheSameKey) {
  connect_folder();
  // Address and key stay as they are, and such a save normally leaves the host alone. The folder
  // closed with api_key_revoked is what makes this one restart it.
  deliver(1, status("/w/a", "api_key_revoked"));
  form().save();
  EXPECT_EQ(log, Strings{"host1: shutdown"});
  EXPECT_EQ(sessions, 1);
}

TEST_F(SettingsFormTest, TheApiAccessPageIsThatOfTheTypedAddressElseTheSavedOne) {
  // Only the typed address has an entry here. The saved one has none, so the page is built on the
  // server address itself.
  web_urls["https://typed.example"] = "https://web.typed.example";
  form().set_server(" https://typed.example/x ");
  form().openApiAccess();
  // The page is opened from background work, so this has to run before opener.opened shows
  // anything.
  run_background();
  form().set_server("not an address");
  form().openApiAccess();
  run_background();
  EXPECT_EQ(opener.opened, (Strings{"https://web.typed.example/api-access", "https://svc.example/api-access"}));
}

}  // namespace
}  // namespace qvn::app
