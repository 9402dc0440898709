#include "ffi/cloexec.hpp"

#include <unistd.h>

namespace qvn::cloexec {

void hook(Command& command) {
  // One call covers the whole descriptor table, however large its limit; it is safe between
  // fork and exec. A failure leaves nothing to do here: the spawn routine makes the same call
  // and refuses to start the program when it fails.
  command.child_actions.emplace_back([] { ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC); });
}

bool install() { return proc::set_spawn_hook(hook); }

}  // namespace qvn::cloexec
