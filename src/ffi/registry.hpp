#pragma once
// The process-wide list of running hosts, so that an internal fault anywhere in the process can
// stop every host in order.
//
// Its one lock is held only for a list update or one abort pass, never across a wait. The thread
// that holds it carries a mark: a fault on that thread cannot take the lock again, so the fault
// hook leaves a pending abort instead, and whoever releases the lock next runs it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "host/serve.hpp"

namespace qvn::ffi::registry {

struct Entry {
  serve::Tx tx;                                 // a copy of the host's command sender
  std::shared_ptr<std::atomic<bool>> aborted;  // set by abort_all; the host thread reads it at its end
  std::uint64_t id = 0;                        // names the entry for `unregister`
};

// The guard of the registry lock: marks this thread as its holder while held, and on release
// runs the abort that a fault left pending meanwhile.
class Held {
 public:
  Held();
  ~Held();
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  std::vector<Entry>& entries() noexcept;

 private:
  std::unique_lock<std::mutex> lock_;
};

// The next host id (process-wide, from 1).
std::uint64_t next_id() noexcept;

// Appends the entry.
void add(Entry entry);

// Removes every entry with this id, keeping the others in order.
void unregister(std::uint64_t id);

// For every registered host, in registration order: marks it aborted, then queues `Abort`
// (ignored for a host whose loop has ended).
void abort_all();

// The number of registered hosts.
std::size_t size();

}  // namespace qvn::ffi::registry
