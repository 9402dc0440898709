#pragma once
// The application's receiver of a host's events.

#include "ffi/records.hpp"

namespace qvn::ffi {

// Called only on the host's thread "qvn-ffi-events", one event at a time in the order the host
// emitted them; a later event waits until the call returns. An exception from `onEvent` is the
// listener's failure: it counts as an internal fault, every running host is stopped and this
// host delivers nothing more (its `exited` included). The host releases its reference to the
// listener when its event thread ends.
class HostListener {
 public:
  virtual ~HostListener() = default;
  virtual void onEvent(HostEvent event) = 0;
};

}  // namespace qvn::ffi
