/*
 * Tests how the app tells what a process id stands for: when the process started, whether it is
 * bash running the replace script, and which of a user's processes run from an installation
 * folder. The parsers are tried on literal texts, then the readers on a made-up /proc tree with
 * whole, cut short and unreadable records. The last groups mostly start real children and look
 * them up in the live /proc. Those children must have finished their exec before a lookup, because
 * until then a child still shows the test program as its own.
 */
#include "app/process_lookup.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace qvn::app {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// ---- parsers on the kernel's texts

TEST(ProcTextTest, StartTicksAreField22CountedAfterTheLastParenthesis) {
  // Begins at field 3, the state letter, so the start ticks are its 20th word: 987654. Counting
  // from the last parenthesis keeps a command name with spaces or parentheses from shifting the
  // fields.
  const std::string tail = " S 1 4242 4242 0 -1 4194560 120 0 0 0 3 1 0 0 20 0 1 0 987654 8556544 400 18446744073709551615";
  struct Case {
    std::string text;
    std::optional<std::uint64_t> ticks;
  };
  // The row with -5 is refused, not turned into a huge unsigned number.
  const std::vector<Case> cases = {
      {"4242 (sleep)" + tail, 987654},
      {"4242 (a) b (c)) d)" + tail, 987654},  // a command name with spaces and parentheses
      {"4242 ()" + tail, 987654},
      {"4242 (sleep) S 1 2 3", std::nullopt},  // too short
      {"4242 (sleep) S 1 4242 4242 0 -1 4194560 120 0 0 0 3 1 0 0 20 0 1 0 -5 8556544", std::nullopt},
      {"4242 sleep S 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_start_ticks(c.text), c.ticks) << c.text;
}

TEST(ProcTextTest, BootTimeStatusNumbersAndArguments) {
  EXPECT_EQ(parse_boot_time("cpu  1 2 3\nintr 5\nctxt 9\nbtime 1765900000\nprocesses 4\n"), 1765900000);
  EXPECT_EQ(parse_boot_time("cpu 1\nbtime\n"), std::nullopt);
  EXPECT_EQ(parse_boot_time("cpu 1\nxbtime 5\n"), std::nullopt);

  const std::string status = "Name:\tsleep\nUmask:\t0022\nTgid:\t4242\nPid:\t4243\nUid:\t1000\t1001\t1001\t1001\n";
  EXPECT_EQ(parse_status_number(status, "Tgid"), 4242u);
  EXPECT_EQ(parse_status_number(status, "Pid"), 4243u);
  EXPECT_EQ(parse_status_number(status, "Uid"), 1000u) << "the real user id comes first";
  EXPECT_EQ(parse_status_number(status, "Gid"), std::nullopt);

  // The s suffix keeps the embedded zero bytes; a plain literal would end at the first one. Each
  // argument must be closed by its own zero byte, so two in a row give an empty argument.
  EXPECT_EQ(parse_cmdline("bash\0/tmp/x/successor-replace.sh\0"s),
            (std::vector<std::string>{"bash", "/tmp/x/successor-replace.sh"}));
  EXPECT_EQ(parse_cmdline("a\0\0b\0"s), (std::vector<std::string>{"a", "", "b"}));
  // The lone byte e9 is not valid UTF-8 and comes out as the replacement character U+FFFD, whose
  // three bytes are ef bf bd.
  EXPECT_EQ(parse_cmdline("caf\xe9\0"s), std::vector<std::string>{"caf\xef\xbf\xbd"});
  EXPECT_EQ(parse_cmdline(""), std::nullopt) << "a process whose arguments are gone";
  EXPECT_EQ(parse_cmdline("a\0b"s), std::nullopt) << "cut short";
}

TEST(ProcTextTest, ReplaceScriptIsBashByItsRealPathRunningTheScriptByName) {
  const std::string bash = "/usr/bin/bash";
  struct Case {
    ProcessArguments process;
    bool script;
  };
  // The executable must equal the given path exactly, while arguments[0] does not decide: "bash"
  // and "/bin/bash" both pass. The script must be arguments[1] with the exact file name as its
  // last component, so "-x" before it, a ".bak" ending or a folder of that name gives false.
  const std::vector<Case> cases = {
      {{"/usr/bin/bash", {"/bin/bash", "/tmp/u/successor-replace.sh"}}, true},
      {{"/usr/bin/bash", {"bash", "successor-replace.sh", "extra"}}, true},
      {{"/bin/bash", {"/bin/bash", "/tmp/u/successor-replace.sh"}}, false},
      {{"/usr/bin/dash", {"sh", "/tmp/u/successor-replace.sh"}}, false},
      {{"/usr/bin/bash", {"bash"}}, false},
      {{"/usr/bin/bash", {"bash", "/tmp/u/successor-replace.sh.bak"}}, false},
      {{"/usr/bin/bash", {"bash", "/tmp/successor-replace.sh/other"}}, false},
      {{"/usr/bin/bash", {"bash", "-x", "/tmp/u/successor-replace.sh"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_replace_script(c.process, bash), c.script) << c.process.executable << " " << c.process.arguments.size();
  }
}

// ---- the readers on a fixture tree

class ProcFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proc.write("stat", "cpu  1 2 3 4\nbtime 1765900000\nprocesses 9\n");
    add(4242, 4242, "4242 (successor (x)) S 1 4242 4242 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 12345 1 1",
        "/usr/bin/bash", "/bin/bash\0/u/successor-replace.sh\0"s);
    add(4243, 4242, "4243 (worker) S 1 4242 4242 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 12399 1 1", "/usr/bin/bash",
        "/bin/bash\0"s);
    // Two literals are joined because in a single one \0 followed by 30 would be read as the octal
    // escape \030, one byte instead of three.
    add(5000, 5000, "5000 (sleep) S 1 5000 5000 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 100 1 1", "/usr/bin/sleep",
        "sleep\0"s + "30\0"s);
    add(5001, 5001, "5001 (broken) S 1", "/usr/bin/true", "true\0"s);
    add(5002, 5002, "5002 (zombie) Z 1 5002 5002 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 100 1 1", "", "");
    // Here status is a directory, so it exists but cannot be read as a file; the lookup must
    // answer failed, not notFound as for the absent 6000.
    std::filesystem::create_directories(proc / "5003" / "status");  // a record that cannot be read
  }

  // The status record holds no Pid line: a lookup can tell a thread from a process by comparing
  // Tgid with the id it was asked for.
  void add(int pid, int tgid, const std::string& stat, const std::string& exe, const std::string& cmdline) {
    const auto dir = std::to_string(pid);
    proc.write(dir + "/status", "Name:\tx\nTgid:\t" + std::to_string(tgid) + "\nUid:\t1000\t1000\t1000\t1000\n");
    proc.write(dir + "/stat", stat);
    proc.write(dir + "/cmdline", cmdline);
    if (!exe.empty()) std::filesystem::create_symlink(exe, proc / dir / "exe");
  }

  test::TempDir proc;
};

TEST_F(ProcFixtureTest, LookupGivesStartTimeAndScriptOrWhyNot) {
  const ProcFs fs(proc.path(), 100, "/usr/bin/bash");
  EXPECT_EQ(fs.boot_time(), 1765900000);
  // At 100 ticks a second, 12345 ticks are 123.45 s after boot, cut to 123 whole seconds. The 100
  // ticks of process 5000 make exactly 1 s.
  EXPECT_EQ(fs.lookup(4242), ProcessLookup::found(1765900000 + 123, true));
  EXPECT_EQ(fs.lookup(5000), ProcessLookup::found(1765900001, false));
  EXPECT_EQ(fs.lookup(4243), ProcessLookup::notFound()) << "a thread of 4242, no process of its own";
  EXPECT_EQ(fs.lookup(6000), ProcessLookup::notFound());
  EXPECT_EQ(fs.lookup(5001), ProcessLookup::failed()) << "a record without field 22";
  EXPECT_EQ(fs.lookup(5002), ProcessLookup::found(1765900001, std::nullopt)) << "no program: arguments unreadable";
  EXPECT_EQ(fs.lookup(5003), ProcessLookup::failed());

  // Without the boot time the start is unknown.
  proc.write("stat", "cpu 1\n");
  // The same fs sees the changed file, so the boot time is read afresh and not kept from the first
  // call.
  EXPECT_EQ(fs.lookup(4242), ProcessLookup::found(std::nullopt, true));
}

TEST_F(ProcFixtureTest, ScriptCheckUsesTheGivenRealPathOfBash) {
  // On a system where /bin/bash is no link the script runs as /bin/bash.
  EXPECT_EQ(ProcFs(proc.path(), 100, "/bin/bash").lookup(4242), ProcessLookup::found(1765900123, false));
}

// ---- the readers on real processes

// A child started with fork/exec (optionally as another user), killed and reaped at the end
// unless the test reaped it.
class Child {
 public:
  // The first element of argv is both the program's path and its first argument, and execv does
  // not search PATH, so callers pass a full path. The working directory is entered after the
  // change of user, so that user must be able to reach it.
  explicit Child(const std::vector<std::string>& argv, std::optional<uid_t> as = std::nullopt,
                 const std::filesystem::path& cwd = {}) {
    pid_ = ::fork();
    // In the forked child each failure leaves through _exit, which skips the exit handlers and
    // stdio flush inherited from the test program; the parent then sees wait_exec return false.
    if (pid_ == 0) {
      // The group goes first: after setuid has given up root, setgid would no longer be permitted.
      if (as && (::setgid(*as) != 0 || ::setuid(*as) != 0)) ::_exit(126);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(125);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() {
    // A pid_ of -1 means the fork failed or the child was already reaped. Without this check
    // kill(-1, SIGKILL) would go to every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Waits until the child runs `program` (its exec is done).
  bool wait_exec(const std::string& program) const {
    // Polls for about 5 s, 500 tries 10 ms apart. The error code makes an unreadable link count as
    // "not yet", where the throwing overload would end the test.
    for (int i = 0; i < 500; ++i) {
      std::error_code ec;
      if (std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec).string() == program) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Reaps the child; the signal that ended it, or 0.
  int reap() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Keeps the destructor from signalling an id the system may have given to another process.
    // From here pid() returns -1, so a test that still needs the number copies it first.
    pid_ = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  pid_t pid_ = -1;
};

TEST(ProcLiveTest, LooksUpARealProcessItsStartAndWhetherItIsTheReplaceScript) {
  const test::TempDir dir;
  const auto script = dir.write("successor-replace.sh", "while :; do sleep 1; done\n");
  const auto other = dir.write("other.sh", "while :; do sleep 1; done\n");
  const std::string bash = bash_real_path();
  const auto before = std::time(nullptr);
  Child replacing({"/bin/bash", script.string()});
  Child unrelated({"/bin/bash", other.string()});
  ASSERT_TRUE(replacing.wait_exec(bash));
  ASSERT_TRUE(unrelated.wait_exec(bash));

  const ProcessLookup found = ProcessLookup::of(replacing.pid());
  ASSERT_EQ(found.kind, ProcessLookup::Kind::found);
  ASSERT_TRUE(found.startTime.has_value());
  // Two seconds of slack on either side, since the start is worked out in whole seconds from the
  // boot time and a tick count.
  EXPECT_GE(*found.startTime, before - 2);
  EXPECT_LE(*found.startTime, std::time(nullptr) + 2);
  EXPECT_EQ(found.isBridgeScript, true) << "bash runs as " << bash;
  EXPECT_EQ(ProcessLookup::of(unrelated.pid()).isBridgeScript, false);
  EXPECT_EQ(ProcessLookup::of(::getpid()).isBridgeScript, false);

  // A thread's id names no process.
  std::atomic<pid_t> tid{0};
  // Keeps the thread alive until its id has been looked up; otherwise notFound would say only that
  // it had ended.
  std::atomic<bool> stop{false};
  std::thread thread([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    while (!stop) std::this_thread::sleep_for(1ms);
  });
  while (tid == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ProcessLookup::of(tid), ProcessLookup::notFound());
  stop = true;
  thread.join();

  // A process that has ended and been reaped.
  const pid_t ended = replacing.pid();
  ::kill(ended, SIGKILL);
  // A killed child that is not reaped remains a zombie with a /proc entry, and could still be
  // found like 5002 in the fixture.
  replacing.reap();
  EXPECT_EQ(ProcessLookup::of(ended), ProcessLookup::notFound());
}

class InstallFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Readable by every user, so a process of another user can run the program too.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                 std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                                 std::filesystem::perms::others_exec);
    program = copy_sleep("Quorvane Companion.app/bin/quorvane-companion");
    // This folder's name starts with the whole name of the other one, so a comparison of leading
    // characters alone would wrongly take in its processes.
    beside = copy_sleep("Quorvane Companion.app.old/bin/quorvane-companion");
  }

  std::string copy_sleep(const std::string& rel) {
    const auto target = dir / rel;
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file("/usr/bin/sleep", target);
    // Climbs from the program's folder up to, but not including, dir, which SetUp has already
    // opened. Another user needs search permission on each folder of the path to run the file.
    for (auto p = target.parent_path(); p != dir.path(); p = p.parent_path())
      std::filesystem::permissions(p, std::filesystem::perms::others_exec | std::filesystem::perms::others_read,
                                   std::filesystem::perm_options::add);
    return target.string();
  }

  test::TempDir dir;
  std::string program;
  std::string beside;
  std::filesystem::path folder() const { return dir / "Quorvane Companion.app"; }
};

TEST_F(InstallFolderTest, FindsAndStopsOnlyTheUsersProcessesRunningFromTheFolder) {
  Child inside({program, "30"});
  Child outside({beside, "30"});
  ASSERT_TRUE(inside.wait_exec(program));
  ASSERT_TRUE(outside.wait_exec(beside));

  const ProcFs proc;
  EXPECT_EQ(proc.processes_inside(folder(), ::getuid()), std::vector<pid_t>{inside.pid()});
  EXPECT_EQ(proc.processes_inside(dir / "Missing.app", ::getuid()), std::vector<pid_t>{});

  EXPECT_EQ(terminate_processes_inside(folder(), ::getuid()), 1);
  // Death by SIGTERM shows that terminate_processes_inside asked the process to end and did not
  // kill it outright. Reaping also makes sure it is gone before the next listing.
  EXPECT_EQ(inside.reap(), SIGTERM);
  EXPECT_EQ(proc.processes_inside(folder(), ::getuid()), std::vector<pid_t>{});
  EXPECT_EQ(::kill(outside.pid(), 0), 0) << "the program beside the folder still runs";
}

TEST_F(InstallFolderTest, ALinkedFolderHasNoProcessesAndThisProcessIsNeverOne) {
  // The "installation" is a link to a broad folder, where another program of the user runs.
  const std::string elsewhere = copy_sleep("broad/bin/other-program");
  Child other({elsewhere, "30"});
  ASSERT_TRUE(other.wait_exec(elsewhere));
  std::filesystem::create_directory_symlink(dir / "broad", dir / "Linked.app");
  const ProcFs proc;
  // The folder itself is a link, so it yields nothing even though a process runs in its target.
  // Following it would let terminate_processes_inside stop whatever the user runs under the broad
  // folder.
  EXPECT_EQ(proc.processes_inside(dir / "Linked.app", ::getuid()), std::vector<pid_t>{});
  EXPECT_EQ(terminate_processes_inside(dir / "Linked.app", ::getuid()), 0);
  EXPECT_EQ(::kill(other.pid(), 0), 0) << "the user's other program still runs";

  // The folder this test program runs from: its other processes may be found, itself never.
  const auto own = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
  const auto found = proc.processes_inside(own, ::getuid());
  EXPECT_EQ(std::count(found.begin(), found.end(), ::getpid()), 0);
}

// The predecessor runs from wherever in its folder, and as a script an interpreter runs: every
// such process is found and stopped; one that only names a file elsewhere, or no file, is not.
TEST_F(InstallFolderTest, FindsThePredecessorWhereverInItsFolderItRunsAndAsAScript) {
  const std::string bash = bash_real_path();
  const std::string from_lib = copy_sleep("Quorvane Companion.app/lib/quorvane/helper");
  const std::string deeper = copy_sleep("Quorvane Companion.app/share/tools/bin/helper");
  dir.write("Quorvane Companion.app/lib/companion.sh", "sleep 30\n");
  dir.write("elsewhere/run.sh", "sleep 30\n");
  const std::string script = (folder() / "lib/companion.sh").string();
  Child lib({from_lib, "30"});
  Child nested({deeper, "30"});
  // The option --norc is passed over when the script is sought, which leaves the path inside the
  // folder as the match.
  Child as_script({bash, "--norc", script});
  // The script's path is relative and has to be resolved against the child's working directory,
  // not the test's.
  Child relative({bash, "lib/companion.sh"}, std::nullopt, folder());
  Child outside({bash, (dir / "elsewhere/run.sh").string()}, std::nullopt, folder());
  // Taken as a path, "30" would lie inside the folder, but no such file exists there, so the
  // working directory alone does not make this process a match.
  Child no_file({beside, "30"}, std::nullopt, folder());
  for (auto* child : {&lib, &nested}) ASSERT_TRUE(child->wait_exec(child == &lib ? from_lib : deeper));
  for (auto* child : {&as_script, &relative, &outside}) ASSERT_TRUE(child->wait_exec(bash));
  ASSERT_TRUE(no_file.wait_exec(beside));

  const ProcFs proc;
  auto found = proc.processes_inside(folder(), ::getuid());
  // Both lists are sorted because process ids need not rise in the order the children were
  // started.
  std::sort(found.begin(), found.end());
  std::vector<pid_t> expected{lib.pid(), nested.pid(), as_script.pid(), relative.pid()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
  EXPECT_EQ(terminate_processes_inside(folder(), ::getuid()), 4);
  for (auto* child : {&lib, &nested, &as_script, &relative}) EXPECT_EQ(child->reap(), SIGTERM);
  EXPECT_EQ(::kill(outside.pid(), 0), 0);
  EXPECT_EQ(::kill(no_file.pid(), 0), 0);
}

TEST(ScriptArgument, IsTheFirstArgumentAfterTheProgramThatIsNoOption) {
  using Args = std::vector<std::string>;
  // Options are passed over by their leading dash, without knowing which take a value: with "-jar
  // app.jar" the file is still the first word that is no option.
  EXPECT_EQ(script_argument(Args{"python3", "-u", "/x/y.py", "z"}), "/x/y.py");
  EXPECT_EQ(script_argument(Args{"/usr/bin/bash", "lib/run.sh"}), "lib/run.sh");
  EXPECT_EQ(script_argument(Args{"java", "-jar", "app.jar"}), "app.jar");
  EXPECT_EQ(script_argument(Args{"node", "--inspect"}), std::nullopt);
  EXPECT_EQ(script_argument(Args{"prog"}), std::nullopt);
  // Only what lies below a folder is within it: a trailing slash makes no difference, the match
  // must end at a component boundary (Q.app.old is outside Q.app), and the folder is not within
  // itself.
  EXPECT_TRUE(path_within("/opt/Q.app/lib/x", "/opt/Q.app"));
  EXPECT_TRUE(path_within("/opt/Q.app/x", "/opt/Q.app/"));
  EXPECT_FALSE(path_within("/opt/Q.app.old/x", "/opt/Q.app"));
  EXPECT_FALSE(path_within("/opt/Q.app", "/opt/Q.app"));
}

TEST_F(InstallFolderTest, ProcessesOfAnotherUserAreNeitherFoundNorStopped) {
  if (!test::is_root()) GTEST_SKIP() << "starting a process as another user needs root";
  constexpr uid_t kNobody = 65534;
  Child theirs({program, "30"}, kNobody);
  ASSERT_TRUE(theirs.wait_exec(program));
  const ProcFs proc;
  EXPECT_EQ(proc.processes_inside(folder(), ::getuid()), std::vector<pid_t>{});
  EXPECT_EQ(proc.processes_inside(folder(), kNobody), std::vector<pid_t>{theirs.pid()});
  // The test runs as root here, which could signal this process, so it is the user id filter and
  // not a missing permission that spares it.
  EXPECT_EQ(terminate_processes_inside(folder(), ::getuid()), 0);
  EXPECT_EQ(::kill(theirs.pid(), 0), 0);
}

}  // namespace
}  // namespace qvn::app
