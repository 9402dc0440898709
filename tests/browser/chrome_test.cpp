#include "browser/chrome.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser/cdp.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/headless_chromium.hpp"
#include "support/io_runner.hpp"
#include "support/recording_listener.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace qvn {
namespace {

using Value = nlohmann::json;
using namespace std::chrono_literals;

// With no argument env.chrome stays empty and the search runs over the candidate list; with one,
// that path is the only choice. The value is returned by copy, so a test may change os or home to
// pose as another system.
BrowserEnv linux_env(std::optional<std::string> chrome = std::nullopt) {
  BrowserEnv env;
  env.os = "linux";
  env.home = "/home/u";
  env.chrome = std::move(chrome);
  env.headless = true;
  return env;
}

using test::eventually;

TEST(Chrome, CandidatesByOperatingSystem) {
  BrowserEnv mac = linux_env();
  mac.os = "darwin";
  // The trailing slash is deliberate: the expected second path has a single slash after "u", so
  // joining must not double it.
  mac.home = "/Users/u/";
  EXPECT_EQ(chrome::candidates(mac),
            (std::vector<std::string>{"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                                      "/Users/u/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                                      "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
                                      "/Applications/Chromium.app/Contents/MacOS/Chromium"}));
  BrowserEnv win = linux_env();
  win.os = "win32";
  // Folders are the outer order and browsers the inner one: both browsers of /p1 are listed before
  // the first of /p2.
  win.program_folders = {"/p1", "/p2"};
  EXPECT_EQ(chrome::candidates(win), (std::vector<std::string>{
                                         "/p1/Google/Chrome/Application/chrome.exe",
                                         "/p1/Microsoft/Edge/Application/msedge.exe",
                                         "/p2/Google/Chrome/Application/chrome.exe",
                                         "/p2/Microsoft/Edge/Application/msedge.exe",
                                     }));
  EXPECT_EQ(chrome::candidates(linux_env()),
            (std::vector<std::string>{"/usr/bin/google-chrome", "/usr/bin/google-chrome-stable", "/usr/bin/chromium",
                                      "/usr/bin/chromium-browser"}));
}

TEST(Chrome, FindChromeTakesTheOverrideAlone) {
  const test::TempDir dir;
  // The file is empty and has a space in its name, yet it is found. Whether it can be executed is
  // not judged here; that comes out at launch, as the EACCES case in LaunchFailures shows.
  const auto file = dir.write("my chrome", "");
  EXPECT_EQ(chrome::find_chrome(linux_env(file.string())), file.string());
  // A missing override means no browser, though chromium is installed.
  EXPECT_EQ(chrome::find_chrome(linux_env((dir / "missing").string())), std::nullopt);
  // This depends on the machine: /usr/bin/chromium must exist, and the two google-chrome paths
  // stand before it in the candidate list, so an installed one would be expected to win.
  EXPECT_EQ(chrome::find_chrome(linux_env()), "/usr/bin/chromium");
}

TEST(Chrome, LaunchArguments) {
  EXPECT_EQ(chrome::launch_args("/p r", true),
            (std::vector<std::string>{"--remote-debugging-pipe", "--user-data-dir=/p r", "--profile-directory=Default",
                                      "--no-first-run", "--no-default-browser-check", "--headless=new",
                                      "about:blank"}));
  // Without headless only that one flag goes, taking the seven arguments above to six, and the
  // start page stays last.
  EXPECT_EQ(chrome::launch_args("/p", false).size(), 6u);
  EXPECT_EQ(chrome::launch_args("/p", false).back(), "about:blank");
}

// A successful launch becomes "(launched)", so a test expecting an error fails with a readable
// difference. The launched browser object is dropped on return, so use this only where a refusal
// or failure is expected.
std::string launch_error(test::IoRunner& io, const std::string& profile, const BrowserEnv& env,
                         chrome::LaunchTimings timings = {}) {
  auto launched = io.run(chrome::launch_chrome(profile, env, timings));
  return launched ? "(launched)" : launched.error();
}

// Each case fails at a different stage, told apart by its text: no such browser, an immediate
// exit, a failed spawn, a failed mkdir. The last one also uses /bin/false, so getting ENOTDIR
// instead of kExitedAtStart shows that the profile folder is made before the browser is started.
TEST(Chrome, LaunchFailures) {
  test::IoRunner io;
  const test::TempDir dir;
  // Neither "a" nor "browser-profile" exists yet, which gives the later is_directory check two
  // levels to prove.
  const std::string profile = (dir / "a" / "browser-profile").string();
  EXPECT_EQ(launch_error(io, profile, linux_env((dir / "missing").string())), chrome::kNotFound);

  // An executable that ends at once.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(launch_error(io, profile, linux_env("/bin/false")), chrome::kExitedAtStart);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(std::filesystem::is_directory(profile));  // made with its parents

  // A file that cannot be started: the reason is told.
  const auto plain = dir.write("not-executable", "x");
  EXPECT_EQ(launch_error(io, profile, linux_env(plain.string())),
            "Chrome 을 시작하지 못했습니다 — EACCES: permission denied, spawn '" + plain.string() + "'");

  // A profile below a file.
  EXPECT_EQ(launch_error(io, (plain / "profile").string(), linux_env("/bin/false")),
            "ENOTDIR: not a directory, mkdir '" + (plain / "profile").string() + "'");
}

TEST(Chrome, ABrowserThatNeverAnswersIsEnded) {
  test::IoRunner io;
  const test::TempDir dir;
  const auto pid_file = dir / "pid";
  // The shell writes its own pid and then exec replaces it with sleep under that same pid. Without
  // exec, sleep would be a child with another pid and the check at the end would look at the shell
  // only. Thirty seconds outlasts the 5 s bound, so the script cannot pass by ending on its own.
  const auto fake = dir.write("fake-chrome", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 30\n");
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(launch_error(io, (dir / "profile").string(), linux_env(fake.string()), {300, 20, 1000}), chrome::kPortTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const pid_t pid = std::stoi(dir.read("pid"));
  // Signal 0 delivers nothing and only asks whether the pid exists. A killed but unreaped process
  // still exists as a zombie, so -1 needs both steps.
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped
}

// The process and every process below it.
std::set<pid_t> process_tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or ")", so the last ")" is
    // the one that ends it. From "12 (a) b) S 7 ..." the text after it is "S 7 ...", giving state
    // S and parent 7.
    const auto close = stat.rfind(')');
    // A process may end between the listing and the read; its text is then empty and it is
    // skipped.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::set<pid_t> tree{root};
  // One pass is not enough, because the map runs in pid order and a child can have a lower pid
  // than its parent. With root 10, child 30 and grandchild 20, the first pass adds 30, the second
  // adds 20, and the third adds nothing and stops.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent) {
      if (tree.contains(ppid) && tree.insert(pid).second) grew = true;
    }
  }
  return tree;
}

// The lines of `ss -lxtpn` (listening TCP and Unix sockets) that belong to one of the processes.
std::vector<std::string> listeners_of(const std::set<pid_t>& pids) {
  test::ChildProcess ss({"ss", "-lxtpn"});
  std::vector<std::string> out;
  while (auto line = ss.read_line(5s)) {
    for (const pid_t pid : pids) {
      // The comma keeps pid 12 from matching "pid=123,". A socket shared by several of the
      // processes is listed once for each of them.
      if (line->find("pid=" + std::to_string(pid) + ",") != std::string::npos) out.push_back(*line);
    }
  }
  return out;
}

TEST(Chrome, LaunchesChromiumOnAPipeWithNoListener) {
  test::IoRunner io;
  const test::TempDir dir;
  const test::TempDir home;
  // The browser inherits this fresh home, which makes the last check of the test meaningful: no
  // older crash folder can be lying there.
  const test::ScopedEnv home_env("HOME", home.str());
  const std::string profile = (dir / "browser-profile").string();
  const BrowserEnv env = linux_env(test::chromium_wrapper());
  auto launched = io.run(chrome::launch_chrome(profile, env));
  ASSERT_TRUE(launched) << launched.error();
  auto connected = CdpClient::open(std::move(launched->pipe), io.executor());
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_TRUE(io.run(connected->client->send("Browser.getVersion", Value::object())));
  EXPECT_EQ(chrome::profile_lock_holder(profile), launched->child.pid());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(profile) / "DevToolsActivePort"));

  // No TCP port of the browser or its helpers listens; its one Unix socket (the singleton that
  // passes a second start's command line on) lies in its private folder, its working folder,
  // which only this user can enter and sandboxed commands cannot see.
  const auto tree = process_tree(launched->child.pid());
  // Guards the loop below against passing on the root process alone, with the helpers never looked
  // at.
  EXPECT_GT(tree.size(), 1u);
  const std::string own_tmp = chrome::temp_folder(profile);
  for (const auto& line : listeners_of(tree)) {
    // ss prints "u_str" for a Unix stream socket, so a TCP listener would fail here. Having no
    // listener at all also passes.
    EXPECT_TRUE(line.starts_with("u_str")) << line;
    EXPECT_THAT(line, testing::HasSubstr(" /proc/self/cwd/")) << line;
  }
  // Gives the /proc/self/cwd paths above their meaning: they resolve into this folder, whose mode
  // is checked next.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(launched->child.pid()) + "/cwd"), own_tmp);
  struct stat st{};
  ASSERT_EQ(::stat(own_tmp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Its crash reports are kept in a private folder beside the profile, not in the home folder's
  // ~/.config, where commands could list and read them.
  const std::string crashes = chrome::crash_folder(profile);
  // The browser writes this file in its own time after the start, so the test polls for it before
  // looking at the folder.
  EXPECT_TRUE(test::wait_until([&] { return std::filesystem::exists(std::filesystem::path(crashes) / "settings.dat"); },
                               std::chrono::seconds(10)));
  ASSERT_EQ(::stat(crashes.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(home / ".config/chromium/Crash Reports"));
}

// A browser an ended host left on the profile is ended before the next launch; a browser on the
// profile that is not one of ours is left alone and named.
TEST(Chrome, ABrowserLeftOnTheProfileIsEndedAnotherIsRefused) {
  test::IoRunner io;
  const test::TempDir dir;
  const std::string profile = (dir / "browser-profile").string();
  const BrowserEnv env = linux_env(test::chromium_wrapper());
  auto first = io.run(chrome::launch_chrome(profile, env));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(chrome::leftover_browsers(profile), std::vector<pid_t>{first->child.pid()});
  EXPECT_THAT(chrome::leftover_browsers(profile + "-other"), testing::IsEmpty());

  auto second = io.run(chrome::launch_chrome(profile, env, {20000, 100, 5000}));
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(first->child.try_wait());  // the earlier browser has ended
  EXPECT_EQ(chrome::profile_lock_holder(profile), second->child.pid());
  second->child.signal(SIGKILL);
  // The profile has to be free before the next browser starts on it; with the second one still
  // alive, the new start would meet a running instance.
  ASSERT_TRUE(eventually([&] { return second->child.try_wait().has_value(); }));

  // Someone's browser on the profile, without our pipe.
  test::ChildProcess foreign({test::chromium_wrapper(), "--headless=new", "--user-data-dir=" + profile,
                              "--no-first-run", "about:blank"});
  // Until the foreign browser holds the lock there is nothing to refuse, and the launch below
  // would race with its start.
  ASSERT_TRUE(eventually([&] { return chrome::profile_lock_holder(profile) == foreign.pid(); }));
  // It was started without --remote-debugging-pipe, so it does not count as a leftover; that is
  // why the launch names it in an error instead of ending it.
  EXPECT_THAT(chrome::leftover_browsers(profile), testing::IsEmpty());
  EXPECT_EQ(launch_error(io, profile, env), std::string(chrome::kProfileInUse) + std::to_string(foreign.pid()) +
                                                chrome::kProfileInUseEnd);
  EXPECT_EQ(::kill(foreign.pid(), 0), 0);
}

}  // namespace
}  // namespace qvn
