// The real qvn-companion started on a desktop whose login keyring stayed locked (an automatic
// login): it has the desktop ask for the keyring's password (the real prompt, answered here with
// xdotool as a person would) and then connects the remembered folder with the stored key. A
// dismissed prompt is shown as a locked keyring, not as a missing key, and "Try Again" asks again.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include "app/qt/qt_artefact.hpp"
#include "support/companion_run.hpp"
#include "support/fake_bridge.hpp"
#include "support/locked_keyring.hpp"
#include "support/temp_dir.hpp"
#include "support/x_display.hpp"

namespace qvn::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPassword = "login-password";
constexpr const char* kKey = "sk-from-the-locked-keyring";
// gnome-keyring's prompt, shown by the gcr prompter.
constexpr const char* kPromptTitle = "Unlock Login Keyring";

void screenshot(const std::string& name) {
  const fs::path file = test::artefact(name);
  EXPECT_TRUE(test::x_screenshot(file));
  std::cout << "screenshot: " << file << std::endl;
}

// Types into the prompt as the user does: the password and Return, or Escape to dismiss it.
void answer_prompt(const std::string& keys) {
  const std::string prompt = test::x_window_id(kPromptTitle);
  ASSERT_FALSE(prompt.empty());
  std::this_thread::sleep_for(1s);  // the prompt takes the keyboard once it is drawn
  test::xdotool("windowfocus --sync " + prompt);
  ASSERT_TRUE(test::xdotool(keys));
}

class LockedKeyringE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keyring.ready()) << keyring.failure();
    fs::create_directories(folder);
  }

  test::ChildProcess start() {
    return test::start_companion({work / "home",
                                  bridge.http_url(),
                                  std::nullopt,
                                  std::nullopt,
                                  {"DBUS_SESSION_BUS_ADDRESS=" + keyring.address(), "LANGUAGE=en",
                                   "QVN_HELPER_LOCK_WAIT_MS=0"},
                                  std::nullopt,
                                  {folder.string()}});
  }

  test::LockedKeyring keyring{kPassword, "com.quorvane.code", "api-key", kKey};
  test::FakeBridge bridge{std::string(kKey)};
  test::TempDir work;
  fs::path folder = work / "remembered project";
};

TEST_F(LockedKeyringE2eTest, TheLaunchAsksToUnlockTheKeyringAndThenConnectsTheRememberedFolder) {
  test::ChildProcess companion = start();
  ASSERT_TRUE(test::x_window_shown(kPromptTitle, 30s)) << "the desktop asks for the keyring's password";
  ASSERT_TRUE(test::x_window_shown("Quorvane", 20s)) << "the menu shows meanwhile";
  screenshot("keyring-unlock-prompt.png");
  EXPECT_EQ(bridge.session_count(), 0u) << "nothing connects before the key is known";

  answer_prompt("type --delay 20 '" + std::string(kPassword) + "'");
  ASSERT_TRUE(test::xdotool("key Return"));
  ASSERT_TRUE(bridge.wait_hello(0, 30s)) << "the remembered folder connects with the stored key";
  for (const auto& handshake : bridge.handshakes()) {
    if (handshake.accepted) {
      EXPECT_EQ(handshake.authorization, std::string("Bearer ") + kKey);
    }
  }
  std::this_thread::sleep_for(500ms);  // the menu window redraws
  screenshot("keyring-unlocked-connected.png");
  EXPECT_EQ(companion.stop(SIGTERM, 20s), 0);
}

TEST_F(LockedKeyringE2eTest, ADismissedPromptIsShownAsALockedKeyringAndTryAgainAsksAgain) {
  test::ChildProcess companion = start();
  ASSERT_TRUE(test::x_window_shown(kPromptTitle, 30s));
  // Cancel, the left one of the two buttons in the prompt's lower right corner.
  answer_prompt("getwindowgeometry --shell " + test::x_window_id(kPromptTitle) +
                " | sh -c '. /dev/stdin; xdotool mousemove --window " + test::x_window_id(kPromptTitle) +
                " $((WIDTH - 136)) $((HEIGHT - 20)) click 1'");
  const auto gone = std::chrono::steady_clock::now() + 10s;
  while (!test::x_window_id(kPromptTitle).empty() && std::chrono::steady_clock::now() < gone)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(test::x_window_id(kPromptTitle).empty()) << "the prompt was dismissed";
  std::this_thread::sleep_for(1s);  // the menu window redraws
  screenshot("keyring-dismissed.png");
  EXPECT_EQ(bridge.session_count(), 0u);

  // The menu window's first button, which takes the keyboard as the window does, is "Try Again":
  // the user turns to the window and presses it.
  const std::string menu = test::x_window_id("Quorvane");
  ASSERT_FALSE(menu.empty());
  test::xdotool("windowfocus --sync " + menu);
  ASSERT_TRUE(test::xdotool("key space"));
  ASSERT_TRUE(test::x_window_shown(kPromptTitle, 30s)) << "the keyring is asked again";
  screenshot("keyring-asked-again.png");
  answer_prompt("type --delay 20 '" + std::string(kPassword) + "'");
  ASSERT_TRUE(test::xdotool("key Return"));
  EXPECT_TRUE(bridge.wait_hello(0, 30s)) << "and the remembered folder connects";
  EXPECT_EQ(companion.stop(SIGTERM, 20s), 0);
}

}  // namespace
}  // namespace qvn::app
