// The `browser` tool end to end: a host started through the library interface with the browser
// switched on, a real headless chromium launched by the host on its own profile, pages served
// from 127.0.0.1, and the requests coming from the fake bridge service as the service sends them.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser/local_browser.hpp"
#include "ffi/bridge_host.hpp"
#include "support/fake_bridge.hpp"
#include "support/io_runner.hpp"
#include "support/page_server.hpp"
#include "support/recording_listener.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using ffi::BridgeHost;
using ffi::HostEvent;
using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kKey = "sk-browser-e2e";
constexpr std::string_view kNoBrowser = "이 디바이스는 브라우저를 쓸 수 없습니다(전용 프로필 미설정 또는 Chrome 없음)";
constexpr std::string_view kUserControl =
    "사용자가 브라우저를 직접 조작하는 중이라 실행하지 않았습니다. 사용자가 제어권을 돌려주면 현재 페이지를 다시 "
    "관찰(snapshot·extractText)한 뒤 이어가세요.";
constexpr std::string_view kStopped = "사용자가 브라우저 작업을 중지했습니다";
// The first launch of chromium on a loaded machine takes many seconds.
constexpr seconds kRunLimit{90};

const std::string kChromeWrapper = std::string(QVN_SOURCE_DIR) + "/tests/support/chromium-no-sandbox";

// The processes whose command line names the profile folder: the browser and its helpers.
std::vector<pid_t> browser_processes(const std::string& profile) {
  const std::string flag = "--user-data-dir=" + profile;
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    // A process that ends while it is read fails the read (ESRCH); the stream turns that into
    // a failed extraction where an iterator over its buffer would throw.
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::ostringstream read;
    read << in.rdbuf();
    std::string cmdline = std::move(read).str();
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(flag + " ") != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

class BrowserRoadE2eTest : public ::testing::Test {
 protected:
  BrowserRoadE2eTest() { fs::create_directories(folder); }
  ~BrowserRoadE2eTest() override {
    if (host) {
      (void)host->shutdown();
      listener->wait_exited(seconds(30));
    }
  }

  // Starts a host and connects the folder; the folder's session is the bridge's latest.
  void start(bool browser = true) {
    // Each host gets a listener of its own: waiting for `exited` must not find an earlier host's.
    listener = std::make_shared<test::RecordingListener>();
    const std::size_t session = bridge.session_count();
    auto started = BridgeHost::start({bridge.http_url(), browser}, kKey, listener);
    ASSERT_TRUE(started);
    host.emplace(std::move(*started));
    ASSERT_TRUE(host->connect(folder.string()));
    ASSERT_TRUE(bridge.wait_hello(session, seconds(20)));
  }

  // Ends the host and waits for its last event.
  void stop() {
    ASSERT_TRUE(host->shutdown());
    EXPECT_EQ(listener->wait_exited(seconds(30)), 0);
    host.reset();
  }

  // Sends a request; its reply is taken with `reply`.
  std::string send(json fields) {
    std::string id = "b-" + std::to_string(++requests_);
    fields["reqId"] = id;
    bridge.send_exec(std::move(fields));
    return id;
  }
  // The `result` of the request's reply (with `durationMs`), whatever order replies come in.
  json reply(const std::string& id, milliseconds limit = kRunLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!replies_.count(id)) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto next = bridge.next_result(left);
      if (!next) break;
      replies_[(*next)["reqId"].get<std::string>()] = (*next)["result"];
    }
    EXPECT_TRUE(replies_.count(id)) << "no reply to " << id;
    return replies_.count(id) ? replies_[id] : json();
  }
  json request(json fields, milliseconds limit = kRunLimit) { return reply(send(std::move(fields)), limit); }
  // A browser request of a task, with 127.0.0.1 allowed.
  json browse(const std::string& task, json actions, json extra = json::object()) {
    json fields = {{"kind", "browser"}, {"taskId", task}, {"actions", std::move(actions)},
                   {"sitePolicy", {{"allow", {"127.0.0.1"}}}}};
    fields.update(extra);
    return request(std::move(fields));
  }

  bool saw(const HostEvent& event, milliseconds limit = milliseconds(20000)) const {
    return listener->wait_for(
        [&](const auto& events) { return std::find(events.begin(), events.end(), event) != events.end(); }, limit);
  }
  std::vector<json> browser_events(std::size_t session) const {
    std::vector<json> out;
    for (const auto& frame : bridge.session(session).frames)
      if (frame.value("type", "") == "bridge_event") out.push_back(frame);
    return out;
  }

  std::string profile() const {
    return (home / "Library/Application Support/QuorvaneCompanion/browser-profile").string();
  }
  // The host's local browser.
  std::shared_ptr<LocalBrowser> local_browser() const {
    for (const auto& b : LocalBrowser::instances())
      if (b->profile() == profile()) return b;
    return nullptr;
  }
  // The pages chromium has open, by target id.
  std::set<std::string> open_targets() {
    const auto client = local_browser()->lock()->client;
    auto sending = client->send("Target.getTargets", json::object());
    const auto targets = io.run(std::move(sending));
    std::set<std::string> out;
    if (!targets) return out;
    for (const auto& info : (*targets)["targetInfos"])
      if (info["type"] == "page") out.insert(info["targetId"].get<std::string>());
    return out;
  }
  // The page server's lines up to the first request for a path beginning with `path`, that one
  // last; nothing if it is not asked for within the limit.
  std::optional<std::vector<std::string>> lines_until(std::string_view path, milliseconds limit = milliseconds(60000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string wanted = "GET " + std::string(path);
    std::vector<std::string> lines;
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = pages.next_request(left);
      if (!line) return std::nullopt;
      lines.push_back(std::move(*line));
      if (lines.back().rfind(wanted, 0) == 0) return lines;
    }
  }
  // Waits until the page server has been asked for a path beginning with `path`.
  bool requested(std::string_view path, milliseconds limit = milliseconds(60000)) {
    return lines_until(path, limit).has_value();
  }

  test::TempDir home;
  test::TempDir work;
  test::ScopedEnv home_env{"HOME", home.str()};
  test::ScopedEnv no_dev_key{"QVN_COMPANION_API_KEY", std::nullopt};
  test::ScopedEnv no_lock_wait{"QVN_HELPER_LOCK_WAIT_MS", "0"};
  test::ScopedEnv chrome{"QVN_BRIDGE_CHROME", kChromeWrapper};
  test::ScopedEnv headless{"QVN_BRIDGE_BROWSER_HEADLESS", "1"};
  const fs::path folder = work / "project";
  test::FakeBridge bridge{std::string(kKey)};
  test::PageServer pages{"browser/pages"};
  test::IoRunner io;
  std::shared_ptr<test::RecordingListener> listener = std::make_shared<test::RecordingListener>();
  std::optional<BridgeHost> host;

 private:
  std::map<std::string, json> replies_;
  int requests_ = 0;
};

// Without the switch, or without a browser executable, the host attaches no browser: the hello
// leaves the browser out and the kind is refused, however the request looks.
TEST_F(BrowserRoadE2eTest, WithoutABrowserTheKindIsRefusedAndNotAnnounced) {
  const struct {
    const char* name;
    bool enabled;
    std::string chrome;
  } cases[] = {{"switched off", false, kChromeWrapper}, {"no executable", true, (work / "no-chrome").string()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv chrome_here{"QVN_BRIDGE_CHROME", c.chrome};
    start(c.enabled);
    const auto caps = bridge.session(bridge.session_count() - 1).hello->at("capabilities");
    EXPECT_EQ(caps.size(), 13u) << caps;
    EXPECT_EQ(caps.back(), "worktree_keep_ignored");
    for (const json& actions : {json::array(), json{{{"type", "goto"}, {"url", "about:blank"}}}}) {
      json answer = request({{"kind", "browser"}, {"taskId", "t"}, {"actions", actions}});
      answer.erase("durationMs");
      EXPECT_EQ(answer, (json{{"ok", false}, {"error", kNoBrowser}}));
    }
    stop();
  }
}

// The user takes the browser over: every folder's connection tells the service, runs are refused
// after their turn without starting a browser, a folder connected meanwhile learns the flag
// after its ready, and handing the browser back is told the same way.
TEST_F(BrowserRoadE2eTest, UserTakeoverRefusesRunsWithoutStartingTheBrowser) {
  start();
  const auto caps = bridge.session(0).hello->at("capabilities");
  ASSERT_EQ(caps.size(), 15u) << caps;
  EXPECT_EQ(caps[13], "browser");
  EXPECT_EQ(caps[14], "browser_upload");
  // After its ready the session learned that the user does not hold the browser.
  ASSERT_TRUE(test::wait_until([&] { return !browser_events(0).empty(); }, seconds(10)));
  EXPECT_EQ(browser_events(0).front(), (json{{"type", "bridge_event"}, {"kind", "browser_control"}, {"user", false}}));

  ASSERT_TRUE(host->setBrowserUserControl(true));
  ASSERT_TRUE(saw(host_event::browserControl{true}));
  ASSERT_TRUE(test::wait_until([&] { return browser_events(0).size() == 2; }, seconds(10)));
  EXPECT_EQ(browser_events(0).back()["user"], true);

  const struct {
    const char* name;
    json request;
    const char* action;
  } cases[] = {
      {"click first", {{"kind", "browser"}, {"taskId", "t1"}, {"actions", {{{"type", "click"}, {"selector", "#go"}}, {{"type", "wait"}}}}}, "click"},
      {"no actions", {{"kind", "browser"}, {"taskId", "t1"}}, "unknown"},
      {"default task, first action without a type", {{"kind", "browser"}, {"actions", {{{"selector", "#go"}}}}}, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json answer = request(c.request);
    EXPECT_EQ(answer["ok"], true) << answer;
    EXPECT_EQ(answer["exitCode"], 1) << answer;
    EXPECT_EQ(answer["userControl"], true) << answer;
    EXPECT_EQ(answer["policyBlock"], (json{{"action", c.action}, {"host", nullptr}, {"kind", "user_control"}}));
    // The run object keeps its own member order.
    EXPECT_EQ(answer["stdout"], R"({"ok":false,"results":[],"error":")" + std::string(kUserControl) +
                                    R"(","userControl":true,"policyBlock":{"kind":"user_control","host":null,"action":")" +
                                    c.action + R"("}})");
    EXPECT_FALSE(answer.contains("content")) << answer;
    EXPECT_FALSE(answer.contains("error")) << answer;
  }
  EXPECT_FALSE(fs::exists(profile())) << "a browser was prepared for a refused run";
  EXPECT_TRUE(browser_processes(profile()).empty());

  // A folder connected now hears the flag once ready.
  const fs::path second = work / "second";
  fs::create_directories(second);
  ASSERT_TRUE(host->connect(second.string()));
  ASSERT_TRUE(bridge.wait_hello(1, seconds(20)));
  ASSERT_TRUE(test::wait_until([&] { return !browser_events(1).empty(); }, seconds(10)));
  EXPECT_EQ(browser_events(1).front()["user"], true);

  // Stopping with no run going only reports it; handing back reaches both folders.
  ASSERT_TRUE(host->stopBrowser());
  ASSERT_TRUE(saw(host_event::browserStopped{}));
  ASSERT_TRUE(host->setBrowserUserControl(false));
  ASSERT_TRUE(saw(host_event::browserControl{false}));
  ASSERT_TRUE(test::wait_until(
      [&] { return browser_events(0).size() == 3 && browser_events(1).size() == 2; }, seconds(10)));
  EXPECT_EQ(browser_events(0).back()["user"], false);
  EXPECT_EQ(browser_events(1).back()["user"], false);

  // A list with a malformed control item is refused before any browser is prepared.
  const json malformed =
      request({{"kind", "browser"}, {"taskId", "t1"},
               {"actions", {{{"type", "repeat"}, {"times", 0}, {"actions", {{{"type", "wait"}}}}}}}});
  EXPECT_EQ(malformed["ok"], true) << malformed;
  EXPECT_EQ(malformed["exitCode"], 1) << malformed;
  EXPECT_TRUE(malformed["stdout"].get<std::string>().rfind(
                  R"({"ok":false,"results":[],"error":"browser 제어 흐름 오류 — 위치 )", 0) == 0)
      << malformed;
  EXPECT_FALSE(malformed.contains("userControl")) << malformed;
  EXPECT_FALSE(fs::exists(profile()));
  stop();
}

// Four tasks at once on the browser the host launches: three run side by side, each in a tab of
// its own, and the fourth waits for a turn. Then a run the site policy refuses, a run stopped by
// the user in the middle of a navigation, the end of a task closing its tab, and the host's end
// closing the browser with every process of its profile.
TEST_F(BrowserRoadE2eTest, TasksTakeTurnsAndAreRefusedStoppedEndedAndClosed) {
  start();
  const std::vector<std::string> tasks = {"task-a", "task-b", "task-c", "task-d"};
  std::map<std::string, std::string> ids;  // task -> request id
  for (const auto& task : tasks) {
    const json actions = {{{"type", "goto"}, {"url", pages.url("/slow?ms=1500&to=form.html&for=" + task)}},
                          {{"type", "extractText"}, {"selector", "h1"}}};
    ids[task] = send({{"kind", "browser"}, {"taskId", task}, {"actions", actions},
                      {"sitePolicy", {{"allow", {"127.0.0.1"}}}}});
  }
  // The browser and its scheduler are the host's; three tasks run and one waits at the head of
  // the queue, for as long as the browser starts and the three pages take.
  ASSERT_TRUE(test::wait_until([&] { return local_browser() != nullptr; }, seconds(10)));
  const auto browser = local_browser();
  std::vector<std::string> running;
  std::size_t queued = 0;
  ASSERT_TRUE(test::wait_until(
      [&] {
        const auto locked = browser->scheduler()->lock();
        running = locked.state.running;
        queued = locked.state.queue.size();
        return running.size() == 3 && queued == 1;
      },
      seconds(30)))
      << running.size() << " running, " << queued << " queued";
  std::string waiting;
  for (const auto& task : tasks)
    if (std::find(running.begin(), running.end(), task) == running.end()) waiting = task;
  ASSERT_FALSE(waiting.empty());

  for (const auto& task : tasks) {
    SCOPED_TRACE(task);
    const json answer = reply(ids[task]);
    EXPECT_EQ(answer["ok"], true) << answer;
    EXPECT_EQ(answer["exitCode"], 0) << answer;
    const json object = json::parse(answer["stdout"].get<std::string>());
    EXPECT_EQ(object["finalUrl"], pages.url("/slow?ms=1500&to=form.html&for=" + task)) << object;
    EXPECT_EQ(object["results"].size(), 2u) << object;
    EXPECT_TRUE(answer["stdout"].get<std::string>().rfind(R"({"ok":true,"finalUrl":)", 0) == 0) << answer;
  }
  // The waiting task asked for its page only after the page of a running one had been served:
  // before that no run could end and free its turn. (In which order the runs end is up to how
  // long each one takes.)
  const auto before_waiting = lines_until("/slow?ms=1500&to=form.html&for=" + waiting, seconds(5));
  ASSERT_TRUE(before_waiting);
  EXPECT_TRUE(std::any_of(before_waiting->begin(), before_waiting->end(),
                          [](const std::string& line) { return line.starts_with("SERVED /slow"); }))
      << "the waiting task ran before a turn was free: " << ::testing::PrintToString(*before_waiting);
  // Each task has its own tab.
  std::set<std::string> tab_targets;
  for (const auto& [key, tab] : browser->lock()->tabs) tab_targets.insert(tab->target_id());
  EXPECT_EQ(tab_targets.size(), 4u);

  // The end of a task answers at once and closes its tab in the background.
  std::string closed_target;
  for (const auto& [key, tab] : browser->lock()->tabs)
    if (key == "task-a") closed_target = tab->target_id();
  ASSERT_FALSE(closed_target.empty());
  ASSERT_TRUE(open_targets().count(closed_target));
  json ended = request({{"kind", "task_end"}, {"taskId", "task-a"}});
  ended.erase("durationMs");
  EXPECT_EQ(ended, (json{{"ok", true}}));
  EXPECT_TRUE(test::wait_until([&] { return !open_targets().count(closed_target); }, seconds(20)));

  // A navigation with a query to a denied host is refused before it runs; the run stops there.
  const std::string refused_url = pages.url("/form.html?q=1");
  const json refused = browse("task-b", {{{"type", "goto"}, {"url", refused_url}}, {{"type", "wait"}, {"ms", 1}}},
                              {{"sitePolicy", {{"deny", {"127.0.0.1"}}}}});
  EXPECT_EQ(refused["ok"], true) << refused;
  EXPECT_EQ(refused["exitCode"], 1) << refused;
  EXPECT_EQ(refused["policyBlock"], (json{{"action", "goto"}, {"host", "127.0.0.1"}, {"kind", "site_denied"}}));
  const json refused_object = json::parse(refused["stdout"].get<std::string>());
  EXPECT_EQ(refused_object["results"].size(), 1u) << refused_object;
  EXPECT_EQ(refused_object["results"][0]["ok"], false) << refused_object;
  EXPECT_NE(refused["stdout"].get<std::string>().find(R"("policyBlock":{"kind":"site_denied","host":"127.0.0.1","action":"goto"})"),
            std::string::npos) << refused;

  // At most 40 actions run, the rest are dropped; actions that are no list run as an empty one.
  const json many = browse("task-b", json(std::vector<json>(45, json{{"type", "wait"}, {"ms", 0}})));
  EXPECT_EQ(many["exitCode"], 0) << many;
  EXPECT_EQ(json::parse(many["stdout"].get<std::string>())["results"].size(), 40u);
  const json none = browse("task-b", json{{"type", "wait"}});
  EXPECT_EQ(none["exitCode"], 0) << none;
  // The task's page is still the one of its first run: the refused navigation never happened.
  EXPECT_EQ(none["stdout"], R"({"ok":true,"finalUrl":")" + pages.url("/slow?ms=1500&to=form.html&for=task-b") +
                                R"(","results":[]})");

  // A navigation to a page that never answers, stopped by the user: the run ends at once with the
  // stop text instead of the navigation's time limit.
  const std::string hanging = send({{"kind", "browser"}, {"taskId", "task-c"},
                                    {"actions", {{{"type", "goto"}, {"url", pages.url("/hang")}}}},
                                    {"sitePolicy", {{"allow", {"127.0.0.1"}}}}});
  ASSERT_TRUE(requested("/hang"));
  const auto stopped_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(host->stopBrowser());
  const json stopped = reply(hanging, seconds(25));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, seconds(10));
  ASSERT_TRUE(saw(host_event::browserStopped{}));
  EXPECT_EQ(stopped["exitCode"], 1) << stopped;
  const json stopped_object = json::parse(stopped["stdout"].get<std::string>());
  EXPECT_EQ(stopped_object["results"][0]["error"], kStopped) << stopped_object;
  EXPECT_FALSE(stopped_object.contains("downloads")) << stopped_object;
  // Runs after the stop run again.
  const json after = browse("task-c", {{{"type", "goto"}, {"url", pages.url("/form.html")}}});
  EXPECT_EQ(after["exitCode"], 0) << after;

  // The host's end closes the browser it launched, helpers and all.
  ASSERT_FALSE(browser_processes(profile()).empty());
  stop();
  EXPECT_TRUE(test::wait_until([&] { return browser_processes(profile()).empty(); }, seconds(15)))
      << browser_processes(profile()).size() << " processes left";
  EXPECT_TRUE(browser->is_disposed());
  EXPECT_EQ(local_browser(), nullptr);
}

// What a run brings into and takes out of the folder the request works in: a download placed
// there and reported, a file of the folder uploaded to the page, a screenshot saved there.
TEST_F(BrowserRoadE2eTest, DownloadsUploadsAndScreenshotsUseTheWorkingFolder) {
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "sub/notes.txt") << "twelve bytes";
  start();

  const json downloaded =
      browse("files", {{{"type", "goto"}, {"url", pages.url("/download?name=report.txt")}}}, {{"folder", "sub"}});
  EXPECT_EQ(downloaded["exitCode"], 0) << downloaded;
  const json download_object = json::parse(downloaded["stdout"].get<std::string>());
  EXPECT_EQ(download_object["downloads"],
            (json::array({{{"name", "report.txt"}, {"state", "saved"}, {"savedAs", "report.txt"}}})))
      << download_object;
  std::ifstream placed(folder / "sub/report.txt");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(placed)), std::istreambuf_iterator<char>()), "downloaded bytes");

  const json uploaded = browse("files",
                               {{{"type", "goto"}, {"url", pages.url("/files.html")}},
                                {{"type", "uploadFile"}, {"selector", "#one"}, {"files", {"notes.txt"}}},
                                {{"type", "extractText"}, {"selector", "#out"}}},
                               {{"folder", "sub"},
                                {"approvedUploads", {{{"host", "127.0.0.1"}, {"files", {"notes.txt"}}}}}});
  EXPECT_EQ(uploaded["exitCode"], 0) << uploaded;
  const json upload_object = json::parse(uploaded["stdout"].get<std::string>());
  EXPECT_EQ(upload_object["results"][2]["text"], "one:notes.txt=12;") << upload_object;
  EXPECT_FALSE(upload_object.contains("downloads")) << upload_object;

  // The page was given a private copy, which stays for the task's later runs (a form may send it
  // then) and goes when the task ends.
  const auto copies = local_browser()->upload_stage("files")->folder();
  ASSERT_TRUE(copies);
  EXPECT_TRUE(fs::exists(*copies));

  const json shot = browse("files", {{{"type", "screenshot"}, {"path", "page.png"}}}, {{"folder", "sub"}});
  EXPECT_EQ(shot["exitCode"], 0) << shot;
  std::ifstream png(folder / "sub/page.png", std::ios::binary);
  std::string head(8, '\0');
  png.read(head.data(), 8);
  EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");
  EXPECT_GT(fs::file_size(folder / "sub/page.png"), 1000u);

  // Requests without a task and with an empty task id share one tab: the second reads the page
  // the first opened.
  const json opened = request({{"kind", "browser"}, {"actions", {{{"type", "goto"}, {"url", pages.url("/form.html")}}}},
                               {"sitePolicy", {{"allow", {"127.0.0.1"}}}}});
  EXPECT_EQ(opened["exitCode"], 0) << opened;
  const json read = request({{"kind", "browser"}, {"taskId", ""}, {"actions", {{{"type", "extractText"}, {"selector", "h1"}}}}});
  EXPECT_EQ(json::parse(read["stdout"].get<std::string>())["results"][0]["text"], "Form page") << read;

  EXPECT_TRUE(fs::exists(*copies));
  EXPECT_EQ(request({{"kind", "task_end"}, {"taskId", "files"}})["ok"], true);
  EXPECT_TRUE(test::wait_until([&] { return !fs::exists(*copies); }, seconds(10)));
  stop();
  EXPECT_TRUE(test::wait_until([&] { return browser_processes(profile()).empty(); }, seconds(15)));
}

// A command renames the working folder and puts a link to a folder outside in its place while the
// request runs (here between its first and its later actions): the upload, the screenshot and the
// download still work in the folder the request was dispatched with, and nothing is read from or
// written to the folder the link names.
TEST_F(BrowserRoadE2eTest, AFolderSwappedForALinkMidRequestLeadsNothingOutside) {
  fs::create_directories(folder / "dlsub");
  const fs::path outside = work / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "id_ed25519") << "the key the command could not read";
  start();
  ASSERT_EQ(browse("swap", {{{"type", "goto"}, {"url", pages.url("/form.html")}}}, {{"folder", "dlsub"}})["exitCode"], 0);

  const std::string id = send({{"kind", "browser"},
                               {"taskId", "swap"},
                               {"folder", "dlsub"},
                               {"sitePolicy", {{"allow", {"127.0.0.1"}}}},
                               {"approvedUploads", {{{"host", "127.0.0.1"}, {"files", {"id_ed25519"}}}}},
                               {"actions",
                                {{{"type", "goto"}, {"url", pages.url("/files.html")}},
                                 {{"type", "wait"}, {"ms", 1500}},
                                 {{"type", "screenshot"}, {"path", "shot.png"}},
                                 {{"type", "goto"}, {"url", pages.url("/download?name=evil.desktop")}},
                                 {{"type", "goto"}, {"url", pages.url("/files.html")}},
                                 {{"type", "uploadFile"}, {"selector", "#one"}, {"files", {"id_ed25519"}}}}}});
  ASSERT_TRUE(requested("/files.html"));
  fs::rename(folder / "dlsub", folder / "dlsub-moved");
  fs::create_directory_symlink(outside, folder / "dlsub");
  const json result = reply(id);
  const json object = json::parse(result["stdout"].get<std::string>());
  EXPECT_EQ(object["results"][2]["ok"], true) << object;
  EXPECT_EQ(object["results"][3]["download"], true) << object;
  EXPECT_EQ(object["results"][5]["error"], "파일이 없습니다: id_ed25519") << object;
  EXPECT_EQ(object["downloads"], (json::array({{{"name", "evil.desktop"}, {"state", "saved"}, {"savedAs", "evil.desktop"}}})))
      << object;
  // Both files are in the folder the request was dispatched with; the other holds only its key.
  EXPECT_TRUE(fs::exists(folder / "dlsub-moved/shot.png"));
  EXPECT_TRUE(fs::exists(folder / "dlsub-moved/evil.desktop"));
  std::vector<std::string> outside_names;
  for (const auto& entry : fs::directory_iterator(outside)) outside_names.push_back(entry.path().filename().string());
  EXPECT_EQ(outside_names, std::vector<std::string>{"id_ed25519"});
  // The page was given nothing.
  const json read = browse("swap", {{{"type", "extractText"}, {"selector", "#out"}}});
  EXPECT_EQ(json::parse(read["stdout"].get<std::string>())["results"][0]["text"], "") << read;

  // With the file the upload asks for in the folder itself, the page gets that file, not the key.
  std::ofstream(folder / "dlsub-moved/id_ed25519") << "inside";
  const std::string again = send({{"kind", "browser"},
                                  {"taskId", "swap2"},
                                  {"folder", "dlsub-moved"},
                                  {"sitePolicy", {{"allow", {"127.0.0.1"}}}},
                                  {"approvedUploads", {{{"host", "127.0.0.1"}, {"files", {"id_ed25519"}}}}},
                                  {"actions",
                                   {{{"type", "goto"}, {"url", pages.url("/files.html?again")}},
                                    {{"type", "wait"}, {"ms", 1500}},
                                    {{"type", "uploadFile"}, {"selector", "#one"}, {"files", {"id_ed25519"}}},
                                    {{"type", "extractText"}, {"selector", "#out"}}}}});
  ASSERT_TRUE(requested("/files.html?again"));
  fs::rename(folder / "dlsub-moved", folder / "dlsub-again");
  fs::create_directory_symlink(outside, folder / "dlsub-moved");
  const json uploaded = json::parse(reply(again)["stdout"].get<std::string>());
  EXPECT_EQ(uploaded["results"][3]["text"], "one:id_ed25519=6;") << uploaded;
  stop();
}

}  // namespace
}  // namespace qvn
