#pragma once
// The first process of the sandbox's PID namespace. It starts the program, reports how the program
// ended to the launcher as soon as it ends, and then stays as the namespace's reaper until every
// process the program left running in the background has ended, so those keep running inside the
// sandbox as they would outside it. When the launcher goes away before the program has ended, the
// whole namespace is ended with it.

#include <string>
#include <string_view>

namespace qvn::sandbox_exec {

// Written by the second stage on the setup channel once the sandbox stands.
inline constexpr char kReadyMark = '\x06';
// Marks the status report on the setup channel: the mark, the wait status in decimal, a line feed.
inline constexpr char kStatusMark = '\x07';

// The descriptors the program gets as its standard ones: the caller's. The first process closes
// its own copies once the program has started, so it never keeps the caller's pipes open.
struct CallerFds {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts `program` with the caller's descriptors and supervises the namespace; never returns.
// `channel` is the setup channel (close-on-exec); the ready mark has already been written on it.
[[noreturn]] void run_as_init(int channel, const CallerFds& fds, char** program);

// The status report as written on the channel.
std::string status_report(int wait_status);

// Reads the launcher's side of the channel after the ready mark. Feed it every chunk; text before
// the report is handed back in `passed` for the caller's standard error.
class StatusReader {
 public:
  // True once the report is complete.
  bool feed(std::string_view chunk, std::string& passed);
  int status() const { return status_; }

 private:
  bool in_report_ = false;
  bool done_ = false;
  int status_ = 0;
};

// Ends the launcher the way the program ended: the same exit code, or the same signal.
[[noreturn]] void end_like(int wait_status);

}  // namespace qvn::sandbox_exec
