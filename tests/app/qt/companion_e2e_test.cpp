// The real qvn-companion executable in a desktop without a tray: it shows its menu in a window,
// connects the folder it is given to the fake bridge service, answers tool requests there, and
// ends with status 0 on SIGTERM, its host stopped first.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/command_output.hpp"
#include "support/companion_run.hpp"
#include "support/fake_bridge.hpp"
#include "support/temp_dir.hpp"

namespace qvn::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kKey = "sk-companion-e2e";

// The names of the top-level windows on the X display.
std::string window_tree() { return test::command_output("xwininfo -root -tree 2>&1"); }

bool window_shown(const std::string& title, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (window_tree().find("\"" + title + "\"") == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Lines of the companion's log until one contains `wanted` (or the output stops).
bool log_line(test::ChildProcess& companion, const std::string& wanted, std::string& seen) {
  while (const auto line = companion.read_line(20s)) {
    seen += *line + "\n";
    if (line->find(wanted) != std::string::npos) return true;
  }
  return false;
}

TEST(CompanionE2eTest, ShowsItsMenuConnectsTheFolderAnswersRequestsAndQuitsOnSigterm) {
  test::TempDir work;
  const fs::path folder = work / "project";
  work.write("project/hello.txt", "hello from the folder\n");
  test::FakeBridge bridge{std::string(kKey)};
  test::ChildProcess companion = test::start_companion(
      {work / "home", bridge.http_url(), kKey, folder, {"LANGUAGE=ko", "QVN_HELPER_LOCK_WAIT_MS=0"}});

  std::string log;
  EXPECT_TRUE(log_line(companion, "Quorvane Code launch: key handoff notReceived", log)) << log;
  EXPECT_TRUE(window_shown("Quorvane", 20s)) << "the fallback window holds the menu\n" << window_tree();

  ASSERT_TRUE(bridge.wait_hello(0, 30s)) << log;
  const auto hello = bridge.session(0).hello;
  ASSERT_TRUE(hello);
  EXPECT_NE(hello->dump().find("project"), std::string::npos) << *hello;
  for (const auto& handshake : bridge.handshakes()) {
    if (handshake.accepted) {
      EXPECT_EQ(handshake.authorization, std::string("Bearer ") + kKey);
    }
  }

  bridge.send_exec({{"reqId", "r-1"}, {"kind", "read"}, {"path", "hello.txt"}});
  const auto read = bridge.next_result(30s);
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["result"]["content"], "hello from the folder\n") << *read;
  bridge.send_exec({{"reqId", "r-2"}, {"kind", "write"}, {"path", "new.txt"}, {"contentB64", "bmV3Cg=="}});
  const auto wrote = bridge.next_result(30s);
  ASSERT_TRUE(wrote);
  EXPECT_EQ((*wrote)["result"]["ok"], true) << *wrote;
  EXPECT_EQ(work.read("project/new.txt"), "new\n");

  // SIGTERM: the host is stopped (its session ends), then the process ends with status 0.
  EXPECT_EQ(companion.stop(SIGTERM, 20s), 0);
  EXPECT_TRUE(bridge.wait_ended(0, 5s));
  EXPECT_TRUE(fs::exists(work / "home/Library/Application Support/QuorvaneCompanion/device-id"));
}

TEST(CompanionE2eTest, WithoutAKeyItAsksForOneAndStillQuitsAtOnce) {
  test::TempDir work;
  test::ChildProcess companion = test::start_companion({work / "home", "http://127.0.0.1:9", "", work / "x", {}});
  std::string log;
  EXPECT_TRUE(log_line(companion, "Quorvane Code launch: key handoff", log)) << log;
  EXPECT_TRUE(window_shown("Quorvane", 20s)) << window_tree();
  EXPECT_EQ(companion.stop(SIGTERM, 10s), 0);
}

}  // namespace
}  // namespace qvn::app
