/*
 * Runs a small python3 web server as a child process and learns its port from the line it prints.
 */
#include "support/update_server.hpp"

namespace qvn::test {

UpdateServer::UpdateServer(const std::filesystem::path& root)
    : child_({"/usr/bin/python3", "-u", "-c",
              "import http.server, functools, sys\n"
              "class Quiet(http.server.SimpleHTTPRequestHandler):\n"
              "    def log_message(self, *args): pass\n"
              "handler = functools.partial(Quiet, directory=sys.argv[1])\n"
              "server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)\n"
              "print(server.server_address[1], flush=True)\n"
              "server.serve_forever()\n",
              root.string()}) {
  // Port 0 lets the kernel choose a free one. The socket already listens when the line arrives, so
  // requests may follow at once.
  if (const auto line = child_.read_line()) port_ = std::stoi(*line);
}

std::string UpdateServer::address() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace qvn::test
