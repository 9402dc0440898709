#pragma once
// What the process does first, before any thread starts: it takes the development key out of the
// environment (a host refuses to start while QVN_COMPANION_API_KEY is set), ignores SIGPIPE (a
// broken pipe is an error of the write), and turns SIGTERM and SIGINT into a quit request: their
// handler only writes a byte into a self-pipe, which the event loop watches (`signal_fd`) and
// drains (`take_signals`) before asking for the quit.

#include <optional>
#include <string>

namespace qvn::app {

class ProcessSetup {
 public:
  // Takes the development key at every call; installs the signal handling once per process.
  static void apply();

  // The development key as it was in the environment (also when empty); absent unless it was set.
  static const std::optional<std::string>& dev_api_key();
  // The read end of the self-pipe, readable once SIGTERM or SIGINT came; -1 before `apply()`.
  static int signal_fd();
  // Reads every pending byte of the self-pipe; answers how many signals came since the last call.
  static int take_signals();
};

}  // namespace qvn::app
