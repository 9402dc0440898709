/*
 * Holds opens or reads of one file by delaying the answers to the kernel's permission events. A
 * listener thread collects the event descriptors in held_, and release answers them, after which
 * the listener answers new events as they come until hold is called. The mutex guards held_ and
 * released_ together, so an event arriving during a release is answered by one side or the other.
 */
#include "support/open_hold.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <array>

namespace qvn::test {

const std::uint64_t OpenHold::kOpens = FAN_OPEN_PERM;
const std::uint64_t OpenHold::kReads = FAN_ACCESS_PERM;

OpenHold::OpenHold(const std::filesystem::path& file, std::uint64_t events, Start start)
    : notify_(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC)),
      released_(start == Start::passing) {
  // Without the needed rights no thread starts, and active() stays false.
  if (!notify_) return;
  if (::fanotify_mark(notify_.get(), FAN_MARK_ADD, events, AT_FDCWD, file.c_str()) != 0) {
    notify_ = UniqueFd();
    return;
  }
  listener_ = std::thread([this] { listen(); });
}

OpenHold::~OpenHold() {
  release();
  stop_ = true;
  if (listener_.joinable()) listener_.join();
}

bool OpenHold::wait_held(std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!held_.empty()) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void OpenHold::hold() {
  std::lock_guard lock(mutex_);
  released_ = false;
}

void OpenHold::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  answer_all();
}

// Call with mutex_ held. The kernel matches an answer to its event by descriptor number, so the
// answers are written before clear() closes the descriptors.
void OpenHold::answer_all() {
  for (const UniqueFd& fd : held_) {
    const fanotify_response allow{fd.get(), FAN_ALLOW};
    [[maybe_unused]] const auto written = ::write(notify_.get(), &allow, sizeof allow);
  }
  held_.clear();
}

void OpenHold::listen() {
  alignas(fanotify_event_metadata) std::array<char, 4096> buffer{};
  while (!stop_) {
    pollfd ready{notify_.get(), POLLIN, 0};
    // The 20 ms timeout lets the loop notice stop_ when no events come.
    if (::poll(&ready, 1, 20) <= 0) continue;
    const ssize_t n = ::read(notify_.get(), buffer.data(), buffer.size());
    if (n <= 0) continue;
    std::size_t left = static_cast<std::size_t>(n);
    auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer.data());
    for (; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
      // A queue overflow event carries no descriptor, so there is nothing to answer.
      if (event->fd < 0) continue;
      std::lock_guard lock(mutex_);
      held_.emplace_back(event->fd);
      if (released_) answer_all();
    }
  }
}

}  // namespace qvn::test
