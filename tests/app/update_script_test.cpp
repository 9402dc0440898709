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
  // arguments or environment, and the key handed over through the FIFO.
  std::string program(const std::string& version) const {
    const std::string d = shell_word(record_.string());
    return "#!/bin/bash\n"
           "d=" + d + "\n"
           "grep -lsF -f \"$d/needle\" /proc/[0-9]*/cmdline /proc/[0-9]*/environ >\"$d/leaks\" 2>/dev/null\n"
           "env >\"$d/env-" + version + "\"\n"
           "kh=\"$HOME/Library/Application Support/QuorvaneCompanion/key-handoff\"\n"
           "if [ -p \"$kh\" ]; then stat -c %a \"$kh\" >\"$d/fifo-mode\"; cat -- \"$kh\" >\"$d/key\"; fi\n"
           "echo " + version + " >>\"$d/launched\"\n";
  }

  // The image: a tar archive of `folder` holding the new program.
  fs::path image(const std::string& folder = std::string(kImageFolder)) const {
    const fs::path src = tmp_ / "image-src";
    write_file(src / folder / "bin/qvn-companion", program("new"), kExec);
    write_file(src / folder / "share/marker", "new");
    const fs::path out = work_ / "Quorvane-Code-2.0.0.dmg";
    EXPECT_EQ(test::run_program({"tar", "-cf", out.string(), "-C", src.string(), folder}), 0);
    return out;
  }

  struct Outcome {
    int status = -1;
    std::string log;
    std::chrono::milliseconds took{};
  };

  Outcome run(const fs::path& img, long old_pid, bool with_key = true) {
    const fs::path log = work_ / "quorvane-code-update-1.log";
    const fs::path script = work_ / "quorvane-code-update-1.sh";
    ReplaceScriptInputs in{app_.string(), img.string(), log.string(), work_.string(), old_pid, 2};
    write_file(script, compose_replace_script(in), kExec);
    std::vector<std::string> env{
        "HOME=" + home_.string(), "PATH=" + shims_.string() + ":/usr/bin:/bin",
        "QVN_KH=" + (support_ / "key-handoff").string(), "QVN_UPD_FAIL_TITLE=Update failed",
        "QVN_UPD_LOG=Log", "QVN_UPD_MOUNT=msg-mount", "QVN_UPD_NO_APP=msg-no-app", "QVN_UPD_COPY=msg-copy",
        "QVN_UPD_REPLACE=msg-replace", "QVN_UPD_ROLLBACK=msg-rollback",
        "QVN_UPD_ROLLBACK_FAILED=msg-rollback-failed", "QVN_UPD_REOPEN=msg-reopen", "UNRELATED=1"};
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

  test::TempDir tmp_;
  fs::path home_, app_, support_, work_, record_, shims_;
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
  const std::string text = compose_replace_script({nasty, nasty + ".dmg", nasty + ".log", nasty, 42, 30});
  // Values are never filled again: the mark in them stays, once per inserted value (the log path
  // twice, the folder, image and work paths once each).
  std::size_t marks = 0;
  for (std::size_t at = 0; (at = text.find("@LOG@", at)) != std::string::npos; ++at) ++marks;
  EXPECT_EQ(marks, 5U);
  const fs::path script = tmp / "update.sh";
  write_file(script, text);
  EXPECT_EQ(test::run_program({"bash", "-n", script.string()}), 0);
  // Every note, also of style, on a script with ordinary paths; with these values shellcheck only
  // remarks (as information) that "$(...)" stays literal inside single quotes, which is the point.
  EXPECT_EQ(test::run_program({"shellcheck", "--shell=bash", "--severity=warning", script.string()}), 0);
  const fs::path plain = tmp / "plain.sh";
  write_file(plain, compose_replace_script({"/home/u/.local/opt/Quorvane Code.app", "/home/u/x/i.dmg",
                                            "/home/u/x/u.log", "/home/u/x", 42, 30}));
  EXPECT_EQ(test::run_program({"shellcheck", "--shell=bash", "--severity=style", plain.string()}), 0);
  // The values come back out of the shell exactly.
  const fs::path probe = tmp / "probe.sh";
  write_file(probe, "APP=" + shell_word(nasty) + "\n[ \"$APP\" = \"$1\" ]\n");
  EXPECT_EQ(test::run_program({"bash", probe.string(), nasty}), 0);
}

TEST_F(ReplaceScriptTest, ReplacesWaitsForTheOldProcessHandsTheKeyOverAndReopens) {
  write_file(app_ / "share/marker", "old");
  const fs::path img = image();
  const ShortLived old(400);
  const Outcome out = run(img, old.pid());
  EXPECT_EQ(out.status, 0) << out.log;
  EXPECT_GE(out.took, std::chrono::milliseconds(350));  // it waited for the old process
  EXPECT_EQ(launched(), "new\n");
  EXPECT_EQ(installed_marker(), "new");
  EXPECT_FALSE(fs::exists(app_.string() + ".old"));
  EXPECT_FALSE(fs::exists(app_.string() + ".new"));
  EXPECT_FALSE(fs::exists(img));
  EXPECT_FALSE(fs::exists(work_ / "image"));
  EXPECT_FALSE(fs::exists(work_ / "quorvane-code-update-1.sh"));  // the script removed itself
  EXPECT_NE(out.log.find("OK: updated " + app_.string()), std::string::npos) << out.log;
  // The key came through the FIFO, and nowhere else.
  EXPECT_EQ(read_file(record_ / "key"), kKey);
  EXPECT_EQ(read_file(record_ / "fifo-mode"), "600\n");
  EXPECT_EQ(read_file(record_ / "leaks"), "");
  EXPECT_EQ(out.log.find(kKey), std::string::npos);
  // The new version starts with a clean environment.
  const std::string env = read_file(record_ / "env-new");
  EXPECT_NE(env.find("HOME=" + home_.string()), std::string::npos);
  EXPECT_EQ(env.find("QVN_"), std::string::npos) << env;
  EXPECT_EQ(env.find("UNRELATED"), std::string::npos) << env;
}

TEST_F(ReplaceScriptTest, FailuresKeepTheOldCopyShowTheMessageAndReopenIt) {
  struct Case {
    const char* name;
    std::function<fs::path()> image;
    std::string mv_shim;  // empty: the real mv
    std::string message;
  };
  const Case cases[] = {
      {"no folder", [this] { return image("Other.app"); }, "", "msg-no-app"},
      {"corrupt archive",
       [this] {
         const fs::path p = work_ / "Quorvane-Code-2.0.0.dmg";
         write_file(p, "this is not a tar archive at all");
         return p;
       },
       "", "msg-mount"},
      {"swap-in fails", [this] { return image(); },
       "case \"$2\" in *.new) exit 1;; esac\nexec /bin/mv \"$@\"\n", "msg-rollback"},
      {"old copy cannot be moved aside", [this] { return image(); },
       "case \"$2\" in *.app) exit 1;; esac\nexec /bin/mv \"$@\"\n", "msg-replace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(app_ / "share/marker", "old");
    fs::remove(record_ / "launched");
    fs::remove(record_ / "alert");
    fs::remove(shims_ / "mv");
    if (!c.mv_shim.empty()) write_file(shims_ / "mv", "#!/bin/bash\n" + c.mv_shim, kExec);
    const fs::path img = c.image();
    const Outcome out = run(img, 999999999);
    EXPECT_EQ(out.status, 1) << out.log;
    EXPECT_EQ(installed_marker(), "old");
    EXPECT_FALSE(fs::exists(app_.string() + ".new"));
    EXPECT_FALSE(fs::exists(img));
    EXPECT_NE(out.log.find("FAIL: " + c.message), std::string::npos) << out.log;
    EXPECT_EQ(out.log.find(kKey), std::string::npos);
    const std::string alert = read_file(record_ / "alert");
    EXPECT_NE(alert.find("--text=" + c.message + "\n\nLog: " + (work_ / "quorvane-code-update-1.log").string()),
              std::string::npos)
        << alert;
    EXPECT_EQ(launched(), "old\n");
  }
}

// A rollback that fails says so, and a later update keeps the only copy left.
TEST_F(ReplaceScriptTest, AFailedRollbackIsReportedAndTheBackupIsKept) {
  write_file(app_ / "share/marker", "old");
  write_file(shims_ / "mv", "#!/bin/bash\ncase \"$2\" in *.new|*.old) exit 1;; esac\nexec /bin/mv \"$@\"\n", kExec);
  Outcome out = run(image(), 999999999);
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.log.find("FAIL: msg-rollback msg-rollback-failed " + app_.string() + ".old"), std::string::npos)
      << out.log;
  EXPECT_FALSE(fs::exists(app_));
  EXPECT_EQ(read_file(app_.string() + ".old/share/marker"), "old");

  fs::remove(shims_ / "mv");
  fs::remove(work_ / "quorvane-code-update-1.log");
  out = run(image(), 999999999);
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.log.find("FAIL: msg-replace"), std::string::npos) << out.log;
  EXPECT_EQ(read_file(app_.string() + ".old/share/marker"), "old");
}

}  // namespace
}  // namespace qvn::app
