#include "app/task_api_worker.hpp"

#include <pthread.h>

#include "base/fault.hpp"
#include "ffi/task_api.hpp"

namespace qvn::app {

TaskApiWorker::Factory TaskApiWorker::libraryFactory() {
  return [](const std::string& server, const std::string& key) -> Expected<std::shared_ptr<Api>, ffi::ApiCallError> {
    auto made = ffi::TaskApi::create(server, key);
    if (!made) return unexpected(made.error());
    return std::shared_ptr<Api>(std::move(made).value());
  };
}

TaskApiWorker::TaskApiWorker(Factory factory) : factory_(std::move(factory)) {
  thread_ = fault::spawn_thread([this] {
    pthread_setname_np(pthread_self(), "qvn-tasks-api");
    loop();
  });
}

TaskApiWorker::~TaskApiWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void TaskApiWorker::invalidate() { enqueue(std::nullopt); }

void TaskApiWorker::enqueue(Item item) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(item));
  }
  wake_.notify_one();
}

void TaskApiWorker::loop() {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) break;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    if (item) {
      perform(*item);
    } else {
      api_.reset();
      server_.reset();
    }
  }
  // Calls that never ran still end, each once.
  std::deque<Item> rest;
  {
    std::lock_guard lock(mutex_);
    rest.swap(queue_);
  }
  for (auto& left : rest) {
    if (left) left->finish(nullptr, FetchCancelled{});
  }
}

void TaskApiWorker::perform(Call& call) {
  if (!call.isCurrent()) return call.finish(nullptr, FetchCancelled{});
  if (!api_ || server_ != call.server) {
    auto made = factory_(call.server, call.key);
    // A client that cannot be built leaves the cache as it was.
    if (!made) return call.finish(nullptr, FetchFailure(made.error()));
    api_ = std::move(made).value();
    server_ = call.server;
  }
  call.finish(api_.get(), std::nullopt);
}

TaskApiClient::TaskApiClient(Executor& main, std::unique_ptr<TaskApiWorker> worker)
    : main_(main), worker_(std::move(worker)) {}

void TaskApiClient::invalidateClient() { worker_->invalidate(); }

void TaskApiClient::listTasks(const std::string& server, const std::string& key, IsCurrent isCurrent,
                              std::function<void(Fetched<ffi::TaskListRecord>)> done) {
  std::function<Expected<ffi::TaskListRecord, ffi::ApiCallError>(TaskApiWorker::Api&)> body =
      [](TaskApiWorker::Api& api) { return api.listTasks(); };
  worker_->run<ffi::TaskListRecord>(server, key, std::move(isCurrent), std::move(body), onMain(std::move(done)));
}

void TaskApiClient::getTask(const std::string& server, const std::string& key, const std::string& id,
                            IsCurrent isCurrent, std::function<void(Fetched<ffi::TaskDetailRecord>)> done) {
  std::function<Expected<ffi::TaskDetailRecord, ffi::ApiCallError>(TaskApiWorker::Api&)> body =
      [id](TaskApiWorker::Api& api) { return api.getTask(id); };
  worker_->run<ffi::TaskDetailRecord>(server, key, std::move(isCurrent), std::move(body), onMain(std::move(done)));
}

}  // namespace qvn::app
