#include "browser/local_browser.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/blocking_pool.hpp"
#include "browser/download_place.hpp"
#include "support/eventually.hpp"
#include "support/headless_chromium.hpp"
#include "support/io_runner.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Value = nlohmann::json;
using namespace std::chrono_literals;

BrowserEnv test_env(std::string chrome) {
  BrowserEnv env;
  env.os = "linux";
  env.home = "/nonexistent";
  env.chrome = std::move(chrome);
  env.headless = true;
  return env;
}

// The real host, counting its launches.
class CountingHost : public BrowserHost {
 public:
  explicit CountingHost(chrome::LaunchTimings timings = {}) : chrome_(timings) {}
  asio::awaitable<Expected<Launched>> launch(std::string profile, BrowserEnv env) override {
    ++launches;
    return chrome_.launch(std::move(profile), std::move(env));
  }
  std::atomic<int> launches{0};

 private:
  ChromeHost chrome_;
};

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

using test::eventually;

class LocalBrowserTest : public ::testing::Test {
 protected:
  ~LocalBrowserTest() override {
    for (const auto& browser : made_) io.run(browser->dispose());
  }

  std::shared_ptr<LocalBrowser> make(const std::string& profile, std::string chrome = test::chromium_wrapper(),
                                     chrome::LaunchTimings timings = {}, LocalBrowser::Limits limits = {}) {
    host = std::make_shared<CountingHost>(timings);
    auto browser = LocalBrowser::for_profile_with_host(profile, test_env(std::move(chrome)), host, limits);
    made_.push_back(browser);
    return browser;
  }

  std::shared_ptr<CdpClient> connected(LocalBrowser& browser) {
    auto client = io.run(browser.connect());
    EXPECT_TRUE(client) << client.error();
    return client ? *client : nullptr;
  }

  std::optional<pid_t> child_pid(LocalBrowser& browser) {
    auto locked = browser.lock();
    if (!locked->child) return std::nullopt;
    return locked->child->pid();
  }

  // The page targets the browser has open.
  std::vector<std::string> page_targets(CdpClient& client) {
    std::vector<std::string> out;
    const auto targets = io.run(client.send("Target.getTargets", Value::object()));
    EXPECT_TRUE(targets);
    if (!targets) return out;
    for (const auto& info : (*targets)["targetInfos"]) {
      if (info["type"] == "page") out.push_back(info["targetId"]);
    }
    return out;
  }

  Value evaluate(CdpClient& client, const Tab& tab, const std::string& expression, bool gesture = false) {
    const Value params{{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}, {"userGesture", gesture}};
    const auto result = io.run(client.send("Runtime.evaluate", params, tab.session_id()));
    EXPECT_TRUE(result) << result.error();
    return result ? (*result)["result"].value("value", Value()) : Value();
  }

  void open_page(CdpClient& client, const Tab& tab, const std::string& html) {
    const auto sent = io.run(client.send("Page.navigate", Value{{"url", "data:text/html," + html}}, tab.session_id()));
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(eventually([&] { return evaluate(client, tab, "document.readyState") == "complete"; }));
  }

  test::IoRunner io;
  test::TempDir dir;
  std::shared_ptr<CountingHost> host;

 private:
  std::vector<std::shared_ptr<LocalBrowser>> made_;
};

TEST_F(LocalBrowserTest, RegistryIsKeyedByTheExactProfileText) {
  const std::string profile = (dir / "browser-profile").string();
  const auto first = make(profile);
  EXPECT_EQ(make(profile), first);
  const auto other = make(profile + "/");
  EXPECT_NE(other, first);
  const auto all = LocalBrowser::instances();
  EXPECT_EQ(std::count(all.begin(), all.end(), first), 1);
  EXPECT_EQ(first->tracker()->staging(), profile + "-downloads");
  io.run(first->dispose());
  const auto after = LocalBrowser::instances();
  EXPECT_EQ(std::count(after.begin(), after.end(), first), 0);
  EXPECT_EQ(std::count(after.begin(), after.end(), other), 1);
}

// The table when pages close (no browser needed): a popup that closes hands its task back to the
// nearest opener still open, with the task's dialog settings and records; a task whose last page
// closed leaves the table; other tasks and their popups keep their places.
TEST_F(LocalBrowserTest, AClosedPageHandsTheTaskBackToItsOpenerOrLeavesTheTable) {
  const auto browser = make((dir / "browser-profile").string());
  const auto opener = std::make_shared<Tab>("T-opener", "S-opener", 1);
  const auto first = std::make_shared<Tab>("T-first", "S-first", 2, opener);
  const auto second = std::make_shared<Tab>("T-second", "S-second", 3, first);
  const auto other = std::make_shared<Tab>("T-other", "S-other", 4);
  {
    auto state = browser->lock();
    state->tabs = {{"a", second}, {"b", other}};
    state->popups = {{"T-second", "a"}, {"T-x", "b"}};
  }
  {
    auto fields = second->lock();
    fields->dialog_answer = true;
    fields->prompt_text = "typed";
    local_browser::record_dialog(*fields, local_browser::dialog_record("alert", "bye", true));
  }
  // The opener's pages are the task's too: dialogs and downloads there find it.
  EXPECT_EQ(second->chain().size(), 3U);

  // The middle popup closes first (by its session): nothing moves while the second one lives.
  browser->drop_target("", "S-first");
  EXPECT_TRUE(first->gone());
  EXPECT_EQ(browser->task_tab("a"), second);

  // The second popup closes: the task skips the closed one and is back on its opener.
  browser->drop_target("T-second", "");
  EXPECT_EQ(browser->task_tab("a"), opener);
  EXPECT_EQ(browser->task_tab("b"), other);
  {
    auto fields = opener->lock();
    EXPECT_TRUE(fields->dialog_answer);
    EXPECT_EQ(fields->prompt_text, "typed");
    ASSERT_EQ(fields->dialogs.size(), 1U);
    EXPECT_EQ(fields->last_used, 3U);
  }
  EXPECT_EQ(browser->lock()->popups, (PopupList{{"T-x", "b"}}));

  // The opener closes too: the task has no page left and leaves the table; the other stays.
  browser->drop_target("T-opener", "S-opener");
  EXPECT_EQ(browser->task_tab("a"), nullptr);
  EXPECT_EQ(browser->task_tab("b"), other);
  // A target nobody holds changes nothing.
  browser->drop_target("T-unknown", "");
  EXPECT_EQ(browser->lock()->tabs.size(), 1U);
}

// Three first runs at once launch one browser; a browser killed under us is replaced by the next
// run; disposal closes the browser this local browser launched.
TEST_F(LocalBrowserTest, LaunchesOnceForConcurrentRunsAndReplacesADeadBrowser) {
  const std::string profile = (dir / "browser-profile").string();
  const auto browser = make(profile);
  std::vector<std::future<Expected<std::shared_ptr<CdpClient>>>> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(io.spawn(browser->connect()));
  std::vector<std::shared_ptr<CdpClient>> clients;
  for (auto& run : runs) {
    auto client = run.get();
    ASSERT_TRUE(client) << client.error();
    clients.push_back(*client);
  }
  EXPECT_EQ(host->launches.load(), 1);
  EXPECT_EQ(clients[1], clients[0]);
  EXPECT_EQ(clients[2], clients[0]);
  EXPECT_TRUE(clients[0]->is_open());
  const auto prefs = Value::parse(std::ifstream(fs::path(profile) / "Default" / "Preferences"));
  EXPECT_EQ(prefs["download"]["default_directory"], profile + "-downloads");
  EXPECT_EQ(prefs["download"]["prompt_for_download"], false);
  EXPECT_EQ(connected(*browser), clients[0]);
  EXPECT_EQ(host->launches.load(), 1);

  const auto first_pid = child_pid(*browser);
  ASSERT_TRUE(first_pid);
  ASSERT_EQ(::kill(*first_pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !clients[0]->is_open(); }));
  const auto replacement = connected(*browser);
  ASSERT_TRUE(replacement);
  EXPECT_NE(replacement, clients[0]);
  EXPECT_EQ(host->launches.load(), 2);
  const auto second_pid = child_pid(*browser);
  ASSERT_TRUE(second_pid);
  EXPECT_NE(second_pid, first_pid);

  // Our browser still runs but its connection is gone: it is ended, with every page it has,
  // before the next launch, which would otherwise find the profile locked by it.
  replacement->close();
  const auto third = connected(*browser);
  ASSERT_TRUE(third);
  EXPECT_EQ(host->launches.load(), 3);
  EXPECT_FALSE(alive(*second_pid));
  const auto third_pid = child_pid(*browser);
  ASSERT_TRUE(third_pid);

  io.run(browser->dispose());
  EXPECT_FALSE(alive(*third_pid));
  EXPECT_FALSE(third->is_open());
  const auto refused = io.run(browser->connect());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), local_browser::kDisposed);
}

// A browser that an ended host left on the profile is ended, and a new one launched.
TEST_F(LocalBrowserTest, EndsABrowserAnEndedHostLeftOnTheProfile) {
  const std::string profile = (dir / "browser-profile").string();
  auto left = io.run(chrome::launch_chrome(profile, test_env(test::chromium_wrapper())));
  ASSERT_TRUE(left) << left.error();
  const auto browser = make(profile);
  const auto client = connected(*browser);
  ASSERT_TRUE(client);
  EXPECT_EQ(host->launches.load(), 1);
  EXPECT_TRUE(left->child.try_wait());
  EXPECT_TRUE(io.run(client->send("Browser.getVersion", Value::object())));
}

// Runs queued behind a failed attempt share its failure instead of each starting a browser.
TEST_F(LocalBrowserTest, AFailedLaunchIsSharedByTheRunsThatWaitedForIt) {
  const auto browser = make((dir / "browser-profile").string(), "/usr/bin/false");
  std::vector<std::future<Expected<std::shared_ptr<CdpClient>>>> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(io.spawn(browser->connect()));
  for (auto& run : runs) {
    const auto outcome = run.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), chrome::kExitedAtStart);
  }
  EXPECT_EQ(host->launches.load(), 1);
  EXPECT_EQ(browser->lock()->last_error, std::optional<std::string>(chrome::kExitedAtStart));
  // The next run tries again.
  EXPECT_FALSE(io.run(browser->connect()));
  EXPECT_EQ(host->launches.load(), 2);
}

class SilentBrowser : public LocalBrowserTest {
 protected:
  // An executable that starts, records its pid and never answers on its pipe.
  std::string silent_executable() {
    const auto script = dir.write("silent-browser", "#!/bin/sh\necho $$ > '" + pid_file().string() + "'\nexec sleep 60\n");
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }
  fs::path pid_file() const { return dir / "silent.pid"; }
  pid_t silent_pid() {
    pid_t pid = 0;
    EXPECT_TRUE(eventually([&] { return (std::ifstream(pid_file()) >> pid) && pid > 0; }));
    return pid;
  }
};

TEST_F(SilentBrowser, TimesOutWaitingForTheFirstAnswerAndKillsTheChild) {
  const auto browser = make((dir / "browser-profile").string(), silent_executable(), {300, 20, 1000});
  const auto outcome = io.run(browser->connect());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), chrome::kPortTimeout);
  EXPECT_TRUE(eventually([&] { return !alive(silent_pid()); }));
}

TEST_F(SilentBrowser, DisposalEndsAWaitingLaunchAtOnce) {
  const auto browser = make((dir / "browser-profile").string(), silent_executable());
  auto waiting = io.spawn(browser->connect());
  const pid_t pid = silent_pid();
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  const auto started = std::chrono::steady_clock::now();
  io.run(browser->dispose());
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  const auto outcome = waiting.get();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), local_browser::kDisposed);
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
}

// Four tabs at most: a fifth task evicts the idle tab used longest ago; when every tab belongs to a
// running task the next one waits for a turn to end.
TEST_F(LocalBrowserTest, FiveTasksShareTheFourTabTable) {
  const auto browser = make((dir / "browser-profile").string());
  std::map<std::string, std::shared_ptr<Tab>> tabs;
  std::shared_ptr<CdpClient> client;
  for (const char* task : {"t1", "t2", "t3", "t4", "t1"}) {
    auto started = io.run(browser->run_now(task, std::nullopt));
    ASSERT_TRUE(started) << started.error();
    if (tabs.count(task)) {
      EXPECT_EQ(started->tab, tabs[task]);  // reused, its stamp refreshed
    }
    tabs[task] = started->tab;
    client = started->client;
    EXPECT_FALSE(started->tab->session_id().empty());
  }
  auto fifth = io.run(browser->run_now("t5", std::nullopt));
  ASSERT_TRUE(fifth) << fifth.error();
  const auto keys = [&] {
    std::vector<std::string> out;
    for (const auto& [key, tab] : browser->lock()->tabs) out.push_back(key);
    return out;
  };
  EXPECT_EQ(keys(), (std::vector<std::string>{"t1", "t3", "t4", "t5"}));
  EXPECT_TRUE(eventually([&] {
    const auto open = page_targets(*client);
    return std::find(open.begin(), open.end(), tabs["t2"]->target_id()) == open.end();
  }));

  // Three tasks hold a turn (the most that run at once): the idle t5 is the victim.
  std::map<std::string, Turn> turns;
  for (const char* task : {"t1", "t3", "t4"}) turns.emplace(task, io.run(browser->scheduler()->run(task)));
  auto sixth = io.run(browser->tab_for(client, "t6"));
  ASSERT_TRUE(sixth) << sixth.error();
  EXPECT_EQ(keys(), (std::vector<std::string>{"t1", "t3", "t4", "t6"}));

  // With the fourth slot taken by a tab being made elsewhere, every tab belongs to a running task:
  // the next task waits until a turn ends, then takes that task's tab.
  io.run(browser->close_task("t6"));
  browser->lock()->creating = 1;
  auto seventh = io.spawn(browser->tab_for(client, "t7"));
  EXPECT_EQ(seventh.wait_for(300ms), std::future_status::timeout);
  turns.erase("t3");
  ASSERT_EQ(seventh.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(seventh.get());
  EXPECT_EQ(keys(), (std::vector<std::string>{"t1", "t4", "t7"}));
  EXPECT_EQ(browser->lock()->creating, 1u);
  browser->lock()->creating = 0;
  turns.clear();

  // Ending a task closes its tab; its next run gets a fresh one.
  io.run(browser->close_task("t1"));
  EXPECT_EQ(keys(), (std::vector<std::string>{"t4", "t7"}));
  auto again = io.run(browser->run_now("t1", std::nullopt));
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(again->tab, tabs["t1"]);
}

TEST_F(LocalBrowserTest, PopupsFollowTheirTaskAndDialogsAreAnsweredAndRecorded) {
  const auto browser = make((dir / "browser-profile").string());
  auto started = io.run(browser->run_now("p", std::nullopt));
  ASSERT_TRUE(started) << started.error();
  auto& client = *started->client;
  const Tab& tab = *started->tab;

  open_page(client, tab, "<a id=a target=_blank href='data:text/html,popup'>open</a>");
  evaluate(client, tab, "document.getElementById('a').click()", true);
  ASSERT_TRUE(eventually([&] { return !browser->lock()->popups.empty(); }));
  const auto popup = browser->lock()->popups.front();
  EXPECT_EQ(popup.second, "p");

  // alert is accepted whatever the answer; confirm and prompt follow the tab's answer.
  EXPECT_EQ(evaluate(client, tab, "alert('a1'); 'after'"), "after");
  EXPECT_EQ(evaluate(client, tab, "confirm('c1')"), false);
  EXPECT_EQ(evaluate(client, tab, "prompt('p1', 'default')"), nullptr);
  {
    auto fields = started->tab->lock();
    fields->dialog_answer = true;
    fields->prompt_text = "typed";
  }
  EXPECT_EQ(evaluate(client, tab, "confirm('c2')"), true);
  EXPECT_EQ(evaluate(client, tab, "prompt('p2')"), "typed");
  std::vector<std::string> records;
  for (const auto& record : started->tab->lock()->dialogs) records.push_back(record.to_json_string());
  EXPECT_EQ(records, (std::vector<std::string>{
                         R"({"type":"alert","message":"a1","handled":"accepted"})",
                         R"({"type":"confirm","message":"c1","handled":"dismissed"})",
                         R"({"type":"prompt","message":"p1","handled":"dismissed"})",
                         R"({"type":"confirm","message":"c2","handled":"accepted"})",
                         R"({"type":"prompt","message":"p2","handled":"accepted"})",
                     }));
  // Beyond twenty records a dialog is still answered.
  started->tab->lock()->dialogs.clear();
  EXPECT_EQ(evaluate(client, tab, "let n = 0; for (let i = 0; i < 21; ++i) n += confirm('x' + i) ? 1 : 0; n"), 21);
  EXPECT_EQ(started->tab->lock()->dialogs.size(), MAX_DIALOG_RECORDS);

  // Ending the task drops its popups with its tab.
  io.run(browser->close_task("p"));
  EXPECT_TRUE(browser->lock()->popups.empty());
  EXPECT_TRUE(browser->lock()->tabs.empty());
}

// A download from the task's page is staged, placed into the working folder (here on another file
// system than the staging folder) under a free name and reported once.
TEST_F(LocalBrowserTest, DownloadsArePlacedIntoTheTasksFolder) {
  BlockingPool pool;
  const test::TempDir work(fs::path("/dev/shm"));
  work.write("hello.txt", "taken");
  const auto browser = make((dir / "browser-profile").string());
  const FsGate gate(pool, 4, 15000);
  auto started = io.run(browser->run_now("d", downloads::placement_handler(*Folder::open(work.str()), GitGuard{work.str(), {}}, gate)));
  ASSERT_TRUE(started) << started.error();
  open_page(*started->client, *started->tab, "<a id=a download='hello.txt' href='data:text/plain,hello%20there'>get</a>");
  evaluate(*started->client, *started->tab, "document.getElementById('a').click()", true);
  std::vector<Obj> records;
  ASSERT_TRUE(eventually([&] {
    auto more = io.run(browser->tracker()->report("d", 1000));
    records.insert(records.end(), more.begin(), more.end());
    return !records.empty() && records.back().get("state")->plain()->get<std::string>() != "inProgress";
  }));
  EXPECT_EQ(records.back().to_json_string(), R"({"name":"hello.txt","state":"saved","savedAs":"hello (1).txt"})");
  EXPECT_EQ(work.read("hello (1).txt"), "hello there");
  EXPECT_TRUE(fs::is_empty(browser->tracker()->staging()));
}

}  // namespace
}  // namespace qvn
