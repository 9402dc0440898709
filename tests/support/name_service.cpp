/*
 * Answers lookups from scripted tables instead of a real resolver. The constructor puts a function
 * in force that passes each name to the shared State, where one mutex guards the tables and
 * counters. One condition variable serves both the stalled lookups waiting for release and the
 * tests waiting in wait_finished, so changes wake all waiters.
 */
#include "name_service.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/error.hpp>

namespace qvn::test {

struct NameService::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, name_lookup::Addresses> answers;
  std::set<std::string> stalled;
  bool released = false;
  int started = 0;
  int finished = 0;

  name_lookup::Outcome resolve(const std::string& name) {
    std::unique_lock lock(mutex);
    ++started;
    // The wait gives up the mutex, so other lookups carry on meanwhile. Once released is set it
    // stays set, and later lookups of stalled names pass at once. The answer is looked up
    // afterwards, so a stalled name that also has addresses resolves to them.
    if (stalled.contains(name)) changed.wait_for(lock, kStallLimit, [this] { return released; });
    name_lookup::Outcome outcome = unexpected(boost::system::error_code(boost::asio::error::host_not_found));
    if (const auto it = answers.find(name); it != answers.end()) outcome = it->second;
    ++finished;
    changed.notify_all();
    return outcome;
  }
};

NameService::NameService() : state_(std::make_shared<State>()) {
  // The lookup threads share the state, so a lookup that outlives the service stays harmless.
  in_force_.emplace([state = state_](const std::string& name) { return state->resolve(name); });
}

NameService::~NameService() {
  release();
  in_force_.reset();
}

void NameService::answer(const std::string& name, const std::vector<std::string>& addresses) {
  name_lookup::Addresses parsed;
  // Text that is not an address throws here, before the table is touched.
  for (const auto& a : addresses) parsed.push_back(boost::asio::ip::make_address(a));
  const std::lock_guard lock(state_->mutex);
  state_->answers[name] = std::move(parsed);
}

void NameService::stall(const std::string& name) {
  const std::lock_guard lock(state_->mutex);
  state_->stalled.insert(name);
}

void NameService::release() {
  {
    const std::lock_guard lock(state_->mutex);
    state_->released = true;
  }
  state_->changed.notify_all();
}

int NameService::started() const {
  const std::lock_guard lock(state_->mutex);
  return state_->started;
}

int NameService::finished() const {
  const std::lock_guard lock(state_->mutex);
  return state_->finished;
}

bool NameService::wait_finished(int count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->finished >= count; });
}

}  // namespace qvn::test
