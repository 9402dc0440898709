#include "browser/chrome.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser/cdp.hpp"
#include "support/headless_chromium.hpp"
#include "support/io_runner.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

using Value = nlohmann::json;
using namespace std::chrono_literals;

BrowserEnv linux_env(std::optional<std::string> chrome = std::nullopt) {
  BrowserEnv env;
  env.os = "linux";
  env.home = "/home/u";
  env.chrome = std::move(chrome);
  env.headless = true;
  return env;
}

TEST(Chrome, CandidatesByOperatingSystem) {
  BrowserEnv mac = linux_env();
  mac.os = "darwin";
  mac.home = "/Users/u/";
  EXPECT_EQ(chrome::candidates(mac),
            (std::vector<std::string>{"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                                      "/Users/u/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                                      "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
                                      "/Applications/Chromium.app/Contents/MacOS/Chromium"}));
  BrowserEnv win = linux_env();
  win.os = "win32";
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
  const auto file = dir.write("my chrome", "");
  EXPECT_EQ(chrome::find_chrome(linux_env(file.string())), file.string());
  // A missing override means no browser, though chromium is installed.
  EXPECT_EQ(chrome::find_chrome(linux_env((dir / "missing").string())), std::nullopt);
  EXPECT_EQ(chrome::find_chrome(linux_env()), "/usr/bin/chromium");
}

TEST(Chrome, LaunchArguments) {
  EXPECT_EQ(chrome::launch_args("/p r", true),
            (std::vector<std::string>{"--remote-debugging-port=0", "--user-data-dir=/p r", "--profile-directory=Default",
                                      "--no-first-run", "--no-default-browser-check", "--headless=new",
                                      "about:blank"}));
  EXPECT_EQ(chrome::launch_args("/p", false).size(), 6u);
  EXPECT_EQ(chrome::launch_args("/p", false).back(), "about:blank");
}

TEST(Chrome, ReadDevtoolsEndpoint) {
  const struct {
    const char* content;
    std::optional<std::string> endpoint;
  } cases[] = {
      {"9222\n/devtools/browser/abc", "ws://127.0.0.1:9222/devtools/browser/abc"},
      {" 9222 \r\n /devtools/browser/abc \r\n", "ws://127.0.0.1:9222/devtools/browser/abc"},
      {"9222\n/x\nmore\n", "ws://127.0.0.1:9222/x"},
      {"9222", std::nullopt},
      {"9222\n", std::nullopt},
      {"92a2\n/x", std::nullopt},
      {"\n/x", std::nullopt},
      {"-1\n/x", std::nullopt},
      {"9222\ndevtools/x", std::nullopt},
      {"9222\n \r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const test::TempDir profile;
    profile.write("DevToolsActivePort", c.content);
    EXPECT_EQ(chrome::read_devtools_endpoint(profile.str()), c.endpoint) << c.content;
  }
  const test::TempDir empty;
  EXPECT_EQ(chrome::read_devtools_endpoint(empty.str()), std::nullopt);
}

std::string launch_error(test::IoRunner& io, const std::string& profile, const BrowserEnv& env,
                         chrome::LaunchTimings timings = {}) {
  auto launched = io.run(chrome::launch_chrome(profile, env, timings));
  return launched ? "(launched)" : launched.error();
}

TEST(Chrome, LaunchFailures) {
  test::IoRunner io;
  const test::TempDir dir;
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

  // A profile below a file, and an endpoint file that cannot be removed.
  EXPECT_EQ(launch_error(io, (plain / "profile").string(), linux_env("/bin/false")),
            "ENOTDIR: not a directory, mkdir '" + (plain / "profile").string() + "'");
  std::filesystem::create_directories(std::filesystem::path(profile) / "DevToolsActivePort" / "x");
  EXPECT_THAT(launch_error(io, profile, linux_env("/bin/false")),
              testing::MatchesRegex("E[A-Z]+: .*, rm '" + profile + "/DevToolsActivePort'"));
}

TEST(Chrome, EndpointThatNeverAppearsEndsTheChild) {
  test::IoRunner io;
  const test::TempDir dir;
  const auto pid_file = dir / "pid";
  const auto fake = dir.write("fake-chrome", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 30\n");
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(launch_error(io, (dir / "profile").string(), linux_env(fake.string()), {300, 20}), chrome::kPortTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const pid_t pid = std::stoi(dir.read("pid"));
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped
}

TEST(Chrome, LaunchesChromiumAndLeavesARunningOneAlone) {
  test::IoRunner io;
  const test::TempDir dir;
  const std::string profile = (dir / "browser-profile").string();
  const BrowserEnv env = linux_env(test::chromium_wrapper());
  auto launched = io.run(chrome::launch_chrome(profile, env));
  ASSERT_TRUE(launched) << launched.error();
  EXPECT_EQ(chrome::read_devtools_endpoint(profile), launched->endpoint);
  auto connected = io.run(CdpClient::connect(launched->endpoint, cdp::connect_loopback, 10000));
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_TRUE(io.run(connected->client->send("Browser.getVersion", Value::object())));
  EXPECT_EQ(chrome::profile_lock_holder(profile), launched->child.pid());

  // A second launch on the profile fails without touching the running browser's endpoint.
  EXPECT_EQ(launch_error(io, profile, env), chrome::kExitedAtStart);
  EXPECT_EQ(chrome::read_devtools_endpoint(profile), launched->endpoint);
  EXPECT_TRUE(io.run(connected->client->send("Browser.getVersion", Value::object())));
}

}  // namespace
}  // namespace qvn
