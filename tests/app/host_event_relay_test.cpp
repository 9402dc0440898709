/*
 * Drives a relay that carries host events to the main thread through a port, with a virtual
 * executor in place of the main loop, so nothing is delivered before run_ready(). The relays are
 * built for generation 1 and write what they deliver into a shared Seen, whose current generation
 * a test can raise to play a newer host. A last case swaps in an executor that refuses work.
 */
#include "app/host_event_relay.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/virtual_executor.hpp"

namespace qvn::app {
namespace {

struct Seen {
  std::int64_t current = 1;
  std::vector<std::string> events;
};

// The callbacks hold `seen` by reference, so it must outlive the relay and its queued tasks, and a
// later change of seen.current is visible to them.
HostEventRelay::Target target(Seen& seen) {
  return {[&seen] { return seen.current; },
          [&seen](const ffi::HostEvent& e) { seen.events.push_back(ffi::event_name(e)); },
          [&seen](std::int64_t generation, std::int32_t code) {
            seen.events.push_back("exited " + std::to_string(generation) + " " + std::to_string(code));
          }};
}

TEST(HostEventRelay, EventsReachTheMainThreadOnlyForTheNewestGenerationButExitedAlways) {
  test::VirtualExecutor executor;
  auto port = std::make_shared<MainThreadPort>(executor);
  Seen seen;
  HostEventRelay relay(1, port, target(seen));
  relay.onEvent(host_event::connected{"/w"});
  EXPECT_TRUE(seen.events.empty()) << "delivered on the main thread, later";
  executor.run_ready();
  seen.current = 2;  // a newer host started meanwhile
  relay.onEvent(host_event::connected{"/w"});
  relay.onEvent(host_event::exited{3});
  executor.run_ready();
  // The second connected is dropped because the relay's generation 1 is no longer the current 2,
  // yet exited still arrives, with the relay's own generation 1 and code 3.
  EXPECT_EQ(seen.events, (std::vector<std::string>{"connected", "exited 1 3"}));
}

TEST(HostEventRelay, AClosedPortDropsQueuedAndLaterEvents) {
  test::VirtualExecutor executor;
  auto port = std::make_shared<MainThreadPort>(executor);
  Seen seen;
  HostEventRelay relay(1, port, target(seen));
  relay.onEvent(host_event::connected{"/w"});
  port->close();
  relay.onEvent(host_event::exited{0});
  executor.run_ready();
  port.reset();
  relay.onEvent(host_event::exited{0});
  EXPECT_TRUE(seen.events.empty());
}

// A main thread that cannot take work: the relay must not throw into the host's event thread.
struct RefusingExecutor : Executor {
  void post(Task) override { throw std::runtime_error("queue full"); }
  void post_after(std::chrono::milliseconds, Task) override { throw std::runtime_error("queue full"); }
  Clock::time_point now() const override { return Clock::now(); }
};

TEST(HostEventRelay, NeverThrowsIntoTheHost) {
  RefusingExecutor executor;
  auto port = std::make_shared<MainThreadPort>(executor);
  Seen seen;
  HostEventRelay relay(1, port, target(seen));
  // exited is delivered whatever the generation, so the relay cannot avoid the throwing post() by
  // dropping the event as outdated.
  EXPECT_NO_THROW(relay.onEvent(host_event::exited{0}));
}

}  // namespace
}  // namespace qvn::app
