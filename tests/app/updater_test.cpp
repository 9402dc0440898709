#include "app/updater.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "app/update_manifest.hpp"
#include "app/update_recovery.hpp"
#include "app/update_script.hpp"
#include "app/update_verify.hpp"
#include "support/child_process.hpp"
#include "support/fake_modals.hpp"
#include "support/installed_copy.hpp"
#include "support/signing_key.hpp"
#include "support/stalling_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/update_server.hpp"
#include "support/virtual_executor.hpp"

namespace qvn::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "qk-77c1d0e5a9-updater-secret";
const std::string kSaysUp = "[ -n \"${QVN_UPDATE_MARK:-}\" ] && echo 2.0.0 >\"$QVN_UPDATE_MARK\"\n";
constexpr const char* kImage = "Quorvane-Code-2.0.0.tar.gz";

using test::write_file;

// Hosts that are alive until stopped, or for a while after (`linger` polls).
class FakeHosts : public QuitHosts {
 public:
  bool any_live() const override { return live; }
  void begin_termination() override {
    ++stops;
    if (!linger) live = false;
  }
  bool live = true;
  bool linger = false;
  int stops = 0;
};

// One updater on a virtual clock with the modal queue, a server serving "latest", the image and
// its signature, an installed copy in a temporary home, and the old application's process (a
// stand-in that the quit ends).
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = tmp_ / "srv";
    copy_.install(program("old"));
    publish(image(std::string(kImageFolder)));
    server_ = std::make_unique<test::UpdateServer>(srv_);
  }

  // A program that records its start, any process that shows the key in its arguments or
  // environment, and the key handed over through the FIFO.
  std::string program(const std::string& version, const std::string& tail = "") const {
    return "#!/bin/bash\n"
           "d=" + shell_word(record_.string()) + "\n"
           "grep -lsF -f \"$d/needle\" /proc/[0-9]*/cmdline /proc/[0-9]*/environ >\"$d/leaks\" 2>/dev/null\n"
           "kh=" + shell_word((support_ / "key-handoff").string()) + "\n"
           "if [ -p \"$kh\" ]; then timeout 2 cat -- \"$kh\" >>\"$d/key\"; fi\n"
           "echo " + version + " >>\"$d/launched\"\n" + tail;
  }

  // A tar image of `folder` holding the new program, which says it is up as version 2.0.0 unless
  // `tail` replaces that.
  std::string image(const std::string& folder, const std::string& tail = kSaysUp) const {
    const fs::path out = tmp_ / "image.tar";
    copy_.image(out, folder, program("new", tail));
    return tmp_.read(out);
  }

  // Serves the image with its signed manifest (of `version`) and an answer naming it as 2.0.0 (with
  // its digest unless given).
  void publish(const std::string& bytes, std::optional<std::string> digest = std::nullopt,
               const test::SigningKey* signer = nullptr, const std::string& version = "2.0.0") {
    const fs::path file = write_image(bytes);
    const std::string sha = *update_verify::sha256_hex(file);
    const UpdateManifest manifest{std::string(kReleaseMember), version, kImage, bytes.size(), sha};
    const fs::path text = tmp_.write(file.string() + ".manifest", manifest.text());
    write_file(file.string() + ".manifest.sig", (signer ? *signer : publisher_).sign(text));
    answer(R"({"data":{"macos":{"version":"9.0.0","file":"Quorvane-Code-9.0.0.dmg","sha256":")" + sha +
           R"("},"linux-x86_64":{"version":"2.0.0","file":")" + std::string(kImage) + R"(","sha256":")" +
           digest.value_or(sha) + R"("}}})");
  }
  fs::path write_image(const std::string& bytes) {
    const fs::path file = srv_ / "api/desktop/download" / kImage;
    write_file(file, bytes);
    return file;
  }
  void answer(const std::string& json) { write_file(srv_ / "api/desktop/latest", json); }

  Updater& updater() {
    if (!updater_) {
      UpdaterDeps deps{executor_, *termination_, hosts_, [this] { ++restarts_; }, texts_,
                       [this](const std::string& message, const std::string& informative,
                              const std::vector<std::string>& buttons) {
                         std::string name = message + " | " + informative;
                         for (const auto& b : buttons) name += " [" + b + "]";
                         return modals_.modal(name);
                       },
                       [](std::function<void()> work) { work(); },
                       [this](const std::string& name) -> std::optional<std::string> {
                         const auto it = env_.find(name);
                         if (it == env_.end()) return std::nullopt;
                         return it->second;
                       },
                       "1.0.0", bundle_, [this](const fs::path&) { return writable_; }, support_ / "updates",
                       key_, swap_,
                       [] { return std::optional<std::string>(kKey); }, support_ / "key-handoff",
                       process_id_.value_or(static_cast<long>(old_.pid())), spawn_, [this] { return seconds_; },
                       UpdaterTimes{50ms, 12000ms, 100ms, 2000ms, 3000ms, 300ms, 2000ms}};
      updater_ = std::make_unique<Updater>(std::move(deps));
    }
    return *updater_;
  }

  // The real detached start, with the test's zenity on the PATH and the temporary home.
  std::function<std::optional<std::string>(const update_launch::ScriptStart&)> spawn_ =
      [this](update_launch::ScriptStart start) {
        start.environment.emplace_back("PATH", shims_.string() + ":/usr/bin:/bin");
        start.environment.emplace_back("HOME", home_.string());
        ++spawns_;
        return update_launch::spawn_detached(start);
      };

  // Lets background answers and due work run (the requests ran inline).
  void settle() { executor_.run_ready(); }

  std::string open() const { return modals_.open_name().value_or("(none)"); }
  std::string waitFor(const fs::path& file, std::chrono::seconds limit = 20s) const {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      const std::string text = tmp_.read(file);
      if (!text.empty()) return text;
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }
  std::string log() const { return tmp_.read(support_ / "updates" / Updater::log_name(seconds_, old_.pid())); }
  // The old version's next start: an updater of its own, whose launch shows what the script logged.
  std::string nextStart() {
    updater_.reset();
    termination_ = freshTermination();
    updater().scheduleStartupCheck("http://127.0.0.1:1");
    settle();
    const std::string shown = open();
    if (modals_.open_name()) modals_.answer(1000);
    updater_.reset();
    return shown;
  }
  // Waits for the script's last line.
  std::string scriptEnd() const {
    const auto until = Clock::now() + 20s;
    while (Clock::now() < until) {
      const std::string text = log();
      if (text.find("FAIL: ") != std::string::npos || text.find("OK: ") != std::string::npos) return text;
      std::this_thread::sleep_for(20ms);
    }
    return log();
  }
  // Whether a downloaded image (named for the process that fetched it) is left.
  bool imageLeft() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(support_ / "updates", ec)) {
      if (entry.path().filename().string().starts_with(kImage)) return true;
    }
    return false;
  }

  test::TempDir tmp_;
  test::InstalledCopy copy_{tmp_.path(), kKey};
  const fs::path &home_ = copy_.home, &app_ = copy_.app, &support_ = copy_.support, &record_ = copy_.record,
                 &shims_ = copy_.shims;
  fs::path srv_;
  test::SigningKey publisher_;
  std::unique_ptr<test::UpdateServer> server_;
  test::VirtualExecutor executor_;
  test::FakeModals modals_;
  test::ChildProcess old_{{"sleep", "60"}};
  bool quit_ = false;
  // Made anew for each start of the application.
  std::unique_ptr<AppTermination> freshTermination() {
    return std::make_unique<AppTermination>(executor_, modals_, [this] {
      quit_ = true;
      (void)old_.stop(SIGTERM, 5s);
    });
  }
  std::unique_ptr<AppTermination> termination_ = freshTermination();
  Localizer texts_{{"en"}};
  FakeHosts hosts_;
  int restarts_ = 0;
  int spawns_ = 0;
  long long seconds_ = 1700000000;
  std::map<std::string, std::string> env_;
  std::optional<fs::path> bundle_ = app_from_start();
  bool writable_ = true;
  std::optional<std::string> key_ = publisher_.public_key();
  std::optional<fs::path> swap_ = fs::path(QVN_BIN_DIR) / "qvn-update-swap";
  std::optional<long> process_id_;
  std::unique_ptr<Updater> updater_;

 private:
  // The installed folder's path before SetUp fills `app_`.
  std::optional<fs::path> app_from_start() const { return tmp_ / "home/.local/opt/Quorvane Code.app"; }
};

constexpr const char* kQuestion =
    "Quorvane Code 2.0.0 is available (you have 1.0.0). | The application quits, installs the update and starts "
    "again. [Install] [Later]";

TEST_F(UpdaterTest, InstallReplacesTheInstalledCopyRelaunchesItAndHandsTheKeyOver) {
  updater().scheduleStartupCheck(server_->address());
  executor_.advance(40ms);
  EXPECT_FALSE(updater().checking());  // not before the start delay
  executor_.advance(10ms);
  settle();
  ASSERT_EQ(open(), kQuestion);
  EXPECT_TRUE(updater().checking());
  modals_.answer(1000);
  settle();
  EXPECT_EQ(hosts_.stops, 1);
  EXPECT_EQ(spawns_, 1);
  EXPECT_TRUE(quit_);
  EXPECT_FALSE(updater().checking());
  // The new version's two trial starts.
  EXPECT_EQ(scriptEnd().find("FAIL"), std::string::npos) << log();
  EXPECT_EQ(tmp_.read(record_ / "launched"), "new\nnew\n") << log();
  EXPECT_EQ(tmp_.read(app_ / "share/marker"), "new");
  EXPECT_EQ(tmp_.read(record_ / "key"), kKey);
  // The key went through standard input and the FIFO only: no process showed it in its
  // arguments or environment while the new version ran, and the log never held it.
  EXPECT_EQ(tmp_.read(record_ / "leaks"), "");
  const std::string text = waitFor(support_ / "updates" / Updater::log_name(1700000000, old_.pid()));
  EXPECT_NE(text.find("OK: updated"), std::string::npos) << text;
  EXPECT_EQ(text.find(kKey), std::string::npos);
  for (const auto until = Clock::now() + 5s; imageLeft() && Clock::now() < until;) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(imageLeft());
  EXPECT_EQ((fs::status(support_ / "updates").permissions() & fs::perms::all), fs::perms::owner_all);
  EXPECT_EQ((fs::status(support_ / "updates" / Updater::log_name(1700000000, old_.pid())).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(restarts_, 0);
}

TEST_F(UpdaterTest, RefusedImagesKeepTheOldCopyAndTheFailureIsShownAfterInstallWasChosen) {
  const test::SigningKey stranger;
  struct Case {
    const char* name;
    std::function<void()> serve;
    std::string message;
  };
  const Case cases[] = {
      {"wrong signature", [&] { publish(image(std::string(kImageFolder)), std::nullopt, &stranger); },
       "The downloaded update is not signed by Quorvane (signature mismatch)."},
      {"wrong digest", [&] { publish(image(std::string(kImageFolder)), std::string(64, 'a')); },
       "The downloaded update is damaged (checksum mismatch)."},
      {"signature missing",
       [&] {
         publish(image(std::string(kImageFolder)));
         fs::remove(srv_ / "api/desktop/download" / (std::string(kImage) + ".manifest.sig"));
       },
       "The downloaded update is not signed by Quorvane (signature mismatch)."},
      {"an older release named newer", [&] { publish(image(std::string(kImageFolder)), std::nullopt, nullptr, "1.0.0"); },
       "The server names version 2.0.0, but the signed release is version 1.0.0; it is not installed."},
      {"image altered after signing",
       [&] {
         publish(image(std::string(kImageFolder)));
         write_image(image("Other.app"));
       },
       "The downloaded update is damaged (checksum mismatch)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    updater().check(server_->address(), false);  // the launch's check
    settle();
    ASSERT_EQ(open(), kQuestion);
    modals_.answer(1000);
    settle();
    EXPECT_EQ(open(), "The update failed | " + c.message);
    modals_.answer(1000);
    EXPECT_FALSE(updater().checking());
    EXPECT_EQ(hosts_.stops, 0);
    EXPECT_EQ(spawns_, 0);
    EXPECT_FALSE(quit_);
    EXPECT_FALSE(imageLeft());
    EXPECT_EQ(tmp_.read(app_ / "share/marker"), "old");
  }
  // Installing without a question (the automatic switch) at launch stays silent.
  env_["QVN_COMPANION_AUTO_UPDATE"] = "1";
  publish(image(std::string(kImageFolder)), std::string(64, 'a'));
  updater().check(server_->address(), false);
  settle();
  EXPECT_EQ(open(), "(none)");
  EXPECT_FALSE(updater().checking());
}

TEST_F(UpdaterTest, AReleaseThatFailsIsUndoneTheOldVersionRunsAndShowsTheScriptsMessageOnce) {
  // The script's failures are each tested on the script; these run through the application to
  // show that its texts reach the script and that the old version shows the outcome at its start.
  struct Case {
    const char* name;
    std::string image;
    std::string message;
  };
  const Case cases[] = {
      {"no folder", image("Other.app"), "The update image holds no application."},
      {"exits at once", image(std::string(kImageFolder), "exit 1\n"),
       "The new version failed its trial run; the previous version was put back."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++seconds_;
    quit_ = false;
    updater_.reset();
    termination_ = freshTermination();
    fs::remove(record_ / "launched");
    publish(c.image);
    env_["QVN_COMPANION_AUTO_UPDATE"] = "1";
    updater().check(server_->address(), true);
    settle();
    EXPECT_TRUE(quit_);
    const std::string text = scriptEnd();
    EXPECT_NE(text.find("FAIL: " + c.message), std::string::npos) << text;
    const auto until = Clock::now() + 10s;
    while (!tmp_.read(record_ / "launched").ends_with("old\n") && Clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(tmp_.read(record_ / "launched").ends_with("old\n")) << text;
    EXPECT_EQ(tmp_.read(app_ / "share/marker"), "old");
    EXPECT_FALSE(imageLeft());
    const fs::path logPath = support_ / "updates" / Updater::log_name(seconds_, old_.pid());
    EXPECT_EQ(nextStart(), "The update failed | " + c.message + "\n\nLog: " + logPath.string());
    EXPECT_EQ(nextStart(), "(none)");  // shown once
  }
}

TEST_F(UpdaterTest, WhatEachAnswerShows) {
  struct Case {
    const char* name;
    std::string answer;  // empty: the server has no answer (404 with an HTML page)
    bool interactive;
    std::string shown;
  };
  const Case cases[] = {
      {"none, menu", R"({"data":{"linux-x86_64":{"version":"2.0.0","file":"x/Quorvane-Code-2.tar","sha256":""}}})", true,
       "No update available | No update is offered for version 1.0.0."},
      {"none, launch", R"({"data":{}})", false, "(none)"},
      {"no data, menu", R"({"error":"not found"})", true, "No update available | No update is offered for version 1.0.0."},
      {"only another platform's release, menu", R"({"data":{"macos":{"version":"2.0.0","file":"Quorvane-Code-2.dmg","sha256":")" +
                                                    std::string(64, 'A') + R"("}}})",
       true, "No update available | No update is offered for version 1.0.0."},
      {"up to date, menu", R"({"data":{"linux-x86_64":{"version":"1.0.0","file":"Quorvane-Code-1.0.0.tar","sha256":")" +
                               std::string(64, 'A') + R"("}}})",
       true, "Quorvane Code is up to date | Version 1.0.0 is the latest."},
      {"up to date, launch", R"({"data":{"linux-x86_64":{"version":"0.9","file":"Quorvane-Code-0.9.tar","sha256":")" +
                                 std::string(64, 'A') + R"("}}})",
       false, "(none)"},
      {"not JSON, launch", "<html>", false, "(none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.answer);
    updater().check(server_->address(), c.interactive);
    settle();
    EXPECT_EQ(open(), c.shown);
    if (modals_.open_name()) modals_.answer(1000);
    EXPECT_FALSE(updater().checking());
  }
  // Addresses that are refused before any request.
  updater().check("http://example.com", true);
  settle();
  EXPECT_EQ(open(), "The update failed | Updates are fetched only over HTTPS or from this computer.");
  modals_.answer(1000);
  updater().check("http://127.0.0.1:1", true);  // nothing listens
  settle();
  EXPECT_NE(open().find("The update failed | "), std::string::npos);
  modals_.answer(1000);
  updater().check("http://example.com", false);
  settle();
  EXPECT_EQ(open(), "(none)");
  EXPECT_FALSE(updater().checking());
}

TEST_F(UpdaterTest, NothingIsDownloadedOrStoppedWhenThisCopyCannotBeReplaced) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string shown;
  };
  const Case cases[] = {
      {"not installed", [this] { bundle_.reset(); },
       "The update failed | This copy does not run from an installed “.app” folder and cannot update itself."},
      {"read-only folder", [this] { writable_ = false; },
       "Quorvane Code 2.0.0 is available (you have 1.0.0). | The installation folder is not writable. Install the "
       "new version by hand."},
      {"no exchange helper", [this] { swap_.reset(); },
       "The update failed | This copy does not run from an installed “.app” folder and cannot update itself."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bundle_ = app_;
    writable_ = true;
    key_ = publisher_.public_key();
    swap_ = fs::path(QVN_BIN_DIR) / "qvn-update-swap";
    updater_.reset();
    c.arrange();
    env_["QVN_COMPANION_AUTO_UPDATE"] = "1";
    updater().check(server_->address(), true);
    settle();
    EXPECT_EQ(open(), c.shown);
    modals_.answer(1000);
    EXPECT_FALSE(updater().checking());
    EXPECT_FALSE(fs::exists(support_ / "updates"));
    EXPECT_EQ(hosts_.stops, 0);
    EXPECT_EQ(spawns_, 0);
  }
  // At launch the read-only note shows too; a copy that is not installed says nothing.
  swap_ = fs::path(QVN_BIN_DIR) / "qvn-update-swap";
  updater_.reset();
  writable_ = false;
  updater().check(server_->address(), false);
  settle();
  EXPECT_NE(open().find("not writable"), std::string::npos);
  modals_.answer(1000);
}

TEST_F(UpdaterTest, ARunningDownloadShowsHowFarItGotCanBeCancelledAndAStalledOneEndsAtItsIdleLimit) {
  // The background work waits until the test runs it.
  std::vector<std::function<void()>> pending;
  const auto runPending = [&pending] {
    auto work = std::move(pending);
    pending.clear();
    for (auto& w : work) w();
  };
  updater_.reset();
  UpdaterDeps deps{executor_, *termination_, hosts_, [] {}, texts_,
                   [this](const std::string& message, const std::string& informative,
                          const std::vector<std::string>& buttons) {
                     std::string name = message + " | " + informative;
                     for (const auto& b : buttons) name += " [" + b + "]";
                     return modals_.modal(name);
                   },
                   [&pending](std::function<void()> work) { pending.push_back(std::move(work)); },
                   [](const std::string& name) -> std::optional<std::string> {
                     if (name == Updater::kAutoUpdateVariable) return "1";
                     return std::nullopt;
                   },
                   "1.0.0", app_, [](const fs::path&) { return true; }, support_ / "updates", key_, swap_,
                   [] { return std::optional<std::string>(); }, std::nullopt, 0, spawn_, [] { return 1LL; },
                   UpdaterTimes{50ms, 12000ms, 100ms, 2000ms, 3000ms, 300ms, 2000ms}};
  Updater updater(std::move(deps));
  updater.check(server_->address(), false);
  runPending();  // the answer
  settle();
  ASSERT_EQ(pending.size(), 1U);  // the download waits
  updater.check(server_->address(), true);  // the menu's check while it runs
  settle();
  EXPECT_EQ(open(), "Downloading Quorvane Code 2.0.0… | 0.0 of 0.0 MB received. [Cancel Download] [Continue]");
  updater.check(server_->address(), true);
  settle();
  EXPECT_EQ(modals_.shown().size(), 1U);  // shown once at a time
  modals_.answer(1000);  // cancel
  runPending();
  settle();
  EXPECT_EQ(open(), "(none)");  // a cancelled download shows no failure
  EXPECT_FALSE(updater.checking());
  EXPECT_EQ(spawns_, 0);
  EXPECT_TRUE(fs::is_empty(support_ / "updates"));  // no partial file

  // A server that stops sending: the failure names the idle limit, in the user's language.
  const test::StallingPeer stalled("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{");
  updater.check(stalled.address(), true);
  runPending();
  settle();
  EXPECT_EQ(open(), "The update failed | The download stopped: nothing arrived for 2 seconds.");
  modals_.answer(1000);
  EXPECT_FALSE(updater.checking());
}

TEST_F(UpdaterTest, ABuildWithoutAKeyNeverAsksTheServerAndTheMenuSaysUpdatesAreOff) {
  key_.reset();
  env_["QVN_COMPANION_AUTO_UPDATE"] = "1";
  // Nothing listens here: any request would show a failure.
  updater().scheduleStartupCheck("http://127.0.0.1:1");
  executor_.advance(1000ms);
  settle();
  EXPECT_EQ(open(), "(none)");
  EXPECT_FALSE(updater().checking());
  updater().check("http://127.0.0.1:1", true);
  settle();
  EXPECT_EQ(open(),
            "Updates are off | This build was made without the key that updates are signed with, so it does not look "
            "for updates. Install new versions by hand.");
  modals_.answer(1000);
  EXPECT_FALSE(updater().checking());
  EXPECT_FALSE(fs::exists(support_ / "updates"));
}

TEST_F(UpdaterTest, OnlyTheExactAutomaticSwitchSkipsTheQuestionAndAWaitingQuestionBlocksASecondCheck) {
  env_["QVN_COMPANION_AUTO_UPDATE"] = "true";
  updater().check(server_->address(), false);
  settle();
  ASSERT_EQ(open(), kQuestion);
  // The menu's check while the question waits does nothing.
  updater().check(server_->address(), true);
  settle();
  EXPECT_EQ(modals_.shown().size(), 1U);
  modals_.answer(1001);  // Later
  EXPECT_FALSE(updater().checking());
  EXPECT_EQ(spawns_, 0);
  EXPECT_FALSE(imageLeft());
  // A quit request aborts the question: nothing is installed.
  updater().check(server_->address(), true);
  settle();
  ASSERT_EQ(open(), kQuestion);
  termination_->request();
  settle();
  EXPECT_EQ(modals_.aborts(), 1);
  EXPECT_FALSE(updater().checking());
  EXPECT_EQ(spawns_, 0);
}

TEST_F(UpdaterTest, AFailedStartRestartsTheHostsAndLiveHostsAreWaitedForAtMostTheBound) {
  env_["QVN_COMPANION_AUTO_UPDATE"] = "1";
  spawn_ = [this](const update_launch::ScriptStart& start) -> std::optional<std::string> {
    ++spawns_;
    EXPECT_EQ(start.key, kKey);
    EXPECT_TRUE(fs::exists(start.script));
    return std::string("/bin/bash: No such file or directory");
  };
  hosts_.linger = true;
  updater().check(server_->address(), true);
  settle();
  EXPECT_EQ(hosts_.stops, 1);
  executor_.advance(11900ms);
  EXPECT_EQ(spawns_, 0);  // the hosts are still alive
  executor_.advance(200ms);
  EXPECT_EQ(spawns_, 1);  // started after the bound anyway
  EXPECT_EQ(restarts_, 1);
  EXPECT_FALSE(quit_);
  EXPECT_EQ(open(), "The update failed | /bin/bash: No such file or directory");
  modals_.answer(1000);
  EXPECT_FALSE(updater().checking());
  EXPECT_TRUE(imageLeft());  // verified, kept for a later look
}

// Two copies of the application (two processes) that both choose Install in the same second
// never share an image, script, log, record or helper copy; the installed folder's lock is one.
TEST_F(UpdaterTest, TwoCopiesThatBothInstallNeverShareAFile) {
  std::vector<update_launch::ScriptStart> started;
  spawn_ = [&started](const update_launch::ScriptStart& start) -> std::optional<std::string> {
    started.push_back(start);
    return std::nullopt;
  };
  env_["QVN_COMPANION_AUTO_UPDATE"] = "1";
  for (const long pid : {4001L, 4002L}) {
    updater_.reset();
    termination_ = freshTermination();
    process_id_ = pid;
    updater().check(server_->address(), false);
    settle();
  }
  ASSERT_EQ(started.size(), 2U);
  EXPECT_NE(started[0].script, started[1].script);
  const std::string first = tmp_.read(started[0].script), second = tmp_.read(started[1].script);
  for (const char* suffix : {".log'", ".state'", ".swap'", ".1.up'", ".2.up'", ".tar.gz.4001'"}) {
    EXPECT_NE(first.find(suffix), std::string::npos) << suffix;
  }
  EXPECT_NE(second.find(".tar.gz.4002'"), std::string::npos);
  EXPECT_EQ(first.find("4002"), std::string::npos);
  EXPECT_EQ(second.find("4001"), std::string::npos);
  const std::string lock = Updater::lock_name(app_);
  EXPECT_NE(first.find(lock), std::string::npos);
  EXPECT_NE(second.find(lock), std::string::npos);
  for (const char* pid : {"4001", "4002"}) {
    EXPECT_TRUE(fs::exists(support_ / "updates" / (std::string(kImage) + "." + pid))) << pid;
  }
}

// The next start removes what earlier runs left in the update folder, but a run that goes on and
// a failure not shown yet.
TEST(UpdateRecovery, TheNextStartRemovesWhatEarlierRunsLeftBehind) {
  test::TempDir dir;
  const auto put = [&dir](const std::string& name, const std::string& text = "x") { dir.write(name, text); };
  const std::string done = Updater::run_name(100, 1), failed = Updater::run_name(200, 2),
                    unseen = Updater::run_name(300, 3), going = Updater::run_name(400, 4),
                    newest = Updater::run_name(500, 5);
  put("Quorvane-Code-2.0.0.tar.gz.1");
  put("Quorvane-Code-2.0.0.tar.gz.1.part");
  put("image.Xy12Ab/Quorvane Code.app/bin/qvn-companion");
  put(done + ".log", "OK: updated\n");
  put(done + ".1.up");
  put(done + ".swap");
  put(done + ".state");
  put(failed + ".log", "FAIL: shown before\nSHOWN\n");
  put(unseen + ".log", "FAIL: not shown yet\n");
  put(newest + ".log", "Another update of /x is running; this one stops.\n");
  put(Updater::lock_name("/x"));
  update_recovery::remove_leftovers(dir.path());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected{Updater::lock_name("/x"), unseen + ".log", newest + ".log"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);

  // While a run goes on (its script is there), its files and the images stay.
  put(going + ".sh");
  put(going + ".swap");
  put(going + ".state");
  put("Quorvane-Code-2.0.0.tar.gz.4");
  put("Quorvane-Code-2.0.0.tar.gz.4.part");
  update_recovery::remove_leftovers(dir.path());
  for (const std::string& name : {going + ".sh", going + ".swap", going + ".state", std::string("Quorvane-Code-2.0.0.tar.gz.4")}) {
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
  EXPECT_FALSE(fs::exists(dir / "Quorvane-Code-2.0.0.tar.gz.4.part"));
  // The failure not shown yet is taken once and then goes at the next start.
  const auto failure = update_recovery::take_logged_failure(dir.path());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message, "not shown yet");
  EXPECT_FALSE(update_recovery::take_logged_failure(dir.path()));
  update_recovery::remove_leftovers(dir.path());
  EXPECT_FALSE(fs::exists(dir / (unseen + ".log")));
}

}  // namespace
}  // namespace qvn::app

namespace qvn::app {
namespace {

TEST(UpdateLaunch, TheScriptRunsDetachedWithOnlyItsStandardDescriptorsAndTheKeyOnItsInput) {
  test::TempDir tmp;
  const fs::path out = tmp / "out";
  const fs::path script = tmp / "updates/probe.sh";
  ASSERT_FALSE(update_launch::ensure_private_folder(tmp / "updates"));
  EXPECT_EQ((fs::status(tmp / "updates").permissions() & fs::perms::all), fs::perms::owner_all);
  // Folders made on the way are private too (the support folder when the updater makes it first).
  ASSERT_FALSE(update_launch::ensure_private_folder(tmp / "Library/Application Support/Q/updates"));
  for (const char* made : {"Library", "Library/Application Support", "Library/Application Support/Q"}) {
    EXPECT_EQ((fs::status(tmp / made).permissions() & fs::perms::all), fs::perms::owner_all) << made;
  }
  ASSERT_FALSE(update_launch::write_script(
      // No pipeline here: bash would hold the pipe's ends while `ls` looks at its descriptors.
      script, "ls /proc/$$/fd >" + shell_word((tmp / "fds").string()) + "\n"
              "IFS= read -r line\n"
              "{ echo \"key=$line\"; echo \"sid=$(ps -o sid= -p $$ | tr -d ' ') pid=$$\"; echo \"var=$PROBE_VAR\"; } >" + shell_word((tmp / "out.part").string()) + "\n"
              "mv " + shell_word((tmp / "out.part").string()) + " " + shell_word(out.string()) + "\n"));
  EXPECT_EQ((fs::status(script).permissions() & fs::perms::all), fs::perms::owner_all);
  // A descriptor this process leaves inheritable is not passed on.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  ASSERT_FALSE(update_launch::spawn_detached({script, {{"PROBE_VAR", "it's $here"}}, "qk-line"}));
  ::close(leaked);
  std::string text;
  for (int i = 0; i < 500 && text.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    text = tmp.read(out);
  }
  EXPECT_NE(text.find("key=qk-line\n"), std::string::npos) << text;
  EXPECT_NE(text.find("var=it's $here\n"), std::string::npos) << text;
  const auto sid = text.substr(text.find("sid=") + 4, text.find(' ', text.find("sid=")) - text.find("sid=") - 4);
  const auto pid = text.substr(text.find("pid=") + 4, text.find('\n', text.find("pid=")) - text.find("pid=") - 4);
  EXPECT_EQ(sid, pid) << text;  // a session of its own
  EXPECT_EQ(tmp.read(tmp / "fds"), "0\n1\n2\n255\n");  // bash keeps 255 for itself
  // A folder that is a link is refused.
  fs::create_directory_symlink(tmp / "updates", tmp / "linked");
  EXPECT_TRUE(update_launch::ensure_private_folder(tmp / "linked"));
}

}  // namespace
}  // namespace qvn::app
