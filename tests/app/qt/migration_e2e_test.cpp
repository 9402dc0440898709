// The real qvn-companion, installed beside its predecessor: at launch it stops the running
// predecessor, takes over its settings and key, removes the predecessor's key and offers to move
// the old installation to the trash.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "support/command_output.hpp"
#include "support/companion_run.hpp"
#include "support/temp_dir.hpp"

namespace qvn::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool window_shown(const std::string& title, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (test::command_output("xwininfo -root -tree 2>&1").find("\"" + title + "\"") == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Places a program at `target`, linked when it can be (the companion is large).
void install_program(const fs::path& program, const fs::path& target) {
  fs::create_directories(target.parent_path());
  std::error_code ec;
  fs::create_hard_link(program, target, ec);
  if (ec) fs::copy_file(program, target);
}

// The predecessor: a copy of sleep (or a script an interpreter runs), running until it is told
// to end.
class RunningPredecessor {
 public:
  explicit RunningPredecessor(const fs::path& program) : RunningPredecessor({program.string(), "600"}) {}
  explicit RunningPredecessor(const std::vector<std::string>& argv, const fs::path& cwd = {}) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // A group of its own, so that what it started ends with it.
      ::setpgid(0, 0);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
      std::vector<char*> args;
      for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~RunningPredecessor() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The signal that ended it, once it has ended within the limit; 0 otherwise.
  int ended_by(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      }
      std::this_thread::sleep_for(20ms);
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
};

TEST(MigrationE2eTest, InstalledCompanionStopsItsPredecessorTakesItsSettingsAndKeyAndOffersTheTrash) {
  test::TempDir work;
  const fs::path home = work / "home";
  const fs::path opt = work / "opt";
  const fs::path ours = opt / "Quorvane Code.app" / "bin" / "qvn-companion";
  const fs::path theirs = opt / "Quorvane Companion.app";
  install_program(test::companion_executable(), ours);
  install_program("/usr/bin/sleep", theirs / "bin" / "quorvane-companion");
  work.write("opt/Quorvane Companion.app/manifest.json", R"({"id": "com.quorvane.companion"})");

  // What the predecessor left: its settings and its key.
  work.write("home/.config/Quorvane/com.quorvane.companion.json",
             R"({"server": "https://old.example", "browserEnabled": true, "lastFolders": ["/srv/a", "/srv/b"]})");
  ASSERT_EQ(std::system("printf %s sk-from-predecessor | secret-tool store --label='Quorvane Companion' "
                        "service com.quorvane.companion account api-key"),
            0);
  RunningPredecessor predecessor(theirs / "bin" / "quorvane-companion");

  // The companion runs from its installation; its own settings already name a server.
  test::ChildProcess companion =
      test::start_companion({home, "http://127.0.0.1:9", "", std::nullopt, {"LANGUAGE=en"}, ours});
  const auto settings = test::companion_settings_file(home);

  std::string log;
  bool migrated = false;
  while (const auto line = companion.read_line(30s)) {
    log += *line + "\n";
    if (line->find("Quorvane Code migration: marker") != std::string::npos) {
      migrated = true;
      break;
    }
  }
  ASSERT_TRUE(migrated) << log;
  EXPECT_NE(log.find("Quorvane Code migration: legacy keychain item delete ok (OSStatus 0)\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Quorvane Code migration: marker absent state none copy copied trash true\n"), std::string::npos)
      << log;
  EXPECT_EQ(predecessor.ended_by(10s), SIGTERM) << "asked to quit";

  EXPECT_TRUE(window_shown("Quorvane Code", 20s)) << "the trash offer";
  std::this_thread::sleep_for(500ms);
  const fs::path shots = fs::path(QVN_BIN_DIR).parent_path() / "artefacts";
  fs::create_directories(shots);
  EXPECT_EQ(std::system(("import -window root '" + (shots / "migration-e2e-desktop.png").string() + "'").c_str()), 0);
  EXPECT_EQ(test::command_output("secret-tool lookup service com.quorvane.code account api-key"), "sk-from-predecessor");
  EXPECT_EQ(test::command_output("secret-tool lookup service com.quorvane.companion account api-key"), "");

  // A quit closes the open offer unanswered: the installation stays.
  EXPECT_EQ(companion.stop(SIGTERM, 20s), 0);
  EXPECT_TRUE(fs::exists(theirs / "manifest.json"));
  std::ifstream in(settings);
  const auto stored = nlohmann::json::parse(in);
  EXPECT_EQ(stored["server"], "http://127.0.0.1:9") << "never overwritten";
  EXPECT_EQ(stored["browserEnabled"], true);
  EXPECT_EQ(stored["lastFolders"], nlohmann::json::array({"/srv/a", "/srv/b"}));
  EXPECT_EQ(stored["migration.v1"], "done");
}

// Where and how the predecessor runs does not matter: a script of its folder's lib/ that bash
// runs (by a path relative to its working folder) is stopped before anything is taken; one that
// runs from a folder reached through a link is waited for, and while it runs nothing is taken.
TEST(MigrationE2eTest, APredecessorRunAsAScriptFromItsLibIsStoppedAndALinkedOneIsWaitedFor) {
  struct Case {
    const char* name;
    bool linked;
  };
  for (const Case c : {Case{"a script in lib/", false}, Case{"a linked folder", true}}) {
    SCOPED_TRACE(c.name);
    test::TempDir work;
    const fs::path home = work / "home";
    const fs::path opt = work / "opt";
    const fs::path ours = opt / "Quorvane Code.app" / "bin" / "qvn-companion";
    const fs::path real = c.linked ? work / "elsewhere/Quorvane Companion.app" : opt / "Quorvane Companion.app";
    install_program(test::companion_executable(), ours);
    // It stays bash (no exec) and ends by the signal it is sent, with its child.
    work.write(fs::relative(real / "lib/companion.sh", work.path()),
               "sleep 600 &\ns=$!\ntrap 'kill $s; trap - TERM; kill -TERM $$' TERM\nwait $s\n");
    work.write(fs::relative(real / "manifest.json", work.path()), R"({"id": "com.quorvane.companion"})");
    if (c.linked) fs::create_directory_symlink(real, opt / "Quorvane Companion.app");
    work.write("home/.config/Quorvane/com.quorvane.companion.json", R"({"browserEnabled": true})");
    ASSERT_EQ(std::system("printf %s sk-from-predecessor | secret-tool store --label='Quorvane Companion' "
                          "service com.quorvane.companion account api-key"),
              0);
    RunningPredecessor predecessor({"/bin/bash", "lib/companion.sh"}, real);

    test::ChildProcess companion =
        test::start_companion({home, "http://127.0.0.1:9", "", std::nullopt, {"LANGUAGE=en"}, ours});
    std::string log;
    bool done = false;
    while (const auto line = companion.read_line(30s)) {
      log += *line + "\n";
      if (line->find("Quorvane Code migration: marker") != std::string::npos ||
          line->find("legacy app did not quit") != std::string::npos) {
        done = true;
        break;
      }
    }
    ASSERT_TRUE(done) << log;
    if (c.linked) {
      // Never stopped through the link; the launch stops at the predecessor that still runs.
      EXPECT_NE(log.find("Quorvane Code migration: legacy app did not quit — blocked"), std::string::npos) << log;
      EXPECT_EQ(predecessor.ended_by(1s), 0);
      EXPECT_EQ(test::command_output("secret-tool lookup service com.quorvane.companion account api-key"),
                "sk-from-predecessor");
      EXPECT_EQ(test::command_output("secret-tool lookup service com.quorvane.code account api-key"), "");
    } else {
      EXPECT_EQ(predecessor.ended_by(10s), SIGTERM) << "asked to quit";
      EXPECT_NE(log.find("copy copied"), std::string::npos) << log;
      EXPECT_EQ(test::command_output("secret-tool lookup service com.quorvane.code account api-key"),
                "sk-from-predecessor");
    }
    (void)companion.stop(SIGTERM, 20s);
    (void)std::system("secret-tool clear service com.quorvane.code account api-key");
    (void)std::system("secret-tool clear service com.quorvane.companion account api-key");
  }
}

}  // namespace
}  // namespace qvn::app
