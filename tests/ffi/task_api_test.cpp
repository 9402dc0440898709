/*
 * Runs TaskApi over real loopback connections against an HttpPeer that answers from a script, and
 * checks both the decoded result and the request as sent. The usual path is to script the replies,
 * build a client with api_for, call list_tasks or get_task, and compare the record or the
 * ApiCallError. Replies are used up in connection order, so the calls of a test must line up with
 * its script. Where a call has to be refused before any traffic, the test gives the peer a short
 * while and expects no connection.
 */
#include "ffi/task_api.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/http_peer.hpp"
#include "support/lateness.hpp"
#include "support/name_service.hpp"

namespace qvn::ffi {
namespace {

using namespace std::chrono_literals;
using test::HttpPeer;
using test::HttpReply;
using C = ApiCallError::Case;

std::string local(const HttpPeer& peer) { return "http://127.0.0.1:" + std::to_string(peer.port()); }

// In a chain such as `api_for(peer)->list_tasks()` the temporary pointer lives until the end of
// the full expression, so the client outlasts the call made on it.
std::shared_ptr<TaskApi> api_for(const HttpPeer& peer, std::chrono::nanoseconds limit = TaskApi::kTimeLimit) {
  auto api = TaskApi::create(local(peer), "key-1", limit);
  EXPECT_TRUE(api) << description(api.error());
  return std::move(api).value();
}

// The data is pasted in as JSON text, neither quoted nor escaped: ok("{}") gives {"success": true,
// "data": {}}.
std::string ok(const std::string& data) { return R"({"success": true, "data": )" + data + "}"; }

TEST(TaskApi, ListRowsKeepTheServiceOrderAndTheirFields) {
  // The total of 99 disagrees with the three rows on purpose: the rows decide what is returned.
  // Fields without a place in the record, such as progress and device_id, must not make decoding
  // fail.
  HttpPeer peer({HttpReply::status(200, ok(R"({"total": 99, "tasks": [
      {"id": "t3", "status": "failed", "goal": "fix", "folder_rel": "src", "error": "boom",
       "created_at": "2024-01-01T00:00:00Z", "updated_at": "2024-01-02T00:00:00.5Z",
       "progress": 0.5, "result": "r", "executor": "local", "device_id": "d", "resumable": true,
       "isolation": {"state": "worktree", "branch": "qvn/t3", "worktreeRel": ".wt/t3", "rootRel": ".",
                     "outcome": "kept", "ignoredOnly": false, "reason": "dirty"}},
      {"id": "t1", "status": "done", "isolation": {"state": "none"}},
      {"id": "t2", "status": "running", "goal": ""}]})"))});
  const auto list = api_for(peer)->list_tasks();
  ASSERT_TRUE(list) << description(list.error());
  // An absent field and an empty one stay apart: t1 has no goal and gets none, while t2 sends ""
  // and keeps an empty string. Likewise a missing isolation is nullopt, but {"state": "none"} is a
  // record with just its state set.
  const TaskListRecord expect{{
      {"t3", "failed", "fix", "src", "boom", "2024-01-01T00:00:00Z", "2024-01-02T00:00:00.5Z",
       IsolationRecord{"worktree", "qvn/t3", ".wt/t3", ".", "kept", false, "dirty"}},
      {"t1", "done", {}, {}, {}, {}, {}, IsolationRecord{"none", {}, {}, {}, {}, {}, {}}},
      {"t2", "running", "", {}, {}, {}, {}, std::nullopt},
  }};
  EXPECT_EQ(*list, expect);
  // The whole request is compared, so an extra header, another header order or a changed query
  // fails here.
  EXPECT_EQ(peer.next_request(),
            "GET /api/agent-tasks?executor=local HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
                "\r\nx-api-key: key-1\r\n\r\n");
}

TEST(TaskApi, EarlyHintsBeforeTheReply) {
  // A 103 is an interim response: the final one follows on the same connection, and the client has
  // to read past the first header block to reach it.
  HttpPeer peer({HttpReply::status(200, ok(R"({"tasks": [{"id": "t1", "status": "done"}], "total": 1})"))
                     .interim(103, {{"Link", "</a.css>; rel=preload"}})});
  const auto list = api_for(peer)->list_tasks();
  ASSERT_TRUE(list) << description(list.error());
  ASSERT_EQ(list->tasks.size(), 1u);
  EXPECT_EQ(list->tasks[0].id, "t1");
}

TEST(TaskApi, EmptyListAndTaskWithoutSteps) {
  HttpPeer peer({HttpReply::status(200, ok(R"({"tasks": [], "total": 0})")),
                 HttpReply::status(200, ok(R"({"task": {"id": "a/b", "status": "done"}, "steps": []})"))});
  const auto api = api_for(peer);
  const auto list = api->list_tasks();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->tasks.empty());
  const auto detail = api->get_task("a/b");
  ASSERT_TRUE(detail) << description(detail.error());
  EXPECT_EQ(*detail, (TaskDetailRecord{{"a/b", "done", {}, {}, {}, {}, {}, {}}, {}}));
  // Discards the list request, so that the next one read is the request for the task.
  peer.next_request();
  // The slash inside the id goes out as %2F. Sent raw, it would split the id into two path
  // segments and address something else.
  EXPECT_TRUE(peer.next_request()->starts_with("GET /api/agent-tasks/a%2Fb HTTP/1.1\r\n"));
}

TEST(TaskApi, DetailStepsInOrder) {
  // The step numbers arrive out of numeric order and must stay so. 1099511627776 is 2^40, which a
  // 32-bit field could not hold, and -1 needs a signed one.
  HttpPeer peer({HttpReply::status(200, ok(R"({"task": {"id": "t1", "status": "done", "goal": "g"}, "steps": [
      {"step_number": 2, "step_type": "tool", "tool_name": "bash", "content": "ls", "created_at": "c2"},
      {"step_number": 1099511627776, "step_type": "message"},
      {"step_number": -1, "step_type": "note", "content": ""}]})"))});
  const auto detail = api_for(peer)->get_task("t1");
  ASSERT_TRUE(detail) << description(detail.error());
  const std::vector<StepRow> steps{{2, "tool", "bash", "ls", "c2"},
                                   {1099511627776, "message", {}, {}, {}},
                                   {-1, "note", {}, "", {}}};
  EXPECT_EQ(detail->task, (TaskRow{"t1", "done", "g", {}, {}, {}, {}, {}}));
  EXPECT_EQ(detail->steps, steps);
}

TEST(TaskApi, FailedRepliesMapToTheirCases) {
  const std::string failure = R"({"success": false, "error": {"code": "x", "message": "m"}})";
  // The status decides first: 401, 403 and 429 have their own cases, the other 4xx rows are Http
  // and the 5xx rows Server, even when the body is empty or HTML. The body matters after a 2xx,
  // where a task without a status, or tasks given as an object, is a Decode error.
  const struct {
    HttpReply reply;
    ApiCallError expect;
  } cases[] = {
      {HttpReply::status(401, failure), ApiCallError::with_status(C::Authentication, 401)},
      {HttpReply::status(403, failure), ApiCallError::with_status(C::Forbidden, 403)},
      {HttpReply::status(429, ""), ApiCallError::with_status(C::RateLimited, 429)},
      {HttpReply::status(404, failure), ApiCallError::with_status(C::Http, 404)},
      {HttpReply::status(409, failure), ApiCallError::with_status(C::Http, 409)},
      {HttpReply::status(503, "<html>"), ApiCallError::with_status(C::Server, 503)},
      {HttpReply::status(502, failure), ApiCallError::with_status(C::Server, 502)},
      // A successful status whose envelope says the request failed keeps that status.
      {HttpReply::status(200, failure), ApiCallError::with_status(C::Http, 200)},
      {HttpReply::status(201, failure), ApiCallError::with_status(C::Http, 201)},
      {HttpReply::status(200, "not json"), ApiCallError::plain(C::Decode)},
      {HttpReply::status(200, ok(R"({"tasks": [{"id": "t1"}], "total": 1})")), ApiCallError::plain(C::Decode)},
      {HttpReply::status(200, ok(R"({"tasks": {}, "total": 0})")), ApiCallError::plain(C::Decode)},
      {HttpReply::filled(200, TaskApi::kMaxResponseBytes + 1), ApiCallError::plain(C::ResponseTooLarge)},
      // Exactly at the limit the body is read whole (and is no envelope).
      {HttpReply::filled(200, TaskApi::kMaxResponseBytes), ApiCallError::plain(C::Decode)},
  };
  // The peer answers the n-th connection with the n-th reply; each call makes exactly one.
  std::vector<HttpReply> script;
  // The replies are copied, not moved, because the loop below still reads them for its failure
  // messages.
  for (const auto& c : cases) script.push_back(c.reply);
  HttpPeer peer(script);
  const auto api = api_for(peer);
  for (const auto& c : cases) {
    const auto list = api->list_tasks();
    // Cut to 80 characters, since the filled replies are as long as the response limit and would
    // flood the output.
    ASSERT_FALSE(list) << c.reply.wire.dump().substr(0, 80);
    EXPECT_EQ(list.error(), c.expect) << description(list.error()) << " for " << c.reply.wire.dump().substr(0, 80);
  }
}

TEST(TaskApi, NetworkFailureAndTimeLimit) {
  // Port 1 on loopback is expected to have no listener, so the connection is refused at once and
  // ends as Network, not as Timeout.
  const auto refused = TaskApi::create("http://127.0.0.1:1", "key-1");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)->list_tasks().error(), ApiCallError::plain(C::Network));

  HttpPeer silent({HttpReply::silent()});
  // The short limit keeps the test quick: its two calls run out one after the other, in about 600
  // ms together.
  const auto api = api_for(silent, 300ms);
  EXPECT_EQ(api->get_task("t1").error(), ApiCallError::plain(C::Timeout));
  // The object stays usable after a failed call.
  EXPECT_EQ(api->list_tasks().error(), ApiCallError::plain(C::Timeout));
}

TEST(TaskApi, TheTimeLimitCoversTheNameLookupAndReleaseNeverWaitsForIt) {
  test::NameService names;
  names.stall("stalled.test");
  auto api = TaskApi::create("http://stalled.test:1", "key-1", 300ms);
  ASSERT_TRUE(api);
  const auto started = std::chrono::steady_clock::now();
  const auto r = (*api)->list_tasks();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ApiCallError::plain(C::Timeout));
  // The lower bound shows that the call ended by its time limit and not by an early lookup error,
  // which would also have come back quickly.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 300ms + test::kLoadLateness);  // not held by the stalled lookup
  const auto released = std::chrono::steady_clock::now();
  // Drops the test's only reference to the client while the lookup is still stalled, so a release
  // that joined the lookup would hang here.
  api->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - released, test::kLoadLateness);
  EXPECT_EQ(names.finished(), 0);  // still looking; its answer will go nowhere
}

TEST(TaskApi, KeyIsCheckedBeforeAnyClientOrTraffic) {
  HttpPeer peer({HttpReply::status(200, ok(R"({"tasks": [], "total": 0})"))});
  // The embedded NUL needs the explicit length of 3. Built from the literal alone, the string
  // would stop at the NUL and become "a", a key with nothing wrong in it.
  for (const std::string& key : {std::string(), std::string("a b"), std::string("a\tb"), std::string("a\x7f"),
                                std::string("\x20"), std::string("ключ"), std::string("a\0b", 3)}) {
    const auto api = TaskApi::create(local(peer), key);
    ASSERT_FALSE(api);
    EXPECT_EQ(api.error(), ApiCallError::plain(C::InvalidInput));
  }
  // A bad key wins even over a bad address: nothing was built.
  EXPECT_EQ(TaskApi::create("ftp://127.0.0.1", "").error(), ApiCallError::plain(C::InvalidInput));
  // With an acceptable key the address is judged by itself: a scheme other than HTTP and user
  // information in front of the host are both refused as InvalidInput.
  EXPECT_EQ(TaskApi::create("ftp://127.0.0.1", "key").error(), ApiCallError::plain(C::InvalidInput));
  EXPECT_EQ(TaskApi::create("http://user@127.0.0.1", "key").error(), ApiCallError::plain(C::InvalidInput));
  EXPECT_FALSE(peer.wait_closed(300ms)) << "the peer saw a connection";

  // '!' (0x21) and '~' (0x7E) are the first and last printable ASCII characters after the space,
  // so this key tests both ends of the accepted range. The call also uses the one scripted reply,
  // which the refused keys left untouched.
  const auto api = TaskApi::create(local(peer), "!!~~");
  ASSERT_TRUE(api);
  ASSERT_TRUE((*api)->list_tasks());
  EXPECT_NE(peer.next_request()->find("\r\nx-api-key: !!~~\r\n"), std::string::npos);
}

TEST(TaskApi, UnusableTaskIdsAreRefusedWithoutARequest) {
  HttpPeer peer({HttpReply::status(200, ok("{}"))});
  const auto api = api_for(peer);
  // These ids would change the path instead of naming a task: an empty one leaves the bare
  // collection, and dot segments are folded away when a URL is normalised.
  for (const char* id : {"", ".", ".."}) EXPECT_EQ(api->get_task(id).error(), ApiCallError::plain(C::InvalidInput)) << id;
  EXPECT_FALSE(peer.wait_closed(300ms)) << "the peer saw a connection";
}

TEST(TaskApi, OverlappingCallsEachEndWithTheirOwnReply) {
  // Whichever call connects first meets the silent reply; the other must not wait for it.
  HttpPeer peer({HttpReply::silent(), HttpReply::status(200, ok(R"({"tasks": [], "total": 0})"))});
  const auto api = api_for(peer, 3s);
  std::atomic<int> finished{0};
  // The counter is raised right after the call returns, so the second half of the pair is the
  // finishing order: 1 for the call that ended first.
  const auto run = [&] {
    auto r = api->list_tasks();
    return std::make_pair(std::move(r), ++finished);
  };
  // The async policy gives each call its own thread. A deferred one would not start until get(),
  // and the calls would then run one after the other without overlapping.
  auto first = std::async(std::launch::async, run);
  auto second = std::async(std::launch::async, run);
  auto a = first.get();
  auto b = second.get();
  // Either thread may have met the silent reply. After the swap `a` is the failed call and `b` the
  // answered one.
  if (a.first) std::swap(a, b);
  ASSERT_FALSE(a.first);
  EXPECT_EQ(a.first.error(), ApiCallError::plain(C::Timeout));
  ASSERT_TRUE(b.first) << description(b.first.error());
  EXPECT_EQ(b.second, 1) << "the answered call waited for the silent one";
}

TEST(TaskApi, CallFromADrivingThreadFailsWithoutBlockingIt) {
  HttpPeer peer({HttpReply::status(200, ok(R"({"tasks": [], "total": 0})"))});
  const auto api = api_for(peer);
  boost::asio::io_context io;
  std::optional<Expected<TaskListRecord, ApiCallError>> inside;
  // The handler runs on the thread inside io.run(). Waiting for a reply there would stop that
  // loop, so the call has to report Internal straight away.
  boost::asio::post(io, [&] { inside = api->list_tasks(); });
  // Returns once the posted handler is done, as the context has no other work, so `inside` is
  // filled before it is read.
  io.run();
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->error(), ApiCallError::plain(C::Internal));
  EXPECT_FALSE(peer.wait_closed(300ms)) << "the peer saw a connection";
  // The same call from a thread that drives no loop succeeds and takes the scripted reply.
  EXPECT_TRUE(api->list_tasks()) << "the object stays usable";
}

TEST(TaskApi, HeldThroughTheProtocol) {
  HttpPeer peer({HttpReply::status(200, ok(R"({"task": {"id": "t1", "status": "done"}, "steps": []})"))});
  // Held by its base type, so the call below goes through the interface and its own method name,
  // getTask.
  const std::shared_ptr<TaskApiProtocol> api = api_for(peer);
  const auto detail = api->getTask("t1");
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->task.id, "t1");
}

}  // namespace
}  // namespace qvn::ffi
