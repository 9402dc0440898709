/*
 * Keeps the running hosts in one mutex-guarded list reached through Held, which a thread must not
 * nest, since the mutex is not recursive.
 */
#include "ffi/registry.hpp"

#include <algorithm>

#include "ffi/panic.hpp"

namespace qvn::ffi::registry {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<Entry> entries;
};

Registry& the_registry() {
  static Registry registry;  // process-wide by nature: a fault on any thread stops every host
  return registry;
}

}  // namespace

Held::Held() : lock_(the_registry().mutex) { panic::holding() = true; }

Held::~Held() {
  panic::holding() = false;
  lock_.unlock();
  // Runs only after the unlock, as abort_all takes the same lock; the exchange lets one releaser
  // claim the pending abort.
  if (panic::pending_abort().exchange(false)) abort_all();
}

std::vector<Entry>& Held::entries() noexcept { return the_registry().entries; }

std::uint64_t next_id() noexcept {
  static std::atomic<std::uint64_t> next{1};  // process-wide host ids
  return next.fetch_add(1);
}

void add(Entry entry) {
  Held held;
  held.entries().push_back(std::move(entry));
}

void unregister(std::uint64_t id) {
  Held held;
  std::erase_if(held.entries(), [id](const Entry& e) { return e.id == id; });
}

void abort_all() {
  Held held;
  for (const Entry& e : held.entries()) {
    // Marked before the send, so a host that ends on Abort finds the flag set.
    e.aborted->store(true);
    e.tx.send(host_command::Abort{});
  }
}

std::size_t size() {
  Held held;
  return held.entries().size();
}

}  // namespace qvn::ffi::registry
