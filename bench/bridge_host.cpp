// The real bridge of the road benchmarks: a whole host started through the library interface and
// connected to one folder, serving the benchmark's service until its standard input closes. With
// --browser the host drives its own shared local browser, chosen and launched from its
// environment (QVN_BRIDGE_CHROME, QVN_BRIDGE_BROWSER_HEADLESS).
//
//   qvn_bench_bridge_host [--browser] SERVER_URL FOLDER KEY [FOLDER...]
// Folders after the key are connected as well, each on a connection of its own.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "ffi/bridge_host.hpp"

namespace {

// Events only matter when the host fails to start or ends.
class QuietListener : public qvn::ffi::HostListener {
 public:
  void onEvent(qvn::ffi::HostEvent event) override {
    if (const auto* e = std::get_if<qvn::host_event::exited>(&event)) {
      std::cerr << "host exited " << e->code << std::endl;
      std::_Exit(e->code == 0 ? 0 : 1);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bool browser = argc >= 2 && std::string_view(argv[1]) == "--browser";
  char** const args = argv + (browser ? 2 : 1);
  const int count = argc - (browser ? 2 : 1);
  if (count < 3) {
    std::cerr << "usage: qvn_bench_bridge_host [--browser] SERVER_URL FOLDER KEY [FOLDER...]\n";
    return 2;
  }
  auto host = qvn::ffi::BridgeHost::start({args[0], browser}, args[2], std::make_shared<QuietListener>());
  if (!host) {
    std::cerr << "host did not start\n";
    return 1;
  }
  if (!host->connect(args[1])) return 1;
  for (int i = 3; i < count; ++i)
    if (!host->connect(args[i])) return 1;
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  // The host closes what it started (the browser too) before it reports `exited`, which ends
  // this process.
  host->shutdown();
  ::pause();
  return 0;
}
