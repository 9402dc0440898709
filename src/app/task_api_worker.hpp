#pragma once
// The road of the task history's requests: one worker thread runs the library's blocking task API
// calls one at a time, in the order they were queued, keeping one client object per server
// address; `TaskApiClient` is the model's fetcher on top of it and hands every answer back to
// the main thread.
//
// A queued call whose generations went stale ends with the cancellation before any client is
// built or any request made. Every call's completion runs exactly once: with the answer, with the
// error, or with the cancellation when the worker is destroyed before the call ran. A call still
// running when the worker is destroyed is abandoned after a short bound (it completes later, on
// its own thread), so a request the service never answers does not hold up the quit.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/executor.hpp"
#include "app/host_event_relay.hpp"
#include "app/serial_worker.hpp"
#include "app/tasks_model.hpp"
#include "base/expected.hpp"
#include "ffi/records.hpp"

namespace qvn::ffi {
class TaskApiProtocol;
}  // namespace qvn::ffi

namespace qvn::app {

class TaskApiWorker {
 public:
  using Api = ffi::TaskApiProtocol;
  using Factory = std::function<Expected<std::shared_ptr<Api>, ffi::ApiCallError>(const std::string& server,
                                                                                  const std::string& key)>;

  // The library's TaskApi.
  static Factory library_factory();

  // How long destruction waits for a running call before abandoning it.
  static constexpr std::chrono::milliseconds kStopBound{500};

  explicit TaskApiWorker(Factory factory = library_factory(), std::chrono::milliseconds stop_bound = kStopBound);
  // Queued calls end with the cancellation; a running call is waited for at most the stop bound.
  ~TaskApiWorker() = default;
  TaskApiWorker(const TaskApiWorker&) = delete;
  TaskApiWorker& operator=(const TaskApiWorker&) = delete;

  // Queues the dropping of the cached client behind the calls already queued; does not wait.
  void invalidate();

  // Queues `body` to run with the client for `server`; `done` runs once on the worker thread (or
  // on the destroying thread for a call that never ran).
  template <class T>
  void run(std::string server, std::string key, IsCurrent isCurrent,
           std::function<Expected<T, ffi::ApiCallError>(Api&)> body, std::function<void(Fetched<T>)> done) {
    auto finish = [body = std::move(body), done = std::move(done)](Api* api, std::optional<FetchFailure> failure) {
      if (failure) return done(unexpected(std::move(*failure)));
      std::optional<Expected<T, ffi::ApiCallError>> result;
      try {
        result.emplace(body(*api));
      } catch (const std::exception& e) {
        return done(unexpected(FetchFailure(FetchFault{e.what()})));
      }
      if (*result) return done(std::move(*result).value());
      done(unexpected(FetchFailure(result->error())));
    };
    enqueue(Call{std::move(server), std::move(key), std::move(isCurrent), std::move(finish)});
  }

 private:
  struct Call {
    std::string server;
    std::string key;
    IsCurrent isCurrent;
    // With the client, or with the failure that ends the call before it runs.
    std::function<void(Api*, std::optional<FetchFailure>)> finish;
  };
  // A call, or (nothing) the dropping of the cached client.
  using Item = std::optional<Call>;

  // The client cache; only the worker thread touches it, and an abandoned call keeps it alive.
  struct Client {
    Factory factory;
    std::shared_ptr<Api> api;
    std::optional<std::string> server;
  };

  void enqueue(Item item);
  static void perform(Client& client, Call& call);

  std::shared_ptr<Client> client_;
  SerialWorker worker_;
};

// The model's fetcher: the worker's calls, their answers posted to the main thread.
class TaskApiClient : public TaskFetching {
 public:
  // The executor must outlive the client. Answers that arrive after the client has gone are
  // dropped.
  TaskApiClient(Executor& main, std::unique_ptr<TaskApiWorker> worker = std::make_unique<TaskApiWorker>());
  ~TaskApiClient() override;

  void invalidateClient() override;
  void listTasks(const std::string& server, const std::string& key, IsCurrent isCurrent,
                 std::function<void(Fetched<ffi::TaskListRecord>)> done) override;
  void getTask(const std::string& server, const std::string& key, const std::string& id, IsCurrent isCurrent,
               std::function<void(Fetched<ffi::TaskDetailRecord>)> done) override;

 private:
  template <class T>
  std::function<void(Fetched<T>)> on_main(std::function<void(Fetched<T>)> done) {
    return [port = port_, done = std::move(done)](Fetched<T> result) {
      port->post([done, result = std::move(result)]() mutable { done(std::move(result)); });
    };
  }

  std::shared_ptr<MainThreadPort> port_;
  std::unique_ptr<TaskApiWorker> worker_;
};

}  // namespace qvn::app
