/*
 * Checks the way of a finished download from the staging folder, where the browser leaves it under
 * its id, to a free name in the user's folder. The first half tests that placement directly, then
 * through handlers that add the git guard and a time-limited gate. The second half drives
 * DownloadTracker with hand-made browser events: configure gives a task its handler, begin
 * registers a download, progress hands back a job for a final state, and running that job makes
 * the record that report gives out. Throughout, the tests check the disk as well as the answer,
 * since a failed download must leave nothing behind.
 */
#include "browser/downloads.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/blocking_pool.hpp"
#include "browser/download_place.hpp"
#include "core/core.hpp"
#include "support/git_fixture.hpp"
#include "support/io_runner.hpp"
#include "support/temp_dir.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using Value = nlohmann::json;

// A file that cannot be opened reads as an empty string, so comparing with non-empty content also
// proves that the file exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Success gives an empty string, so a test that expects an error text fails plainly when the
// placement went through.
std::string error_text(const PlaceOutcome& outcome) { return outcome ? std::string() : outcome.error().text; }

// Each test gets two fresh folders. Tests that need two file systems, a repository or a gate build
// their own instead of using this fixture.
class PlaceFixture : public ::testing::Test {
 protected:
  // A staged file, as the browser leaves it: named by the download id.
  std::string stage(const std::string& id, const std::string& content, mode_t mode = 0644) {
    const auto path = staging.write(id, content);
    ::chmod(path.c_str(), mode);
    return path.string();
  }
  // The folder is opened anew for each call and the result is used unchecked, so work must still
  // exist.
  PlaceOutcome place(const std::string& suggested, const std::string& staged) {
    return download_place::place_download(*Folder::open(work.str()), GitGuard{work.str(), {}}, suggested, staged);
  }

  test::TempDir staging;
  test::TempDir work;
};

TEST(DownloadPlace, NamesAndCandidates) {
  // A name with a separator is replaced as a whole, not cut down to its last segment: "a/b.txt"
  // gives "download", not "b.txt". "..txt" only looks like a parent reference and is kept.
  const struct {
    const char* suggested;
    const char* name;
  } names[] = {{"report.pdf", "report.pdf"}, {"", "download"},      {".", "download"},       {"..", "download"},
               {"a/b.txt", "download"},      {"a\\b.txt", "download"}, {"..txt", "..txt"}, {"노트.md", "노트.md"}};
  for (const auto& c : names) EXPECT_EQ(download_place::file_name(c.suggested), c.name) << c.suggested;
  // The explicit length 3 carries the zero byte into the view; built from a plain literal it would
  // stop at "a" and be an acceptable name.
  EXPECT_EQ(download_place::file_name(std::string_view("a\0b", 3)), "download");

  // Number 0 means the name itself. Others go before the last extension only, so "a.tar.gz" with 1
  // gives "a.tar (1).gz", and a leading dot does not start an extension, so ".bashrc" gets its
  // number at the end.
  const struct {
    const char* name;
    int n;
    const char* candidate;
  } candidates[] = {{"report.pdf", 0, "report.pdf"},     {"report.pdf", 2, "report (2).pdf"},
                    {"a.tar.gz", 1, "a.tar (1).gz"},     {"download", 3, "download (3)"},
                    {".bashrc", 1, ".bashrc (1)"}};
  for (const auto& c : candidates) EXPECT_EQ(download_place::candidate(c.name, c.n), c.candidate) << c.name;
}

TEST_F(PlaceFixture, TakesTheFirstFreeNameAndRemovesTheStagedFile) {
  // These two files take candidates 0 and 1, so the first free one is number 2.
  work.write("report.pdf", "old");
  work.write("report (1).pdf", "old");
  const std::string staged = stage("guid-1", "new");
  const auto placed = place("report.pdf", staged);
  ASSERT_TRUE(placed) << error_text(placed);
  EXPECT_EQ(*placed, "report (2).pdf");
  EXPECT_EQ(work.read("report (2).pdf"), "new");
  EXPECT_EQ(work.read("report.pdf"), "old");
  EXPECT_FALSE(fs::exists(staged));

  // The suggested name holds a separator, so it falls back to "download" and lands inside the work
  // folder; the check below confirms that nothing appeared one level up.
  const auto unsafe = place("../escape.txt", stage("guid-2", "x"));
  ASSERT_TRUE(unsafe) << error_text(unsafe);
  EXPECT_EQ(*unsafe, "download");
  EXPECT_FALSE(fs::exists(work.path().parent_path() / "escape.txt"));
}

TEST_F(PlaceFixture, GivesUpAfterAHundredTakenNames) {
  work.write("a.txt", "");
  // Together with a.txt as candidate 0, this takes each number up to MAX_NAME_ATTEMPTS - 1,
  // leaving no free name among those tried.
  for (int n = 1; n < download_place::MAX_NAME_ATTEMPTS; ++n) work.write("a (" + std::to_string(n) + ").txt", "");
  const std::string staged = stage("guid", "x");
  EXPECT_EQ(error_text(place("a.txt", staged)), std::string(download_place::kTooManyNames) + "a.txt");
  // The staged file goes on failure too; otherwise given-up downloads would pile up in the staging
  // folder.
  EXPECT_FALSE(fs::exists(staged));
}

TEST_F(PlaceFixture, RefusesAStagedFileThatIsNotAPlainSingleFile) {
  const std::string staged = stage("guid", "x");
  // A second hard link raises the link count to 2. The file is still a regular one, so the refusal
  // must come from the count.
  ASSERT_EQ(::link(staged.c_str(), (staging / "second-link").c_str()), 0);
  EXPECT_EQ(error_text(place("a.txt", staged)), download_place::kNotRegular);
  // The link's target does not exist. Getting kNotRegular and not ENOENT shows that the link
  // itself is examined and not followed.
  fs::create_symlink(work / "elsewhere", staging / "sym");
  EXPECT_EQ(error_text(place("b.txt", (staging / "sym").string())), download_place::kNotRegular);
  const auto missing = place("c.txt", (staging / "missing").string());
  EXPECT_EQ(error_text(missing), "ENOENT: no such file or directory, lstat '" + (staging / "missing").string() + "'");
  // Covers all three refusals at once: none of them left even an empty or partial file under the
  // wanted name.
  EXPECT_TRUE(fs::is_empty(work.path()));
}

// The staging folder lies on the system disk; /dev/shm is a tmpfs: no hard link across them.
TEST(DownloadPlace, CopiesAcrossFileSystemsKeepingThePermissionBits) {
  const test::TempDir staging;
  const test::TempDir work(fs::path("/dev/shm"));
  struct stat a{}, b{};
  ASSERT_EQ(::stat(staging.str().c_str(), &a), 0);
  ASSERT_EQ(::stat(work.str().c_str(), &b), 0);
  // An assertion and not a skip: on a single file system the test would pass without ever leaving
  // the hard-link path.
  ASSERT_NE(a.st_dev, b.st_dev) << "the test needs two file systems";
  // Takes the plain name, so the search for a free one is tested together with the copy.
  work.write("data.bin", "taken");
  // The 17 bytes beyond 3 MiB make the size uneven, so a copy working in large blocks must also
  // get a short last one right.
  const std::string content(3 * 1048576 + 17, 'z');
  const auto staged = staging.write("guid", content);
  ::chmod(staged.c_str(), 0751);
  const auto placed = download_place::place_download(*Folder::open(work.str()), GitGuard{work.str(), {}}, "data.bin", staged);
  ASSERT_TRUE(placed) << error_text(placed);
  EXPECT_EQ(*placed, "data (1).bin");
  EXPECT_EQ(read_file(work / "data (1).bin"), content);
  struct stat st{};
  ASSERT_EQ(::stat((work / "data (1).bin").c_str(), &st), 0);
  // The mask includes the set-id and sticky bits, so the check also fails if one of those were
  // added.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_FALSE(fs::exists(staged));
}

// Through a core of a real repository: its .git is refused, its working tree served.
TEST(DownloadPlace, HandlerRefusesTheGitDirectoryAndPlacesInTheFolder) {
  test::IoRunner io;
  BlockingPool pool;
  const test::TempDir home;
  const test::TempDir repo;
  const test::TempDir staging;
  test::make_repo(repo.path(), home.path());
  auto made = BridgeCore::create({repo.str(), 5000, {}}, pool);
  ASSERT_TRUE(made) << made.error();
  ExecHost host;
  host.home = home.str();
  host.sandbox = false;
  const BridgeCore core = std::move(*made).with_exec_host(std::move(host));

  // The target folder is .git itself, so the refusal must come from where the folder lies; the
  // name "config" holds no path.
  const auto into_git = downloads::placement_handler(core, *Folder::open((repo / ".git").string()));
  const auto staged = staging.write("g1", "x").string();
  const auto refused = io.run(into_git("config", staged));
  ASSERT_FALSE(refused);
  // The kind matters besides the text: the tracker reports a refused placement as "rejected" and a
  // failed one as "failed", as FinalStatesAndTheirRecords shows.
  EXPECT_EQ(refused.error().kind, PlaceError::Kind::refused);
  EXPECT_NE(refused.error().text.find(git_trust::kProtectedText), std::string::npos) << refused.error().text;
  EXPECT_FALSE(fs::exists(staged));

  // The same core now serves the working tree, which shows that the refusal above was about the
  // folder and not about the repository as a whole.
  const auto into_tree = downloads::placement_handler(core, *Folder::open(repo.str()));
  const auto saved = io.run(into_tree("notes.txt", staging.write("g2", "hello").string()));
  ASSERT_TRUE(saved) << error_text(saved);
  EXPECT_EQ(*saved, "notes.txt");
  EXPECT_EQ(repo.read("notes.txt"), "hello");
}

// Whether the gate gives up before or after the placement started, a failed download leaves no
// file behind and a saved one is there.
TEST(DownloadPlace, GateTimeoutsNeverMisreportAPlacement) {
  test::IoRunner io;
  BlockingPool pool;
  const test::TempDir staging;
  // Being on another file system forces a real copy of the content, which gives the gate time to
  // run out in the middle. A hard link would be over almost at once.
  const test::TempDir work(fs::path("/dev/shm"));
  const std::string content(8 * 1048576, 'q');

  // Not started: the only permit is held by a step that blocks until released.
  {
    FsGate gate(pool, 1, 200);
    std::promise<void> release;
    // A shared future keeps the lambda copyable; capturing the plain future by value would make it
    // move-only.
    auto blocker = [released = release.get_future().share()]() -> Expected<int> {
      released.wait();
      return 0;
    };
    auto held = io.spawn(gate.run("blocker", blocker));
    // Gives the blocker time to take the permit. If the download got it first, nothing would be
    // queued and the case would test something else.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto handler = downloads::placement_handler(*Folder::open(work.str()), GitGuard{work.str(), {}}, gate);
    const auto staged = staging.write("queued", content).string();
    const auto outcome = io.run(handler("queued.bin", staged));
    ASSERT_FALSE(outcome);
    // The text carries the step's name and the gate's own 200 ms limit, so the wait for a permit
    // counts against the limit.
    EXPECT_EQ(outcome.error().text, timed_fs::timeout_message("download", 200));
    EXPECT_FALSE(fs::exists(work / "queued.bin"));
    // Lets the blocker return while the gate is still alive; get() then waits for that run to end,
    // and its result is not looked at.
    release.set_value();
    held.get();
  }
  // Racing: a limit of 0 or 1 ms gives up at various points of an 8 MiB copy.
  for (int i = 0; i < 12; ++i) {
    // The limit alternates: even rounds give 0 ms, odd rounds 1 ms.
    FsGate gate(pool, 4, static_cast<std::uint64_t>(i % 2));
    const auto handler = downloads::placement_handler(*Folder::open(work.str()), GitGuard{work.str(), {}}, gate);
    // A name of its own for each round, so a file saved earlier cannot be mistaken for a leftover
    // of this one.
    const std::string name = "race-" + std::to_string(i) + ".bin";
    const auto outcome = io.run(handler(name, staging.write("r" + std::to_string(i), content).string()));
    // Either outcome is allowed, since timing decides it. What must hold is that they agree with
    // the disk: success means the full content under the returned name, failure means no file at
    // all.
    if (outcome) {
      EXPECT_EQ(read_file(work / *outcome), content) << i;
    } else {
      EXPECT_FALSE(fs::exists(work / name)) << i << ": " << outcome.error().text;
    }
  }
}

// ---- the tracker ------------------------------------------------------------------------------

Value begun(const std::string& id, const std::string& name) {
  // The guid doubles as the staged file's name. The event does not say which task it belongs to,
  // so begin receives that separately.
  return Value{{"guid", id}, {"suggestedFilename", name}, {"frameId", "F"}};
}
Value progressed(const std::string& id, const std::string& state) { return Value{{"guid", id}, {"state", state}}; }

// Plays the browser and the event loop around one tracker: staged writes the file, begin and
// progress get the events, and finish runs the job. The usual order is configure, staged, begin,
// finish, report, and tests leave out or swap steps on purpose.
class TrackerFixture : public ::testing::Test {
 protected:
  TrackerFixture() : tracker(DownloadTracker::create((root / "profile-downloads").string())) {
    // Made here because the tests write into it directly, as the browser would.
    fs::create_directories(tracker->staging());
  }

  // Finishes the download as the event loop would: the job runs to its end.
  void finish(const std::string& id, const std::string& state) {
    auto job = tracker->progress(progressed(id, state));
    // progress answers nothing when there is no work to do. This assertion ends only the helper,
    // so the calling test goes on with the failure recorded.
    ASSERT_TRUE(job.has_value());
    io.run(std::move(*job));
  }
  std::string staged(const std::string& id, const std::string& content = "data") {
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // any event mentions the file.
    std::ofstream(fs::path(tracker->staging()) / id) << content;
    return (fs::path(tracker->staging()) / id).string();
  }
  // Reading takes records away: a final state is given out once, so a second call shows only what
  // is new. With the default of 0 it does not wait.
  std::vector<std::string> report(const std::string& task, std::uint64_t wait_ms = 0) {
    std::vector<std::string> out;
    for (const auto& record : io.run(tracker->report(task, wait_ms))) out.push_back(record.to_json_string());
    return out;
  }

  // Saves under the suggested name in `placed`; refuses names starting with "no"; fails "bad".
  PlacementHandler handler() {
    // The names are taken by value so that they live in the coroutine's frame. The captured this
    // lives in the lambda object, which must therefore outlive each running call.
    return [this](std::string name, std::string staged_path) -> boost::asio::awaitable<PlaceOutcome> {
      if (name.rfind("no", 0) == 0) co_return unexpected(PlaceError{PlaceError::Kind::refused, "refused " + name});
      if (name == "bad") co_return unexpected(PlaceError{PlaceError::Kind::failed, "failed " + name});
      // A rename cannot cross file systems, so root and placed have to lie on the same one.
      fs::rename(staged_path, placed / name);
      co_return name;
    };
  }

  test::IoRunner io;
  test::TempDir root;
  test::TempDir placed;
  // Must stay declared after root: members are built in declaration order, and the constructor's
  // initialiser reads root's path.
  std::shared_ptr<DownloadTracker> tracker;
};

TEST_F(TrackerFixture, FinalStatesAndTheirRecords) {
  tracker->configure("t", handler());
  // The task is known but has no place to save, which turns its completed download into a failed
  // record.
  tracker->configure("plain", std::nullopt);
  const struct {
    const char* id;
    const char* name;
    const char* task;
    const char* state;
  } cases[] = {{"1", "ok.txt", "t", "completed"},
               {"2", "no.txt", "t", "completed"},
               {"3", "bad", "t", "completed"},
               {"4", "gone.txt", "t", "canceled"},
               {"5", "lost.txt", "plain", "completed"}};
  for (const auto& c : cases) {
    // Written for the canceled download as well, so that the empty staging folder at the end also
    // proves the cleanup after a cancel.
    staged(c.id);
    tracker->begin(begun(c.id, c.name), std::string(c.task));
  }
  for (const auto& c : cases) finish(c.id, c.state);
  EXPECT_EQ(report("t"), (std::vector<std::string>{
                             R"({"name":"ok.txt","state":"saved","savedAs":"ok.txt"})",
                             R"({"name":"no.txt","state":"rejected","error":"refused no.txt"})",
                             R"({"name":"bad","state":"failed","error":"failed bad"})",
                             R"({"name":"gone.txt","state":"canceled"})",
                         }));
  EXPECT_EQ(report("plain"), std::vector<std::string>{R"({"name":"lost.txt","state":"failed","error":"다운로드를 저장할 곳이 없습니다"})"});
  EXPECT_EQ(read_file(placed / "ok.txt"), "data");
  // Every staged file is gone, and nothing is reported twice.
  EXPECT_TRUE(fs::is_empty(tracker->staging()));
  EXPECT_TRUE(report("t").empty());
}

TEST_F(TrackerFixture, InProgressIsReportedOnceThenItsFinalState) {
  tracker->configure("t", handler());
  staged("7");
  tracker->begin(begun("7", "late.txt"), std::string("t"));
  // The 30 ms pass without a final event, so the running state is reported; the next line gets
  // nothing because that state has now been told.
  EXPECT_EQ(report("t", 30), std::vector<std::string>{R"({"name":"late.txt","state":"inProgress"})"});
  EXPECT_TRUE(report("t").empty());
  // A report waiting for the download ends as soon as it finishes.
  auto waiting = io.spawn(tracker->report("t", 20000));
  finish("7", "completed");
  // The report may wait 20 s, so being ready within 10 s means that the finish woke it and not its
  // own limit.
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto records = waiting.get();
  // Having been reported as in progress does not use up the download: its final state still comes,
  // once.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].to_json_string(), R"({"name":"late.txt","state":"saved","savedAs":"late.txt"})");
  EXPECT_TRUE(report("t").empty());
  // A second final event for the same download is ignored.
  EXPECT_FALSE(tracker->progress(progressed("7", "completed")).has_value());
}

// A navigation that ended in a download answers before the browser's first event about it: the
// run's report waits for that download to begin and finish instead of leaving it to the next run.
TEST_F(TrackerFixture, AStartedDownloadIsAwaitedBeforeItsFirstEvent) {
  tracker->configure("t", handler());
  // The third argument makes the report wait although no download is registered yet; without it
  // there would be nothing to wait for.
  auto waiting = io.spawn(tracker->report("t", 20000, true));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  staged("9");
  tracker->begin(begun("9", "early.txt"), std::string("t"));
  // Beginning is not enough to end the wait; the report holds on until the final state, so the run
  // gets "saved" and not "inProgress".
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  finish("9", "completed");
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto records = waiting.get();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].to_json_string(), R"({"name":"early.txt","state":"saved","savedAs":"early.txt"})");
  // A download that never shows up costs the run its wait, and nothing more.
  EXPECT_TRUE(io.run(tracker->report("t", 30, true)).empty());
}

TEST_F(TrackerFixture, LostConnectionAndForgottenTasks) {
  tracker->configure("t", handler());
  const std::string lost = staged("8");
  tracker->begin(begun("8", "a.txt"), std::string("t"));
  // No final event can arrive any more, so this settles running downloads by itself: the staged
  // file is removed and a failed record is kept for the report.
  tracker->abandon();
  EXPECT_FALSE(fs::exists(lost));
  EXPECT_EQ(report("t"), std::vector<std::string>{R"({"name":"a.txt","state":"failed","error":"브라우저 연결이 끊겨 받지 못했습니다"})"});

  // A forgotten task's running download finishes quietly and is dropped.
  staged("9");
  tracker->begin(begun("9", "b.txt"), std::string("t"));
  tracker->forget("t");
  // finish asserts that a job comes back, so a forgotten task's download is still tracked until it
  // ends; only then does its entry disappear.
  finish("9", "completed");
  EXPECT_TRUE(tracker->lock().inner.downloads.empty());
  EXPECT_TRUE(tracker->lock().inner.handlers.empty());
  // Without a handler entry any more, the next download of the task has nowhere to go.
  staged("10");
  // An unknown task is still registered, not ignored, so the failure reaches its report instead of
  // being lost.
  tracker->begin(begun("10", "c.txt"), std::string("t"));
  finish("10", "completed");
  EXPECT_EQ(report("t"), std::vector<std::string>{R"({"name":"c.txt","state":"failed","error":"다운로드를 저장할 곳이 없습니다"})"});
}

// An id names the staged file: anything but one plain path segment is ignored.
TEST_F(TrackerFixture, IgnoresIdsThatAreNotAPlainSegment) {
  tracker->configure("t", handler());
  // The id is joined to the staging path, so "../profile" would point outside it and an empty one
  // or "." at the folder itself. As begin drops these, progress finds no download and returns no
  // job.
  for (const char* id : {"", ".", "..", "../profile", "a/b"}) {
    tracker->begin(begun(id, "x.txt"), std::string("t"));
    EXPECT_FALSE(tracker->progress(progressed(id, "completed")).has_value()) << id;
  }
  // A guid that is not a string is passed over like a bad one, without an exception.
  tracker->begin(Value{{"guid", nullptr}}, std::string("t"));
  tracker->begin(begun("ok", "x.txt"), std::string("t"));
  tracker->begin(begun("ok", "again.txt"), std::string("t"));  // an id already registered
  const auto lock = tracker->lock();
  // Eight begin calls leave one entry: five bad ids, the null one and the repeat add nothing, and
  // the first registration keeps its name.
  ASSERT_EQ(lock.inner.downloads.size(), 1u);
  EXPECT_EQ(lock.inner.downloads[0].second.report.name, "x.txt");
}

TEST_F(TrackerFixture, LaunchDefaultsKeepOtherPreferences) {
  const fs::path profile = root / "profile";
  const fs::path prefs = profile / "Default" / "Preferences";
  const std::string staging = tracker->staging();
  // The two download settings are merged in, not written over the file: in "other settings" the
  // prompt flips to false, the directory is added, and zoom, b and extra survive. Content that is
  // not a JSON object counts as empty and is replaced.
  const struct {
    const char* name;
    std::optional<std::string> before;
    Value after;
  } cases[] = {
      {"missing", std::nullopt, Value{{"download", {{"default_directory", staging}, {"prompt_for_download", false}}}}},
      {"other settings",
       R"({"zoom":2,"download":{"prompt_for_download":true,"extra":1},"b":[1]})",
       Value{{"zoom", 2},
             {"b", {1}},
             {"download", {{"default_directory", staging}, {"prompt_for_download", false}, {"extra", 1}}}}},
      {"broken", "{not json", Value{{"download", {{"default_directory", staging}, {"prompt_for_download", false}}}}},
      {"not an object", "[1,2]", Value{{"download", {{"default_directory", staging}, {"prompt_for_download", false}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(profile);
    // The constructor had already made this folder. Removing it means that the mode check below
    // sees one made by set_launch_defaults itself.
    fs::remove_all(staging);
    // Without earlier content not even the profile folder exists, so the call must create the
    // whole path to Preferences.
    if (c.before) {
      fs::create_directories(prefs.parent_path());
      std::ofstream(prefs) << *c.before;
    }
    EXPECT_EQ(tracker->set_launch_defaults(profile.string()), std::nullopt);
    // Compared as parsed values, so key order and spacing in the written file do not matter.
    EXPECT_EQ(Value::parse(read_file(prefs)), c.after);
    struct stat st{};
    ASSERT_EQ(::stat(staging.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  fs::remove_all(profile);
  // A directory in the file's place makes the read itself fail. Unlike broken JSON, this is not
  // taken as empty settings: the call returns an error text, where an empty optional means
  // success.
  fs::create_directories(prefs);
  EXPECT_EQ(tracker->set_launch_defaults(profile.string()),
            "Chrome 다운로드 기본 폴더를 설정하지 못해 브라우저를 띄우지 않았습니다: EISDIR: illegal operation on a "
            "directory, read '" + prefs.string() + "'");
}

}  // namespace
}  // namespace qvn
