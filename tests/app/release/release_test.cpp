// Releases made by scripts/release from the built programs, with a throw-away key pair, served by
// a local release server and installed by the updater over an installed copy; the real companion
// then runs as the new version through its two trial starts. scripts/release packs the already
// built programs (--from) instead of building them again with the key: a second full build would
// take most of CI's time (its build road is tested with a stand-in for cmake). The key built into
// the packed companion does not matter here; the updater under test holds the throw-away public
// key.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_identity.hpp"
#include "app/update_launch.hpp"
#include "app/update_manifest.hpp"
#include "app/update_script.hpp"
#include "app/update_verify.hpp"
#include "app/updater.hpp"
#include "support/child_process.hpp"
#include "support/command_output.hpp"
#include "support/fake_modals.hpp"
#include "support/signing_key.hpp"
#include "support/temp_dir.hpp"
#include "support/update_server.hpp"
#include "support/virtual_executor.hpp"

namespace qvn::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class StoppedHosts : public QuitHosts {
 public:
  bool any_live() const override { return false; }
  void begin_termination() override {}
};

// The environment of a process, one "NAME=value" per entry.
std::string environment_of(pid_t pid) {
  std::string text;
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  for (std::string entry; std::getline(in, entry, '\0');) text += entry + "\n";
  return text;
}

// Runs scripts/release with the arguments (and "NAME=value" entries added to its environment);
// its exit status and what it printed.
struct Made {
  int status = -1;
  std::string output;
};
Made release(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::string command;
  for (const auto& entry : env) command += entry + " ";
  command += shell_word(std::string(QVN_SOURCE_DIR) + "/scripts/release");
  for (const auto& arg : args) command += " " + shell_word(arg);
  command += " 2>&1; echo \"exit=$?\"";
  const std::string out = test::command_output("bash -c " + shell_word(command));
  const auto at = out.rfind("exit=");
  return {at == std::string::npos ? -1 : std::stoi(out.substr(at + 5)), out.substr(0, at)};
}

class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The built programs as an installed folder holds them (the companion without its debug data).
    fs::create_directories(tree_ / "bin");
    ASSERT_EQ(test::run_program({"strip", "--strip-debug", "-o", (tree_ / "bin/qvn-companion").string(),
                                 (bin_ / "qvn-companion").string()}),
              0);
    for (const char* name : {"qvn-sandbox-exec", "qvn-update-swap"}) fs::copy_file(bin_ / name, tree_ / "bin" / name);
    fs::permissions(tmp_.write(app_ / "bin/qvn-companion", "#!/bin/bash\necho old >>" +
                                                               shell_word((tmp_ / "old-ran").string()) + "\n"),
                    fs::perms::owner_all);
  }

  // The release's companion aborts (SIGABRT) 2 s after its `start`-th start: a wrapper in its
  // place starts the real program and has it aborted.
  void abort_on_start(int start) {
    fs::rename(tree_ / "bin/qvn-companion", tree_ / "bin/qvn-companion.real");
    const std::string count = shell_word((tmp_ / "starts").string());
    fs::permissions(tmp_.write(tree_ / "bin/qvn-companion",
                               "#!/bin/bash\n"
                               "real=\"$(dirname \"$(readlink -f \"$0\")\")/qvn-companion.real\"\n"
                               "[ \"${1:-}\" = --version ] && exec \"$real\" \"$@\"\n"
                               "n=$(($(cat " + count + " 2>/dev/null || echo 0) + 1)); echo $n >" + count + "\n"
                               "[ $n -eq " + std::to_string(start) + " ] && { (sleep 2; kill -ABRT $$) & }\n"
                               "exec \"$real\" \"$@\"\n"),
                    fs::perms::owner_all);
  }

  // Makes the release from the tree, serves it and lets the updater of an older copy install it
  // with the session's environment (and the stored key, if any); the script's log once it ended.
  std::string install(const std::vector<std::pair<std::string, std::string>>& session,
                      std::optional<std::string> key = std::nullopt) {
    const Made made = release({"--key", publisher_.key_file().string(), "--from", tree_.string(), "--out", out_.string()});
    EXPECT_EQ(made.status, 0) << made.output;
    const test::UpdateServer server(out_);
    test::VirtualExecutor executor;
    test::FakeModals modals;
    test::ChildProcess old({"sleep", "60"});
    bool quit = false;
    AppTermination termination(executor, modals, [&] {
      quit = true;
      (void)old.stop(SIGTERM, 5s);
    });
    StoppedHosts hosts;
    const Localizer texts({"en"});
    log_ = support_ / "updates" / Updater::log_name(1700000000, static_cast<long>(old.pid()));
    UpdaterDeps deps{executor, termination, hosts, [] {}, texts,
                     [&modals](const std::string& message, const std::string& informative, const std::vector<std::string>&) {
                       return modals.modal(message + " | " + informative);
                     },
                     [](std::function<void()> work) { work(); },
                     [](const std::string& name) -> std::optional<std::string> {
                       if (name == Updater::kAutoUpdateVariable) return "1";
                       return std::nullopt;
                     },
                     "0.9.0", app_, [](const fs::path&) { return true; }, support_ / "updates", publisher_.public_key(),
                     bin_ / "qvn-update-swap", [key] { return key; }, support_ / "key-handoff",
                     static_cast<long>(old.pid()),
                     [&session](update_launch::ScriptStart start) {
                       start.environment.insert(start.environment.end(), session.begin(), session.end());
                       return update_launch::spawn_detached(start);
                     },
                     [] { return 1700000000LL; }, UpdaterTimes{5000ms, 12000ms, 100ms, 30000ms, 60000ms, 3000ms, 20000ms}};
    Updater updater(std::move(deps));
    updater.check(server.address(), true);
    executor.run_ready();
    EXPECT_TRUE(quit) << modals.open_name().value_or("");
    std::string text;
    for (const auto until = Clock::now() + 120s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      text = tmp_.read(log_);
      if (text.find("OK: ") != std::string::npos || text.find("FAIL: ") != std::string::npos) break;
    }
    return text;
  }

  // The old version's next start: what its updater shows at launch.
  std::string shown_at_next_start() {
    test::VirtualExecutor executor;
    test::FakeModals modals;
    AppTermination termination(executor, modals, [] {});
    StoppedHosts hosts;
    const Localizer texts({"en"});
    UpdaterDeps deps{executor, termination, hosts, [] {}, texts,
                     [&modals](const std::string& message, const std::string& informative, const std::vector<std::string>&) {
                       return modals.modal(message + " | " + informative);
                     },
                     [](std::function<void()> work) { work(); },
                     [](const std::string&) -> std::optional<std::string> { return std::nullopt; }, "0.9.0", app_,
                     [](const fs::path&) { return true; }, support_ / "updates", publisher_.public_key(),
                     bin_ / "qvn-update-swap", [] { return std::optional<std::string>(); }, std::nullopt, 0,
                     [](const update_launch::ScriptStart&) { return std::optional<std::string>(); },
                     [] { return 1LL; }, UpdaterTimes{}};
    Updater updater(std::move(deps));
    updater.scheduleStartupCheck("http://127.0.0.1:1");
    executor.run_ready();
    return modals.open_name().value_or("(none)");
  }

  // A version that failed its trial: the old one is installed and started, nothing is left
  // beside it, and the old version shows the failure at its next start.
  void expect_put_back(const std::string& text) {
    EXPECT_NE(text.find("FAIL: The new version failed its trial run; the previous version was put back."),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("OK: "), std::string::npos) << text;
    for (const auto until = Clock::now() + 10s; !fs::exists(tmp_ / "old-ran") && Clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(fs::exists(tmp_ / "old-ran"));
    EXPECT_NE(tmp_.read(app_ / "bin/qvn-companion").find("echo old"), std::string::npos);
    for (const auto& left : fs::directory_iterator(app_.parent_path())) EXPECT_EQ(left.path(), app_);
    EXPECT_EQ(shown_at_next_start(), "The update failed | The new version failed its trial run; the previous version "
                                     "was put back.\n\nLog: " + log_.string());
  }

  test::TempDir tmp_;
  const test::SigningKey publisher_;
  const fs::path bin_{QVN_BIN_DIR};
  const fs::path tree_ = tmp_ / "tree";
  const fs::path out_ = tmp_ / "out";
  const fs::path home_ = tmp_ / "home";
  const fs::path app_ = home_ / ".local/opt/Quorvane Code.app";
  const fs::path support_ = home_ / "Library/Application Support/QuorvaneCompanion";
  fs::path log_;
};

TEST_F(ReleaseTest, AReleaseMadeByTheScriptInstallsAndTheNewVersionKeepsTheEnvironmentButSecrets) {
  const std::string version(AppIdentity::version());
  // The new version connects a remembered folder with the key handed over, so its host starts.
  const fs::path config = home_ / "my config";
  const fs::path folder = tmp_ / "project";
  fs::create_directories(folder);
  fs::create_directories(tmp_ / "nothing");
  const test::UpdateServer service(tmp_ / "nothing");
  tmp_.write(config / "Quorvane/com.quorvane.code.json",
             nlohmann::json{{"server", service.address()}, {"lastFolders", {folder.string()}}}.dump());
  const std::vector<std::pair<std::string, std::string>> session = {
      {"HOME", home_.string()},
      {"XDG_CONFIG_HOME", config.string()},
      {"XDG_DATA_HOME", (home_ / "my data").string()},
      {"LANG", "ko_KR.UTF-8"},
      {"QT_IM_MODULE", "ibus"},
      {"QT_QPA_PLATFORM", "offscreen"},
      {"JAVA_HOME", "/usr/lib/jvm/default"},
      {"GOPATH", (home_ / "go").string()},
      {"CARGO_HOME", (home_ / ".cargo").string()},
      {"VIRTUAL_ENV", (home_ / "venv").string()},
      {"EDITOR", "vim"},
      {"TMPDIR", (tmp_ / "t").string()},
      {"QVN_COMPANION_API_KEY", "qk-never-passed-on"},
      {"GITHUB_TOKEN", "ghp-never-passed-on"},
  };
  const std::string text = install(session, "qk-handed-over");

  // What the script wrote: the answer's entry of this channel, and the manifest signed with the key.
  const auto answer = nlohmann::json::parse(tmp_.read(out_ / "api/desktop/latest"));
  const auto& entry = answer.at("data").at(std::string(kReleaseMember));
  const std::string file = entry.at("file");
  EXPECT_EQ(entry.at("version"), version);
  const fs::path image = out_ / "api/desktop/download" / file;
  const std::string manifest_text = tmp_.read(image.string() + ".manifest");
  EXPECT_TRUE(update_verify::signature_valid(manifest_text, tmp_.read(image.string() + ".manifest.sig"),
                                             publisher_.public_key()));
  const auto manifest = UpdateManifest::parse(manifest_text);
  ASSERT_TRUE(manifest) << manifest_text;
  EXPECT_EQ(manifest->sha256, update_verify::sha256_hex(image));
  EXPECT_EQ(manifest->size, fs::file_size(image));
  // The public key, for a user who installs the release by hand, checks the manifest.
  EXPECT_EQ(test::run_program({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", (out_ / "release-public.pem").string(),
                               "-rawin", "-in", image.string() + ".manifest", "-sigfile", image.string() + ".manifest.sig"}),
            0);

  // The new version came up twice and says so only then.
  const std::string ok = "OK: updated " + app_.string() + " to " + version + " (process ";
  const auto at = text.find(ok);
  ASSERT_NE(at, std::string::npos) << text;
  const auto first = text.find("The new version started");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("The new version started", first + 1), std::string::npos) << text;
  const pid_t companion = std::stoi(text.substr(at + ok.size()));
  const std::string env = environment_of(companion);
  ::kill(companion, SIGTERM);
  EXPECT_EQ(fs::file_size(app_ / "bin/qvn-companion"), fs::file_size(tree_ / "bin/qvn-companion"));
  EXPECT_FALSE(fs::exists(tmp_ / "old-ran"));
  // Its host started (it holds the instance lock with its owner record).
  EXPECT_NE(tmp_.read(support_ / "instance.lock"), "");
  // The relaunched companion has the user's environment, not the key nor any secret.
  for (const auto& [name, value] : session) {
    const bool passed = env.find(name + "=" + value + "\n") != std::string::npos;
    EXPECT_EQ(passed, name != "QVN_COMPANION_API_KEY" && name != "GITHUB_TOKEN") << name << "\n" << env;
  }
  for (const auto& left : fs::directory_iterator(app_.parent_path())) EXPECT_EQ(left.path(), app_);
  for (int i = 0; i < 100 && ::kill(companion, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
  if (::kill(companion, 0) == 0) ::kill(companion, SIGKILL);
}

TEST_F(ReleaseTest, AReleaseThatAbortsTwoSecondsAfterItStartsLeavesTheOldVersionRunningAndShowsWhy) {
  abort_on_start(1);
  expect_put_back(install({{"HOME", home_.string()}, {"QT_QPA_PLATFORM", "offscreen"}}));
  EXPECT_EQ(tmp_.read(tmp_ / "starts"), "1\n");
}

TEST_F(ReleaseTest, AReleaseThatAbortsOnItsSecondStartLeavesTheOldVersionRunningAndShowsWhy) {
  abort_on_start(2);
  expect_put_back(install({{"HOME", home_.string()}, {"QT_QPA_PLATFORM", "offscreen"}}));
  EXPECT_EQ(tmp_.read(tmp_ / "starts"), "2\n");
}

TEST_F(ReleaseTest, AReleaseIsMadeOnlyWhenItsProgramReportsTheVersionSigned) {
  // Packing a built program under another version is refused, and nothing is written.
  const Made relabelled = release({"--key", publisher_.key_file().string(), "--from", tree_.string(), "--out",
                                   out_.string(), "--version", "9.9.9"});
  EXPECT_NE(relabelled.status, 0);
  EXPECT_NE(relabelled.output.find("reports version " + std::string(AppIdentity::version()) + ", not 9.9.9"),
            std::string::npos)
      << relabelled.output;
  EXPECT_FALSE(fs::exists(out_));

  // Building passes the version to the build; a build that does not take it is refused. A
  // stand-in for cmake records its arguments and installs a program reporting the version it
  // was configured with (or a fixed one).
  const fs::path shims = tmp_ / "shims";
  const std::string args = shell_word((tmp_ / "cmake-args").string());
  for (const bool honours : {true, false}) {
    SCOPED_TRACE(honours ? "a build that takes the version" : "a build that ignores it");
    fs::remove_all(out_);
    fs::permissions(
        tmp_.write(shims / "cmake",
                   "#!/bin/bash\necho \"$*\" >>" + args + "\n"
                   "v=1.0.0\n" +
                       std::string(honours ? "for a; do case $a in -DQVN_VERSION=*) v=${a#-DQVN_VERSION=} ;; esac; done\n"
                                             "[ -f \"$BUILD_DIR/v\" ] && v=$(cat \"$BUILD_DIR/v\")\n"
                                             "case \"$*\" in *-DQVN_VERSION=*) mkdir -p \"$BUILD_DIR\"; echo $v >\"$BUILD_DIR/v\" ;; esac\n"
                                           : "") +
                       "if [ \"$1\" = --install ]; then\n"
                       "  p=$4; mkdir -p \"$p/bin\"; printf '#!/bin/bash\\necho %s\\n' \"$v\" >\"$p/bin/qvn-companion\"\n"
                       "  chmod +x \"$p/bin/qvn-companion\"; cp " + shell_word((bin_ / "qvn-update-swap").string()) +
                       " \"$p/bin/\"\nfi\n"),
        fs::perms::owner_all);
    fs::remove_all(tmp_ / "build");
    const Made built = release({"--key", publisher_.key_file().string(), "--out", out_.string(), "--version", "1.2.0"},
                               {"PATH=" + shims.string() + ":$PATH", "BUILD_DIR=" + (tmp_ / "build").string()});
    EXPECT_NE(tmp_.read(tmp_ / "cmake-args").find("-DQVN_VERSION=1.2.0"), std::string::npos);
    if (honours) {
      EXPECT_EQ(built.status, 0) << built.output;
      EXPECT_EQ(UpdateManifest::parse(tmp_.read(out_ / "api/desktop/download" /
                                                ("Quorvane-Code-1.2.0-" + std::string(kReleaseMember) + ".tar.gz.manifest")))
                    ->version,
                "1.2.0");
    } else {
      EXPECT_NE(built.status, 0);
      EXPECT_NE(built.output.find("reports version 1.0.0, not 1.2.0"), std::string::npos) << built.output;
      EXPECT_FALSE(fs::exists(out_ / "api/desktop/latest"));
    }
  }
}

// An update cut off while the new version was on trial (a power cut, a kill): when the new
// version is started again, it finds the old one beside it, puts it back and runs it instead.
TEST_F(ReleaseTest, AnUpdateCutOffDuringItsTrialIsUndoneWhenTheNewVersionStartsAgain) {
  // The state the cut left: the new version (the real companion) installed, the old one at the
  // stage beside it, and the run's script, helper and record in the update folder.
  const fs::path stage = app_.string() + ".new.Ab12Cd";
  fs::create_directories(stage);
  fs::rename(app_, stage / kImageFolder);
  fs::copy(tree_, app_, fs::copy_options::recursive);
  fs::permissions(tmp_.write(stage / kImageFolder / "bin/qvn-companion",
                             "#!/bin/bash\necho \"old $*\" >>" + shell_word((tmp_ / "old-ran").string()) + "\n"),
                  fs::perms::owner_all);
  const fs::path updates = support_ / "updates";
  fs::create_directories(updates);
  fs::permissions(updates, fs::perms::owner_all);
  const std::string run = Updater::run_name(1700000000, 4242);
  fs::copy_file(bin_ / "qvn-update-swap", updates / (run + ".swap"));
  struct stat st {};
  ASSERT_EQ(::stat(app_.c_str(), &st), 0);
  const std::string id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const ReplaceScriptInputs in{app_.string(), (updates / "Quorvane-Code-2.0.0.tar.gz.4242").string(),
                               (updates / (run + ".log")).string(), updates.string(), 4242, 30, "2.0.0",
                               (updates / (run + ".swap")).string(), (updates / (run + ".1.up")).string(),
                               (updates / (run + ".2.up")).string(), 600, 300, 200,
                               (updates / Updater::lock_name(app_)).string(), (updates / (run + ".state")).string(), id};
  ASSERT_FALSE(update_launch::write_script(updates / (run + ".sh"), compose_replace_script(in)));
  tmp_.write(in.state, "stage " + stage.string() + "\nnew " + id + "\n");

  test::ChildProcess companion({(app_ / "bin/qvn-companion").string(), "--from-the-menu"},
                               {"HOME=" + home_.string(), "LANGUAGE=en", "QT_QPA_PLATFORM=offscreen"});
  for (const auto until = Clock::now() + 20s; !fs::exists(tmp_ / "old-ran") && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  // The old version runs in its place, with the same arguments.
  EXPECT_EQ(tmp_.read(tmp_ / "old-ran"), "old --from-the-menu\n");
  EXPECT_NE(tmp_.read(app_ / "bin/qvn-companion").find("echo"), std::string::npos);
  for (const auto& left : fs::directory_iterator(app_.parent_path())) EXPECT_EQ(left.path(), app_);
  EXPECT_NE(tmp_.read(in.log).find("FAIL: The last update was interrupted; the previous version was kept."),
            std::string::npos)
      << tmp_.read(in.log);
  for (const char* suffix : {".sh", ".state", ".swap"}) EXPECT_FALSE(fs::exists(updates / (run + suffix))) << suffix;
}

}  // namespace
}  // namespace qvn::app
