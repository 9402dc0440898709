/*
 * Queues task API calls on one worker thread and brings their answers back to the main thread. A
 * request goes from the client through the worker's queue to a check of its generations, then to
 * the cached or newly built API object, and its answer is posted through the port. Dropping the
 * cached object is itself a queue item, so it takes effect in order with the calls around it.
 */
#include "app/task_api_worker.hpp"

#include "ffi/task_api.hpp"

namespace qvn::app {

TaskApiWorker::Factory TaskApiWorker::library_factory() {
  return [](const std::string& server, const std::string& key) -> Expected<std::shared_ptr<Api>, ffi::ApiCallError> {
    auto made = ffi::TaskApi::create(server, key);
    if (!made) return unexpected(made.error());
    return std::shared_ptr<Api>(std::move(made).value());
  };
}

TaskApiWorker::TaskApiWorker(Factory factory, std::chrono::milliseconds stop_bound)
    : client_(std::make_shared<Client>(Client{std::move(factory), {}, {}})), worker_("qvn-tasks-api", stop_bound) {}

void TaskApiWorker::invalidate() { enqueue(std::nullopt); }

void TaskApiWorker::enqueue(Item item) {
  // The task holds its own share of the client cache and does not capture `this`, so a call
  // abandoned at destruction can still finish.
  worker_.post([client = client_, item = std::move(item)](bool dropped) mutable {
    if (!item) {
      if (!dropped) {
        client->api.reset();
        client->server.reset();
      }
      return;
    }
    // Calls that never ran still end, each once.
    if (dropped) return item->finish(nullptr, FetchCancelled{});
    perform(*client, *item);
  });
}

void TaskApiWorker::perform(Client& client, Call& call) {
  // Checked before the factory runs, so a stale call neither builds a client nor replaces the
  // cached one.
  if (!call.isCurrent()) return call.finish(nullptr, FetchCancelled{});
  // Only the server address is compared. A new key for the same server is used only once
  // invalidate() has emptied the cache.
  if (!client.api || client.server != call.server) {
    auto made = client.factory(call.server, call.key);
    // A client that cannot be built leaves the cache as it was.
    if (!made) return call.finish(nullptr, FetchFailure(made.error()));
    client.api = std::move(made).value();
    client.server = call.server;
  }
  call.finish(client.api.get(), std::nullopt);
}

TaskApiClient::TaskApiClient(Executor& main, std::unique_ptr<TaskApiWorker> worker)
    : port_(std::make_shared<MainThreadPort>(main)), worker_(std::move(worker)) {}

TaskApiClient::~TaskApiClient() {
  // The worker goes first: calls it drops here still post their cancellation through an open port.
  // Only then is the port closed, and a call that finishes later holds its own share of it.
  worker_.reset();
  port_->close();
}

void TaskApiClient::invalidateClient() { worker_->invalidate(); }

void TaskApiClient::listTasks(const std::string& server, const std::string& key, IsCurrent isCurrent,
                              std::function<void(Fetched<ffi::TaskListRecord>)> done) {
  std::function<Expected<ffi::TaskListRecord, ffi::ApiCallError>(TaskApiWorker::Api&)> body =
      [](TaskApiWorker::Api& api) { return api.listTasks(); };
  worker_->run<ffi::TaskListRecord>(server, key, std::move(isCurrent), std::move(body), on_main(std::move(done)));
}

void TaskApiClient::getTask(const std::string& server, const std::string& key, const std::string& id,
                            IsCurrent isCurrent, std::function<void(Fetched<ffi::TaskDetailRecord>)> done) {
  // The id is captured by value because the body runs later on the worker thread, when the
  // caller's reference may be gone.
  std::function<Expected<ffi::TaskDetailRecord, ffi::ApiCallError>(TaskApiWorker::Api&)> body =
      [id](TaskApiWorker::Api& api) { return api.getTask(id); };
  worker_->run<ffi::TaskDetailRecord>(server, key, std::move(isCurrent), std::move(body), on_main(std::move(done)));
}

}  // namespace qvn::app
