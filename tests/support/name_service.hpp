#pragma once
// A name service for tests, in force for the whole process while it lives (it replaces the
// resolver of name_lookup): scripted names answer at once with their addresses, stalled names
// block until the service is released or goes away, and every other name is not found. No query
// leaves the machine.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conn/name_lookup.hpp"

namespace qvn::test {

// How long a stalled name holds its lookup at most.
inline constexpr std::chrono::seconds kStallLimit{60};

class NameService {
 public:
  NameService();
  // Releases the stalled lookups, then puts the previous resolver back.
  ~NameService();
  NameService(const NameService&) = delete;
  NameService& operator=(const NameService&) = delete;

  // The name resolves to these addresses, in this order.
  void answer(const std::string& name, const std::vector<std::string>& addresses);
  // A lookup of the name blocks until release() (at most kStallLimit), then is not found.
  void stall(const std::string& name);
  void release();

  // Lookups of any name that have begun, and that have returned, so far.
  int started() const;
  int finished() const;
  // Waits until `count` lookups have returned; false when that did not happen in time.
  bool wait_finished(int count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::optional<name_lookup::ScopedResolver> in_force_;
};

}  // namespace qvn::test
