#include "conn/name_lookup.hpp"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/fault.hpp"
#include "base/wait_queue.hpp"

namespace qvn::name_lookup {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// The resolver in force: the system's unless a test replaced it. Each replacement starts a new
// generation, so a lookup never joins one made with another resolver.
struct InForce {
  std::mutex mutex;
  Resolver resolver = system_resolve;
  std::uint64_t generation = 0;
};

InForce& in_force() {
  static InForce state;
  return state;
}

std::pair<Resolver, std::uint64_t> current() {
  auto& state = in_force();
  const std::lock_guard lock(state.mutex);
  return {state.resolver, state.generation};
}

Resolver replace(Resolver next) {
  auto& state = in_force();
  const std::lock_guard lock(state.mutex);
  ++state.generation;
  return std::exchange(state.resolver, std::move(next));
}

error_code addrinfo_error(int code) {
  switch (code) {
    case EAI_AGAIN: return asio::error::host_not_found_try_again;
    case EAI_FAIL: return asio::error::no_recovery;
    case EAI_MEMORY: return asio::error::no_memory;
    case EAI_SYSTEM: return error_code(errno, boost::system::system_category());
    default: return asio::error::host_not_found;  // EAI_NONAME, EAI_NODATA, EAI_ADDRFAMILY, ...
  }
}

asio::ip::address address_of(const addrinfo& entry) {
  if (entry.ai_family == AF_INET6) {
    const auto& in6 = *reinterpret_cast<const sockaddr_in6*>(entry.ai_addr);
    asio::ip::address_v6::bytes_type bytes;
    std::copy(std::begin(in6.sin6_addr.s6_addr), std::end(in6.sin6_addr.s6_addr), bytes.begin());
    return asio::ip::address_v6(bytes, in6.sin6_scope_id);
  }
  const auto& in4 = *reinterpret_cast<const sockaddr_in*>(entry.ai_addr);
  return asio::ip::address_v4(ntohl(in4.sin_addr.s_addr));
}

using Waiters = detail::WaitQueue<Outcome>;

// Where finished lookups wake their waiters: one per execution context. It closes when that
// context shuts down, dropping the handlers still parked (as the context drops its own pending
// operations), so a lookup that ends later never touches a context that is gone.
struct Door {
  std::mutex mutex;
  bool open = true;
  Waiters waiters;
};

class DoorService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit DoorService(asio::execution_context& owner) : service(owner) {}
  const std::shared_ptr<Door>& door() const { return door_; }

 private:
  void shutdown() override {
    std::vector<Waiters::Handler> dropped;
    const std::lock_guard lock(door_->mutex);
    door_->open = false;
    dropped = door_->waiters.take_all();
  }

  const std::shared_ptr<Door> door_ = std::make_shared<Door>();
};

// One waiter of a lookup: the door it waits behind and its place there.
struct Ticket {
  std::shared_ptr<Door> door;
  std::uint64_t id = 0;
  friend bool operator==(const Ticket&, const Ticket&) = default;
};

// One name looked up once for every waiter that asked for it meanwhile.
struct Job {
  std::string name;
  std::uint64_t generation = 0;
  Resolver resolver;
  std::vector<Ticket> tickets;
  bool started = false;
  bool abandoned = false;  // running, and nobody waits for it any more
};

// Wakes one waiter with the outcome, unless it gave up or its context is gone.
void wake(const Ticket& ticket, const Outcome& outcome) {
  Door& door = *ticket.door;
  const std::lock_guard lock(door.mutex);  // held while posting, so the context cannot shut down meanwhile
  if (!door.open) return;
  if (auto handler = door.waiters.withdraw(ticket.id))
    detail::complete_later(std::move(*handler), error_code(), outcome);
}

// The process-wide lookup threads, started when lookups wait and none is idle, ending after kIdle
// without work they may take. At most kServing of them run lookups someone waits for; a running
// lookup whose waiters all gave up leaves that count (its thread ends it and then serves again),
// so that the names queued behind it start at once, within kMax threads in all. A lookup of a
// name already queued or running with the same resolver joins it; a queued lookup nobody waits
// for any more is dropped, so giving up never leaves work behind.
class LookupThreads {
 public:
  static constexpr std::size_t kServing = kLookupThreads;
  static constexpr std::size_t kMax = kMaxLookupThreads;
  static constexpr std::chrono::seconds kIdle{10};

  // Queues the lookup for the ticket. When no thread runs and none can be started, its waiters
  // are told so at once.
  void submit(std::string name, std::uint64_t generation, Resolver resolver, const Ticket& ticket,
              const std::shared_ptr<LookupThreads>& self) {
    std::unique_lock lock(mutex_);
    const Key key{generation, name};
    if (const auto it = jobs_.find(key); it != jobs_.end()) {
      const std::shared_ptr<Job> job = it->second;
      if (job->abandoned) {
        job->abandoned = false;
        --abandoned_;
      }
      job->tickets.push_back(ticket);
      return;
    }
    auto job = std::make_shared<Job>(Job{std::move(name), generation, std::move(resolver), {ticket}, false, false});
    jobs_.emplace(key, job);
    queue_.push_back(job);
    start_if_needed(lock, self);
  }

  // The waiter of `ticket` gave up on the lookup of `name`.
  void leave(const std::string& name, std::uint64_t generation, const Ticket& ticket,
             const std::shared_ptr<LookupThreads>& self) {
    std::unique_lock lock(mutex_);
    const auto it = jobs_.find(Key{generation, name});
    if (it == jobs_.end()) return;
    const std::shared_ptr<Job> job = it->second;
    std::erase(job->tickets, ticket);
    if (!job->tickets.empty()) return;
    if (!job->started) {
      forget(job);
      return;
    }
    if (job->abandoned) return;
    job->abandoned = true;
    ++abandoned_;
    // Its thread no longer serves anyone: the names queued behind it go on.
    start_if_needed(lock, self);
  }

  Load load() const {
    const std::lock_guard lock(mutex_);
    return Load{threads_, abandoned_, queue_.size()};
  }

 private:
  using Key = std::pair<std::uint64_t, std::string>;

  // Wakes an idle thread for the queue, or starts one when none is idle and the limits allow; the
  // caller holds the lock, which this may release. When no thread runs at all and none can be
  // started, the waiters of every queued lookup are told so.
  void start_if_needed(std::unique_lock<std::mutex>& lock, const std::shared_ptr<LookupThreads>& self) {
    if (!may_take()) return;
    // Threads not running a lookup (idle, or between two) take what may start before a new one.
    const std::size_t may_start = std::min(queue_.size(), kServing - (running_ - abandoned_));
    if (threads_ - running_ >= may_start || threads_ >= kMax) {
      ready_.notify_one();
      return;
    }
    ++threads_;
    lock.unlock();
    if (start_thread(self)) return;
    lock.lock();
    --threads_;
    if (threads_ > 0) return;  // a running thread takes the queue in turn
    std::vector<Ticket> tickets;
    for (const auto& job : std::deque<std::shared_ptr<Job>>(queue_)) {
      forget(job);
      std::move(job->tickets.begin(), job->tickets.end(), std::back_inserter(tickets));
      job->tickets.clear();
    }
    lock.unlock();
    const Outcome refused = unexpected(make_error_code(boost::system::errc::resource_unavailable_try_again));
    for (const Ticket& t : tickets) wake(t, refused);
  }

  // Drops a lookup from the queue and the table; the caller holds the lock.
  void forget(const std::shared_ptr<Job>& job) {
    std::erase(queue_, job);
    if (const auto it = jobs_.find(Key{job->generation, job->name}); it != jobs_.end() && it->second == job)
      jobs_.erase(it);
  }

  static bool start_thread(std::shared_ptr<LookupThreads> self) {
    auto thread = fault::try_spawn_thread([self = std::move(self)] {
      ::pthread_setname_np(::pthread_self(), "qvn-lookup");
      self->serve();
    });
    if (thread) thread->detach();
    return thread.has_value();
  }

  // Whether a queued lookup may start now: fewer than kServing threads run lookups someone waits
  // for. The caller holds the lock.
  bool may_take() const { return !queue_.empty() && running_ - abandoned_ < kServing; }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      const bool work = ready_.wait_for(lock, kIdle, [this] { return may_take(); });
      --idle_;
      if (!work) break;
      const std::shared_ptr<Job> job = queue_.front();
      queue_.pop_front();
      job->started = true;
      ++running_;
      lock.unlock();
      const Outcome outcome = job->resolver(job->name);
      lock.lock();
      --running_;
      forget(job);
      if (job->abandoned) --abandoned_;
      const std::vector<Ticket> tickets = std::move(job->tickets);
      lock.unlock();
      for (const Ticket& ticket : tickets) wake(ticket, outcome);
      lock.lock();
    }
    --threads_;
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::map<Key, std::shared_ptr<Job>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;    // threads running a lookup
  std::size_t abandoned_ = 0;  // of them, those whose lookup nobody waits for any more
};

// Shared with the threads, so they may outlive the process's static objects at exit.
const std::shared_ptr<LookupThreads>& lookup_threads() {
  static const auto threads = std::make_shared<LookupThreads>();
  return threads;
}

}  // namespace

Outcome system_resolve(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  if (const int code = ::getaddrinfo(name.c_str(), nullptr, &hints, &found); code != 0)
    return unexpected(addrinfo_error(code));
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  Addresses addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next)
    if (entry->ai_family == AF_INET || entry->ai_family == AF_INET6) addresses.push_back(address_of(*entry));
  if (addresses.empty()) return unexpected(error_code(asio::error::host_not_found));
  return addresses;
}

std::optional<Addresses> known_answer(const std::string& name) {
  error_code ec;
  const auto literal = asio::ip::make_address(name, ec);
  if (!ec) return Addresses{literal};
  std::string_view bare(name);
  if (bare.ends_with('.')) bare.remove_suffix(1);
  constexpr std::string_view kLocalhost = "localhost";
  const auto same = [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; };
  if (!std::equal(bare.begin(), bare.end(), kLocalhost.begin(), kLocalhost.end(), same)) return std::nullopt;
  return Addresses{asio::ip::address_v4::loopback(), asio::ip::address_v6::loopback()};
}

asio::awaitable<Outcome> lookup(std::string name) {
  if (auto known = known_answer(name)) co_return std::move(*known);
  const auto executor = co_await asio::this_coro::executor;
  auto& context = asio::query(executor, asio::execution::context);
  const std::shared_ptr<Door> door = asio::use_service<DoorService>(context).door();
  auto in_force_now = current();
  auto initiate = [door, name, generation = in_force_now.second,
                   resolver = std::move(in_force_now.first)](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    Ticket ticket{door, 0};
    {
      const std::lock_guard lock(door->mutex);
      ticket.id = door->waiters.push(Waiters::Handler(std::move(handler)));
    }
    if (slot.is_connected()) {
      slot.assign([ticket, name, generation](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        lookup_threads()->leave(name, generation, ticket, lookup_threads());
        std::unique_lock lock(ticket.door->mutex);
        auto parked = ticket.door->waiters.withdraw(ticket.id);
        lock.unlock();
        const Outcome aborted = unexpected(error_code(asio::error::operation_aborted));
        if (parked) detail::complete_later(std::move(*parked), error_code(), aborted);
      });
    }
    lookup_threads()->submit(std::move(name), generation, std::move(resolver), ticket, lookup_threads());
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, Outcome)>(
      initiate, asio::use_awaitable);
}

Load load() { return lookup_threads()->load(); }

ScopedResolver::ScopedResolver(Resolver resolver) : previous_(replace(std::move(resolver))) {}

ScopedResolver::~ScopedResolver() { replace(std::move(previous_)); }

}  // namespace qvn::name_lookup
