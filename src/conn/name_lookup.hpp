#pragma once
// Name lookups that a time limit can give up on.
//
// The system resolver blocks and cannot be interrupted, so lookups run on a few process-wide
// threads (started on demand, ending when idle); lookups beyond them queue, and a lookup of a
// name already in progress joins it. The waiting coroutine parks on its own io_context: giving up
// (a time limit, the caller's cancellation, its io_context going away) withdraws only the wait,
// and a queued lookup nobody waits for any more is dropped. A lookup already running goes to its
// end on its thread and its answer is dropped; from the moment nobody waits for it, its thread no
// longer counts against the kLookupThreads that serve waiting names, so a stalled name holds up
// other names only until its own waiters give up. No limit, shutdown or teardown ever waits for a
// lookup, and neither many stalled lookups nor a host that keeps reconnecting against a stalled
// resolver ever hold more than kMaxLookupThreads threads; no lookup holds a descriptor of its own
// while it waits.
//
// Literal addresses and `localhost` (the loopback addresses, as RFC 6761 has it) are answered at
// once, without a lookup thread.

#include <cstddef>
#include <functional>
#include <optional>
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

// The answer a name has without any lookup: the address itself for an IPv4 or IPv6 literal, the
// loopback addresses for `localhost` (any case, with or without a final dot); else nothing.
std::optional<Addresses> known_answer(const std::string& name);

// Threads serving names that someone waits for; and all lookup threads, those still held by
// lookups nobody waits for any more included.
inline constexpr std::size_t kLookupThreads = 4;
inline constexpr std::size_t kMaxLookupThreads = 16;

// Looks the name up with the resolver in force when the call starts; a literal address or
// `localhost` is answered without it. When no lookup thread runs and none can be started:
// resource_unavailable_try_again; a cancelled wait gives operation_aborted at once. Thread-safe;
// any io_context may call it.
boost::asio::awaitable<Outcome> lookup(std::string name);

// The lookup threads now running (of them, those held by a lookup nobody waits for) and the
// lookups queued for them.
struct Load {
  std::size_t threads = 0;
  std::size_t abandoned = 0;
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
