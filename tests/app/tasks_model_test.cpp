/*
 * Checks how TasksModel turns keys, selections and fetch answers into the list and detail states
 * it shows. ScriptedFetcher queues each request instead of answering it, so a test takes the calls
 * oldest first and runs their callbacks in whatever order it wants to try. Fixture supplies the
 * key, server and clock as values a test can change between steps, and records the fields the
 * observer hears. The tests hold to one theme: an answer counts only while its request is current,
 * and what is on screen stays until a real answer replaces it.
 */
#include "app/tasks_model.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace qvn::app {
namespace {

using ffi::ApiCallError;
using C = ApiCallError::Case;
using K = ErrorKind::Case;

// A fetcher whose answers the test hands out by hand, in any order.
class ScriptedFetcher : public TaskFetching {
 public:
  // One recorded request. Just one of the two callbacks is set: `list` for a list call, `detail`
  // for a task call, so a test must invoke the one that matches `id`.
  struct Call {
    std::string server, key, id;  // id empty for a list call
    IsCurrent isCurrent;
    std::function<void(Fetched<ffi::TaskListRecord>)> list;
    std::function<void(Fetched<ffi::TaskDetailRecord>)> detail;
  };

  void invalidateClient() override { ++invalidations; }
  void listTasks(const std::string& server, const std::string& key, IsCurrent isCurrent,
                 std::function<void(Fetched<ffi::TaskListRecord>)> done) override {
    calls.push_back({server, key, "", std::move(isCurrent), std::move(done), nullptr});
  }
  void getTask(const std::string& server, const std::string& key, const std::string& id, IsCurrent isCurrent,
               std::function<void(Fetched<ffi::TaskDetailRecord>)> done) override {
    calls.push_back({server, key, id, std::move(isCurrent), nullptr, std::move(done)});
  }

  // Takes the oldest call not yet answered.
  Call take() {
    EXPECT_FALSE(calls.empty());
    Call c = std::move(calls.front());
    calls.pop_front();
    return c;
  }

  std::deque<Call> calls;
  int invalidations = 0;
};

// The goal is built from the id, so rows with different ids compare unequal, while the same id
// gives an equal row each time. Tests can therefore rebuild an expected value instead of keeping
// the one they sent.
ffi::TaskRow row(const std::string& id) { return {id, "running", "goal " + id, {}, {}, {}, {}, {}}; }
ffi::TaskListRecord listOf(std::initializer_list<std::string> ids) {
  ffi::TaskListRecord r;
  for (const auto& id : ids) r.tasks.push_back(row(id));
  return r;
}
ffi::TaskDetailRecord detailOf(const std::string& id) { return {row(id), {{1, "message", {}, "hi", {}}}}; }

// The model reads key, server and clock through lambdas that capture `this`, so assigning `f.key`
// or `f.clock` takes effect the next time the model asks. For the same reason a Fixture must stay
// where it was built: a copy's lambdas would still point at the first one.
struct Fixture {
  std::shared_ptr<ScriptedFetcher> fetcher = std::make_shared<ScriptedFetcher>();
  std::optional<std::string> key = "key-1";
  std::string server = "http://127.0.0.1:1";
  TasksModel::Clock::time_point clock = TasksModel::Clock::time_point(std::chrono::seconds(1700000000));
  std::vector<TasksModel::Field> heard;
  // Declared last on purpose: members are initialised in order of declaration, so the fetcher
  // passed here and the values the lambdas read exist before the model, and they are destroyed
  // after it.
  TasksModel model{{fetcher, [this] { return key; }, [this] { return server; }, [this] { return clock; }}};

  Fixture() {
    model.observe([this](TasksModel::Field f) { heard.push_back(f); });
  }
};

FetchFailure apiError(ApiCallError e) { return FetchFailure(e); }

TEST(TasksModel, StartsLoadingWithNothingSelected) {
  Fixture f;
  EXPECT_EQ(f.model.list(), ListState(Loading{}));
  EXPECT_EQ(f.model.detail(), DetailState(NoDetail{}));
  EXPECT_FALSE(f.model.selectedId());
  EXPECT_FALSE(f.model.lastRefreshed());
  EXPECT_FALSE(f.model.isVisible());
}

TEST(TasksModel, WithoutKeyNothingIsFetched) {
  // A missing key and an empty one must behave alike, so the whole sequence runs once for each.
  for (const auto& key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    Fixture f;
    f.key = key;
    f.model.refresh();
    EXPECT_EQ(f.model.list(), ListState(NoKey{}));
    // Selecting still records the id and shows the detail as loading, but queues no call; nor does
    // the explicit loadDetail below.
    f.model.select("t1");
    EXPECT_EQ(f.model.selectedId(), "t1");
    EXPECT_EQ(f.model.detail(), DetailState(Loading{}));
    f.model.loadDetail("t1");
    EXPECT_TRUE(f.fetcher->calls.empty());
    // A key arrives: the next load leaves `noKey` for `loading` and fetches with it.
    f.key = "key-2";
    f.model.loadList();
    EXPECT_EQ(f.model.list(), ListState(Loading{}));
    ASSERT_EQ(f.fetcher->calls.size(), 1u);
    EXPECT_EQ(f.fetcher->calls[0].key, "key-2");
    EXPECT_EQ(f.fetcher->calls[0].server, f.server);
  }
}

TEST(TasksModel, LoadedListStaysDuringRefreshAndAFailureReplacesIt) {
  Fixture f;
  f.model.loadList();
  // The ids are out of alphabetical order, so the comparison below also shows that the model keeps
  // the order it was given and does not sort.
  f.fetcher->take().list(listOf({"b", "a", "c"}));
  EXPECT_EQ(f.model.list(), ListState(ListLoaded{listOf({"b", "a", "c"}).tasks}));
  EXPECT_EQ(f.model.lastRefreshed(), f.clock);

  // Moves the time on so that the two refreshes can be told apart: after the failure,
  // lastRefreshed must still equal the time of the first success, five minutes before the clock.
  f.clock += std::chrono::minutes(5);
  f.model.refresh();
  EXPECT_EQ(f.model.list(), ListState(ListLoaded{listOf({"b", "a", "c"}).tasks})) << "still shown while fetching";
  f.fetcher->take().list(unexpected(apiError(ApiCallError::with_status(C::Server, 503))));
  EXPECT_EQ(f.model.list(), ListState(Failed{ErrorKind::server(503)}));
  EXPECT_EQ(f.model.lastRefreshed(), f.clock - std::chrono::minutes(5)) << "a failure keeps the last refresh time";

  // A failure stays on screen too while the next fetch runs, and a success replaces it.
  f.model.loadList();
  EXPECT_EQ(f.model.list(), ListState(Failed{ErrorKind::server(503)}));
  // An empty list is a success of its own: ListLoaded without rows, not a failure or a return to
  // loading.
  f.fetcher->take().list(listOf({}));
  EXPECT_EQ(f.model.list(), ListState(ListLoaded{}));
  EXPECT_EQ(f.model.lastRefreshed(), f.clock);
}

TEST(TasksModel, OnlyTheLatestSelectionsAnswerIsShownWhateverTheOrder) {
  // With oldFirst, A's answer comes while B is still awaited and must leave the detail loading.
  // Otherwise B is already shown and a late failure of A must not replace it.
  for (const bool oldFirst : {true, false}) {
    Fixture f;
    f.model.select("A");
    f.model.select("B");
    auto a = f.fetcher->take();
    auto b = f.fetcher->take();
    EXPECT_EQ(a.id, "A");
    EXPECT_EQ(b.id, "B");
    EXPECT_FALSE(a.isCurrent()) << "the worker sees A's fetch as stale before running it";
    EXPECT_TRUE(b.isCurrent());
    if (oldFirst) {
      a.detail(detailOf("A"));
      EXPECT_EQ(f.model.detail(), DetailState(Loading{}));
      b.detail(detailOf("B"));
    } else {
      b.detail(detailOf("B"));
      a.detail(unexpected(apiError(ApiCallError::plain(C::Network))));
    }
    EXPECT_EQ(f.model.detail(), DetailState(DetailLoaded{detailOf("B")})) << oldFirst;
  }
}

TEST(TasksModel, SelectingTheSelectedRowFetchesNothingAndNoneClearsTheDetail) {
  Fixture f;
  f.model.select("A");
  f.fetcher->take().detail(detailOf("A"));
  f.model.select("A");
  EXPECT_TRUE(f.fetcher->calls.empty());
  EXPECT_EQ(f.model.detail(), DetailState(DetailLoaded{detailOf("A")}));
  f.model.select(std::nullopt);
  EXPECT_EQ(f.model.detail(), DetailState(NoDetail{}));
  EXPECT_FALSE(f.model.selectedId());
  f.model.select(std::nullopt);
  EXPECT_TRUE(f.fetcher->calls.empty());
}

TEST(TasksModel, RefreshLoadsTheListThenTheSelectedDetailKeepingTheDetailShown) {
  Fixture f;
  f.model.select("A");
  f.fetcher->take().detail(detailOf("A"));
  // The selection above fetched although the model was never made visible; only refreshIfVisible
  // depends on visibility.
  f.model.refreshIfVisible();
  EXPECT_TRUE(f.fetcher->calls.empty()) << "nothing while the window is closed";
  f.model.set_visible(true);
  f.model.refreshIfVisible();
  ASSERT_EQ(f.fetcher->calls.size(), 2u);
  EXPECT_EQ(f.fetcher->calls[0].id, "") << "the list first";
  EXPECT_EQ(f.fetcher->calls[1].id, "A");
  EXPECT_EQ(f.model.detail(), DetailState(DetailLoaded{detailOf("A")}));
  f.fetcher->take().list(listOf({"A"}));
  // The status differs from the first answer, so the last check can pass only if the second answer
  // really replaced the detail.
  auto changed = detailOf("A");
  changed.task.status = "completed";
  f.fetcher->take().detail(changed);
  EXPECT_EQ(f.model.detail(), DetailState(DetailLoaded{changed}));
}

TEST(TasksModel, SessionChangeMakesEveryFetchInFlightStaleAndStartsOver) {
  Fixture f;
  f.model.set_visible(true);
  f.model.refresh();
  f.fetcher->take().list(listOf({"A"}));
  f.model.select("A");
  f.model.refresh();  // list + detail in flight
  // Three calls wait here: the detail from select, then the list and the detail from refresh. The
  // session change must make each of them stale.
  ASSERT_EQ(f.fetcher->calls.size(), 3u);

  // Key and server change before sessionChanged, because that call starts the new list fetch at
  // once with the values it reads then.
  f.key = "key-new";
  f.server = "http://127.0.0.1:2";
  f.model.sessionChanged();
  EXPECT_EQ(f.fetcher->invalidations, 1);
  EXPECT_FALSE(f.model.selectedId());
  EXPECT_EQ(f.model.detail(), DetailState(NoDetail{}));
  EXPECT_FALSE(f.model.lastRefreshed());
  EXPECT_EQ(f.model.list(), ListState(Loading{}));
  ASSERT_EQ(f.fetcher->calls.size(), 4u) << "visible: a list fetch for the new session";

  // Taken in the order they were queued: detail from select, list and detail from refresh, then
  // the new session's list.
  auto oldDetail = f.fetcher->take();
  auto oldList = f.fetcher->take();
  auto oldDetail2 = f.fetcher->take();
  auto fresh = f.fetcher->take();
  for (auto* c : {&oldDetail, &oldList, &oldDetail2}) EXPECT_FALSE(c->isCurrent());
  EXPECT_TRUE(fresh.isCurrent());
  EXPECT_EQ(fresh.key, "key-new");
  EXPECT_EQ(fresh.server, "http://127.0.0.1:2");
  // Stale answers are delivered anyway, successes and a failure alike, since isCurrent only lets a
  // fetcher skip work; the model itself has to ignore them.
  oldList.list(listOf({"old"}));
  oldDetail.detail(detailOf("A"));
  oldDetail2.detail(unexpected(apiError(ApiCallError::plain(C::Timeout))));
  EXPECT_EQ(f.model.list(), ListState(Loading{}));
  EXPECT_EQ(f.model.detail(), DetailState(NoDetail{}));
  fresh.list(listOf({"new"}));
  EXPECT_EQ(f.model.list(), ListState(ListLoaded{listOf({"new"}).tasks}));
}

TEST(TasksModel, SessionChangeWithoutKeyOrWhileHiddenFetchesNothing) {
  Fixture f;
  f.model.sessionChanged();
  EXPECT_EQ(f.model.list(), ListState(Loading{}));
  EXPECT_TRUE(f.fetcher->calls.empty()) << "hidden";
  // The reverse of the case above: visible now, but without a key. The client is invalidated both
  // times, which gives the count of 2, even though neither change leads to a fetch.
  f.key.reset();
  f.model.set_visible(true);
  f.model.sessionChanged();
  EXPECT_EQ(f.model.list(), ListState(NoKey{}));
  EXPECT_TRUE(f.fetcher->calls.empty());
  EXPECT_EQ(f.fetcher->invalidations, 2);
}

TEST(TasksModel, CancellationIsDroppedSilently) {
  Fixture f;
  f.model.loadList();
  f.fetcher->take().list(listOf({"A"}));
  f.model.select("A");
  f.fetcher->take().detail(detailOf("A"));
  // Drops the notifications of the set-up, so the empty list at the end proves that the two
  // cancellations announced nothing, not even a new refresh time.
  f.heard.clear();
  f.model.refresh();
  f.fetcher->take().list(unexpected(FetchFailure(FetchCancelled{})));
  f.fetcher->take().detail(unexpected(FetchFailure(FetchCancelled{})));
  EXPECT_EQ(f.model.list(), ListState(ListLoaded{listOf({"A"}).tasks}));
  EXPECT_EQ(f.model.detail(), DetailState(DetailLoaded{detailOf("A")}));
  EXPECT_TRUE(f.heard.empty());
}

TEST(TasksModel, FailuresBecomeTheirErrorKind) {
  // Http and Server errors keep their status number; the other kinds carry none. 401 and 403 both
  // become auth, a network error and a timeout both become offline, and a fault that is no API
  // error counts as internal.
  const struct {
    FetchFailure failure;
    ErrorKind kind;
  } cases[] = {
      {ApiCallError::with_status(C::Http, 404), ErrorKind::server(404)},
      {ApiCallError::with_status(C::Server, 502), ErrorKind::server(502)},
      {ApiCallError::with_status(C::Authentication, 401), ErrorKind::of(K::auth)},
      {ApiCallError::with_status(C::Forbidden, 403), ErrorKind::of(K::auth)},
      {ApiCallError::plain(C::Network), ErrorKind::of(K::offline)},
      {ApiCallError::plain(C::Timeout), ErrorKind::of(K::offline)},
      {ApiCallError::with_status(C::RateLimited, 429), ErrorKind::of(K::rateLimited)},
      {ApiCallError::plain(C::ResponseTooLarge), ErrorKind::of(K::tooLarge)},
      {ApiCallError::plain(C::Decode), ErrorKind::of(K::decode)},
      {ApiCallError::plain(C::InvalidInput), ErrorKind::of(K::input)},
      {ApiCallError::plain(C::Internal), ErrorKind::of(K::internal)},
      {FetchFault{"bad_alloc"}, ErrorKind::of(K::internal)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorKind(c.failure), c.kind);
    // A new fixture for each case, because selecting "A" again in the same model would fetch
    // nothing and leave take() without a call.
    Fixture f;
    f.model.select("A");
    f.fetcher->take().detail(unexpected(c.failure));
    EXPECT_EQ(f.model.detail(), DetailState(Failed{c.kind}));
  }
}

TEST(TasksModel, ObserverHearsEachRealChangeOnce) {
  Fixture f;
  using F = TasksModel::Field;
  f.model.loadList();
  EXPECT_TRUE(f.heard.empty()) << "loading stays loading";
  f.fetcher->take().list(listOf({"A"}));
  EXPECT_EQ(f.heard, (std::vector<F>{F::list, F::lastRefreshed}));
  f.heard.clear();
  f.model.select("A");
  EXPECT_EQ(f.heard, (std::vector<F>{F::selectedId, F::detail}));
  f.heard.clear();
  // Gives the second load a later refresh time to report, while its rows stay equal to the first
  // ones.
  f.clock += std::chrono::seconds(1);
  f.model.loadList();
  // The detail is answered before the list, though the list was asked for later in this step, so
  // `heard` has detail first. The equal list adds no entry of its own, just lastRefreshed.
  f.fetcher->take().detail(detailOf("A"));
  f.fetcher->take().list(listOf({"A"}));
  EXPECT_EQ(f.heard, (std::vector<F>{F::detail, F::lastRefreshed})) << "the same list again is no change";
}

TEST(TasksModel, AnswersAfterTheModelIsGoneAreDropped) {
  auto fetcher = std::make_shared<ScriptedFetcher>();
  {
    // These lambdas capture nothing, and the fetcher is shared with the test, so the queued calls
    // remain usable after the model is destroyed at the end of the block.
    TasksModel model({fetcher, [] { return std::optional<std::string>("k"); }, [] { return std::string("s"); }});
    model.loadList();
    model.select("A");
  }
  ASSERT_EQ(fetcher->calls.size(), 2u);
  EXPECT_TRUE(fetcher->calls[0].isCurrent()) << "the counters outlive the model";
  // There is no state left to compare: the test is that running both callbacks does not touch the
  // destroyed model.
  fetcher->take().list(listOf({"A"}));
  fetcher->take().detail(detailOf("A"));
}

}  // namespace
}  // namespace qvn::app
