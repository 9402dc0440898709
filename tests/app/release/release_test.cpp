// A release made by scripts/release from the built programs, with a throw-away key pair, served
// by a local release server and installed by the updater over an installed copy; the real
// companion then runs as the new version and reports that it started. scripts/release packs the
// already built programs (--from) instead of building them again with the key: a second full
// build would take most of CI's time. The key built into the packed companion does not matter
// here; the updater under test holds the throw-away public key.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app_identity.hpp"
#include "app/update_manifest.hpp"
#include "app/update_script.hpp"
#include "app/update_verify.hpp"
#include "app/updater.hpp"
#include "support/child_process.hpp"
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

TEST(Release, AReleaseMadeByTheScriptInstallsOverAnInstalledCopyAndTheNewVersionReportsItStarted) {
  test::TempDir tmp;
  const test::SigningKey publisher;
  const fs::path bin(QVN_BIN_DIR);
  const std::string version(AppIdentity::version());

  // The built programs as an installed folder holds them (the companion without its debug data).
  const fs::path tree = tmp / "tree";
  fs::create_directories(tree / "bin");
  ASSERT_EQ(test::run_program({"strip", "--strip-debug", "-o", (tree / "bin/qvn-companion").string(),
                               (bin / "qvn-companion").string()}),
            0);
  for (const char* name : {"qvn-sandbox-exec", "qvn-update-swap"}) fs::copy_file(bin / name, tree / "bin" / name);
  const fs::path out = tmp / "out";
  ASSERT_EQ(test::run_program({std::string(QVN_SOURCE_DIR) + "/scripts/release", "--key",
                               publisher.key_file().string(), "--from", tree.string(), "--out", out.string()}),
            0);

  // What it wrote: the answer's entry of this channel, and the manifest signed with the key.
  const auto answer = nlohmann::json::parse(tmp.read(out / "api/desktop/latest"));
  const auto& entry = answer.at("data").at(std::string(kReleaseMember));
  const std::string file = entry.at("file");
  EXPECT_EQ(entry.at("version"), version);
  const fs::path image = out / "api/desktop/download" / file;
  const std::string manifest_text = tmp.read(image.string() + ".manifest");
  EXPECT_TRUE(update_verify::signature_valid(manifest_text, tmp.read(image.string() + ".manifest.sig"),
                                             publisher.public_key()));
  const auto manifest = UpdateManifest::parse(manifest_text);
  ASSERT_TRUE(manifest) << manifest_text;
  EXPECT_EQ(manifest->sha256, update_verify::sha256_hex(image));
  EXPECT_EQ(manifest->sha256, entry.at("sha256"));
  EXPECT_EQ(manifest->size, fs::file_size(image));

  // An installed older copy in a fresh home, and the application that quits for the update.
  const fs::path home = tmp / "home";
  const fs::path app = home / ".local/opt/Quorvane Code.app";
  const fs::path support = home / "Library/Application Support/QuorvaneCompanion";
  fs::permissions(tmp.write(app / "bin/qvn-companion", "#!/bin/bash\necho old >>" +
                                                            shell_word((tmp / "old-ran").string()) + "\n"),
                  fs::perms::owner_all);
  const test::UpdateServer server(out);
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
  const std::vector<std::pair<std::string, std::string>> session = {
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / "my config").string()},
      {"XDG_DATA_HOME", (home / "my data").string()},
      {"LANG", "ko_KR.UTF-8"},
      {"LC_MESSAGES", "ko_KR.UTF-8"},
      {"QT_IM_MODULE", "ibus"},
      {"QT_QPA_PLATFORM", "offscreen"},
      {"QVN_COMPANION_API_KEY", "qk-never-passed-on"},
  };
  UpdaterDeps deps{executor, termination, hosts, [] {}, texts,
                   [&modals](const std::string& message, const std::string& informative, const std::vector<std::string>&) {
                     return modals.modal(message + " | " + informative);
                   },
                   [](std::function<void()> work) { work(); },
                   [](const std::string& name) -> std::optional<std::string> {
                     if (name == Updater::kAutoUpdateVariable) return "1";
                     return std::nullopt;
                   },
                   "0.9.0", app, [](const fs::path&) { return true; }, support / "updates", publisher.public_key(),
                   bin / "qvn-update-swap", [] { return std::optional<std::string>(); }, std::nullopt,
                   static_cast<long>(old.pid()),
                   [&session](update_launch::ScriptStart start) {
                     start.environment.insert(start.environment.end(), session.begin(), session.end());
                     return update_launch::spawn_detached(start);
                   },
                   [] { return 1700000000LL; }, UpdaterTimes{5000ms, 12000ms, 100ms, 30000ms, 60000ms, 3000ms, 20000ms}};
  Updater updater(std::move(deps));
  updater.check(server.address(), true);
  executor.run_ready();
  ASSERT_TRUE(quit) << modals.open_name().value_or("");

  // The script ends once the new version said it is up.
  const fs::path log = support / "updates" / Updater::log_name(1700000000, static_cast<long>(old.pid()));
  std::string text;
  for (const auto until = Clock::now() + 90s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    text = tmp.read(log);
    if (text.find("OK: ") != std::string::npos || text.find("FAIL: ") != std::string::npos) break;
  }
  const std::string ok = "OK: updated " + app.string() + " to " + version + " (process ";
  const auto at = text.find(ok);
  ASSERT_NE(at, std::string::npos) << text;
  const pid_t companion = std::stoi(text.substr(at + ok.size()));
  const std::string env = environment_of(companion);
  ::kill(companion, SIGTERM);
  EXPECT_EQ(fs::file_size(app / "bin/qvn-companion"), fs::file_size(tree / "bin/qvn-companion"));
  EXPECT_FALSE(fs::exists(tmp / "old-ran"));
  // The relaunched companion has the user's folders, language and input method, not the key.
  for (const auto& [name, value] : session) {
    const bool passed = env.find(name + "=" + value + "\n") != std::string::npos;
    EXPECT_EQ(passed, name != "QVN_COMPANION_API_KEY") << name << "\n" << env;
  }
  for (const auto& left : fs::directory_iterator(app.parent_path())) EXPECT_EQ(left.path(), app);
  for (int i = 0; i < 100 && ::kill(companion, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
  if (::kill(companion, 0) == 0) ::kill(companion, SIGKILL);
}

}  // namespace
}  // namespace qvn::app
