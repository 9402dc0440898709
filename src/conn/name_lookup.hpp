#pragma once
// Name lookups that a time limit can give up on.
//
// The system resolver blocks and cannot be interrupted, so lookups run on a few process-wide
// threads (at most kLookupThreads, started on demand, ending when idle); lookups beyond them
// queue, and a lookup of a name already in progress joins it. The waiting coroutine parks on its
// own io_context: giving up (a time limit, the caller's cancellation, its io_context going away)
// withdraws only the wait, and a queued lookup nobody waits for any more is dropped. A lookup
// already running goes to its end on its thread and its answer is dropped. So no limit, shutdown
// or teardown ever waits for a lookup, and neither many stalled lookups nor a host that keeps
// reconnecting against a stalled resolver ever hold more than kLookupThreads threads; no lookup
// holds a descriptor of its own while it waits.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include "base/expected.hpp"

namespace qvn::name_lookup {

using Addresses = std::vector<boost::asio::ip::address>;
using Outcome = Expected<Addresses, boost::system::error_code>;

// A blocking lookup of one name: its addresses in the order to try them, or the error.
using Resolver = std::function<Outcome(const std::string& name)>;

// The system resolver (getaddrinfo) for stream connections, addresses as it orders them; a name
// with no address at all is host_not_found.
Outcome system_resolve(const std::string& name);

inline constexpr std::size_t kLookupThreads = 4;

// Looks the name up with the resolver in force when the call starts. When no lookup thread runs
// and none can be started: resource_unavailable_try_again; a cancelled wait gives
// operation_aborted at once. Thread-safe; any io_context may call it.
boost::asio::awaitable<Outcome> lookup(std::string name);

// The lookup threads now running and the lookups queued for them.
struct Load {
  std::size_t threads = 0;
  std::size_t queued = 0;
};
Load load();

// Puts another resolver in force for the lookups that start while it lives, then restores the
// one before it (tests: scripted or stalled names). A lookup may outlive the guard, so the
// resolver must own whatever it uses.
class ScopedResolver {
 public:
  explicit ScopedResolver(Resolver resolver);
  ~ScopedResolver();
  ScopedResolver(const ScopedResolver&) = delete;
  ScopedResolver& operator=(const ScopedResolver&) = delete;

 private:
  Resolver previous_;
};

}  // namespace qvn::name_lookup
