// A whole host started through the library interface, against the fake bridge service: the
// application's view of folders, requests, confirmations and the end of the host.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "base/unique_fd.hpp"
#include "conn/status.hpp"
#include "ffi/bridge_host.hpp"
#include "support/child_process.hpp"
#include "support/fake_bridge.hpp"
#include "support/git_fixture.hpp"
#include "support/name_service.hpp"
#include "support/recording_listener.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using ffi::BridgeHost;
using ffi::HostEvent;
using nlohmann::json;
using test::RecordingListener;

constexpr const char* kKey = "sk-e2e-1";
constexpr const char* kSecondHostVariable = "QVN_E2E_SECOND_HOST";

// One line per event, for a second host that reports through its standard output.
std::string show(const HostEvent& event) {
  if (const auto* s = std::get_if<host_event::status>(&event))
    return "status " + s->code + " " + s->arg.value_or("-");
  if (const auto* e = std::get_if<host_event::exited>(&event)) return "exited " + std::to_string(e->code);
  return ffi::event_name(event);
}

// The second host: run when this program is started again with the variable set. It prints the
// events of a host started in the same home folder, then ends.
class PrintingListener : public ffi::HostListener {
 public:
  void onEvent(HostEvent event) override {
    std::cout << show(event) << std::endl;
    if (std::holds_alternative<host_event::exited>(event)) std::_Exit(0);
  }
};

// Runs before main, so nothing may escape it: a failure ends the second host with its own status.
[[maybe_unused]] const bool kSecondHost = []() noexcept {
  if (std::getenv(kSecondHostVariable) == nullptr) return false;
  try {
    const auto host = BridgeHost::start({"http://127.0.0.1:9", false}, kKey, std::make_shared<PrintingListener>());
    if (!host) std::_Exit(2);
    ::pause();  // the listener ends the process
  } catch (...) {
    std::_Exit(4);
  }
  std::_Exit(3);
}();

HostEvent of(Event event) {
  return std::visit([](auto&& kind) { return HostEvent(std::move(kind)); }, std::move(event));
}

HostEvent folder_status(const std::string& folder, const Status& status) { return of(event::status_root(folder, status)); }

class HostE2eTest : public ::testing::Test {
 protected:
  HostE2eTest() {
    test::make_repo(repo_dir, home.path());
    fs::create_directories(plain_dir);
    fs::create_directory_symlink(repo_dir, link);
  }

  // Starts the host and waits for the loop's first two events.
  void start() {
    auto started = BridgeHost::start({bridge.http_url(), false}, kKey, listener);
    ASSERT_TRUE(started);
    host.emplace(std::move(*started));
    ASSERT_TRUE(expect_next({HostEvent(host_event::status{std::nullopt, event::kIdleText, "idle", std::nullopt}),
                             HostEvent(host_event::endpoints{bridge.http_url(), bridge.http_url(), false})}));
  }

  // Waits until the listener has `more` events beyond those already checked, and compares them.
  ::testing::AssertionResult expect_next(const std::vector<HostEvent>& more) {
    const std::size_t want = checked_ + more.size();
    listener->wait_for([&](const auto& events) { return events.size() >= want; });
    const auto events = listener->events();
    if (events.size() < want) return ::testing::AssertionFailure() << "only " << events.size() << " events";
    const std::vector<HostEvent> got(events.begin() + static_cast<std::ptrdiff_t>(checked_),
                                     events.begin() + static_cast<std::ptrdiff_t>(want));
    checked_ = want;
    if (got != more) {
      auto failure = ::testing::AssertionFailure() << "events were:";
      for (const auto& e : got) failure << " [" << show(e) << "]";
      return failure;
    }
    return ::testing::AssertionSuccess();
  }

  json request(json fields) {
    fields["reqId"] = "r-" + std::to_string(++requests_);
    bridge.send_exec(std::move(fields));
    const auto reply = bridge.next_result(std::chrono::seconds(30));
    EXPECT_TRUE(reply);
    return reply ? (*reply)["result"] : json();
  }

  test::TempDir home;
  test::TempDir work;
  test::ScopedEnv home_env{"HOME", home.str()};
  test::ScopedEnv no_dev_key{"QVN_COMPANION_API_KEY", std::nullopt};
  test::ScopedEnv no_lock_wait{"QVN_HELPER_LOCK_WAIT_MS", "0"};
  test::ScopedEnv quick_fs{"QVN_BRIDGE_FS_TIMEOUT_MS", "10000"};
  const fs::path plain_dir = work / "plain";
  const fs::path repo_dir = work / "repo";
  const fs::path link = work / "repo-link";
  test::FakeBridge bridge{std::string(kKey)};
  std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
  std::optional<BridgeHost> host;

 private:
  std::size_t checked_ = 0;
  int requests_ = 0;
};

TEST_F(HostE2eTest, FoldersRequestsConfirmationsAndShutdownAsTheApplicationSeesThem) {
  const std::string plain = plain_dir.string();
  const std::string repo = repo_dir.string();
  start();

  // The plain folder, then the repository through a link: known by its real path.
  ASSERT_TRUE(host->connect(plain));
  ASSERT_TRUE(bridge.wait_hello(0));
  ASSERT_TRUE(expect_next({host_event::connected{plain}, folder_status(plain, status::fixed(StatusKind::connecting)),
                           folder_status(plain, status::connected("plain"))}));
  ASSERT_TRUE(host->connect(link.string()));
  ASSERT_TRUE(bridge.wait_hello(1));  // the latest session, which the requests below reach
  ASSERT_TRUE(expect_next({host_event::connected{repo}, folder_status(repo, status::fixed(StatusKind::connecting)),
                           folder_status(repo, status::connected("repo"))}));

  // File tools and code navigation.
  EXPECT_EQ(request({{"kind", "write"}, {"path", "notes.txt"}, {"contentB64", "aGVsbG8gaG9zdAo="}})["ok"], true);
  EXPECT_EQ(request({{"kind", "read"}, {"path", "notes.txt"}})["content"], "hello host\n");
  const json listed = request({{"kind", "list"}, {"path", "."}});
  EXPECT_NE(listed.dump().find("notes.txt"), std::string::npos) << listed;
  const json found = request({{"kind", "code_nav"}, {"op", "grep"}, {"pattern", "hello"}});
  EXPECT_NE(found.dump().find("notes.txt"), std::string::npos) << found;

  // A command waits for the user's answer, given through the host; "all" approves the task.
  bridge.send_exec({{"reqId", "x-1"}, {"kind", "exec"}, {"command", "echo ran"}, {"taskId", "task-0001"}});
  ASSERT_TRUE(expect_next({of(event::confirm(1, "echo ran", "task-0001", repo, repo, true))}));
  ASSERT_TRUE(host->answerConfirm(1, ffi::ConfirmChoice::all));
  const auto ran = bridge.next_result(std::chrono::seconds(60));
  ASSERT_TRUE(ran);
  EXPECT_EQ((*ran)["result"]["stdout"], "ran\n") << *ran;
  EXPECT_EQ((*ran)["result"]["exitCode"], 0);
  ASSERT_TRUE(expect_next({host_event::autoApprove{1}}));

  // The task's worktree on the real repository.
  const json added = request({{"kind", "worktree"}, {"op", "add"}, {"taskId", "task-0001"}});
  ASSERT_EQ(added["ok"], true) << added;
  const fs::path tree = repo_dir / added["worktreeRel"].get<std::string>();
  std::ofstream(tree / "feature.txt") << "new\n";
  const json diff = request({{"kind", "worktree"}, {"op", "diff"}, {"taskId", "task-0001"}});
  EXPECT_EQ(diff["ok"], true) << diff;
  EXPECT_NE(diff.dump().find("feature.txt"), std::string::npos) << diff;
  // A worktree with changes is kept; once clean it goes.
  const json kept = request({{"kind", "worktree"}, {"op", "remove"}, {"taskId", "task-0001"}});
  EXPECT_EQ(kept["kept"], true) << kept;
  test::run_git(tree, "reset -q", home.path());  // the diff registered the new file
  fs::remove(tree / "feature.txt");
  const json removed = request({{"kind", "worktree"}, {"op", "remove"}, {"taskId", "task-0001"}});
  EXPECT_EQ(removed["ok"], true) << removed;
  EXPECT_EQ(removed["kept"], false) << removed;
  EXPECT_FALSE(fs::exists(tree));

  // The task ends (its approval goes with it); the service says another one waits.
  EXPECT_EQ(request({{"kind", "task_end"}, {"taskId", "task-0001"}})["ok"], true);
  ASSERT_TRUE(expect_next({of(event::task_end("task-0001", repo)), host_event::autoApprove{0}}));
  bridge.send({{"type", "bridge_notice"}, {"notice", "approval_pending"}, {"taskId", "task-0002"}, {"toolName", "exec"}});
  ASSERT_TRUE(expect_next({of(event::approval_pending("task-0002", "exec", repo))}));

  // One folder goes, then the host. The folder's connection also clears its approvals as it
  // closes, which the host reports once more.
  ASSERT_TRUE(host->disconnect(plain));
  ASSERT_TRUE(expect_next({host_event::disconnected{plain}, host_event::autoApprove{0}, host_event::autoApprove{0}}));
  ASSERT_TRUE(host->shutdown());
  ASSERT_TRUE(expect_next({host_event::disconnected{repo}, host_event::autoApprove{0},
                           host_event::status{std::nullopt, event::kIdleText, "idle", std::nullopt},
                           host_event::exited{0}}));
  EXPECT_EQ(host->connect(plain).error(), ffi::HostCallError(ffi::HostError::Stopped));
  EXPECT_TRUE(test::wait_until([&] { return listener.use_count() == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(listener->events().size(), 20u);  // nothing after `exited`
}

TEST_F(HostE2eTest, ShutdownDuringAStalledNameLookupEndsWithinTheGraceAndFreesTheLock) {
  using namespace std::chrono_literals;
  test::NameService names;
  names.stall("stalled.test");
  auto started = BridgeHost::start({"http://stalled.test:1", false}, kKey, listener);
  ASSERT_TRUE(started);
  host.emplace(std::move(*started));
  ASSERT_TRUE(expect_next({HostEvent(host_event::status{std::nullopt, event::kIdleText, "idle", std::nullopt})}));
  ASSERT_TRUE(test::wait_until([&] { return names.started() == 1; }, 5s));  // discovery is stuck in it
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(host->shutdown());
  EXPECT_EQ(listener->wait_exited(), 0);
  // The loop's 100 ms grace and the runtime's 1 s, at the most, plus room for a loaded machine;
  // well short of the stalled lookup's own 5 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_TRUE(expect_next({HostEvent(host_event::exited{0})})) << "no endpoints came";
  const fs::path lock_file = home / "Library" / "Application Support" / "QuorvaneCompanion" / "instance.lock";
  const UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd);
  EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0) << "the instance lock is free again";
  EXPECT_EQ(names.finished(), 0);
}

TEST_F(HostE2eTest, SecondHostInAnotherProcessConflictsOnTheLock) {
  start();
  const fs::path lock = home / "Library" / "Application Support" / "QuorvaneCompanion" / "instance.lock";
  const json owner = json::parse(home.read(lock));
  EXPECT_EQ(owner, json({{"exe", fs::canonical("/proc/self/exe").string()}, {"pid", ::getpid()}}));

  test::ChildProcess second({fs::read_symlink("/proc/self/exe").string()},
                            {std::string(kSecondHostVariable) + "=1", "QVN_HELPER_LOCK_WAIT_MS=300"});
  EXPECT_EQ(second.read_line(std::chrono::seconds(30)), "status connecting -");
  EXPECT_EQ(second.read_line(std::chrono::seconds(30)), "status instance_conflict " + owner["exe"].get<std::string>());
  EXPECT_EQ(second.read_line(std::chrono::seconds(30)), "exited 3");

  ASSERT_TRUE(host->shutdown());
  ASSERT_TRUE(expect_next({host_event::exited{0}}));  // no folder, so no `idle` on the way out
}

}  // namespace
}  // namespace qvn
