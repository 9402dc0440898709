// The real bridge of the read benchmark: a whole host started through the library interface,
// connected to one folder, serving the benchmark's service until its standard input closes.
//
//   qvn_read_road_host SERVER_URL FOLDER KEY
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "ffi/bridge_host.hpp"

namespace {

// Events only matter when the host fails to start or ends early.
class QuietListener : public qvn::ffi::HostListener {
 public:
  void onEvent(qvn::ffi::HostEvent event) override {
    if (const auto* e = std::get_if<qvn::host_event::exited>(&event)) {
      std::cerr << "host exited " << e->code << std::endl;
      std::_Exit(1);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: qvn_read_road_host SERVER_URL FOLDER KEY\n";
    return 2;
  }
  auto host = qvn::ffi::BridgeHost::start({argv[1], false}, argv[3], std::make_shared<QuietListener>());
  if (!host) {
    std::cerr << "host did not start\n";
    return 1;
  }
  if (!host->connect(argv[2])) return 1;
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  host->shutdown();
  return 0;
}
