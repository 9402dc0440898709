/*
 * Runs the complete host loop on its own thread against a fake bridge, steers it with commands and
 * judges it by the events it emits. ServeTest supplies temporary folders, the bridge, the event
 * log and the channel; start() hands the receiver to serve_with, and commands sent earlier wait in
 * the channel until then. The host works at its own pace, so tests wait for an event or a hello
 * before they assert. finish() sends Shutdown and returns the exit code. ConfirmTest adds command
 * requests from the bridge and collects their results.
 */
#include "host/serve.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "conn/device_id.hpp"
#include "host/app.hpp"
#include "host/instance.hpp"
#include "support/event_log.hpp"
#include "support/eventually.hpp"
#include "support/fake_bridge.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::EventLog;
using test::FakeBridge;
using namespace std::chrono_literals;

constexpr const char* kKey = "sk-host-1";
const std::string kDot = "\xC2\xB7";  // U+00B7 MIDDLE DOT

// A folder of nullopt means a status that names no folder, not a status of any folder:
// is_status(e, "idle") is false for an "idle" that carries a path.
bool is_status(const Event& e, const std::string& code, const std::optional<std::string>& folder = std::nullopt) {
  const auto* s = std::get_if<host_event::status>(&e);
  return s != nullptr && s->code == code && s->folder == folder;
}

std::size_t count_status(const EventLog::Events& events, const std::string& code,
                         const std::optional<std::string>& folder = std::nullopt) {
  std::size_t n = 0;
  for (const auto& e : events) n += is_status(e, code, folder) ? 1 : 0;
  return n;
}

// Where the first event satisfying `pred` stands in the log (size() when none).
template <class Pred>
std::size_t index_of(const EventLog::Events& events, Pred pred, std::size_t from = 0) {
  // As a missing event gives size(), callers have to check the index before they use it on the
  // log.
  for (std::size_t i = from; i < events.size(); ++i)
    if (pred(events[i])) return i;
  return events.size();
}

class ServeTest : public ::testing::Test {
 protected:
  ServeTest() {
    // Fixes the machine name to "studio", so the labels checked later do not depend on where the
    // tests run.
    const auto script = tools.write("hostname", "#!/bin/sh\necho studio\n");
    ::chmod(script.c_str(), 0755);
    options.hostname_program = script.string();
    std::tie(tx, rx) = serve::channel();
  }

  // Also ends the host when a failed assertion has left the test early: destroying a thread that
  // is still joinable would terminate the process, and the host must stop before the members it
  // uses go away. After finish() the thread is already joined and the join is skipped.
  ~ServeTest() override {
    tx->send(host_command::Shutdown{});
    if (host.joinable()) host.join();
  }

  // Runs serve_with on a thread of its own, as the library's host thread does.
  void start(HostEnv env = {{"QVN_BRIDGE_SANDBOX", "0"}}) {
    // The host gets a copy of the sender, so the fixture can go on sending. The receiver is moved
    // away, which is why start() can run once per test.
    serve::ServeArgs args{bridge.http_url(), home.str(), std::move(env), false, log.emitter(), *tx, std::move(*rx)};
    rx.reset();
    std::promise<int> done;
    exit_code = done.get_future();
    // The options are copied here, so a test has to change them before start(). The lambda is
    // mutable because it moves its arguments and the promise out again.
    host = std::thread([args = std::move(args), done = std::move(done), opts = options]() mutable {
      done.set_value(serve::serve_with(std::move(args), opts));
    });
  }

  int finish() {
    tx->send(host_command::Shutdown{});
    return wait_exit();
  }
  int wait_exit() {
    // Joins first, so the future is ready when it is read. Neither step can be repeated, so a test
    // calls either finish() or wait_exit(), and does so once.
    host.join();
    return exit_code.get();
  }

  fs::path support() const { return home / "Library" / "Application Support" / "QuorvaneCompanion"; }

  std::string folder(const std::string& name) {
    fs::create_directories(work / name);
    return (work / name).string();
  }

  bool wait_status(const std::string& code, const std::optional<std::string>& folder_path = std::nullopt,
                   std::size_t count = 1) {
    // The log keeps old events, so the count is a minimum over the whole run: to wait for a second
    // "connected", pass 2.
    return log.wait([&](const EventLog::Events& e) { return count_status(e, code, folder_path) >= count; });
  }

  // Connects the folders, in this order, with the key set, and waits until each is connected.
  void connect_ready(const std::vector<std::string>& folders) {
    // The key is queued ahead of the folders, because a Connect handled without one is answered
    // with "api_key_required".
    tx->send(host_command::SetKey{kKey});
    for (const auto& f : folders) tx->send(host_command::Connect{f});
    start();
    // Waits for the canonical path, as the host reports a folder by its real path even if it was
    // connected through a link.
    for (const auto& f : folders) ASSERT_TRUE(wait_status("connected", fs::canonical(f).string())) << f;
  }

  test::TempDir home;
  test::TempDir work;
  test::TempDir tools;
  FakeBridge bridge{std::string(kKey)};
  EventLog log;
  AppOptions options;
  // Optional because both ends are made in the constructor body and the receiver is given away by
  // start().
  std::optional<serve::Tx> tx;
  std::optional<serve::Rx> rx;
  std::thread host;
  std::future<int> exit_code;
};

// --- the instance lock ---

TEST_F(ServeTest, LockHeldByAnotherHostIsAConflictWithItsExe) {
  fs::create_directories(support());
  // The test plays the other host. A flock belongs to the open file, so this descriptor conflicts
  // with the one serve_with opens, although both are in the same process.
  UniqueFd other(::open((support() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  ASSERT_TRUE(instance::write_owner(other.get()));
  // A wait of 0 gives the conflict at once. One event is then the whole log: no "connecting",
  // because no wait began, and no "idle", because the loop was not reached.
  start({{"QVN_HELPER_LOCK_WAIT_MS", "0"}});
  EXPECT_EQ(wait_exit(), 3);
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<host_event::status>(events[0]),
            (host_event::status{std::nullopt, "다른 Quorvane Companion 이 이미 실행 중입니다", "instance_conflict",
                                instance::current_exe()}));
}

TEST_F(ServeTest, WaitsForTheLockThenServesInAPrivateSupportFolder) {
  fs::create_directories(support());
  UniqueFd other(::open((support() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  // 2^64 - 1 milliseconds, the largest wait there is, is in effect endless, so the release further
  // down is what lets the host go on.
  start({{"QVN_HELPER_LOCK_WAIT_MS", "18446744073709551615"}});
  ASSERT_TRUE(wait_status("connecting"));
  std::this_thread::sleep_for(150ms);  // a few retries while held
  other.reset();
  ASSERT_TRUE(wait_status("idle"));
  // The retries made during the 150 ms add no further "connecting".
  EXPECT_EQ(count_status(log.events(), "connecting"), 1u);
  // The test wrote no record itself, so this pid shows that the host wrote one after it got the
  // lock.
  EXPECT_EQ(json::parse(home.read(support() / "instance.lock"))["pid"], ::getpid());
  EXPECT_EQ(finish(), 0);
  // The lock file outlives the host. Ownership lies in the flock and not in the file's existence,
  // so the next host can open the same file.
  EXPECT_TRUE(fs::exists(support() / "instance.lock"));
  EXPECT_TRUE(fs::exists(support() / "device-id"));
}

TEST_F(ServeTest, NewSupportFolderIsPrivate) {
  start();
  ASSERT_TRUE(wait_status("idle"));
  struct stat st {};
  ASSERT_EQ(::stat(support().c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well, so the mode has to be exactly 0700: access
  // for the owner and nobody else.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(finish(), 0);
}

TEST_F(ServeTest, SupportFolderThatCannotBeMadeFailsTheLock) {
  // A plain file named Library makes it impossible to create the folders below it. The exit code
  // is 3, as for a conflict, so the status code is what tells the two apart.
  home.write("Library", "a file where the folder should be");
  start();
  EXPECT_EQ(wait_exit(), 3);
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<host_event::status>(events[0]),
            (host_event::status{std::nullopt, "앱 데이터 폴더를 잠그지 못해 연결하지 않았습니다",
                                "instance_lock_failed", std::nullopt}));
}

// --- the loop and its folders ---

TEST_F(ServeTest, ConnectsSentBeforeDiscoveryFollowTheEndpointsInOrder) {
  const std::string a = folder("alpha"), b = folder("beta");
  connect_ready({a, b});
  const auto events = log.events();
  ASSERT_TRUE(is_status(events.at(0), "idle"));
  const auto endpoints = index_of(events, [](const Event& e) { return std::holds_alternative<host_event::endpoints>(e); });
  const auto conn_a = index_of(events, [&](const Event& e) { return e == Event(host_event::connected{a}); });
  const auto conn_b = index_of(events, [&](const Event& e) { return e == Event(host_event::connected{b}); });
  // Checking the last index is enough: the two comparisons below place the others before it, so
  // they lie inside the log too.
  ASSERT_LT(conn_b, events.size());
  EXPECT_LT(endpoints, conn_a);
  EXPECT_LT(conn_a, conn_b);
  EXPECT_EQ(std::get<host_event::endpoints>(events[endpoints]),
            (host_event::endpoints{bridge.http_url(), bridge.http_url(), false}));

  // Each handshake carries the key; each hello the label "host · folder".
  ASSERT_TRUE(bridge.wait_hello(0) && bridge.wait_hello(1));
  // A set, because the two hellos may reach the bridge in either order even though the connected
  // events are ordered.
  std::set<std::string> labels;
  for (std::size_t i = 0; i < 2; ++i) labels.insert(bridge.session(i).hello->at("label").get<std::string>());
  EXPECT_EQ(labels, (std::set<std::string>{"studio " + kDot + " alpha", "studio " + kDot + " beta"}));
  std::size_t accepted = 0;
  for (const auto& h : bridge.handshakes()) {
    // Handshakes the bridge turned down are in the list too and do not count towards the two.
    if (!h.accepted) continue;
    ++accepted;
    EXPECT_EQ(h.authorization, std::string("Bearer ") + kKey);
  }
  EXPECT_EQ(accepted, 2u);

  // The shutdown disconnects every folder in order and ends idle.
  EXPECT_EQ(finish(), 0);
  const auto all = log.events();
  const auto gone_a = index_of(all, [&](const Event& e) { return e == Event(host_event::disconnected{a}); });
  const auto gone_b = index_of(all, [&](const Event& e) { return e == Event(host_event::disconnected{b}); });
  ASSERT_LT(gone_b, all.size());
  EXPECT_LT(gone_a, gone_b);
  // Every folder that goes is followed directly by the new approval count, and "idle" comes after
  // the last one. at() throws if the log ends too soon.
  EXPECT_EQ(all.at(gone_a + 1), Event(host_event::autoApprove{0}));
  EXPECT_EQ(all.at(gone_b + 1), Event(host_event::autoApprove{0}));
  EXPECT_TRUE(is_status(all.at(gone_b + 2), "idle"));
}

TEST_F(ServeTest, HeaderReadsTheKeyAsItIsAtEachHandshake) {
  const std::string a = folder("a"), b = folder("b");
  // The fixture's bridge knows one key and would turn both of these away. start() is tied to that
  // bridge, so the host is launched by hand below; this sets no exit code, and the destructor ends
  // the host in place of finish().
  FakeBridge open_bridge;  // takes any key
  tx->send(host_command::SetKey{"first"});
  tx->send(host_command::Connect{a});
  serve::ServeArgs args{open_bridge.http_url(), home.str(), {{"QVN_BRIDGE_SANDBOX", "0"}}, false, log.emitter(),
                        *tx, std::move(*rx)};
  rx.reset();
  host = std::thread([args = std::move(args), opts = options]() mutable { serve::serve_with(std::move(args), opts); });
  // The first handshake has to be over before the key changes. Otherwise both connections might
  // read "second".
  ASSERT_TRUE(open_bridge.wait_hello(0));
  tx->send(host_command::SetKey{"second"});
  tx->send(host_command::Connect{b});
  ASSERT_TRUE(open_bridge.wait_hello(1));
  std::vector<std::string> seen;
  for (const auto& h : open_bridge.handshakes())
    if (h.accepted) seen.push_back(h.authorization);
  EXPECT_EQ(seen, (std::vector<std::string>{"Bearer first", "Bearer second"}));
}

TEST_F(ServeTest, AMissingKeyIsHostWideAndAFolderThatFailsIsNamed) {
  const std::string missing = (work / "missing").string();
  tx->send(host_command::Connect{folder("x")});  // no key yet
  start();
  ASSERT_TRUE(wait_status("api_key_required"));
  tx->send(host_command::SetKey{kKey});
  tx->send(host_command::Connect{missing});
  ASSERT_TRUE(wait_status("folder_open_failed", missing));
  // The expected text comes from the same path function, and the check below pins its beginning so
  // that the comparison cannot pass with an empty text.
  const std::string error = device_id::node_realpath_sync(missing).error();
  EXPECT_EQ(error.rfind("ENOENT: no such file or directory, ", 0), 0u);
  const auto events = log.events();
  EXPECT_EQ(std::get<host_event::status>(events[index_of(events, [](const Event& e) {
              return is_status(e, "api_key_required");
            })]),
            (host_event::status{std::nullopt, "API key 필요 — 앱 설정에서 입력", "api_key_required", std::nullopt}));
  EXPECT_EQ(std::get<host_event::status>(events[index_of(events, [&](const Event& e) {
              return is_status(e, "folder_open_failed", missing);
            })]),
            (host_event::status{missing, "폴더 열기 실패: " + error, "folder_open_failed", error}));

  // Browser commands report even with no folder connected.
  tx->send(host_command::BrowserUserControl{true});
  tx->send(host_command::StopBrowser{});
  // Commands are handled in the order sent, so once the stop has been reported, the event for the
  // control command is already in the log.
  ASSERT_TRUE(log.wait_for<host_event::browserStopped>(1));
  EXPECT_EQ(log.of<host_event::browserControl>(), (std::vector<host_event::browserControl>{{true}}));
  EXPECT_EQ(finish(), 0);
  // Neither attempt became a connected folder, so the shutdown has nothing to disconnect.
  EXPECT_TRUE(log.of<host_event::connected>().empty());
  EXPECT_TRUE(log.of<host_event::disconnected>().empty());
}

TEST_F(ServeTest, ConnectorFailureIsAServerError) {
  // Stands in for a connector whose setup fails. The folder itself is fine, so the status names no
  // folder, and the host keeps running until it is told to stop.
  options.connector = [] { return ConnectorResult(unexpected(std::string("TLS 설정 실패: none"))); };
  tx->send(host_command::SetKey{kKey});
  tx->send(host_command::Connect{folder("x")});
  start();
  ASSERT_TRUE(wait_status("server_error"));
  const auto status = log.of<host_event::status>().back();
  EXPECT_EQ(status, (host_event::status{std::nullopt, "서버 오류: TLS 설정 실패: none", "server_error", std::nullopt}));
  EXPECT_EQ(finish(), 0);
}

TEST_F(ServeTest, LinkedFolderIsKeptUnderItsRealPathAndReplacedInPlace) {
  const std::string a = folder("a"), b = folder("b");
  const auto link = work / "link";
  fs::create_directory_symlink(a, link);
  // The link is connected first and the plain folder second. This order is what the final list of
  // disconnects is checked against.
  connect_ready({link.string(), b});
  EXPECT_EQ(log.of<host_event::connected>()[0].folder, a);

  tx->send(host_command::Connect{a});  // the same folder again: replaced, keeping its place
  ASSERT_TRUE(log.wait_for<host_event::connected>(3));
  ASSERT_TRUE(bridge.wait_hello(2));
  // Asks for the second "connected" of this folder, since the one from the replaced connection is
  // still in the log.
  ASSERT_TRUE(wait_status("connected", a, 2));

  // Disconnecting by the link finds the folder stored under its real path.
  tx->send(host_command::Disconnect{link.string()});
  ASSERT_TRUE(log.wait_for<host_event::disconnected>(1));
  EXPECT_EQ(log.of<host_event::disconnected>()[0].folder, a);
  // Without a path the command drops the folders that are left, here just the second.
  tx->send(host_command::Disconnect{std::nullopt});
  ASSERT_TRUE(wait_status("idle", std::nullopt, 2));
  // One entry for the first folder, although it had two connections: replacing it reported no
  // disconnect.
  EXPECT_EQ(log.of<host_event::disconnected>(),
            (std::vector<host_event::disconnected>{{a}, {b}}));
  // Three sessions: the link's, the second folder's and the replacement's. All of them must have
  // been closed.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(bridge.wait_ended(i)) << i;
  EXPECT_EQ(finish(), 0);

  // A retired connection's closing never speaks for the folder.
  const auto events = log.events();
  for (const auto& f : {a, b}) {
    EXPECT_EQ(count_status(events, "closed", f), 0u) << f;
    EXPECT_EQ(count_status(events, "idle", f), 0u) << f;
  }
}

TEST_F(ServeTest, DeletedFolderIsFoundByTheTextAsStored) {
  const std::string a = folder("gone");
  connect_ready({a});
  // The path can no longer be resolved, so the disconnect has to match the text kept from when the
  // folder was connected.
  fs::remove_all(a);
  tx->send(host_command::Disconnect{a});
  ASSERT_TRUE(wait_status("idle", std::nullopt, 2));  // the start's, then the last folder's
  const auto events = log.events();
  const auto gone = index_of(events, [&](const Event& e) { return e == Event(host_event::disconnected{a}); });
  ASSERT_LT(gone + 2, events.size());
  EXPECT_EQ(events[gone + 1], Event(host_event::autoApprove{0}));
  EXPECT_TRUE(is_status(events[gone + 2], "idle"));
  tx->send(host_command::Disconnect{a});  // no longer connected: nothing
  EXPECT_EQ(finish(), 0);
  // Checked after finish(), when the repeated Disconnect has certainly been handled, as it was
  // sent before the Shutdown.
  EXPECT_EQ(log.of<host_event::disconnected>().size(), 1u);
}

// --- start with many folders ---

// The folders' lines of a file, in order ("" when it does not exist yet).
std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

using test::eventually;

// Folders are prepared a few at a time, in the order they were connected, and each connects as
// soon as its own preparation is done: the first answer waits neither for the last folder's git
// probes nor for the whole host's. The git here notes each folder it runs in and waits until the
// test lets that folder (or every folder) go.
TEST_F(ServeTest, FoldersArePreparedAFewAtATimeAndEachConnectsWhenItsOwnIsDone) {
  const fs::path started = tools / "git-started";
  // This git appends its folder's name to a file and then waits for a release marker. 400 rounds
  // of 10 ms cap the wait at roughly 4 seconds, so a failing test does not leave it running for
  // long. Exit code 128 is how git reports a fatal error, such as not being in a repository.
  const auto git = tools.write("git", "#!/bin/sh\n"
                                      "name=$(basename \"$PWD\")\n"
                                      "echo \"$name\" >> '" + started.string() + "'\n"
                                      "i=0\n"
                                      "while [ ! -e '" + tools.str() + "/release-'\"$name\" ] && [ ! -e '" +
                                      tools.str() + "/release-all' ] && [ $i -lt 400 ]; do\n"
                                      "  sleep 0.01; i=$((i+1))\n"
                                      "done\n"
                                      "exit 128\n");
  ::chmod(git.c_str(), 0755);
  constexpr std::size_t kAtOnce = App::kPreparationsAtOnce;
  std::vector<std::string> folders;
  // Two more than the bound: one folder to take over the first freed place, and one that must
  // still be waiting then.
  for (std::size_t i = 0; i < kAtOnce + 2; ++i) folders.push_back(folder("p" + std::to_string(i)));
  tx->send(host_command::SetKey{kKey});
  for (const auto& f : folders) tx->send(host_command::Connect{f});
  // The script's folder comes first so that its git is found ahead of the system's. The system
  // folders stay because the script itself uses basename and sleep.
  start({{"QVN_BRIDGE_SANDBOX", "0"}, {"PATH", tools.str() + ":/usr/bin:/bin"}});

  ASSERT_TRUE(eventually([&] { return lines_of(started).size() >= kAtOnce; }));
  std::this_thread::sleep_for(300ms);  // room for a preparation beyond the bound to begin
  const auto first = lines_of(started);
  ASSERT_EQ(first.size(), kAtOnce);
  // Compared as a set: the first folders start together, and their scripts may write to the file
  // in any order.
  std::set<std::string> in_line;
  for (std::size_t i = 0; i < kAtOnce; ++i) in_line.insert("p" + std::to_string(i));
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()), in_line);
  // With every running git still blocked, no folder may have connected yet.
  EXPECT_EQ(bridge.session_count(), 0u);

  // Releases whichever folder wrote first and leaves the others blocked, so a hello now proves
  // that it did not wait for them.
  tools.write("release-" + first[0], "");
  ASSERT_TRUE(bridge.wait_hello(0));
  EXPECT_EQ(bridge.session(0).hello->value("folderName", ""), first[0]);
  // Its permit goes to the next folder in line; the others still wait for their own git.
  ASSERT_TRUE(eventually([&] { return lines_of(started).size() == kAtOnce + 1; }));
  EXPECT_EQ(lines_of(started).back(), "p" + std::to_string(kAtOnce));
  EXPECT_EQ(bridge.session_count(), 1u);

  tools.write("release-all", "");
  for (std::size_t i = 0; i < folders.size(); ++i) EXPECT_TRUE(bridge.wait_hello(i)) << i;
  // One line per folder: after a git that fails in this way, no second one is started.
  EXPECT_EQ(lines_of(started).size(), folders.size());
}

TEST(AppDiscover, AddressesFallBackToTheOriginOrTheTextAsEntered) {
  // Nothing listens on the port: the fetch fails.
  EXPECT_EQ(test::run_async(app::discover("http://127.0.0.1:9/some/path")),
            (ServerEndpoints{"http://127.0.0.1:9", "http://127.0.0.1:9", false}));
  // An address that is not HTTP has no origin to fall back to and is kept as typed, whereas the
  // HTTP address above lost its path.
  EXPECT_EQ(test::run_async(app::discover("ftp://example.test")),
            (ServerEndpoints{"ftp://example.test", "ftp://example.test", false}));
}

// --- confirmations ---

class ConfirmTest : public ServeTest {
 protected:
  void exec(const std::string& req_id, const std::string& command, std::optional<std::string> task = std::nullopt) {
    json fields = {{"reqId", req_id}, {"kind", "exec"}, {"command", command}};
    // The field is left out when there is no task, so that the confirmation shows an absent id and
    // not an empty one.
    if (task) fields["taskId"] = *task;
    bridge.send_exec(fields);
  }
  // The results by request id.
  std::map<std::string, json> results(std::size_t count) {
    std::map<std::string, json> out;
    for (std::size_t i = 0; i < count; ++i) {
      // Gives up at the first result that does not come within 10 seconds, so the map can be
      // smaller than asked for. Callers that go on to use several entries check its size first.
      auto r = bridge.next_result(10s);
      if (!r) break;
      out[(*r)["reqId"].get<std::string>()] = (*r)["result"];
    }
    return out;
  }
  // Connects a folder and sends two commands that wait for the user.
  void two_questions(const std::string& first_id, const std::string& second_id) {
    dir = folder("proj");
    connect_ready({dir});
    ASSERT_TRUE(bridge.wait_hello(0));
    exec(first_id, "echo one");
    exec(second_id, "echo two");
    // Waits until both questions have been asked, so a test can answer or shut down knowing that
    // both are open.
    ASSERT_TRUE(log.wait_for<host_event::confirm>(2));
  }
  std::string dir;
};

TEST_F(ConfirmTest, IdsCountFromOneAndAnswersMayComeInAnyOrder) {
  // An ASSERT inside a helper leaves just the helper. This macro passes the failure on and stops
  // the test as well.
  ASSERT_NO_FATAL_FAILURE(two_questions("r-one", "r-two"));
  // Keyed by command, because the two questions may be numbered in either order; the test then
  // answers by looking the id up.
  std::map<std::string, std::uint64_t> id_of;
  for (const auto& c : log.of<host_event::confirm>()) {
    EXPECT_EQ(c.folder, dir);
    EXPECT_EQ(c.base, dir);
    EXPECT_FALSE(c.sandbox);
    EXPECT_EQ(c.taskId, std::nullopt);
    id_of[c.command] = c.id;
  }
  EXPECT_EQ(std::set<std::uint64_t>({id_of["echo one"], id_of["echo two"]}), (std::set<std::uint64_t>{1, 2}));

  tx->send(host_command::Answer{id_of["echo two"], ConfirmAnswer::RunOnce});
  tx->send(host_command::Answer{id_of["echo one"], ConfirmAnswer::Refuse});
  // The late approval has to be ignored. The result checked below is still the refusal.
  tx->send(host_command::Answer{id_of["echo one"], ConfirmAnswer::RunOnce});  // already answered
  const auto got = results(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at("r-two")["stdout"], "two\n");
  EXPECT_EQ(got.at("r-one")["ok"], false);

  exec("r-three", "echo three");  // the next id follows on
  ASSERT_TRUE(log.wait_for<host_event::confirm>(3));
  EXPECT_EQ(log.of<host_event::confirm>()[2].id, 3u);
  EXPECT_EQ(finish(), 0);
  // The question was open when the shutdown came, and its refusal still had to reach the bridge
  // before the connection closed.
  EXPECT_EQ(results(1).at("r-three")["ok"], false);  // refused by the shutdown
}

TEST_F(ConfirmTest, ShutdownRefusesOpenConfirmationsAndDisconnectsEverything) {
  ASSERT_NO_FATAL_FAILURE(two_questions("r-1", "r-2"));
  tx->send(host_command::Shutdown{});
  const auto got = results(2);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& [id, result] : got) {
    EXPECT_EQ(result["ok"], false) << id;
    // A refusal may leave stdout out or send it empty. Any other text would mean that the command
    // had run.
    EXPECT_FALSE(result.contains("stdout") && result["stdout"] != "") << id;
  }
  tx->send(host_command::Shutdown{});  // a second one changes nothing
  EXPECT_EQ(wait_exit(), 0);
  const auto events = log.events();
  const auto gone = index_of(events, [&](const Event& e) { return e == Event(host_event::disconnected{dir}); });
  ASSERT_LT(gone + 2, events.size());
  EXPECT_EQ(events[gone + 1], Event(host_event::autoApprove{0}));
  EXPECT_TRUE(is_status(events[gone + 2], "idle"));
  // Neither the refusals nor the second shutdown brought up another question.
  EXPECT_EQ(log.of<host_event::confirm>().size(), 2u);
}

TEST_F(ConfirmTest, RunAllApprovalsAreSummedAndCleared) {
  // Connected by hand and not through connect_ready, which starts the host with the sandbox off.
  dir = folder("proj");
  tx->send(host_command::SetKey{kKey});
  tx->send(host_command::Connect{dir});
  start({});  // the sandbox on: a run-all answer is remembered
  ASSERT_TRUE(wait_status("connected", dir));
  ASSERT_TRUE(bridge.wait_hello(0));
  exec("r-1", "true", "task-0001");
  ASSERT_TRUE(log.wait_for<host_event::confirm>(1));
  const auto ask = log.of<host_event::confirm>()[0];
  EXPECT_TRUE(ask.sandbox);
  EXPECT_EQ(ask.taskId, "task-0001");
  // Answering for the whole task is remembered, and the total rises to 1. Clearing it later has to
  // report 0.
  tx->send(host_command::Answer{ask.id, ConfirmAnswer::RunAll});
  ASSERT_TRUE(log.wait_for<host_event::autoApprove>(1));
  EXPECT_EQ(log.of<host_event::autoApprove>()[0].count, 1u);
  tx->send(host_command::ClearAutoApprove{});
  ASSERT_TRUE(log.wait_for<host_event::autoApprove>(2));
  EXPECT_EQ(log.of<host_event::autoApprove>()[1].count, 0u);
  EXPECT_EQ(finish(), 0);
}

TEST_F(ConfirmTest, TaskEndsAndApprovalNoticesNameTheFolder) {
  dir = folder("proj");
  connect_ready({dir});
  ASSERT_TRUE(bridge.wait_hello(0));
  // The end of a task arrives as an exec message of its own kind, the notice as a separate message
  // type. Neither names a folder, so the paths in the events below come from the connection that
  // received them.
  bridge.send_exec({{"reqId", "r-end"}, {"kind", "task_end"}, {"taskId", "task-0002"}});
  bridge.send({{"type", "bridge_notice"}, {"notice", "approval_pending"}, {"taskId", "task-0003"}, {"toolName", "exec"}});
  ASSERT_TRUE(log.wait_for<host_event::taskEnd>(1));
  ASSERT_TRUE(log.wait_for<host_event::approvalPending>(1));
  EXPECT_EQ(log.of<host_event::taskEnd>()[0], (host_event::taskEnd{"task-0002", dir}));
  EXPECT_EQ(log.of<host_event::approvalPending>()[0], (host_event::approvalPending{"task-0003", "exec", dir}));
  EXPECT_EQ(finish(), 0);
}

}  // namespace
}  // namespace qvn
