#pragma once
// An on-access scanner in miniature: a fanotify listener that holds every open of one file
// (FAN_OPEN_PERM) until it is released, as antivirus and endpoint agents can, or every read
// (FAN_ACCESS_PERM), as some scanners and storage managers do. Needs CAP_SYS_ADMIN and a kernel
// with fanotify permission events; `active()` says whether it got them. Opening (reading) the
// file anywhere in the system blocks while the hold lasts; release (or destruction) allows every
// held event. Made with `Start::passing`, it allows every event until `hold` is called.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"

namespace qvn::test {

class OpenHold {
 public:
  enum class Start { holding, passing };
  explicit OpenHold(const std::filesystem::path& file, std::uint64_t events = kOpens, Start start = Start::holding);
  static const std::uint64_t kOpens;  // FAN_OPEN_PERM
  static const std::uint64_t kReads;  // FAN_ACCESS_PERM
  ~OpenHold();
  OpenHold(const OpenHold&) = delete;
  OpenHold& operator=(const OpenHold&) = delete;

  bool active() const { return notify_.valid(); }
  // Whether an open of the file is being held now; waits up to `limit` for one.
  bool wait_held(std::chrono::milliseconds limit) const;
  // Allows every held event and lets later ones through.
  void release();
  // Holds the events from now on.
  void hold();

 private:
  void listen();
  void answer_all();

  UniqueFd notify_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<UniqueFd> held_;  // the event descriptors, answered on release
  bool released_ = false;  // under mutex_
  std::thread listener_;
};

}  // namespace qvn::test
