#include "conn/name_lookup.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/fault.hpp"
#include "base/unique_fd.hpp"

namespace qvn::name_lookup {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// The resolver in force: the system's unless a test replaced it.
struct InForce {
  std::mutex mutex;
  Resolver resolver = system_resolve;
};

InForce& in_force() {
  static InForce state;
  return state;
}

Resolver current() {
  auto& state = in_force();
  const std::lock_guard lock(state.mutex);
  return state.resolver;
}

Resolver replace(Resolver next) {
  auto& state = in_force();
  const std::lock_guard lock(state.mutex);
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

// What a lookup thread and its waiter share; the thread stores the answer before it closes its
// end of the pipe.
struct Pending {
  std::mutex mutex;
  std::optional<Outcome> outcome;
};

// Starts the lookup thread; false when no thread could be had.
bool start(std::shared_ptr<Pending> pending, Resolver resolver, std::string name, UniqueFd done) {
  try {
    fault::spawn_thread([pending = std::move(pending), resolver = std::move(resolver), name = std::move(name),
                         done = std::move(done)]() mutable {
      ::pthread_setname_np(::pthread_self(), "qvn-lookup");
      Outcome outcome = resolver(name);
      {
        const std::lock_guard lock(pending->mutex);
        pending->outcome = std::move(outcome);
      }
      done.reset();  // the waiter, if any is left, wakes up
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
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

asio::awaitable<Outcome> lookup(std::string name) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) co_return unexpected(error_code(errno, boost::system::system_category()));
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  auto pending = std::make_shared<Pending>();
  if (!start(pending, current(), std::move(name), std::move(write_end)))
    co_return unexpected(make_error_code(boost::system::errc::resource_unavailable_try_again));

  asio::posix::stream_descriptor done(co_await asio::this_coro::executor, read_end.release());
  error_code ec;
  co_await done.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unexpected(ec);
  const std::lock_guard lock(pending->mutex);
  if (!pending->outcome) co_return unexpected(error_code(asio::error::host_not_found));
  co_return std::move(*pending->outcome);
}

ScopedResolver::ScopedResolver(Resolver resolver) : previous_(replace(std::move(resolver))) {}

ScopedResolver::~ScopedResolver() { replace(std::move(previous_)); }

}  // namespace qvn::name_lookup
