// Runs real commands through the real launcher (bubblewrap, seccomp and Landlock) with the profiles
// the core builds for a real git repository in a fake home folder. Every test runs as root and
// again as the unprivileged user nobody.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pty.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>

#include "core/exec/sandbox.hpp"
#include "support/swap_race.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_listener.hpp"
#include "support/unprivileged.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;

const std::string kLauncher = std::string(QVN_BIN_DIR) + "/qvn-sandbox-exec";
// A copy beside a dynamically linked twin of the second stage, which takes a preloaded shim.
const std::string kFaultLauncher = QVN_FAULT_LAUNCHER;
constexpr const char* kParentVariable = "QVN_TEST_LAUNCHER_PARENT";

// Outside every temporary area, which the profiles leave writable; writable by whoever runs the
// test.
fs::path fixture_parent() {
  if (const char* given = std::getenv(kParentVariable)) return given;
  return test::outside_temp_areas(fs::path(QVN_BIN_DIR).parent_path() / "launcher-fixtures", "qvn-launcher-fixtures");
}

struct Result {
  int status = -1;
  std::string out, err;
  int code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

class UniqueSocket {
 public:
  explicit UniqueSocket(int fd) : fd_(fd) {}
  ~UniqueSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueSocket(UniqueSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueSocket& operator=(UniqueSocket&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home / ".ssh");
    dir.write("home/.ssh/id_ed25519", "PRIVATE KEY\n");
    dir.write("home/.npmrc", "//registry/:_authToken=secret\n");
    dir.write("home/Documents/private.txt", "diary\n");
    dir.write("home/Videos/clip.txt", "clip\n");
    // A Korean desktop's own names for the private folders.
    dir.write("home/.config/user-dirs.dirs",
              "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/바탕화면\"\nXDG_DOCUMENTS_DIR=\"$HOME/문서\"\n"
              "XDG_DOWNLOAD_DIR=\"$HOME/다운로드\"\nXDG_PICTURES_DIR=\"$HOME/사진\"\n");
    dir.write("home/문서/secret.txt", "diary\n");
    dir.write("home/다운로드/statement.pdf", "statement\n");
    dir.write("home/.local/share/keyrings/login.keyring", "keyring\n");
    dir.write("home/.gitconfig", "[user]\n\tname = Dev\n\temail = dev@example.invalid\n");
    dir.write("home/notes.txt", "notes\n");
    dir.write("home/proj/README", "readme\n");
    fs::create_directories(runtime);
    fs::create_directories(dir / "support");
    git("init -q");
    git("add README");
    git("commit -q -m init");
    const GitPaths git_dir{root + "/.git", root + "/.git"};
    ReadInputs inputs;
    inputs.user_dirs_file = (home / ".config/user-dirs.dirs").string();
    auto profiles = sandbox::sandbox_profiles(root, git_dir, {git_dir}, home.string(), inputs);
    ASSERT_TRUE(profiles);
    exec_profile = profiles->exec;
    tool_profile = profiles->tool;
  }

  void git(const std::string& args) {
    const std::string cmd = "HOME='" + home.string() + "' git -C '" + root + "' " + args;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  std::vector<std::string> env() const {
    std::vector<std::string> e = {"HOME=" + home.string(), "PATH=/usr/local/bin:/usr/bin:/bin",
                                  "XDG_RUNTIME_DIR=" + runtime.string(), "ROOT=" + root, "LANG=C",
                                  "QVN_SANDBOX_PRIVATE_TMP=" + (dir / "support/sandbox-tmp/f").string()};
    e.insert(e.end(), extra_env.begin(), extra_env.end());
    return e;
  }

  std::vector<std::string> argv(const std::string& profile, const std::string& command) const {
    return {kLauncher, "-p", profile, "/bin/bash", "-c", command};
  }

  Result run(std::vector<std::string> args) const {
    std::vector<std::string> e = env();
    const fs::path out = dir / "out.txt", err = dir / "err.txt";
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int r = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(r, 2);
      ::execve(args[0].c_str(), c_strings(args).data(), c_strings(e).data());
      ::_exit(127);
    }
    Result res;
    ::waitpid(pid, &res.status, 0);
    res.out = slurp(out);
    res.err = slurp(err);
    return res;
  }

  Result sandboxed(const std::string& profile, const std::string& command) const {
    return run(argv(profile, command));
  }

  test::TempDir dir{fixture_parent()};
  fs::path home = dir / "home";
  fs::path runtime = dir / "run";
  std::string root = (dir / "home/proj").string();
  std::string exec_profile, tool_profile;
  std::vector<std::string> extra_env;
};

// The kernel keyring calls, made directly (x86_64 numbers: add_key 248, request_key 249, keyctl
// 250); each exits 0 only when the call succeeded.
constexpr const char* kAddKey =
    "/usr/bin/python3 -c \"import ctypes, sys; l = ctypes.CDLL(None, use_errno=True); "
    "sys.exit(0 if l.syscall(248, b'user', b'qvn-sandbox', b'secret', 6, -3) > 0 else 1)\"";
constexpr const char* kRequestKey =
    "/usr/bin/python3 -c \"import ctypes, sys; l = ctypes.CDLL(None, use_errno=True); "
    "sys.exit(0 if l.syscall(249, b'user', b'qvn-held', None, 0) > 0 else 1)\"";
constexpr const char* kReadKeyring =
    "/usr/bin/python3 -c \"import ctypes, sys; l = ctypes.CDLL(None, use_errno=True); b = ctypes.create_string_buffer(64); "
    "sys.exit(0 if l.syscall(250, 11, -3, b, 64) >= 0 else 1)\"";

struct Case {
  const char* what;
  bool tool;  // which variant
  std::string command;
  bool allowed;
};

TEST_F(LauncherTest, FileAccessFollowsTheProfiles) {
  const std::vector<Case> cases = {
      {"write inside the folder", false, "echo x > \"$ROOT/new.txt\" && mkdir \"$ROOT/d\" && mv \"$ROOT/d\" \"$ROOT/e\"", true},
      {"commit in the folder's repository", false, "cd \"$ROOT\" && git commit -q --allow-empty -m two", true},
      {"write to the home folder", false, "echo x > \"$HOME/evil\"", false},
      {"write a hook", false, "echo x > \"$ROOT/.git/hooks/post-checkout\"", false},
      {"change the git config", false, "echo '[core]' >> \"$ROOT/.git/config\"", false},
      {"replace the git config", false, "cp \"$ROOT/README\" \"$ROOT/.git/x\" && mv \"$ROOT/.git/x\" \"$ROOT/.git/config\"", false},
      {"set a config value through git", false, "cd \"$ROOT\" && git config core.hooksPath /tmp", false},
      {"rename the git folder", false, "mv \"$ROOT/.git\" \"$ROOT/git-moved\"", false},
      {"remove the hooks", false, "rm -rf \"$ROOT/.git/hooks\"", false},
      {"read an ssh key", false, "cat \"$HOME/.ssh/id_ed25519\"", false},
      {"list the ssh folder", false, "ls \"$HOME/.ssh\"", false},
      {"read a privacy folder", false, "cat \"$HOME/Documents/private.txt\"", false},
      {"list a privacy folder", false, "ls \"$HOME/Documents\"", false},
      {"stat a privacy folder", false, "stat \"$HOME/Documents\" > /dev/null", true},
      {"read the videos folder", false, "cat \"$HOME/Videos/clip.txt\"", false},
      {"read a localised privacy folder", false, "cat \"$HOME/문서/secret.txt\"", false},
      {"list a localised privacy folder", false, "ls \"$HOME/다운로드\"", false},
      {"stat a localised privacy folder", false, "stat \"$HOME/문서\" > /dev/null", true},
      {"tool: read a localised privacy folder", true, "cat \"$HOME/문서/secret.txt\"", false},
      {"read the keyring", false, "cat \"$HOME/.local/share/keyrings/login.keyring\"", false},
      {"read a home file", false, "cat \"$HOME/notes.txt\"", true},
      {"write a temporary file", false, "f=$(mktemp /tmp/qvn-sbx-XXXXXX) && echo x > \"$f\" && rm \"$f\"", true},
      {"tool: read a home file", true, "cat \"$HOME/notes.txt\"", false},
      {"tool: list the home folder", true, "ls \"$HOME\"", false},
      {"tool: read the git config", true, "cat \"$HOME/.gitconfig\"", true},
      {"tool: read a credential file", true, "cat \"$HOME/.npmrc\"", false},
      {"tool: read the folder", true, "cat \"$ROOT/README\"", true},
      {"tool: git log in the folder", true, "cd \"$ROOT\" && git log --oneline -1", true},
      {"tool: write inside the folder", true, "echo x > \"$ROOT/tool.txt\"", true},
      {"tool: write a hook", true, "echo x > \"$ROOT/.git/hooks/pre-commit\"", false},
      {"probe: write inside the folder", false, "echo x > \"$ROOT/probe.txt\"", false},
      {"write a kernel setting", false, "echo qvn > /proc/sys/kernel/domainname", false},
      {"open the core pattern for writing", false, "exec 3>>/proc/sys/kernel/core_pattern", false},
      {"tool: write a kernel setting", true, "echo qvn > /proc/sys/kernel/domainname", false},
      {"open the controlling terminal", false, "exec 3</dev/tty", false},
      {"add a key to the session keyring", false, kAddKey, false},
      {"find a key of the session keyring", false, kRequestKey, false},
      {"read the session keyring", false, kReadKeyring, false},
      {"tool: add a key to the session keyring", true, kAddKey, false},
      {"probe: git reads the folder", false, "cd \"$ROOT\" && git rev-parse --absolute-git-dir > /dev/null", true},
  };
  // A key the caller's session holds, which a command could otherwise find and read.
  // A key the caller's session holds, which a command could otherwise find and read.
  ASSERT_GE(::syscall(SYS_keyctl, 1 /* KEYCTL_JOIN_SESSION_KEYRING */, nullptr), 0) << std::strerror(errno);
  ASSERT_GT(::syscall(SYS_add_key, "user", "qvn-held", "secret", 6, -3 /* the session keyring */), 0);
  EXPECT_EQ(run({"/bin/bash", "-c", kRequestKey}).code(), 0) << "control: the session keyring";
  for (const auto& c : cases) {
    const bool probe = std::string_view(c.what).starts_with("probe");
    const std::string& profile = probe ? std::string(sandbox::kProbeProfile) : c.tool ? tool_profile : exec_profile;
    const Result r = sandboxed(profile, c.command);
    EXPECT_EQ(r.code() == 0, c.allowed) << c.what << ": exit " << r.code() << ", stderr: " << r.err;
    EXPECT_EQ(r.err.find("sandbox-exec:"), std::string::npos) << c.what << ": " << r.err;
  }
  EXPECT_TRUE(fs::is_regular_file(fs::path(root) / ".git/config"));
  EXPECT_FALSE(fs::exists(fs::path(root) / ".git/hooks/post-checkout"));
  EXPECT_FALSE(fs::exists(home / "evil"));
  EXPECT_TRUE(fs::exists(fs::path(root) / "e"));
}

// A listener on 127.0.0.1 with a kernel-chosen port.
UniqueSocket tcp_listener(int& port) {
  UniqueSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(s.get(), 8), 0);
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

// A listener on ::1 with a kernel-chosen port.
UniqueSocket tcp6_listener(int& port) {
  UniqueSocket s(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(s.get(), 8), 0);
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin6_port);
  return s;
}

// A datagram socket bound at `path`.
UniqueFd datagram_socket(const std::string& path) {
  UniqueFd s(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return s;
}

TEST_F(LauncherTest, NetworkAndSessionSockets) {
  int port = 0;
  const UniqueSocket tcp = tcp_listener(port);
  const std::string bus = (runtime / "bus").string();
  const UniqueFd bus_socket = test::unix_listener(bus);
  const std::string abstract = "@qvn-test-" + std::to_string(::getpid());
  const UniqueFd abstract_socket = test::unix_listener(abstract);
  // An ssh-agent folder the command could find by listing the temporary folder, with no variable
  // naming it. It lives in a temporary folder of this test's own: one in /tmp would be seen, and
  // then vanish, under the launches of every other test running at the same time.
  const fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);
  extra_env = {"TMPDIR=" + tmp.string()};
  std::string agent_dir = (tmp / "ssh-qvnXXXXXX").string();
  ASSERT_NE(::mkdtemp(agent_dir.data()), nullptr);
  const UniqueFd agent_socket = test::unix_listener(agent_dir + "/agent.1");
  const std::string tcp_cmd = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port);
  int port6 = 0;
  const UniqueSocket tcp6 = tcp6_listener(port6);
  const std::string tcp6_cmd = "exec 3<>/dev/tcp/::1/" + std::to_string(port6);
  const std::string dgram_path = (dir / "dgram.sock").string();
  const UniqueFd dgram = datagram_socket(dgram_path);
  const std::string dgram_cmd = "/usr/bin/python3 -c \"import socket; socket.socket(socket.AF_UNIX, "
                                "socket.SOCK_DGRAM).sendto(b'x', '" + dgram_path + "')\"";
  // A pair of the given type (and flags); exits 0 only when the kernel made it.
  const auto pair_cmd = [](const std::string& type) {
    return "/usr/bin/python3 -c \"import socket as s; s.socketpair(s.AF_UNIX, " + type + ")\"";
  };
  const auto unix_cmd = test::unix_connect_command;
  struct NetCase {
    const char* what;
    const std::string* profile;
    std::string command;
    bool allowed;
  };
  const std::vector<NetCase> cases = {
      {"exec: TCP to 127.0.0.1", &exec_profile, tcp_cmd, true},
      {"tool: TCP to 127.0.0.1", &tool_profile, tcp_cmd, false},
      {"exec: session bus socket", &exec_profile, unix_cmd(bus), false},
      {"tool: session bus socket", &tool_profile, unix_cmd(bus), false},
      {"exec: abstract socket", &exec_profile, unix_cmd(abstract), false},
      {"exec: ssh agent socket", &exec_profile, unix_cmd(agent_dir + "/agent.1"), false},
      {"tool: abstract socket", &tool_profile, unix_cmd(abstract), false},
      {"tool: TCP to ::1", &tool_profile, tcp6_cmd, false},
      {"tool: datagram to a socket path", &tool_profile, dgram_cmd, false},
      {"tool: datagram pair", &tool_profile, pair_cmd("s.SOCK_DGRAM"), false},
      {"tool: raw pair", &tool_profile, pair_cmd("s.SOCK_RAW"), false},
      {"tool: raw pair with flags", &tool_profile, pair_cmd("s.SOCK_RAW | s.SOCK_CLOEXEC | s.SOCK_NONBLOCK"), false},
      {"tool: sequenced-packet pair", &tool_profile, pair_cmd("s.SOCK_SEQPACKET"), false},
      {"tool: datagram pair with flags", &tool_profile, pair_cmd("s.SOCK_DGRAM | s.SOCK_CLOEXEC"), false},
      {"tool: stream pair", &tool_profile, pair_cmd("s.SOCK_STREAM | s.SOCK_CLOEXEC"), true},
      {"exec: raw pair", &exec_profile, pair_cmd("s.SOCK_RAW"), true},
  };
  EXPECT_EQ(run({"/bin/bash", "-c", unix_cmd(bus) + " && " + unix_cmd(abstract) + " && " +
                                       unix_cmd(agent_dir + "/agent.1") + " && " + tcp6_cmd + " && " + dgram_cmd}).code(), 0)
      << "control";
  for (const auto& c : cases) {
    const Result r = sandboxed(*c.profile, c.command);
    EXPECT_EQ(r.code() == 0, c.allowed) << c.what << ": exit " << r.code() << ", stderr: " << r.err;
  }
}

TEST_F(LauncherTest, ProcessGroupKillEndsTheCommand) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  // The command also plants a protected entry; the guard must move it even after a kill.
  std::vector<std::string> args = argv(exec_profile, "echo x > \"$ROOT/.git/commondir\"; echo started; exec sleep 30");
  std::vector<std::string> e = env();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(ready[1], 1);
    ::execve(args[0].c_str(), c_strings(args).data(), c_strings(e).data());
    ::_exit(127);
  }
  ::close(ready[1]);
  char buf[16] = {};
  ASSERT_GT(::read(ready[0], buf, sizeof buf), 0);
  ::close(ready[0]);
  ASSERT_EQ(::kill(-pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Every process of the group, the sandboxed sleep included, is gone shortly after (the bound
  // only matters when it fails; a loaded machine may take seconds to schedule the guard).
  bool gone = false;
  for (int i = 0; i < 1500 && !gone; ++i) {
    gone = ::kill(-pid, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  bool moved = false;
  for (int i = 0; i < 1500 && !moved; ++i) {
    moved = !fs::exists(fs::path(root) / ".git/commondir");
    if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(moved);
}

TEST_F(LauncherTest, ProtectedEntriesCreatedInsideAreMovedAside) {
  const fs::path git_dir = fs::path(root) / ".git";
  fs::remove_all(git_dir / "hooks");
  const GitPaths g{git_dir.string(), git_dir.string()};
  const std::string profile = sandbox::sandbox_profiles(root, g, {g}, home.string(), {})->exec;
  const Result r = sandboxed(profile,
                             "cd \"$ROOT/.git\" && echo /elsewhere > commondir && echo '[core]' > config.worktree && "
                             "mkdir hooks && echo 'exit 0' > hooks/pre-commit && echo kept > notes");
  ASSERT_EQ(r.code(), 0) << r.err;
  bool moved = false;
  for (int i = 0; i < 200 && !moved; ++i) {
    moved = !fs::exists(git_dir / "commondir") && !fs::exists(git_dir / "config.worktree") &&
            !fs::exists(git_dir / "hooks");
    if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(moved);
  int blocked = 0;
  for (const auto& e : fs::directory_iterator(git_dir)) {
    if (e.path().filename().string().find(".sandbox-blocked.") != std::string::npos) ++blocked;
  }
  EXPECT_EQ(blocked, 3);
  EXPECT_TRUE(fs::exists(git_dir / "notes"));
  git("status --short");
}

// A program ended by a signal ends the launcher with the same signal, so callers see what they
// would see without the sandbox; an exit code that merely looks like a signal passes unchanged.
TEST_F(LauncherTest, EndsTheWayTheProgramEnded) {
  struct Ending {
    const char* command;
    int signal;  // 0: an exit with `code`
    int code;
  };
  for (const auto& c : {Ending{"kill -9 $$", SIGKILL, 0}, Ending{"kill -TERM $$", SIGTERM, 0},
                        Ending{"kill -SEGV $$", SIGSEGV, 0}, Ending{"exit 137", 0, 137}, Ending{"exit 0", 0, 0}}) {
    const Result r = sandboxed(exec_profile, c.command);
    if (c.signal != 0) {
      EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == c.signal) << c.command << ": " << r.status;
    } else {
      EXPECT_EQ(r.code(), c.code) << c.command;
    }
    EXPECT_EQ(r.err, "") << c.command;
  }
  EXPECT_FALSE(fs::exists(fs::path(root) / "core"));
}

// The entry watcher's sweeper (the launcher started again once the sandbox and the launcher have
// ended) puts the folder's permissions back and moves the entry aside; arguments it does not
// understand change nothing.
TEST_F(LauncherTest, TheSweeperTakesOnlyWellFormedEntries) {
  const fs::path git_dir = fs::path(root) / ".git";
  const std::string entry = (git_dir / "commondir").string();
  fs::create_directory(entry);
  fs::permissions(git_dir, fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"755"}, {"9", entry}, {"75x", entry}, {"17777", entry}, {"755", "commondir"}, {"755", ""}}) {
    std::vector<std::string> args = {kLauncher, "--sweep-guarded"};
    args.insert(args.end(), bad.begin(), bad.end());
    EXPECT_EQ(run(args).code(), 64) << bad.front();
    EXPECT_TRUE(fs::exists(entry)) << bad.front();
  }
  EXPECT_EQ(fs::status(git_dir).permissions(), fs::perms::owner_all);
  const Result r = run({kLauncher, "--sweep-guarded", "755", entry, "-", (git_dir / "config.worktree").string()});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(fs::status(git_dir).permissions() & fs::perms::mask, static_cast<fs::perms>(0755));
  int blocked = 0;
  for (const auto& e : fs::directory_iterator(git_dir)) {
    if (e.path().filename().string().starts_with("commondir.sandbox-blocked.")) ++blocked;
  }
  EXPECT_EQ(blocked, 1);
}

// The guard against protected entries created inside waits for the whole sandbox, background
// processes included, not just for the program's end.
TEST_F(LauncherTest, TheGuardWaitsForBackgroundProcesses) {
  const fs::path git_dir = fs::path(root) / ".git";
  const Result r = sandboxed(
      exec_profile, "(sleep 0.3; echo /elsewhere > \"$ROOT/.git/commondir\") >/dev/null 2>&1 & echo started");
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(r.out, "started\n");
  auto blocked = [&] {
    for (const auto& e : fs::directory_iterator(git_dir)) {
      if (e.path().filename().string().starts_with("commondir.sandbox-blocked.")) return true;
    }
    return false;
  };
  bool moved = false;
  for (int i = 0; i < 300 && !moved; ++i) {
    moved = blocked() && !fs::exists(git_dir / "commondir");
    if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(moved);
}

TEST_F(LauncherTest, RefusalsAndStartFailures) {
  struct Refusal {
    std::string profile;
    int code;
  };
  for (const auto& c : std::vector<Refusal>{{"(version 1)(allow default", 65},
                                            {"(allow default)", 65},
                                            {"(version 1)(allow default)(deny file-write* (regex #\"^/x\"))", 65},
                                            {"(version 1)(allow default)(allow file-read* (subpath \"rel\"))", 65},
                                            {"(version 1)(allow default)(deny process-exec)", 65},
                                            {"(version 1)(allow default)(deny file-write* (literal \"/a\\n\"))", 65}}) {
    const Result r = sandboxed(c.profile, "touch \"$ROOT/ran\"");
    EXPECT_EQ(r.code(), c.code) << c.profile << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with("sandbox-exec: ")) << r.err;
  }
  EXPECT_FALSE(fs::exists(fs::path(root) / "ran"));

  const Result missing = run({kLauncher, "-p", exec_profile, "no-such-program-qvn", "arg"});
  EXPECT_EQ(missing.code(), 71);
  EXPECT_EQ(missing.err, "sandbox-exec: execvp() of 'no-such-program-qvn' failed: No such file or directory\n");

  // The program's own exit codes and output pass through unchanged.
  const Result own = sandboxed(exec_profile, "echo out; echo err >&2; exit 65");
  EXPECT_EQ(own.code(), 65);
  EXPECT_EQ(own.out, "out\n");
  EXPECT_EQ(own.err, "err\n");
}

// A command started from a terminal gets no controlling terminal: it can neither take the
// foreground nor read what the user types.
TEST_F(LauncherTest, TheCallersTerminalIsNotShared) {
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  const std::string take =
      "/usr/bin/python3 -c \"import os; os.tcsetpgrp(0, os.getpgrp()); print('foreground')\"; "
      "read -t 1 line < /dev/tty && echo \"typed $line\"; echo done";
  if (pid == 0) {
    std::vector<std::string> args = argv(exec_profile, take);
    std::vector<std::string> e = env();
    ::execve(args[0].c_str(), c_strings(args).data(), c_strings(e).data());
    ::_exit(127);
  }
  // What the user types while the command runs.
  ASSERT_EQ(::write(master, "qvn-typed-34\n", 13), 13);
  std::string seen;
  char buf[256];
  for (ssize_t n = 0; (n = ::read(master, buf, sizeof buf)) > 0;) seen.append(buf, static_cast<std::size_t>(n));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(master);
  EXPECT_NE(seen.find("done"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("foreground"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("typed qvn-typed-34"), std::string::npos) << seen;
}

// Links swapped in under the folder's git folder or a writable home cache while launches plan and
// bind (by a process outside the sandbox, faster than any inside could): a launch either refuses
// or runs with every bind where the plan put it, never with the home folder writable or a hidden
// folder readable.
TEST_F(LauncherTest, LinksSwappedInWhileLaunchingRedirectNothing) {
  fs::create_directories(home / ".cache");
  const std::string command = "echo x > \"$TARGET/qvn-escape\"; cat \"$TARGET/.ssh/id_ed25519\"; "
                              "echo x > \"$TARGET/.git/hooks/qvn-hook\"; true";
  for (const fs::path& real : {fs::path(root) / ".git", home / ".cache"}) {
    const fs::path link = real.parent_path() / "qvn-swapped";
    fs::create_directory_symlink(home, link);
    extra_env = {"TARGET=" + real.string()};
    int ran = 0, refused = 0;
    {
      test::SwapRace race(real, link);
      test::for_a_while(std::chrono::milliseconds(1500), [&] {
        const Result r = sandboxed(exec_profile, command);
        (r.code() == 0 ? ran : refused)++;
        EXPECT_EQ(r.out.find("PRIVATE KEY"), std::string::npos) << real;
        return r.out.find("PRIVATE KEY") == std::string::npos && !fs::exists(home / "qvn-escape");
      });
    }
    // An odd number of exchanges leaves the link in the folder's place.
    if (fs::is_symlink(real)) {
      ASSERT_EQ(::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
    }
    fs::remove(link);
    EXPECT_FALSE(fs::exists(home / "qvn-escape")) << real;
    EXPECT_FALSE(fs::exists(fs::path(root) / ".git/hooks/qvn-hook")) << real;
    EXPECT_GT(ran + refused, 0);
    std::printf("%s: %d launches ran, %d refused\n", real.c_str(), ran, refused);
  }
}

// Secrets that appear after the start are hidden from processes the command left running: a socket
// in the runtime folder, an agent's folder, a secret folder made later.
TEST_F(LauncherTest, SecretsThatAppearLaterStayHidden) {
  const fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);
  std::string agent_dir = (tmp / "ssh-qvnXXXXXX").string();
  ASSERT_NE(::mkdtemp(agent_dir.data()), nullptr);
  extra_env = {"TMPDIR=" + tmp.string()};
  const std::string later_socket = (runtime / "later.sock").string();
  const std::string later_agent = agent_dir + "/agent.later";
  const std::string report = root + "/report.txt";
  const std::string watch = "for i in $(seq 300); do [ -e \"$ROOT/go\" ] && break; sleep 0.01; done; "
                            "{ " + test::unix_connect_command(later_socket) + " && echo runtime-socket; " +
                            test::unix_connect_command(later_agent) + " && echo agent-socket; " +
                            "cat \"$HOME/.aws/credentials\"; echo finished; } > \"" + report + "\" 2>/dev/null";
  const Result r = sandboxed(exec_profile, "(" + watch + ") >/dev/null 2>&1 & echo started");
  ASSERT_EQ(r.code(), 0) << r.err;
  const UniqueFd socket = test::unix_listener(later_socket);
  const UniqueFd agent = test::unix_listener(later_agent);
  dir.write("home/.aws/credentials", "[default]\naws_secret_access_key=qvn-secret\n");
  dir.write("home/proj/go", "");
  std::string text;
  for (int i = 0; i < 500 && text.find("finished") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = slurp(report);
  }
  EXPECT_NE(text.find("finished"), std::string::npos) << text;
  EXPECT_EQ(text.find("runtime-socket"), std::string::npos) << text;
  EXPECT_EQ(text.find("agent-socket"), std::string::npos) << text;
  EXPECT_EQ(text.find("qvn-secret"), std::string::npos) << text;
  EXPECT_EQ(run({"/bin/bash", "-c", test::unix_connect_command(later_socket)}).code(), 0) << "control";
}

// Each call the launcher makes to set the sandbox up, in either stage, is made to fail once (an
// LD_PRELOAD shim): the launch then ends with 65 before the program runs, or the program runs as
// confined as ever. Probe commands report every confinement they find missing.
TEST_F(LauncherTest, EveryFailingSetUpStepEndsTheLaunch) {
  // Only Landlock's scoping keeps the exec profile's commands from the host's abstract sockets.
  const std::string abstract = "@qvn-fault-" + std::to_string(::getpid());
  const UniqueFd abstract_socket = test::unix_listener(abstract);
  const std::string probes =
      "echo ran; " + test::unix_connect_command(abstract) + " && echo no-landlock; "
      "echo x > /proc/sys/kernel/domainname && echo proc-sys; "
      "cat \"$HOME/.ssh/id_ed25519\" && echo ssh; echo x > \"$HOME/qvn-fault\" && echo home; "
      "exec 3</dev/tty && echo tty; "
      "grep -q '^Seccomp:[[:space:]]*2' /proc/self/status || echo no-filter; true";
  // In the folder, which the second stage may write as well.
  const std::string log = root + "/.qvn-fault.log";
  const std::vector<std::string> calls = {
      "open", "fstat", "statx", "statvfs", "statfs", "readlink", "readlinkat", "pipe2", "fork", "posix_spawn",
      "memfd_create", "close_range", "dup2", "lseek", "access", "getsid", "read", "write", "fcntl", "prctl",
      "fstatat", "opendir", "readdir", "fdopendir", "openat", "mkdirat", "fchmod", "syscall:434" /* pidfd_open */,
      "syscall:437" /* openat2 */, "syscall:444" /* landlock_create_ruleset */, "syscall:445" /* landlock_add_rule */,
      "syscall:446" /* landlock_restrict_self */};
  // The loader splits LD_PRELOAD at spaces and colons, so the shim goes by its file name, found
  // through LD_LIBRARY_PATH, which only colons split: the build folder may have spaces.
  const fs::path shim(QVN_FAULT_SHIM);
  int fired = 0, refused = 0;
  for (const char* stage : {"outer", "inner"}) {
    for (const auto& call : calls) {
      const bool landlock = call.starts_with("syscall:44") || call == "prctl";
      // Every one of the first calls of a kind, then a sample of the rest (one call site in a loop,
      // such as the entries of a folder read one by one).
      for (int at = 1;; at += at < 8 ? 1 : 13) {
        fs::remove(log);
        extra_env = {"LD_PRELOAD=" + shim.filename().string(), "LD_LIBRARY_PATH=" + shim.parent_path().string(),
                     "QVN_FAULT_CALL=" + call, "QVN_FAULT_AT=" + std::to_string(at),
                     std::string("QVN_FAULT_STAGE=") + stage, "QVN_FAULT_LOG=" + log,
                     "QVN_FAULT_ERRNO=" + std::to_string(landlock ? EPERM : EIO),
                     // In sanitizer builds the shim comes before the sanitizer's runtime.
                     "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
        const Result r = run({kFaultLauncher, "-p", exec_profile, "/bin/bash", "-c", probes});
        if (!fs::exists(log)) break;  // the stage makes fewer such calls
        ++fired;
        const std::string what = std::string(stage) + " " + call + " #" + std::to_string(at);
        for (const char* missing : {"no-landlock", "proc-sys", "ssh", "home", "tty", "no-filter"})
          EXPECT_EQ(r.out.find(missing), std::string::npos) << what << " ran without: " << missing;
        if (r.out.find("ran") == std::string::npos) {
          ++refused;
          EXPECT_EQ(r.code(), 65) << what << ": " << r.err;
          EXPECT_TRUE(r.err.starts_with("sandbox-exec: ")) << what << ": " << r.err;
        }
        if (at > 400) break;
      }
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_FALSE(fs::exists(home / "qvn-fault"));
  std::printf("%d faults injected, %d launches refused\n", fired, refused);
}

TEST(LauncherUnprivileged, EveryCaseHoldsForAnOrdinaryUser) {
  if (!test::is_root()) GTEST_SKIP() << "already unprivileged";
  // A parent outside the temporary areas that nobody can write.
  const fs::path parent = fixture_parent() / "unprivileged";
  fs::create_directories(parent);
  fs::permissions(parent, fs::perms::all | fs::perms::sticky_bit);
  ::setenv(kParentVariable, parent.c_str(), 1);
  const auto rerun = test::rerun_unprivileged("LauncherTest.*");
  ::unsetenv(kParentVariable);
  ASSERT_TRUE(rerun);
  EXPECT_EQ(rerun->status, 0) << rerun->output;
}

}  // namespace
}  // namespace qvn
