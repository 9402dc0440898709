#pragma once
// Name lookups that a time limit can give up on.
//
// The system resolver blocks and cannot be interrupted, so each lookup runs on a detached thread
// of its own. The waiting coroutine watches a pipe whose write end that thread closes once the
// answer is stored: the wait is an ordinary cancellable socket-style wait on the caller's
// io_context. Giving up (a time limit, the caller's cancellation, its io_context going away)
// withdraws only the wait; the lookup runs to its end on its own thread, touching nothing but its
// own shared state, and its answer is dropped. So no limit, shutdown or teardown ever waits for a
// lookup.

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

// Looks the name up on a thread of its own with the resolver in force when the call starts. A
// thread that cannot be started gives resource_unavailable_try_again; a cancelled wait gives
// operation_aborted at once.
boost::asio::awaitable<Outcome> lookup(std::string name);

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
