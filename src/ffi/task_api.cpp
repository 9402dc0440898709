/*
 * Fetches task history with blocking calls over an asynchronous client. create checks the key,
 * builds the client and its runtime, and stores both in State. list_tasks and get_task each
 * prepare a request and pass it to call, which drives it to its end on the runtime and converts
 * the reply, or the client's error, into the library's own records. Both creation and calls run
 * inside guarded_call.
 */
#include "ffi/task_api.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/client.hpp"
#include "api/types.hpp"
#include "ffi/api_runtime.hpp"
#include "ffi/run.hpp"

namespace qvn::ffi {
namespace {

// Printable ASCII without space: what an API key may hold.
bool acceptable_key(std::string_view key) {
  // all_of is true for an empty range, so emptiness is tested apart. Space (0x20) and DEL (0x7F)
  // fall just outside the accepted bytes.
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x21 && byte <= 0x7E;
  });
}

ApiCallError internal() { return ApiCallError::plain(ApiCallError::Case::Internal); }

IsolationRecord isolation(Isolation in) {
  return IsolationRecord{std::move(in.state),   std::move(in.branch),  std::move(in.worktree_rel),
                         std::move(in.root_rel), std::move(in.outcome), in.ignored_only,
                         std::move(in.reason)};
}

// Takes the items by value and moves each into convert, which can then take over its contents;
// order and count stay the same.
template <class From, class To, class F>
std::vector<To> convert_all(std::vector<From> items, F convert) {
  std::vector<To> out;
  out.reserve(items.size());
  for (auto& item : items) out.push_back(convert(std::move(item)));
  return out;
}

namespace api_convert {

TaskRow row(Task task) {
  std::optional<IsolationRecord> iso;
  // An absent isolation stays absent rather than becoming a record of empty fields.
  if (task.isolation) iso = isolation(std::move(*task.isolation));
  return TaskRow{std::move(task.id),         std::move(task.status),     std::move(task.goal),
                 std::move(task.folder_rel), std::move(task.error),      std::move(task.created_at),
                 std::move(task.updated_at), std::move(iso)};
}

StepRow step(TaskStep in) {
  return StepRow{in.step_number, std::move(in.step_type), std::move(in.tool_name), std::move(in.content),
                 std::move(in.created_at)};
}

TaskListRecord list(TaskList reply) { return TaskListRecord{convert_all<Task, TaskRow>(std::move(reply.tasks), row)}; }

TaskDetailRecord detail(TaskDetail reply) {
  return TaskDetailRecord{row(std::move(reply.task)), convert_all<TaskStep, StepRow>(std::move(reply.steps), step)};
}

// The client's failure as the library's: the five HTTP cases keep the reply's status.
ApiCallError error(const ApiError& error) {
  using C = ApiCallError::Case;
  const auto status = [&error](C kind) {
    // An error without a server reply gives status 0, so the five HTTP cases carry a status in any
    // event.
    return ApiCallError::with_status(kind, error.server() ? error.server()->status() : std::uint16_t{0});
  };
  switch (error.kind()) {
    case ApiErrorKind::InvalidInput: return ApiCallError::plain(C::InvalidInput);
    case ApiErrorKind::Unauthorized: return status(C::Authentication);
    case ApiErrorKind::Forbidden: return status(C::Forbidden);
    case ApiErrorKind::RateLimited: return status(C::RateLimited);
    // Three client kinds fold into Http, which leaves the application only the status to tell them
    // apart.
    case ApiErrorKind::Conflict:
    case ApiErrorKind::HttpStatus:
    case ApiErrorKind::Unsuccessful: return status(C::Http);
    case ApiErrorKind::ServerFailure: return status(C::Server);
    case ApiErrorKind::Network: return ApiCallError::plain(C::Network);
    case ApiErrorKind::Timeout: return ApiCallError::plain(C::Timeout);
    case ApiErrorKind::Decode: return ApiCallError::plain(C::Decode);
    case ApiErrorKind::ResponseTooLarge: return ApiCallError::plain(C::ResponseTooLarge);
  }
  // Reached only by a value outside the listed kinds; with no default label, compilers can warn
  // when a new kind has no case.
  return internal();
}

}  // namespace api_convert
}  // namespace

struct TaskApi::State {
  ApiClient client;
  // Declared after the client, so it is destroyed first, while the client still exists.
  std::unique_ptr<ApiRuntime> runtime;
};

Expected<std::shared_ptr<TaskApi>, ApiCallError> TaskApi::create(std::string_view server, std::string_view api_key,
                                                                 std::chrono::nanoseconds time_limit) {
  using Result = std::shared_ptr<TaskApi>;
  // A fault on the client's own tasks must reach the library's hook, never the default abort.
  run::install_panic_hook();
  return guarded_call<Result>([&]() -> Expected<Result, ApiCallError> {
    if (!acceptable_key(api_key)) return unexpected(ApiCallError::plain(ApiCallError::Case::InvalidInput));
    auto client = ApiClient::create(server, ApiKey(std::string(api_key)), RequestLimits{kMaxResponseBytes, time_limit});
    if (!client) return unexpected(api_convert::error(client.error()));
    std::unique_ptr<ApiRuntime> runtime;
    try {
      runtime = std::make_unique<ApiRuntime>();
    } catch (const std::system_error&) {
      // The standard library throws system_error when, for example, a thread cannot be started; it
      // becomes Internal here.
      return unexpected(internal());
    }
    // make_shared cannot reach the private constructor, hence the plain new.
    return Result(new TaskApi(std::make_unique<State>(State{std::move(*client), std::move(runtime)})));
  });
}

TaskApi::TaskApi(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defined here because unique_ptr needs the complete State to delete it.
TaskApi::~TaskApi() = default;

template <class Record, class Reply, class Request>
Expected<Record, ApiCallError> TaskApi::call(Request request) {
  return guarded_call<Record>([&]() -> Expected<Record, ApiCallError> {
    // Blocking here would stall the runtime this thread is driving.
    if (ApiRuntime::inside_a_runtime()) return unexpected(internal());
    auto reply = state_->runtime->block_on(state_->client.call<Reply>(std::move(request)));
    if (!reply) return unexpected(api_convert::error(reply.error()));
    // Chosen at compile time by the reply type: TaskList goes to list and any other Reply to
    // detail, so a third reply type needs its own branch.
    if constexpr (std::is_same_v<Reply, TaskList>) return api_convert::list(std::move(*reply));
    else return api_convert::detail(std::move(*reply));
  });
}

Expected<TaskListRecord, ApiCallError> TaskApi::list_tasks() {
  return call<TaskListRecord, TaskList, Prepared>(client::req_list_tasks(std::nullopt, std::nullopt));
}

Expected<TaskDetailRecord, ApiCallError> TaskApi::get_task(const std::string& task_id) {
  return call<TaskDetailRecord, TaskDetail, Prepared>(client::req_get_task(task_id));
}

}  // namespace qvn::ffi
