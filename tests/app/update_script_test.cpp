#include "app/update_script.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/update_launch.hpp"
#include "app/update_recovery.hpp"
#include "app/update_verify.hpp"
#include "app/updater.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/installed_copy.hpp"
#include "support/power_cut_disk.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace qvn::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "qk-9f3a1c77e2-secret";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using test::write_file;

constexpr auto kExec = fs::perms::owner_all;

using test::eventually;

// `bash script [mode]` with `input` on its standard input and exactly `env` as its environment,
// started without waiting for it.
pid_t spawn_bash(const fs::path& script, const std::string& input, const std::vector<std::string>& env) {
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
  return pid;
}

// The exit status of a child, or -1 when a signal ended it.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A version's files: path below the folder -> content.
using Tree = std::map<std::string, std::string>;

Tree read_tree(const fs::path& folder) {
  Tree tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) tree[fs::relative(it->path(), folder).string()] = read_file(it->path());
  }
  return tree;
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// The messages the application gives the script, as their variables name them.
std::vector<std::pair<std::string, std::string>> messages() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& m : Updater::scriptMessages()) {
    std::string text = m.variable;
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.emplace_back(m.variable, "msg-" + text.substr(std::string("qvn_upd_").size()));
  }
  return out;
}

// An installed copy in a temporary home, update images, and shims that record what the script
// shows and starts. Each version is a program that records its start, its environment, any
// process that shows the key in its arguments or environment and the key handed over through the
// FIFO, says it is up (the new one as 2.0.0) and stays a while, ending cleanly when asked to quit.
class ReplaceScriptTest : public ::testing::Test {
 protected:
  void SetUp() override { place(tmp_ / "home"); }

  // Puts the home (with the installed old version and the update folder) at `home`.
  void place(const fs::path& home) {
    copy_.place(home);
    work_ = support_ / "updates";
    fs::create_directories(work_);
    fs::permissions(work_, fs::perms::owner_all);
    old_program_ = program("old", "1.0.0");
    copy_.install(old_program_);
  }

  static std::string says_up_and_stays() {
    return "[ -n \"${QVN_UPDATE_MARK:-}\" ] && echo 2.0.0 >\"$QVN_UPDATE_MARK\"\n"
           "trap 'kill $s 2>/dev/null; exit 0' TERM\nsleep 5 &\ns=$!\nwait $s\n";
  }

  std::string program(const std::string& name, const std::string& version, const std::string& tail = says_up_and_stays()) const {
    const std::string d = shell_word(record_.string());
    // The look for the key in every process and at the FIFO is left out where only the
    // timing matters.
    const std::string checks = light_ ? "" :
           "grep -lsF -f \"$d/needle\" /proc/[0-9]*/cmdline /proc/[0-9]*/environ >\"$d/leaks\" 2>/dev/null\n"
           "env >\"$d/env-" + name + "\"\n"
           "kh=\"$HOME/Library/Application Support/QuorvaneCompanion/key-handoff\"\n"
           "if [ -p \"$kh\" ]; then stat -c %a \"$kh\" >\"$d/fifo-mode\"; timeout 2 cat -- \"$kh\" >>\"$d/key\"; fi\n";
    return "#!/bin/bash\n"
           "[ \"${1:-}\" = --version ] && { echo " + version + "; exit 0; }\n"
           "d=" + d + "\n" + checks +
           "echo $$ >\"$d/pid-" + name + "\"\n"
           "echo " + name + " >>\"$d/launched\"\n" + tail;
  }

  // The image: a tar archive of `folder` holding the new program (ending in `tail`, with `mode`).
  fs::path image(const std::string& folder = std::string(kImageFolder), const std::string& tail = says_up_and_stays(),
                 fs::perms mode = kExec, const std::string& payload = "") const {
    const fs::path out = work_ / ("Quorvane-Code-2.0.0.tar." + std::to_string(++images_));
    copy_.image(out, folder, program("new", "2.0.0", tail), mode, payload);
    return out;
  }

  struct Outcome {
    int status = -1;
    std::string log;
    std::chrono::milliseconds took{};
  };

  // One run's files in the update folder; `n` tells runs apart.
  struct Run {
    fs::path script, log;
    pid_t pid = -1;
  };

  ReplaceScriptInputs inputs(const fs::path& img, long old_pid, int n) const {
    const std::string name = Updater::run_name(1, n);
    // The script removes its helper copy when it is done, as the updater's copy.
    fs::copy_file(QVN_BIN_DIR "/qvn-update-swap", work_ / (name + ".swap"), fs::copy_options::overwrite_existing);
    struct stat st {};
    EXPECT_EQ(::stat(app_.c_str(), &st), 0);
    return {app_.string(), img.string(), (work_ / (name + ".log")).string(), work_.string(), old_pid, 2, "2.0.0",
            swap_override_.empty() ? (work_ / (name + ".swap")).string() : swap_override_.string(),
            (work_ / (name + ".1.up")).string(), (work_ / (name + ".2.up")).string(), up_tenths_, health_tenths_, stop_tenths_,
            (work_ / Updater::lock_name(app_)).string(), (work_ / (name + ".state")).string(),
            std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)};
  }

  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env{"HOME=" + home_.string(), "PATH=" + shims_.string() + ":/usr/bin:/bin",
                                 "QVN_KH=" + (support_ / "key-handoff").string(), "UNRELATED=1"};
    for (const auto& [name, value] : messages()) env.push_back(name + "=" + value);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  Run start(const fs::path& img, long old_pid, int n = 1, bool with_key = true, const std::vector<std::string>& extra_env = {}) {
    const ReplaceScriptInputs in = inputs(img, old_pid, n);
    Run run{work_ / (Updater::run_name(1, n) + ".sh"), in.log, -1};
    // As the updater leaves them: log, script and helper on disk before the script runs.
    EXPECT_FALSE(update_launch::create_log(run.log));
    EXPECT_FALSE(update_launch::write_script(run.script, compose_replace_script(in)));
    EXPECT_FALSE(update_launch::sync_files({in.swap_tool, work_}));
    run.pid = spawn_bash(run.script, with_key ? std::string(kKey) + "\n" : "\n", environment(extra_env));
    return run;
  }

  Outcome run(const fs::path& img, long old_pid, bool with_key = true, const std::vector<std::string>& extra_env = {}) {
    const auto t0 = Clock::now();
    const Run r = start(img, old_pid, 1, with_key, extra_env);
    const int status = reap(r.pid);
    return {status, read_file(r.log), std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0)};
  }

  // What the started versions recorded, once `expected` (a list of names) was recorded.
  std::string launched(const std::string& expected) const {
    eventually([&] { return read_file(record_ / "launched") == expected; });
    return read_file(record_ / "launched");
  }

  std::string installed_marker() const { return read_file(app_ / "share/marker"); }

  // The stage beside the installed folder, when there is one.
  fs::path glob_stage() const {
    for (const auto& entry : fs::directory_iterator(app_.parent_path())) {
      if (entry.path().filename().string().starts_with(app_.filename().string() + ".new.")) return entry.path();
    }
    return {};
  }

  // What is beside the installed folder.
  std::vector<std::string> beside() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(app_.parent_path())) {
      if (entry.path() != app_) out.push_back(entry.path().filename().string());
    }
    return out;
  }

  // What is left in the update folder of runs and images (logs and the lock stay).
  std::vector<std::string> run_files() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(work_)) {
      const std::string name = entry.path().filename().string();
      if (!name.ends_with(".log") && !name.ends_with(".lock")) out.push_back(name);
    }
    return out;
  }

  // Ends the versions that the runs started and that may still run.
  void end_started() const {
    for (const char* name : {"pid-new", "pid-old"}) {
      const std::string pid = read_file(record_ / name);
      if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    }
  }

  void TearDown() override { end_started(); }

  test::TempDir tmp_;
  test::InstalledCopy copy_{tmp_.path(), kKey};
  const fs::path &home_ = copy_.home, &app_ = copy_.app, &support_ = copy_.support, &record_ = copy_.record,
                 &shims_ = copy_.shims;
  fs::path work_;
  fs::path swap_override_;
  int up_tenths_ = 50;
  int health_tenths_ = 5;
  int stop_tenths_ = 20;
  bool light_ = false;
  std::string old_program_;
  mutable int images_ = 0;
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
  const std::string text = compose_replace_script({nasty, nasty + ".tar", nasty + ".log", nasty, 42, 30, "2.0.0",
                                                   nasty + "/swap", nasty + ".1.up", nasty + ".2.up", 600, 300, 200,
                                                   nasty + ".lock", nasty + ".state", "1:2"});
  // Values are never filled again: the mark in them stays, once per inserted value (the folder,
  // image, log, work, helper, the two start marks, lock and record paths).
  std::size_t marks = 0;
  for (std::size_t at = 0; (at = text.find("@LOG@", at)) != std::string::npos; ++at) ++marks;
  EXPECT_EQ(marks, 9U);
  const fs::path script = tmp / "update.sh";
  write_file(script, text);
  EXPECT_EQ(test::run_program({"bash", "-n", script.string()}), 0);
  // Every note, also of style, on a script with ordinary paths; with these values shellcheck only
  // remarks (as information) that "$(...)" stays literal inside single quotes, which is the point.
  EXPECT_EQ(test::run_program({"shellcheck", "--shell=bash", "--severity=warning", script.string()}), 0);
  const fs::path plain = tmp / "plain.sh";
  write_file(plain, compose_replace_script({"/home/u/.local/opt/Quorvane Code.app", "/home/u/x/i.tar.gz",
                                            "/home/u/x/u.log", "/home/u/x", 42, 30, "2.0.0", "/home/u/x/swap",
                                            "/home/u/x/u.1.up", "/home/u/x/u.2.up", 600, 300, 200, "/home/u/x/l.lock",
                                            "/home/u/x/u.state", "2049:1234"}));
  EXPECT_EQ(test::run_program({"shellcheck", "--shell=bash", "--severity=style", plain.string()}), 0);
  // The values come back out of the shell exactly.
  const fs::path probe = tmp / "probe.sh";
  write_file(probe, "APP=" + shell_word(nasty) + "\n[ \"$APP\" = \"$1\" ]\n");
  EXPECT_EQ(test::run_program({"bash", probe.string(), nasty}), 0);
}

TEST_F(ReplaceScriptTest, ReplacesAfterTwoTrialStartsHandsTheKeyOverAndKeepsTheEnvironmentButSecrets) {
  write_file(app_ / "share/marker", "old");
  const fs::path img = image();
  const ShortLived old(400);
  const std::vector<std::string> kept = {
      "JAVA_HOME=/usr/lib/jvm/java-17", "GOPATH=/home/u/go", "CARGO_HOME=/home/u/.cargo", "VIRTUAL_ENV=/home/u/venv",
      "EDITOR=vim", "TMPDIR=/home/u/tmp", "XDG_CONFIG_HOME=/home/u/conf dir", "LANG=ko_KR.UTF-8",
      "QT_IM_MODULE=ibus", "DISPLAY=:7", "XKB_DEFAULT_KEYMAP=kr", "GNOME_KEYRING_CONTROL=/run/user/1/keyring",
      "LD_LIBRARY_PATH=/opt/lib", "UNRELATED=1"};
  const std::vector<std::string> dropped = {
      "QVN_COMPANION_API_KEY=qk-dev", "QVN_COMPANION_FOLDER=/x", "GITHUB_TOKEN=gh", "XDG_SECRET_THING=s",
      "QT_API_KEY=k", "OPENAI_APIKEY=o", "DB_PASSWORD=p", "MY_PASSWD=p", "AWS_CREDENTIALS_FILE=c", "ssh_keys=x"};
  std::vector<std::string> extra = kept;
  extra.insert(extra.end(), dropped.begin(), dropped.end());
  const Outcome out = run(img, old.pid(), true, extra);
  EXPECT_EQ(out.status, 0) << out.log;
  EXPECT_GE(out.took, 350ms);  // it waited for the old process
  // The new version ran twice: the trial start, stopped, then started again for good.
  EXPECT_EQ(launched("new\nnew\n"), "new\nnew\n");
  EXPECT_EQ(installed_marker(), "new");
  EXPECT_EQ(beside(), std::vector<std::string>{});
  EXPECT_EQ(run_files(), std::vector<std::string>{});  // image, marks, record, helper and script went
  EXPECT_NE(out.log.find("OK: updated " + app_.string() + " to 2.0.0"), std::string::npos) << out.log;
  // The key came through the FIFO, and nowhere else.
  EXPECT_EQ(read_file(record_ / "key"), kKey);
  EXPECT_EQ(read_file(record_ / "fifo-mode"), "600\n");
  EXPECT_EQ(read_file(record_ / "leaks"), "");
  EXPECT_EQ(out.log.find(kKey), std::string::npos);
  const std::string env = read_file(record_ / "env-new");
  for (const std::string& name : kept) EXPECT_NE(env.find(name + "\n"), std::string::npos) << name << "\n" << env;
  EXPECT_NE(env.find("HOME=" + home_.string() + "\n"), std::string::npos);
  for (const std::string& name : dropped) {
    EXPECT_EQ(env.find(name.substr(0, name.find('=') + 1)), std::string::npos) << name << "\n" << env;
  }
  for (const char* name : {"QVN_UPD_", "QVN_KH="}) EXPECT_EQ(env.find(name), std::string::npos) << name;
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
      {"no folder", [this] { return image("Other.app"); }, false, "msg-no_app"},
      {"corrupt archive",
       [this] {
         const fs::path p = work_ / "Quorvane-Code-2.0.0.tar.corrupt";
         write_file(p, "this is not a tar archive at all");
         return p;
       },
       false, "msg-mount"},
      {"exchange fails", [this] { return image(); }, true, "msg-replace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_ / "launched");
    const fs::path fails = shims_ / "swap-fails";
    write_file(fails, "#!/bin/bash\n[ \"$1\" = exchange ] && exit 1\nexec " QVN_BIN_DIR "/qvn-update-swap \"$@\"\n", kExec);
    swap_override_ = c.swap_fails ? fails : fs::path();
    const fs::path img = c.image();
    const Outcome out = run(img, 999999999);
    EXPECT_EQ(out.status, 1) << out.log;
    EXPECT_EQ(installed_marker(), "old");
    EXPECT_EQ(beside(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(img));
    // The message is the log's failure, which the application shows at its next start; no
    // desktop tool is asked to show it.
    EXPECT_NE(out.log.find("FAIL: " + c.message + "\n"), std::string::npos) << out.log;
    EXPECT_EQ(update_recovery::take_logged_failure(work_)->message, c.message);
    EXPECT_FALSE(fs::exists(record_ / "alert"));
    EXPECT_EQ(out.log.find(kKey), std::string::npos);
    EXPECT_EQ(launched("old\n"), "old\n");
    end_started();
  }
}

// A release that fails at any moment of its trial is ended, the old version put back and
// started, and the failure logged; nothing says "updated".
class TrialFailureTest : public ReplaceScriptTest {
 protected:
  struct Case {
    const char* name;
    std::string tail;
    fs::perms mode = kExec;
  };

  void expect_put_back(const Case& c) {
    SCOPED_TRACE(c.name);
    up_tenths_ = 15;
    light_ = true;
    fs::remove(record_ / "launched");
    fs::remove(record_ / "starts");
    const Outcome out = run(image(std::string(kImageFolder), c.tail, c.mode), 999999999);
    EXPECT_EQ(out.status, 1) << out.log;
    EXPECT_EQ(installed_marker(), "old");
    EXPECT_EQ(beside(), std::vector<std::string>{});
    EXPECT_NE(out.log.find("FAIL: msg-reopen\n"), std::string::npos) << out.log;
    EXPECT_EQ(out.log.find("OK: updated"), std::string::npos) << out.log;
    // The old version runs again, after the new one where that one started at all.
    EXPECT_TRUE(eventually([&] { return read_file(record_ / "launched").ends_with("old\n"); }))
        << read_file(record_ / "launched") << out.log;
    // A new version that was started was ended.
    const std::string pid = read_file(record_ / "pid-new");
    if (!pid.empty()) {
      EXPECT_NE(::kill(std::stoi(pid), 0), 0) << pid;
    }
    fs::remove(record_ / "pid-new");
    end_started();
  }

  const std::string up_ = "echo 2.0.0 >\"$QVN_UPDATE_MARK\"\n";
};

TEST_F(TrialFailureTest, AVersionThatDoesNotComeUpIsEndedAndTheOldOnePutBackAndStarted) {
  for (const Case& c : {Case{"not executable", says_up_and_stays(), fs::perms::owner_read | fs::perms::owner_write},
                        Case{"exits at once", "exit 3\n"}, Case{"never says it is up", "exec sleep 30\n"},
                        Case{"says another version", "echo 1.0.0 >\"$QVN_UPDATE_MARK\"\nexec sleep 30\n"}}) {
    expect_put_back(c);
  }
}

TEST_F(TrialFailureTest, AVersionThatFailsAfterItCameUpIsEndedAndTheOldOnePutBackAndStarted) {
  const std::string count = shell_word((record_ / "starts").string());
  for (const Case& c :
       {Case{"aborts soon after it said it is up", up_ + "sleep 0.2\nkill -ABRT $$\n"},
        Case{"aborts on its second start",
             "n=$(($(cat " + count + " 2>/dev/null || echo 0) + 1)); echo $n >" + count + "\n" + up_ +
                 "[ $n -eq 2 ] && { sleep 0.2; kill -ABRT $$; }\n"
                 "trap 'kill $s 2>/dev/null; exit 0' TERM\nsleep 5 &\ns=$!\nwait $s\n"},
        Case{"does not quit when asked", up_ + "trap '' TERM\nfor i in $(seq 100); do sleep 0.1; done\n"},
        Case{"fails when asked to quit", up_ + "trap 'exit 1' TERM\nsleep 5 &\nwait $!\n"}}) {
    expect_put_back(c);
  }
}

TEST_F(ReplaceScriptTest, AVersionTheUserQuitsDuringItsTrialCountsAsRunAndIsKept) {
  const std::string quits = "echo 2.0.0 >\"$QVN_UPDATE_MARK\"\nsleep 0.1\nexit 0\n";
  const Outcome out = run(image(std::string(kImageFolder), quits), 999999999);
  EXPECT_EQ(out.status, 0) << out.log;
  EXPECT_EQ(installed_marker(), "new");
  EXPECT_EQ(launched("new\nnew\n"), "new\nnew\n");
  EXPECT_NE(out.log.find("OK: updated"), std::string::npos) << out.log;
}

TEST_F(ReplaceScriptTest, AFullDiskWhileUnpackingIsLoggedTheOldVersionKeptAndTheFailureShown) {
  if (!test::is_root()) GTEST_SKIP() << "a small file system of its own needs root";
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  const fs::path small = tmp_ / "small";
  fs::create_directories(small);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=6m"), 0);
  place(small / "home");
  // The image (3 MiB that do not compress) fits; its unpacked copy does not.
  const fs::path img = image(std::string(kImageFolder), says_up_and_stays(), kExec, random_bytes(3 << 20, 7));
  const Outcome out = run(img, 999999999);
  EXPECT_EQ(out.status, 1) << out.log;
  EXPECT_NE(out.log.find("No space left on device"), std::string::npos) << out.log;
  EXPECT_NE(out.log.find("FAIL: msg-no_space\n"), std::string::npos) << out.log;
  EXPECT_EQ(installed_marker(), "old");
  EXPECT_EQ(beside(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(img));
  EXPECT_EQ(launched("old\n"), "old\n");
  // The application's next start shows it.
  const auto shown = update_recovery::take_logged_failure(work_);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->message, "msg-no_space");
  end_started();
  ::umount2(small.c_str(), MNT_DETACH);
}

TEST_F(ReplaceScriptTest, LeftoverStagesAndBackupsThatCannotBeRemovedDoNotBreakTheUpdate) {
  write_file(app_.string() + ".new/share/marker", "stale stage");
  write_file(app_.string() + ".old/share/marker", "stale backup");
  write_file(app_.string() + ".new.Ab12Cd/share/marker", "stage of an interrupted run");
  write_file(shims_ / "rm", "#!/bin/bash\nfor a; do case \"$a\" in *.app.new|*.app.old) exit 1;; esac; done\nexec /bin/rm \"$@\"\n",
             kExec);
  const Outcome out = run(image(), 999999999);
  EXPECT_EQ(out.status, 0) << out.log;
  EXPECT_EQ(installed_marker(), "new");
  EXPECT_FALSE(fs::exists(app_ / ".new"));  // nothing was copied into a leftover
  EXPECT_EQ(read_file(app_.string() + ".new/share/marker"), "stale stage");
  EXPECT_EQ(read_file(app_.string() + ".old/share/marker"), "stale backup");
  EXPECT_FALSE(fs::exists(app_.string() + ".new.Ab12Cd"));
  EXPECT_EQ(launched("new\nnew\n"), "new\nnew\n");
  // Removable leftovers go.
  fs::remove(shims_ / "rm");
  fs::remove(record_ / "launched");
  end_started();
  const Outcome again = run(image(), 999999999);
  EXPECT_EQ(again.status, 0) << again.log;
  EXPECT_EQ(beside(), std::vector<std::string>{});
}

// An exchange back that fails says where the old version was left, and the next start puts it
// back.
TEST_F(ReplaceScriptTest, AFailedRollbackNamesWhereThePreviousVersionIsAndTheNextStartPutsItBack) {
  // The helper exchanges once, then fails.
  const fs::path once = shims_ / "swap-once";
  write_file(once, "#!/bin/bash\nif [ \"$1\" = exchange ]; then\n  [ -e " + shell_word((record_ / "swapped").string()) +
                       " ] && exit 1\n  : >" + shell_word((record_ / "swapped").string()) + "\nfi\nexec " QVN_BIN_DIR
                       "/qvn-update-swap \"$@\"\n",
             kExec);
  swap_override_ = once;
  const Outcome out = run(image(std::string(kImageFolder), "exit 3\n"), 999999999);
  EXPECT_EQ(out.status, 1);
  const std::string failed = "FAIL: msg-rollback msg-rollback_failed " + app_.string() + ".new.";
  const auto at = out.log.find(failed);
  ASSERT_NE(at, std::string::npos) << out.log;
  const std::string stage = out.log.substr(at + failed.size() - app_.string().size() - 5);
  const fs::path kept = stage.substr(0, stage.find('\n'));
  EXPECT_EQ(read_file(kept / "share/marker"), "old");
  EXPECT_EQ(installed_marker(), "new");
  // The next start (with a helper that works) puts the old version back.
  fs::remove(record_ / "swapped");
  EXPECT_EQ(update_recovery::finish_interrupted(work_, messages(), 10s), update_recovery::Outcome::put_back);
  EXPECT_EQ(installed_marker(), "old");
  EXPECT_EQ(beside(), std::vector<std::string>{});
}

// A kill of the script at any point is finished or undone by the next start: one complete
// version is installed, nothing is left beside it or of the run, and the failure is logged.
TEST_F(ReplaceScriptTest, AnInterruptedRunIsUndoneByTheNextStart) {
  struct Point {
    const char* name;
    std::function<bool(const Run&)> reached;
    bool exchanged;
  };
  const auto log_has = [](const Run& r, const std::string& text, int times = 1) {
    const std::string log = read_file(r.log);
    int n = 0;
    for (std::size_t at = 0; (at = log.find(text, at)) != std::string::npos; ++at) ++n;
    return n >= times;
  };
  const Point points[] = {
      {"before anything", [](const Run&) { return true; }, false},
      {"stage recorded", [this](const Run&) { return !read_file(work_ / (Updater::run_name(1, 1) + ".state")).empty(); },
       false},
      {"unpacking", [this](const Run&) { return fs::exists(glob_stage() / kImageFolder); }, false},
      {"exchanged", [this](const Run&) { return installed_marker() == "new"; }, true},
      {"first trial start", [&](const Run& r) { return log_has(r, "The new version started"); }, true},
      {"second trial start", [&](const Run& r) { return log_has(r, "The new version started", 2); }, true},
  };
  light_ = true;
  for (const auto& point : points) {
    SCOPED_TRACE(point.name);
    fs::remove(record_ / "launched");
    const Run r = start(image(), 999999999);
    ASSERT_TRUE(eventually([&] { return point.reached(r); }));
    ::kill(r.pid, SIGKILL);
    reap(r.pid);
    end_started();
    const auto outcome = update_recovery::finish_interrupted(work_, messages(), 10s);
    update_recovery::remove_leftovers(work_);
    const std::string log = read_file(r.log);
    if (log.find("OK: updated") == std::string::npos) {
      EXPECT_EQ(installed_marker(), "old") << log;
      EXPECT_NE(log.find("FAIL: msg-interrupted\n"), std::string::npos) << log;
      if (point.exchanged) {
        EXPECT_EQ(outcome, update_recovery::Outcome::put_back);
      }
    }
    const std::string marker = installed_marker();
    EXPECT_EQ(read_file(app_ / "bin/qvn-companion"), marker == "old" ? old_program_ : program("new", "2.0.0"));
    EXPECT_EQ(beside(), std::vector<std::string>{});
    EXPECT_EQ(run_files(), std::vector<std::string>{});
  }
}

// A run that was cut off after it chose to keep the new version is finished, never undone.
TEST_F(ReplaceScriptTest, AnInterruptedCommitIsFinishedByTheNextStart) {
  const ReplaceScriptInputs in = inputs(image(), 999999999, 1);
  ASSERT_FALSE(update_launch::write_script(work_ / (Updater::run_name(1, 1) + ".sh"), compose_replace_script(in)));
  // The state a cut leaves halfway through removing the old version: the new one installed, the
  // old one partly gone at the stage, the record saying "commit".
  const fs::path stage = app_.string() + ".new.Qz09Xy";
  fs::create_directories(stage);
  fs::rename(app_, stage / kImageFolder);
  write_file(app_ / "share/marker", "new");
  write_file(app_ / "bin/qvn-companion", program("new", "2.0.0"), kExec);
  fs::remove(stage / kImageFolder / "share/marker");
  struct stat st {};
  ASSERT_EQ(::stat(app_.c_str(), &st), 0);
  write_file(in.state, "stage " + stage.string() + "\nnew " + std::to_string(st.st_dev) + ":" +
                           std::to_string(st.st_ino) + "\ncommit\n");
  EXPECT_EQ(update_recovery::finish_interrupted(work_, messages(), 10s), update_recovery::Outcome::recovered);
  EXPECT_EQ(installed_marker(), "new");
  EXPECT_EQ(beside(), std::vector<std::string>{});
  EXPECT_NE(read_file(in.log).find("OK: updated"), std::string::npos);
}

// Two scripts on one installed folder (two copies that both chose Install): one update at a
// time, and the folder ends holding one complete version.
TEST_F(ReplaceScriptTest, TwoScriptsOnOneFolderEndWithOneCompleteVersion) {
  struct Case {
    const char* name;
    std::string tail;
    const char* installed;
    int up_tenths;
  };
  const Case cases[] = {
      {"a release that never starts", "exec sleep 30\n", "old", 15},
      {"a release that works", says_up_and_stays(), "new", 50},
  };
  light_ = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    up_tenths_ = c.up_tenths;
    fs::remove(record_ / "launched");
    const fs::path first_image = image(std::string(kImageFolder), c.tail);
    const fs::path second_image = image(std::string(kImageFolder), c.tail);
    const Run first = start(first_image, 999999999, 1);
    ASSERT_TRUE(eventually([&] { return fs::exists(work_ / (Updater::run_name(1, 1) + ".state")); }));
    const Run second = start(second_image, 999999999, 2);
    const int second_status = reap(second.pid);
    reap(first.pid);
    EXPECT_EQ(second_status, 0);
    EXPECT_NE(read_file(second.log).find("Another update of " + app_.string() + " is running; this one stops."),
              std::string::npos)
        << read_file(second.log);
    EXPECT_EQ(installed_marker(), c.installed) << read_file(first.log);
    EXPECT_EQ(beside(), std::vector<std::string>{});
    EXPECT_EQ(run_files(), std::vector<std::string>{});
    // A run chosen on the folder as it was before the first one replaced it stops too.
    if (std::string(c.installed) == "new") {
      end_started();
      fs::remove(record_ / "launched");
      const ReplaceScriptInputs stale = inputs(image(), 999999999, 3);
      ReplaceScriptInputs before = stale;
      before.app_id = "1:1";
      const fs::path script = work_ / (Updater::run_name(1, 3) + ".sh");
      ASSERT_FALSE(update_launch::write_script(script, compose_replace_script(before)));
      EXPECT_EQ(reap(spawn_bash(script, "\n", environment())), 0);
      EXPECT_NE(read_file(before.log).find("was replaced since this update was chosen"), std::string::npos);
      EXPECT_EQ(read_file(record_ / "launched"), "");
    }
    end_started();
  }
}

// A power cut at any moment of an update, also seconds after it ended, leaves one complete
// version that starts: on a real ext4 file system, cut at 0.3, 3, 5, 10 and 15 s after the
// script started, scaled by the file system's commit interval (1 s instead of 5 s).
TEST_F(ReplaceScriptTest, APowerCutAtAnyMomentLeavesOneCompleteVersionThatStarts) {
  if (const auto why = test::PowerCutDisk::unavailable()) GTEST_SKIP() << *why;
  test::PowerCutDisk disk(tmp_ / "disk.img", tmp_ / "disk");
  light_ = true;
  health_tenths_ = 2;
  // Not a QVN_ variable, so that the versions the script starts carry it too.
  const std::string marker = "POWER_CUT_TEST=" + tmp_.str();
  const Tree old_tree = {{"bin/qvn-companion", program("old", "1.0.0")}, {"share/marker", "old"},
                         {"share/payload", random_bytes(2 << 20, 1)}};
  for (const double seconds : {0.3, 3.0, 5.0, 10.0, 15.0}) {
    const auto delay = std::chrono::milliseconds(static_cast<int>(seconds * 1000 / 5));
    SCOPED_TRACE("cut after " + std::to_string(delay.count()) + " ms");
    fs::remove_all(disk.root() / "home");
    fs::remove(record_ / "launched");
    place(disk.root() / "home");
    write_file(app_ / "share/payload", old_tree.at("share/payload"));
    const fs::path img = image(std::string(kImageFolder), says_up_and_stays(), kExec, random_bytes(2 << 20, 2));
    const Tree new_tree = [&] {
      const fs::path src = tmp_ / "image-src" / kImageFolder;
      return read_tree(src);
    }();
    disk.settle();  // the installed version and the downloaded image have been on disk for long
    const Run r = start(img, 999999999, 1, true, {marker});
    std::this_thread::sleep_for(delay);
    const std::string at_cut = read_file(r.log);
    disk.cut();
    disk.remount(marker);
    reap(r.pid);
    // The next start.
    update_recovery::finish_interrupted(work_, messages(), 10s);
    update_recovery::remove_leftovers(work_);
    const Tree installed = read_tree(app_);
    const bool is_old = installed == old_tree, is_new = installed == new_tree;
    EXPECT_TRUE(is_old || is_new) << "at the cut the log read:\n" << at_cut << "files: " << installed.size();
    std::string version;
    {
      test::ChildProcess program({(app_ / "bin/qvn-companion").string(), "--version"});
      version = program.read_line().value_or("");
    }
    EXPECT_EQ(version, is_new ? "2.0.0" : "1.0.0");
    EXPECT_EQ(beside(), std::vector<std::string>{});
    std::cout << "[ cut after " << delay.count() << " ms ] "
              << (at_cut.find("OK: updated") != std::string::npos        ? "after the update"
                  : at_cut.find("The new version started") != std::string::npos ? "during the trial"
                                                                                : "before the exchange")
              << ": " << (is_new ? "new" : is_old ? "old" : "broken") << " version installed\n";
  }
}

}  // namespace
}  // namespace qvn::app
