#include "app/update_script.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace qvn::app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "qk-9f3a1c77e2-secret";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

constexpr auto kExec = fs::perms::owner_all;

// Runs `bash script` with `input` on its standard input and exactly `env` as its environment;
// its exit status.
int run_bash(const fs::path& script, const std::string& input, const std::vector<std::string>& env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args{"/bin/bash", script.string()};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, "/bin/bash", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  if (err != 0) {
    ::close(fds[1]);
    return -1;
  }
  if (!input.empty()) (void)!::write(fds[1], input.data(), input.size());
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An installed copy in a temporary home, an update image, and shims that record what the script
// shows and starts.
class ReplaceScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_ / "home";
    app_ = home_ / ".local/opt/Quorvane Code.app";
    support_ = home_ / "Library/Application Support/QuorvaneCompanion";
    work_ = support_ / "update";
    record_ = tmp_ / "record";
    shims_ = tmp_ / "shims";
    fs::create_directories(record_);
    fs::create_directories(work_);
    fs::permissions(work_, fs::perms::owner_all);
    write_file(record_ / "needle", kKey);
    write_file(app_ / "bin/qvn-companion", program("old"), kExec);
    write_file(shims_ / "zenity", "#!/bin/bash\nprintf '%s\\n' \"$@\" >>" + shell_word((record_ / "alert").string()) + "\n", kExec);
  }

  // A program that records its start, its environment, any process that shows the key in its
  // arguments or environment, and the key handed over through the FIFO, then says it is up (the
  // new one as version 2.0.0) and stays a while, as the application does. `tail` replaces the end.
  std::string program(const std::string& version, const std::string& tail = "") const {
    const std::string d = shell_word(record_.string());
    const std::string up = tail.empty() ? "[ -n \"${QVN_UPDATE_MARK:-}\" ] && echo 2.0.0 >\"$QVN_UPDATE_MARK\"\nsleep 5\n" : tail;
    return "#!/bin/bash\n"
           "d=" + d + "\n"
           "grep -lsF -f \"$d/needle\" /proc/[0-9]*/cmdline /proc/[0-9]*/environ >\"$d/leaks\" 2>/dev/null\n"
           "env >\"$d/env-" + version + "\"\n"
           "kh=\"$HOME/Library/Application Support/QuorvaneCompanion/key-handoff\"\n"
           "if [ -p \"$kh\" ]; then stat -c %a \"$kh\" >\"$d/fifo-mode\"; timeout 2 cat -- \"$kh\" >>\"$d/key\"; fi\n"
           "echo $$ >\"$d/pid-" + version + "\"\n"
           "echo " + version + " >>\"$d/launched\"\n" + up;
  }

  // The image: a tar archive of `folder` holding the new program (ending in `tail`, with `mode`).
  fs::path image(const std::string& folder = std::string(kImageFolder), const std::string& tail = "",
                 fs::perms mode = kExec) const {
    const fs::path src = tmp_ / "image-src";
    fs::remove_all(src);
    write_file(src / folder / "bin/qvn-companion", program("new", tail), mode);
    write_file(src / folder / "share/marker", "new");
    const fs::path out = work_ / "Quorvane-Code-2.0.0.tar.gz";
    EXPECT_EQ(test::run_program({"tar", "-cf", out.string(), "-C", src.string(), folder}), 0);
    return out;
  }

  struct Outcome {
    int status = -1;
    std::string log;
    std::chrono::milliseconds took{};
  };

  Outcome run(const fs::path& img, long old_pid, bool with_key = true, std::vector<std::string> extra_env = {}) {
    const fs::path log = work_ / "quorvane-code-update-1.log";
    const fs::path script = work_ / "quorvane-code-update-1.sh";
    ReplaceScriptInputs in{app_.string(), img.string(), log.string(), work_.string(), old_pid, 2, "2.0.0",
                           swap_.string(), (work_ / "quorvane-code-update-1.up").string(), 15};
    write_file(script, compose_replace_script(in), kExec);
    std::vector<std::string> env{
        "HOME=" + home_.string(), "PATH=" + shims_.string() + ":/usr/bin:/bin",
        "QVN_KH=" + (support_ / "key-handoff").string(), "QVN_UPD_FAIL_TITLE=Update failed",
        "QVN_UPD_LOG=Log", "QVN_UPD_MOUNT=msg-mount", "QVN_UPD_NO_APP=msg-no-app", "QVN_UPD_COPY=msg-copy",
        "QVN_UPD_REPLACE=msg-replace", "QVN_UPD_ROLLBACK=msg-rollback",
        "QVN_UPD_ROLLBACK_FAILED=msg-rollback-failed", "QVN_UPD_REOPEN=msg-reopen", "UNRELATED=1"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    const auto t0 = Clock::now();
    const int status = run_bash(script, with_key ? std::string(kKey) + "\n" : "\n", env);
    return {status, read_file(log), std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0)};
  }

  // Waits until the started program has recorded its start.
  std::string launched() const {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
      const std::string text = read_file(record_ / "launched");
      if (!text.empty()) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }

  std::string installed_marker() const { return read_file(app_ / "share/marker"); }

  // Whether anything of a stage or backup is left beside the installed folder.
  bool leftovers() const {
    for (const auto& entry : fs::directory_iterator(app_.parent_path())) {
      if (entry.path() != app_) return true;
    }
    return false;
  }

  test::TempDir tmp_;
  fs::path home_, app_, support_, work_, record_, shims_;
  fs::path swap_ = fs::path(QVN_BIN_DIR) / "qvn-update-swap";
};

// A process that ends after `ms`, reaped at once so that its pid is gone when it ends.
class ShortLived {
 public:
  explicit ShortLived(int ms) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::usleep(static_cast<useconds_t>(ms) * 1000);
      ::_exit(0);
    }
    reaper_ = std::thread([pid = pid_] {
      int status = 0;
      ::waitpid(pid, &status, 0);
    });
  }
  ~ShortLived() { reaper_.join(); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::thread reaper_;
};

TEST(ReplaceScriptText, WordsStayLiteralAndTheTextPassesBashAndShellcheck) {
  EXPECT_EQ(shell_word("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_word(""), "''");
  test::TempDir tmp;
  const std::string nasty = "/tmp/a b/'q'\"$(touch x)`id`\n@LOG@ $HOME;*.app";
  const std::string text = compose_replace_script(
      {nasty, nasty + ".tar", nasty + ".log", nasty, 42, 30, "2.0.0", nasty + "/swap", nasty + ".up", 600});
  // Values are never filled again: the mark in them stays, once per inserted value (the folder,
  // image, log, work, helper and start mark paths).
  std::size_t marks = 0;
  for (std::size_t at = 0; (at = text.find("@LOG@", at)) != std::string::npos; ++at) ++marks;
  EXPECT_EQ(marks, 6U);
  const fs::path script = tmp / "update.sh";
  write_file(script, text);
  EXPECT_EQ(test::run_program({"bash", "-n", script.string()}), 0);
  // Every note, also of style, on a script with ordinary paths; with these values shellcheck only
  // remarks (as information) that "$(...)" stays literal inside single quotes, which is the point.
  EXPECT_EQ(test::run_program({"shellcheck", "--shell=bash", "--severity=warning", script.string()}), 0);
  const fs::path plain = tmp / "plain.sh";
  write_file(plain, compose_replace_script({"/home/u/.local/opt/Quorvane Code.app", "/home/u/x/i.tar.gz",
                                            "/home/u/x/u.log", "/home/u/x", 42, 30, "2.0.0", "/home/u/x/swap",
                                            "/home/u/x/u.up", 600}));
  EXPECT_EQ(test::run_program({"shellcheck", "--shell=bash", "--severity=style", plain.string()}), 0);
  // The values come back out of the shell exactly.
  const fs::path probe = tmp / "probe.sh";
  write_file(probe, "APP=" + shell_word(nasty) + "\n[ \"$APP\" = \"$1\" ]\n");
  EXPECT_EQ(test::run_program({"bash", probe.string(), nasty}), 0);
}

TEST_F(ReplaceScriptTest, ReplacesWaitsForTheOldProcessHandsTheKeyOverAndStartsItInTheDesktopsEnvironment) {
  write_file(app_ / "share/marker", "old");
  const fs::path img = image();
  const ShortLived old(400);
  const Outcome out = run(img, old.pid(), true,
                          {"XDG_CONFIG_HOME=/home/u/conf dir", "XDG_DATA_HOME=/home/u/data", "LANG=ko_KR.UTF-8",
                           "LC_MESSAGES=ko_KR.UTF-8", "QT_IM_MODULE=ibus", "XMODIFIERS=@im=ibus", "DISPLAY=:7",
                           "QVN_COMPANION_API_KEY=qk-dev", "GITHUB_TOKEN=gh", "XDG_SECRET_THING=s", "QT_API_KEY=k"});
  EXPECT_EQ(out.status, 0) << out.log;
  EXPECT_GE(out.took, std::chrono::milliseconds(350));  // it waited for the old process
  EXPECT_EQ(launched(), "new\n");
  EXPECT_EQ(installed_marker(), "new");
  EXPECT_FALSE(leftovers());
  EXPECT_FALSE(fs::exists(img));
  EXPECT_FALSE(fs::exists(work_ / "quorvane-code-update-1.up"));
  EXPECT_FALSE(fs::exists(work_ / "quorvane-code-update-1.sh"));  // the script removed itself
  EXPECT_NE(out.log.find("OK: updated " + app_.string() + " to 2.0.0"), std::string::npos) << out.log;
  // The key came through the FIFO, and nowhere else.
  EXPECT_EQ(read_file(record_ / "key"), kKey);
  EXPECT_EQ(read_file(record_ / "fifo-mode"), "600\n");
  EXPECT_EQ(read_file(record_ / "leaks"), "");
  EXPECT_EQ(out.log.find(kKey), std::string::npos);
  // The new version has the desktop session's variables and nothing that carries a secret.
  const std::string env = read_file(record_ / "env-new");
  for (const std::string& kept : {"HOME=" + home_.string(), std::string("XDG_CONFIG_HOME=/home/u/conf dir"),
                                 std::string("XDG_DATA_HOME=/home/u/data"), std::string("LANG=ko_KR.UTF-8"),
                                 std::string("LC_MESSAGES=ko_KR.UTF-8"), std::string("QT_IM_MODULE=ibus"),
                                 std::string("XMODIFIERS=@im=ibus"), std::string("DISPLAY=:7")}) {
    EXPECT_NE(env.find(kept + "\n"), std::string::npos) << kept << "\n" << env;
  }
  for (const char* dropped : {"QVN_COMPANION_API_KEY", "QVN_UPD_", "QVN_KH", "GITHUB_TOKEN", "XDG_SECRET_THING",
                              "QT_API_KEY", "UNRELATED"}) {
    EXPECT_EQ(env.find(dropped), std::string::npos) << dropped << "\n" << env;
  }
  EXPECT_NE(env.find("QVN_UPDATE_MARK="), std::string::npos);  // only the mark it is to write
}

TEST_F(ReplaceScriptTest, FailuresBeforeTheExchangeKeepTheOldCopyLogTheMessageAndStartIt) {
  struct Case {
    const char* name;
    std::function<fs::path()> image;
    bool swap_fails;
    std::string message;
  };
  const Case cases[] = {
      {"no folder", [this] { return image("Other.app"); }, false, "msg-no-app"},
      {"corrupt archive",
       [this] {
         const fs::path p = work_ / "Quorvane-Code-2.0.0.tar.gz";
         write_file(p, "this is not a tar archive at all");
         return p;
       },
       false, "msg-mount"},
      {"exchange fails", [this] { return image(); }, true, "msg-replace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(app_ / "share/marker", "old");
    fs::remove(record_ / "launched");
    swap_ = c.swap_fails ? fs::path("/bin/false") : fs::path(QVN_BIN_DIR) / "qvn-update-swap";
    const fs::path img = c.image();
    const Outcome out = run(img, 999999999);
    EXPECT_EQ(out.status, 1) << out.log;
    EXPECT_EQ(installed_marker(), "old");
    EXPECT_FALSE(leftovers());
    EXPECT_FALSE(fs::exists(img));
    // The message is the log's last line, which the application shows at its next start; no
    // desktop tool is asked to show it.
    EXPECT_TRUE(out.log.ends_with("FAIL: " + c.message + "\n")) << out.log;
    EXPECT_FALSE(fs::exists(record_ / "alert"));
    EXPECT_EQ(out.log.find(kKey), std::string::npos);
    EXPECT_EQ(launched(), "old\n");
  }
}

TEST_F(ReplaceScriptTest, ANewVersionThatDoesNotComeUpIsEndedAndTheOldOnePutBackAndStarted) {
  struct Case {
    const char* name;
    std::string tail;
    fs::perms mode;
  };
  const Case cases[] = {
      {"not executable", "", fs::perms::owner_read | fs::perms::owner_write},
      {"exits at once", "exit 3\n", kExec},
      {"never says it is up", "exec sleep 30\n", kExec},
      {"says another version", "echo 1.0.0 >\"$QVN_UPDATE_MARK\"\nexec sleep 30\n", kExec},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(app_ / "share/marker", "old");
    fs::remove(record_ / "launched");
    const Outcome out = run(image(std::string(kImageFolder), c.tail, c.mode), 999999999);
    EXPECT_EQ(out.status, 1) << out.log;
    EXPECT_EQ(installed_marker(), "old");
    EXPECT_FALSE(leftovers());
    EXPECT_TRUE(out.log.ends_with("FAIL: msg-reopen\n")) << out.log;
    EXPECT_EQ(out.log.find("OK: updated"), std::string::npos) << out.log;
    // The old version runs again (after the new one, where that one started at all).
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!read_file(record_ / "launched").ends_with("old\n") && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(read_file(record_ / "launched").ends_with("old\n")) << read_file(record_ / "launched") << out.log;
    // A new version that was started was ended.
    const std::string pid = read_file(record_ / "pid-new");
    if (!pid.empty()) {
      EXPECT_NE(::kill(std::stoi(pid), 0), 0) << pid;
    }
    fs::remove(record_ / "pid-new");
  }
}

TEST_F(ReplaceScriptTest, LeftoverStagesAndBackupsThatCannotBeRemovedDoNotBreakTheUpdate) {
  write_file(app_ / "share/marker", "old");
  write_file(app_.string() + ".new/share/marker", "stale stage");
  write_file(app_.string() + ".old/share/marker", "stale backup");
  write_file(shims_ / "rm", "#!/bin/bash\nfor a; do case \"$a\" in *.app.new|*.app.old) exit 1;; esac; done\nexec /bin/rm \"$@\"\n",
             kExec);
  const Outcome out = run(image(), 999999999);
  EXPECT_EQ(out.status, 0) << out.log;
  EXPECT_EQ(installed_marker(), "new");
  EXPECT_FALSE(fs::exists(app_ / ".new"));  // nothing was copied into a leftover
  EXPECT_EQ(read_file(app_.string() + ".new/share/marker"), "stale stage");
  EXPECT_EQ(read_file(app_.string() + ".old/share/marker"), "stale backup");
  EXPECT_EQ(launched(), "new\n");
  // Removable leftovers go.
  fs::remove(shims_ / "rm");
  fs::remove(record_ / "launched");
  const Outcome again = run(image(), 999999999);
  EXPECT_EQ(again.status, 0) << again.log;
  EXPECT_FALSE(leftovers());
}

// An exchange back that fails says where the old version was left.
TEST_F(ReplaceScriptTest, AFailedRollbackNamesWhereThePreviousVersionIs) {
  write_file(app_ / "share/marker", "old");
  // The helper works once, then fails.
  const fs::path once = shims_ / "swap-once";
  write_file(once, "#!/bin/bash\nif [ -e " + shell_word((record_ / "swapped").string()) + " ]; then exit 1; fi\n"
                   ": >" + shell_word((record_ / "swapped").string()) + "\nexec " + shell_word(swap_.string()) + " \"$@\"\n",
             kExec);
  swap_ = once;
  const Outcome out = run(image(std::string(kImageFolder), "exit 3\n"), 999999999);
  EXPECT_EQ(out.status, 1);
  const auto at = out.log.find("FAIL: msg-rollback msg-rollback-failed " + app_.string() + ".new.");
  ASSERT_NE(at, std::string::npos) << out.log;
  const std::string stage = out.log.substr(at + std::string("FAIL: msg-rollback msg-rollback-failed ").size());
  EXPECT_EQ(read_file(fs::path(stage.substr(0, stage.find('\n'))) / "share/marker"), "old");
}

}  // namespace
}  // namespace qvn::app
