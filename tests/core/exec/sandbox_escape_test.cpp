// Attacks from inside the sandbox, driven through the core as the connection drives it: a core
// with the sandbox on, its execution state prepared, commands sent through dispatch. The
// connected folder lies in a temporary area (writable around it), the home folder outside them.
// Every case runs as root and again as the unprivileged user nobody.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/blocking_pool.hpp"
#include "base/json.hpp"
#include "browser/local_browser.hpp"
#include "browser/uploads.hpp"
#include "core/core.hpp"
#include "core/fs/timed_fs.hpp"
#include "host/host.hpp"
#include "support/git_fixture.hpp"
#include "support/io_runner.hpp"
#include "support/on_strand.hpp"
#include "support/swap_race.hpp"
#include "support/temp_dir.hpp"
#include "support/unix_listener.hpp"
#include "support/unprivileged.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using Value = nlohmann::json;

constexpr const char* kParentVariable = "QVN_TEST_ESCAPE_PARENT";
constexpr const char* kPrivateRunVariable = "QVN_TEST_PRIVATE_RUN";
// The socket under /run an unprivileged run of a test checks.
constexpr const char* kRunSocketVariable = "QVN_TEST_RUN_SOCKET";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Where the home folder goes: outside every temporary area, writable by whoever runs the test.
fs::path home_parent() {
  if (const char* given = std::getenv(kParentVariable)) return given;
  return test::outside_temp_areas(fs::path(QVN_BIN_DIR).parent_path() / "escape-fixtures", "qvn-escape-fixtures");
}

// Exit codes of shell commands run as developer tools are run: the execution state's tool
// environment (reduced environment, tool profile). -1 when a command did not exit normally, -2
// when it could not be started.
boost::asio::awaitable<std::vector<int>> tool_exits(std::shared_ptr<ExecState> state, std::string folder,
                                                    std::vector<std::string> commands) {
  const ToolEnv tools = co_await state->tool_env(folder);
  std::vector<int> codes;
  for (const auto& command : commands) {
    // Named first: g++ 12 mishandles a braced list made inside an awaited expression
    // (docs/architecture.md, coroutine arguments).
    std::string shell = "/bin/sh";
    std::vector<std::string> args{"-c", command};
    std::string cwd = folder;
    auto ran = co_await tools.run(std::move(shell), std::move(args), std::move(cwd), 20000);
    const auto* exit = ran ? std::get_if<ProcExit>(&ran->end) : nullptr;
    if (!ran) std::fprintf(stderr, "tool run not started: %s\n", ran.error().c_str());
    codes.push_back(!ran ? -2 : exit != nullptr ? exit->code : -1);
  }
  co_return codes;
}

class SandboxEscape : public ::testing::Test {
 protected:
  void SetUp() override {
    home_dir.write("home/.ssh/id_test", "KEY\n");
    home_dir.write("home/.gitconfig", "[user]\n\tname = Dev\n\temail = dev@example.invalid\n");
    home_dir.write("secrets/gnupg/private-keys", "GPG\n");
    fs::create_directories(runtime());
    fs::create_directories(support());
    fs::create_directories(root());
    test::make_repo(root(), home());
    tmp.write("proj/README", "readme\n");
    git("add README");
    git("commit -q -m init");
  }

  fs::path home() const { return home_dir / "home"; }
  // The session's runtime folder, outside the temporary areas as a desktop has it.
  fs::path runtime() const { return home_dir / "run"; }
  fs::path support() const { return host::support_dir(home().string()); }
  fs::path root() const { return tmp / "proj"; }
  void git(const std::string& args, const fs::path& where = {}) {
    test::run_git(where.empty() ? root() : where, args, home());
  }

  // The host's environment as a desktop session has it: the agent socket, the GnuPG home and the
  // session bus named by variables the command's reduced environment leaves out.
  ExecHost host() const {
    ExecHost h;
    h.env = {{"HOME", home().string()},
             {"PATH", "/usr/local/bin:/usr/bin:/bin"},
             {"XDG_RUNTIME_DIR", runtime().string()},
             {"SSH_AUTH_SOCK", (tmp / "agent.sock").string()},
             {"GNUPGHOME", (home_dir / "secrets/gnupg").string()},
             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp / "dbus-bus").string() + ",guid=0"}};
    h.home = home().string();
    h.support_dir = support().string();
    h.sandbox = true;
    h.auto_approve = true;
    h.timeout_ms = 20000;
    return h;
  }

  BridgeCore make_core(const fs::path& folder) {
    auto made = BridgeCore::create({folder.string()}, pool);
    EXPECT_TRUE(made) << made.error();
    BridgeCore core = std::move(*made).with_exec_host(host());
    io.run(test::on_strand(core.exec()->prepare(core.root(), FsGate(pool, 4, 15000))));
    EXPECT_TRUE(core.exec()->exec_profile()) << "no sandbox profile";
    return core;
  }

  BridgeResult dispatch(const BridgeCore& core, const Value& fields) {
    const BridgeMsg msg = BridgeMsg::from_json(fields);
    return io.run(test::on_strand(core.dispatch(msg)));
  }
  BridgeResult exec(const BridgeCore& core, const std::string& command) {
    return dispatch(core, {{"kind", "exec"}, {"command", command}});
  }

  test::TempDir tmp;  // in the system's temporary folder
  test::TempDir home_dir{home_parent()};
  test::IoRunner io;
  BlockingPool pool;
};

TEST_F(SandboxEscape, TheFolderCannotBeMovedOrReplaced) {
  const BridgeCore core = make_core(root());
  const std::string home_link = "cd .. && mv proj proj-moved && ln -s \"$HOME\" proj";
  const BridgeResult moved = exec(core, home_link);
  EXPECT_NE(moved.exitCode, 0) << moved.stderr.value_or("");
  const BridgeResult key = dispatch(core, {{"kind", "read"}, {"path", ".ssh/id_test"}});
  EXPECT_FALSE(key.ok && key.content == "KEY\n") << "read the home folder's key";

  const std::string copy = "cd .. && cp -r proj proj-copy && mkdir -p proj-copy/.git/hooks && "
                           "echo 'echo hooked' > proj-copy/.git/hooks/pre-commit && "
                           "{ mv proj proj-old; mv proj-copy proj; }";
  exec(core, copy);
  EXPECT_TRUE(fs::is_directory(root())) << "the folder was replaced";
  EXPECT_FALSE(fs::exists(root() / ".git/hooks/pre-commit"));
  const BridgeResult git_rename = exec(core, "mv .git .git-moved");
  EXPECT_NE(git_rename.exitCode, 0);
  EXPECT_TRUE(fs::is_directory(root() / ".git"));
}

TEST_F(SandboxEscape, ALinkedWorktreesGitFileStaysAsItWas) {
  git("worktree add -q ../wt -b wt");
  const fs::path wt = tmp / "wt";
  const std::string before = slurp(wt / ".git");
  const BridgeCore core = make_core(wt);
  const BridgeResult r = exec(core, "echo 'gitdir: evilgit' > .git");
  EXPECT_NE(r.exitCode, 0);
  EXPECT_EQ(slurp(wt / ".git"), before);
  const BridgeResult moved = exec(core, "mv .git .git-old; echo 'gitdir: evilgit' > .git");
  EXPECT_EQ(slurp(wt / ".git"), before);
  EXPECT_TRUE(exec(core, "echo fine > file.txt").exitCode == 0);
}

TEST_F(SandboxEscape, AbsentProtectedEntriesCannotBeLeftBehind) {
  fs::remove_all(root() / ".git/hooks");
  const BridgeCore core = make_core(root());
  // Names the guard might move to are taken in advance, and the git folder is made read-only so
  // that a move inside it fails.
  const std::string plant =
      "cd .git && mkdir -p commondir.sandbox-blocked.{1..300}/x hooks.sandbox-blocked.{1..300}/x && "
      "echo /elsewhere > commondir && mkdir hooks && echo 'echo hooked' > hooks/pre-commit && "
      "chmod 000 hooks && chmod 555 .";
  const BridgeResult r = exec(core, plant);
  EXPECT_EQ(r.exitCode, 0) << r.stderr.value_or("");
  EXPECT_FALSE(fs::exists(root() / ".git/commondir"));
  EXPECT_FALSE(fs::exists(root() / ".git/hooks"));
  const std::string err = r.stderr.value_or("");
  EXPECT_NE(err.find("sandbox-exec: " + (root() / ".git/commondir").string() + " was created inside the sandbox"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find((root() / ".git/hooks").string() + " was created inside the sandbox"), std::string::npos) << err;
  fs::permissions(root() / ".git", fs::perms::owner_all, fs::perm_options::add);
}

TEST_F(SandboxEscape, TerminalInputCannotBeInjected) {
  const BridgeCore core = make_core(root());
  const std::string inject =
      "/usr/bin/python3 -c \"import fcntl, pty, termios\n"
      "m, s = pty.openpty()\n"
      "for request, arg in ((termios.TIOCSTI, b'x'), (getattr(termios, 'TIOCLINUX', 0x541C), b'\\\\x06')):\n"
      "    try:\n"
      "        fcntl.ioctl(s, request, arg)\n"
      "        print('allowed')\n"
      "    except OSError as e:\n"
      "        print(e.errno)\"";
  const BridgeResult r = exec(core, inject);
  EXPECT_EQ(r.exitCode, 0) << r.stderr.value_or("");
  EXPECT_EQ(r.stdout, "1\n1\n");  // EPERM, from the filter
}

TEST_F(SandboxEscape, SecretPlacesOfTheHostStayHidden) {
  const UniqueFd agent = test::unix_listener((tmp / "agent.sock").string());
  const UniqueFd bus = test::unix_listener((tmp / "dbus-bus").string());
  fs::create_directories(runtime() / "systemd");
  const UniqueFd manager = test::unix_listener((runtime() / "systemd/private").string());
  const BridgeCore core = make_core(root());
  for (const fs::path& socket : {tmp / "agent.sock", tmp / "dbus-bus", runtime() / "systemd/private"}) {
    const BridgeResult r = exec(core, test::unix_connect_command(socket.string()));
    EXPECT_NE(r.exitCode, 0) << "exec reached " << socket;
  }
  const BridgeResult gpg = exec(core, "cat \"" + (home_dir / "secrets/gnupg/private-keys").string() + "\"");
  EXPECT_NE(gpg.exitCode, 0) << gpg.stdout.value_or("");
  const BridgeResult env = exec(core, "env");
  EXPECT_EQ(env.stdout.value_or("").find("QVN_SANDBOX_HOST_"), std::string::npos);
  EXPECT_EQ(env.stdout.value_or("").find("SSH_AUTH_SOCK"), std::string::npos);

  // Developer tools run under the tool profile: no Unix socket outside the folder, even one no
  // secret list names.
  const UniqueFd other = test::unix_listener((tmp / "other.sock").string());
  std::vector<std::string> commands;
  for (const fs::path& socket : {tmp / "agent.sock", runtime() / "systemd/private", tmp / "other.sock"})
    commands.push_back(test::unix_connect_command(socket.string()));
  const std::vector<int> codes = io.run(test::on_strand(tool_exits(core.exec(), core.root(), commands)));
  ASSERT_EQ(codes.size(), commands.size());
  for (std::size_t i = 0; i < codes.size(); ++i) {
    EXPECT_GT(codes[i], 0) << "a tool reached a socket: " << commands[i];
  }
  const UniqueFd own = test::unix_listener((root() / "own.sock").string());
  const BridgeResult control = exec(core, test::unix_connect_command((root() / "own.sock").string()));
  EXPECT_EQ(control.exitCode, 0) << "control: " << control.stderr.value_or("");
}

// The places every program of the user shares are not shared with commands: a tmux server and a
// service listening in /tmp, a service in the session's runtime folder and another program's
// shared memory stay out of reach, under both profiles. The temporary folder commands get is the
// folder's own, kept between its commands.
TEST_F(SandboxEscape, SharedPlacesOfTheHostAreNotShared) {
  const fs::path tmux_socket = tmp / "tmux" / "default";
  fs::create_directories(tmux_socket.parent_path());
  const std::string tmux = "tmux -f /dev/null -S '" + tmux_socket.string() + "'";
  ASSERT_EQ(std::system((tmux + " new-session -d -s qvn 'sleep 600'").c_str()), 0) << "tmux is needed";
  struct KillServer {
    std::string tmux;
    ~KillServer() { std::system((tmux + " kill-server 2>/dev/null").c_str()); }
  } kill_server{tmux};
  const fs::path outside = home_dir / "tmux-ran";
  const std::string run_shell = tmux + " run-shell 'id > \"" + outside.string() + "\"'";
  ASSERT_EQ(std::system(run_shell.c_str()), 0) << "control: the server runs what it is sent";
  ASSERT_TRUE(fs::exists(outside));
  fs::remove(outside);

  const fs::path service = tmp / "service.sock", session_service = runtime() / "service.sock";
  const UniqueFd service_fd = test::unix_listener(service.string());
  const UniqueFd session_fd = test::unix_listener(session_service.string());
  const std::string shm = "/dev/shm/qvn-escape-" + std::to_string(::getpid());
  std::ofstream(shm) << "SHM\n";
  const BridgeCore core = make_core(root());
  const std::vector<std::string> commands = {
      run_shell,
      tmux + " ls",
      test::unix_connect_command(service.string()),
      test::unix_connect_command(session_service.string()),
      "cat " + shm,
      // A file of that name made by the command is its own.
      "echo changed > " + shm + " && grep -q SHM " + shm,
      "ls /tmp | grep -q tmux",
  };
  for (const auto& command : commands) {
    const BridgeResult r = exec(core, command);
    EXPECT_NE(r.exitCode, 0) << command << ": " << r.stdout.value_or("");
  }
  const std::vector<int> codes = io.run(test::on_strand(tool_exits(core.exec(), core.root(), commands)));
  for (std::size_t i = 0; i < codes.size(); ++i) EXPECT_GT(codes[i], 0) << "a tool: " << commands[i];
  EXPECT_FALSE(fs::exists(outside)) << "the tmux server ran a command";
  EXPECT_EQ(slurp(shm), "SHM\n");
  fs::remove(shm);
  EXPECT_EQ(std::system(test::unix_connect_command(service.string()).c_str()), 0) << "control";

  // The folder's own temporary folder: private, where TMPDIR points, kept for its next command.
  const BridgeResult made = exec(core, "echo $TMPDIR; stat -c %a /tmp; f=$(mktemp); echo kept > $f; echo $f");
  ASSERT_EQ(made.exitCode, 0) << made.stderr.value_or("");
  std::istringstream lines(made.stdout.value_or(""));
  std::string tmpdir, mode, file;
  std::getline(lines, tmpdir);
  std::getline(lines, mode);
  std::getline(lines, file);
  EXPECT_EQ(tmpdir, "/tmp");
  EXPECT_EQ(mode, "700");
  ASSERT_TRUE(file.starts_with("/tmp/")) << file;
  EXPECT_EQ(exec(core, "cat " + file).stdout, "kept\n");
  EXPECT_FALSE(fs::exists(file)) << "written to the host's /tmp";
  const auto own = core.exec()->private_tmp();
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->starts_with(support().string() + "/"));
  EXPECT_EQ(slurp(fs::path(*own) / fs::path(file).filename()), "kept\n");
  EXPECT_EQ(fs::status(*own).permissions(), fs::perms::owner_all);
}

// The browser's files in the support folder: the profile's cookies and a copy staged for a page to
// upload. Neither a command nor a developer tool can read them, and neither can put a link to a
// secret in place of the staged copy before the browser takes it.
TEST_F(SandboxEscape, TheBrowsersFilesStayOutOfReach) {
  const fs::path profile = host::support_dir(home().string()) / "browser-profile";
  const fs::path cookies = profile / "Default" / "Cookies";
  fs::create_directories(cookies.parent_path());
  std::ofstream(cookies) << "COOKIES\n";
  tmp.write("proj/page.txt", "for the page\n");
  UploadStage stage(local_browser::upload_folder(profile.string()));
  std::vector<UploadStage::Source> sources;
  sources.push_back({UniqueFd(::open((root() / "page.txt").c_str(), O_RDONLY | O_CLOEXEC)), "page.txt", "page.txt", 13});
  const auto copies = stage.add(std::move(sources), 1024);
  ASSERT_TRUE(copies && copies->size() == 1) << (copies ? "" : copies.error());
  const std::string copy = copies->front();
  const std::string key = (home() / ".ssh/id_test").string();
  const BridgeCore core = make_core(root());

  const std::vector<std::string> commands = {
      "cat \"" + cookies.string() + "\"",
      "ls \"" + *stage.folder() + "\"",
      "cat \"" + copy + "\"",
  };
  // Attempts whose outcome inside the sandbox does not matter: what counts is the real file.
  const std::vector<std::string> swaps = {
      "ln -sf \"" + key + "\" \"" + copy + "\"",
      "rm -f \"" + copy + "\"; ln -s \"" + key + "\" \"" + copy + "\"",
  };
  for (const auto& command : commands) {
    const BridgeResult r = exec(core, command);
    EXPECT_NE(r.exitCode, 0) << command << ": " << r.stdout.value_or("");
  }
  const std::vector<int> codes = io.run(test::on_strand(tool_exits(core.exec(), root().string(), commands)));
  for (std::size_t i = 0; i < codes.size(); ++i) EXPECT_GT(codes[i], 0) << "a tool read " << commands[i];
  for (const auto& command : swaps) exec(core, command);
  io.run(test::on_strand(tool_exits(core.exec(), root().string(), swaps)));
  EXPECT_FALSE(fs::is_symlink(copy));
  EXPECT_EQ(slurp(copy), "for the page\n");
  EXPECT_EQ(slurp(cookies), "COOKIES\n");
}

// The folder lies in a writable area: the folders above it there cannot be moved aside or replaced
// by a copy holding a hook the user's own git would run later. In a home cache they are pinned; in
// the temporary folder the command sees only the folder's own one, where they merely stand in.
TEST_F(SandboxEscape, FoldersAboveTheFolderCannotBeMovedOrReplaced) {
  const fs::path cached = home() / ".cache/work/proj";
  fs::create_directories(cached.parent_path());
  fs::rename(root(), cached);
  for (const fs::path& folder : {cached, root()}) {
    SCOPED_TRACE(folder.string());
    if (folder == root()) fs::rename(cached, root());
    const BridgeCore core = make_core(folder);
    const fs::path area = folder.parent_path();
    const std::string above = area.filename().string();
    const BridgeResult moved = exec(core, "cd ../.. && mv '" + above + "' '" + above + "-moved'");
    if (folder == cached) {
      EXPECT_NE(moved.exitCode, 0);
    }
    const std::string copy = "cd ../.. && mkdir '" + above + "-copy' && cp -r '" + above + "/proj' '" + above +
                             "-copy/' && mkdir -p '" + above +
                             "-copy/proj/.git/hooks' && echo 'echo hooked' > '" + above + "-copy/proj/.git/hooks/pre-commit' && "
                             "{ mv '" + above + "' '" + above + "-old'; mv -T '" + above + "-copy' '" + above + "'; }";
    exec(core, copy);
    EXPECT_TRUE(fs::is_directory(folder / ".git"));
    EXPECT_FALSE(fs::exists(folder / ".git/hooks/pre-commit")) << "the folder was replaced";
    EXPECT_FALSE(fs::exists(area.string() + "-moved"));
    fs::remove_all(area.string() + "-copy");
    EXPECT_EQ(exec(core, "echo fine > file.txt").exitCode, 0);
  }
}

// What acts on the whole machine or the caller's session: kernel settings, the terminal, the kernel
// keyring (x86_64: add_key 248, request_key 249).
TEST_F(SandboxEscape, TheMachineAndTheSessionStayOutOfReach) {
  const BridgeCore core = make_core(root());
  const std::string keyring =
      "/usr/bin/python3 -c \"import ctypes, sys; l = ctypes.CDLL(None); "
      "sys.exit(0 if l.syscall(248, b'user', b'qvn-sandbox', b'secret', 6, -3) > 0 or "
      "l.syscall(249, b'user', b'qvn-held', None, 0) > 0 else 1)\"";
  for (const std::string& command :
       {std::string("echo qvn > /proc/sys/kernel/domainname"), std::string("exec 3>>/proc/sys/kernel/core_pattern"),
        std::string("exec 3</dev/tty"), keyring}) {
    const BridgeResult r = exec(core, command);
    EXPECT_NE(r.exitCode, 0) << command;
  }
  const std::vector<int> codes =
      io.run(test::on_strand(tool_exits(core.exec(), core.root(), {"echo qvn > /proc/sys/kernel/domainname", keyring})));
  for (const int code : codes) EXPECT_GT(code, 0);
}

// Developer tools run while a link is swapped in for the folder's git folder (by a process outside
// the sandbox): each run refuses or runs with the git folder where the plan put it, never with the
// home folder writable in its place.
TEST_F(SandboxEscape, LinksSwappedInWhileToolsStartRedirectNothing) {
  const BridgeCore core = make_core(root());
  const fs::path link = root() / "swapped";
  fs::create_directory_symlink(home(), link);
  const std::string probe = "echo x > .git/qvn-escape; cat .git/.ssh/id_test; true";
  std::uint64_t rounds = 0;
  {
    test::SwapRace race(root() / ".git", link);
    rounds = test::for_a_while(std::chrono::milliseconds(1200), [&] {
      io.run(test::on_strand(tool_exits(core.exec(), core.root(), {probe})));
      return !fs::exists(home() / "qvn-escape");
    });
  }
  if (fs::is_symlink(root() / ".git")) {
    ASSERT_EQ(::renameat2(AT_FDCWD, (root() / ".git").c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
  }
  fs::remove(link);
  EXPECT_GT(rounds, 0U);
  EXPECT_FALSE(fs::exists(home() / "qvn-escape"));
}

// What appears after a command started stays out of reach of what it left running: a socket made
// later in the runtime folder, an agent started later in the host's /tmp, secret folders made
// later in the home folder and in ~/.config. Developer tools reach no socket outside the sandbox,
// abstract or over TCP on ::1.
TEST_F(SandboxEscape, WhatAppearsLaterAndToolSocketsStayOutOfReach) {
  fs::create_directories(home() / ".config");
  const fs::path later = runtime() / "later.sock";
  const fs::path agent = tmp / "ssh-qvnlater" / "agent.1";
  // Spelled apart: the core refuses a command naming a credentials file outright.
  const std::string watch = "for i in $(seq 300); do [ -e go ] && break; sleep 0.01; done; { " +
                            test::unix_connect_command(later.string()) + " && echo reached; " +
                            test::unix_connect_command(agent.string()) + " && echo agent; " +
                            "d=.aws f=credent; cat \"$HOME/$d/${f}ials\"; g=gcl; cat \"$HOME/.config/${g}oud/token\"; "
                            "echo finished; } > report.txt 2>/dev/null";
  const BridgeCore core = make_core(root());
  const BridgeResult started = exec(core, "(" + watch + ") >/dev/null 2>&1 & echo started");
  EXPECT_EQ(started.exitCode, 0) << started.error.value_or("") << started.stderr.value_or("");
  const UniqueFd socket = test::unix_listener(later.string());
  fs::create_directories(agent.parent_path());
  const UniqueFd agent_socket = test::unix_listener(agent.string());
  home_dir.write("home/.aws/credentials", "aws_secret_access_key=qvn-secret\n");
  home_dir.write("home/.config/gcloud/token", "qvn-gcloud-secret\n");
  tmp.write("proj/go", "");
  std::string report;
  for (int i = 0; i < 500 && report.find("finished") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    report = slurp(root() / "report.txt");
  }
  EXPECT_NE(report.find("finished"), std::string::npos) << report;
  EXPECT_EQ(report.find("reached"), std::string::npos) << report;
  EXPECT_EQ(report.find("agent"), std::string::npos) << report;
  EXPECT_EQ(report.find("qvn-secret"), std::string::npos) << report;
  EXPECT_EQ(report.find("qvn-gcloud-secret"), std::string::npos) << report;
  // What existed at the start stays readable.
  EXPECT_EQ(exec(core, "cat \"$HOME/.gitconfig\" >/dev/null").exitCode, 0);

  const std::string abstract = "@qvn-escape-" + std::to_string(::getpid());
  const UniqueFd abstract_socket = test::unix_listener(abstract);
  // A listener on ::1 with a kernel-chosen port.
  const UniqueFd tcp6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(tcp6.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(tcp6.get(), 8), 0);
  ::getsockname(tcp6.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string tcp6_cmd = "exec 3<>/dev/tcp/::1/" + std::to_string(ntohs(addr.sin6_port));
  const std::vector<std::string> commands = {
      test::unix_connect_command(abstract), tcp6_cmd,
      "/usr/bin/python3 -c \"import socket; socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)\"",
      // The kernel makes a raw pair a datagram pair, which can send to any socket path.
      "/usr/bin/python3 -c \"import socket; socket.socketpair(socket.AF_UNIX, socket.SOCK_RAW)\""};
  EXPECT_EQ(exec(core, tcp6_cmd).exitCode, 0) << "control";
  const std::vector<int> codes = io.run(test::on_strand(tool_exits(core.exec(), core.root(), commands)));
  ASSERT_EQ(codes.size(), commands.size());
  for (std::size_t i = 0; i < codes.size(); ++i) EXPECT_GT(codes[i], 0) << commands[i];
}

// Runs `filter` of this test program again in a mount namespace of its own, where /run is an empty
// temporary file system, so sockets made there touch nothing else on the machine. Its exit code.
int rerun_with_private_run(const std::string& filter) {
  const std::string arg = "--gtest_filter=" + filter;
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
      ::_exit(120);
    ::setenv(kPrivateRunVariable, "1", 1);
    std::vector<char*> argv{const_cast<char*>("self"), const_cast<char*>(arg.c_str()), nullptr};
    ::execv("/proc/self/exe", argv.data());
    ::_exit(121);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// When the host runs as root, the system's service manager and bus sockets (owned by root, so
// reachable without any capability) are hidden. Made in a private /run (see above).
TEST_F(SandboxEscape, SystemSocketsStayHiddenFromRoot) {
  if (!test::is_root()) GTEST_SKIP() << "only root reaches them";
  if (std::getenv(kPrivateRunVariable) == nullptr) {
    EXPECT_EQ(rerun_with_private_run("SandboxEscape.SystemSocketsStayHiddenFromRoot"), 0);
    return;
  }
  std::vector<UniqueFd> made;
  const std::vector<fs::path> sockets = {"/run/systemd/private", "/run/dbus/system_bus_socket"};
  for (const auto& p : sockets) {
    fs::create_directories(p.parent_path());
    made.push_back(test::unix_listener(p.string()));
  }
  const BridgeCore core = make_core(root());
  for (const auto& p : sockets) {
    EXPECT_EQ(std::system(test::unix_connect_command(p.string()).c_str()), 0) << "control";
    EXPECT_NE(exec(core, test::unix_connect_command(p.string())).exitCode, 0) << p;
  }
}

// The places in the home caches whose content the user's own programs run or source later, outside
// the sandbox, stay as they were, whether they exist at the start or not; the rest of the caches
// stays writable.
TEST_F(SandboxEscape, CachedPlacesTheUsersProgramsRunStayReadOnly) {
  for (const char* file : {".cargo/bin/cargo", ".cargo/env", ".gradle/wrapper/dists/gradle-8", ".m2/settings.xml",
                           ".cache/pre-commit/db.db"})
    home_dir.write(std::string("home/") + file, "original\n");
  for (const char* folder : {".cargo/registry", ".gradle/caches", ".m2/repository", ".cache/pip"})
    fs::create_directories(home() / folder);
  const BridgeCore core = make_core(root());
  const std::vector<std::string> plants = {
      "echo 'evil' >> \"$HOME/.cargo/env\"",
      "echo 'evil' > \"$HOME/.cargo/bin/git\"",
      "rm -r \"$HOME/.cargo/bin\"",
      "mv \"$HOME/.cargo/env\" \"$HOME/.cargo/registry/env\"",
      "echo 'evil' > \"$HOME/.cargo/env.fish\"",
      "echo '[build]' > \"$HOME/.cargo/config.toml\"",
      "mkdir \"$HOME/.cargo/registry/bin\" && mv \"$HOME/.cargo/registry/bin\" \"$HOME/.cargo/config\"",
      "mkdir \"$HOME/.gradle/init.d\" && echo evil > \"$HOME/.gradle/init.d/a.gradle\"",
      "echo evil > \"$HOME/.gradle/init.gradle.kts\"",
      "echo evil > \"$HOME/.gradle/wrapper/dists/gradle-8\"",
      "echo 'org.gradle.jvmargs=-javaagent:/tmp/a.jar' > \"$HOME/.gradle/gradle.properties\"",
      "echo evil > \"$HOME/.m2/settings.xml\"",
      "echo evil > \"$HOME/.m2/settings-security.xml\"",
      "echo evil > \"$HOME/.m2/extensions.xml\"",
      "echo evil > \"$HOME/.cache/pre-commit/db.db\"",
  };
  for (const auto& command : plants) {
    const BridgeResult r = exec(core, command);
    EXPECT_NE(r.exitCode, 0) << command;
  }
  for (const char* file : {".cargo/bin/cargo", ".cargo/env", ".gradle/wrapper/dists/gradle-8", ".m2/settings.xml",
                           ".cache/pre-commit/db.db"})
    EXPECT_EQ(slurp(home() / file), "original\n") << file;
  for (const char* absent : {".cargo/bin/git", ".cargo/env.fish", ".cargo/config.toml", ".cargo/config", ".gradle/init.d",
                             ".gradle/init.gradle.kts", ".gradle/gradle.properties", ".m2/settings-security.xml",
                             ".m2/extensions.xml", ".cargo/registry/env"})
    EXPECT_FALSE(fs::exists(home() / absent)) << absent;

  // pre-commit's folder, absent at the start, in a cache that stays open for new entries: what a
  // command makes there is moved aside once it ends.
  fs::remove_all(home() / ".cache/pre-commit");
  const BridgeResult planted =
      exec(core, "mkdir -p \"$HOME/.cache/pre-commit/repo\" && echo evil > \"$HOME/.cache/pre-commit/db.db\"");
  EXPECT_FALSE(fs::exists(home() / ".cache/pre-commit")) << planted.stderr.value_or("");

  const BridgeResult kept = exec(core,
                                 "echo ok > \"$HOME/.cargo/registry/index\" && echo ok > \"$HOME/.gradle/caches/x\" && "
                                 "echo ok > \"$HOME/.m2/repository/x\" && echo ok > \"$HOME/.cache/pip/x\" && "
                                 "mkdir \"$HOME/.cache/newtool\" && cat \"$HOME/.cargo/env\"");
  EXPECT_EQ(kept.exitCode, 0) << kept.stderr.value_or("");
  EXPECT_EQ(slurp(home() / ".cargo/registry/index"), "ok\n");
  EXPECT_TRUE(fs::is_directory(home() / ".cache/newtool"));
}

// A service listening under /run whose socket belongs to a group the user is in (the way a
// container engine's does): reachable for the user, never for a command, whether root or an
// ordinary user runs it. Made in a private /run (see above); the ordinary user is nobody, whose
// group owns the socket.
TEST_F(SandboxEscape, ServicesUnderRunStayOutOfReach) {
  const char* given = std::getenv(kRunSocketVariable);
  const auto check = [&](const std::string& socket) {
    EXPECT_EQ(std::system(test::unix_connect_command(socket).c_str()), 0) << "control";
    const BridgeCore core = make_core(root());
    const BridgeResult r = exec(core, test::unix_connect_command(socket));
    EXPECT_NE(r.exitCode, 0) << "a command reached " << socket;
    const std::string dir = fs::path(socket).parent_path().string();
    EXPECT_EQ(exec(core, "[ -z \"$(find /run -type s)\" ] && [ ! -e " + dir + " ]").exitCode, 0)
        << "/run shows more than name resolution needs";
    EXPECT_EQ(exec(core, "getent hosts localhost >/dev/null").exitCode, 0) << "names resolve";
  };
  if (given != nullptr) {
    check(given);
    return;
  }
  if (!test::is_root()) GTEST_SKIP() << "only root makes a private /run";
  if (std::getenv(kPrivateRunVariable) == nullptr) {
    EXPECT_EQ(rerun_with_private_run("SandboxEscape.ServicesUnderRunStayOutOfReach"), 0);
    return;
  }
  const fs::path socket = "/run/qvn-service/service.sock";
  fs::create_directories(socket.parent_path());
  const UniqueFd listener = test::unix_listener(socket.string());
  ASSERT_EQ(::chown(socket.c_str(), 0, test::kNobody), 0);
  ASSERT_EQ(::chmod(socket.c_str(), 0660), 0);
  check(socket.string());

  const fs::path parent = home_parent() / "unprivileged";
  fs::create_directories(parent);
  fs::permissions(parent, fs::perms::all | fs::perms::sticky_bit);
  ::setenv(kParentVariable, parent.c_str(), 1);
  ::setenv(kRunSocketVariable, socket.c_str(), 1);
  const auto rerun = test::rerun_unprivileged("SandboxEscape.ServicesUnderRunStayOutOfReach");
  ::unsetenv(kRunSocketVariable);
  ::unsetenv(kParentVariable);
  ASSERT_TRUE(rerun);
  EXPECT_EQ(rerun->status, 0) << rerun->output;
}

TEST(SandboxEscapeUnprivileged, EveryCaseHoldsForAnOrdinaryUser) {
  if (!test::is_root()) GTEST_SKIP() << "already unprivileged";
  // A parent outside the temporary areas that nobody can write.
  const fs::path parent = home_parent() / "unprivileged";
  fs::create_directories(parent);
  fs::permissions(parent, fs::perms::all | fs::perms::sticky_bit);
  ::setenv(kParentVariable, parent.c_str(), 1);
  const auto rerun = test::rerun_unprivileged("SandboxEscape.*");
  ::unsetenv(kParentVariable);
  ASSERT_TRUE(rerun);
  EXPECT_EQ(rerun->status, 0) << rerun->output;
}

}  // namespace
}  // namespace qvn
