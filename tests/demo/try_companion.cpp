// Shows the companion at work without the real service: starts the project's fake bridge service
// on 127.0.0.1, starts the real qvn-companion in a temporary home folder with a temporary project
// folder, sends it tool requests as the service would, and prints what happened.
//
// Run by scripts/try (which provides a virtual desktop when there is none). Exit status 0 when
// every step worked.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/companion_run.hpp"
#include "support/fake_bridge.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using qvn::test::FakeBridge;

constexpr const char* kKey = "try-it-key";

// The text of a result for a reader: each field on a line of its own, long texts shortened and
// their lines indented.
std::string summary(const json& result) {
  std::string out;
  for (const auto& [field, member] : result.items()) {
    std::string value = member.is_string() ? member.get<std::string>() : member.dump();
    if (value.size() > 400) value = value.substr(0, 400) + "…";
    while (!value.empty() && value.back() == '\n') value.pop_back();
    std::string indented;
    for (const char c : value) {
      indented += c;
      if (c == '\n') indented += "        ";
    }
    out += "\n      ";
    out += field;
    out += ": ";
    out += indented;
  }
  return out;
}

bool ask(FakeBridge& service, int& number, json request, const std::string& what) {
  request["reqId"] = "try-" + std::to_string(++number);
  std::cout << "  -> " << what << "\n     request " << request.dump() << std::endl;
  service.send_exec(request);
  const auto reply = service.next_result(60s);
  if (!reply) {
    std::cout << "     no answer within 60 s" << std::endl;
    return false;
  }
  const json& result = (*reply)["result"];
  std::cout << "  <- answer" << summary(result) << std::endl;
  return result.value("ok", false);
}

}  // namespace

int main() {
  const qvn::test::TempDir work;
  const fs::path folder = work / "project";
  work.write("project/notes.txt", "Notes of a small project.\nTODO: greet the agent\n");
  work.write("project/src/main.py", "print('hello from the project')\n");

  FakeBridge service{std::string(kKey)};
  std::cout << "Fake bridge service listening on " << service.http_url() << "\n"
            << "Temporary project folder: " << folder.string() << "\n"
            << "Starting " << qvn::test::companion_executable().string() << " with that address, the key \""
            << kKey << "\" (QVN_COMPANION_API_KEY) and the folder (QVN_COMPANION_FOLDER)." << std::endl;
  // Commands run without the confirmation dialog here, since nobody is at this desktop to answer.
  qvn::test::ChildProcess companion = qvn::test::start_companion(
      {work / "home", service.http_url(), kKey, folder, {"QVN_BRIDGE_AUTO_APPROVE=1"}});

  if (!service.wait_hello(0, 60s)) {
    std::cout << "The companion did not connect within 60 s. Its output:" << std::endl;
    while (const auto line = companion.read_line(100ms)) std::cout << "  | " << *line << std::endl;
    return 1;
  }
  const json hello = *service.session(0).hello;
  std::cout << "The companion connected the folder as \"" << hello.value("label", "") << "\", offering "
            << hello.value("capabilities", json::array()).dump() << std::endl;

  int number = 0;
  bool ok = true;
  ok &= ask(service, number, {{"kind", "list"}, {"path", "."}}, "list the folder");
  ok &= ask(service, number, {{"kind", "read"}, {"path", "notes.txt"}}, "read notes.txt");
  ok &= ask(service, number, {{"kind", "write"}, {"path", "greeting.txt"}, {"contentB64", "SGVsbG8sIGFnZW50IQo="}},
            "write greeting.txt (\"Hello, agent!\")");
  ok &= ask(service, number, {{"kind", "code_nav"}, {"op", "grep"}, {"pattern", "hello|TODO"}},
            "search the code for /hello|TODO/");
  ok &= ask(service, number, {{"kind", "exec"}, {"command", "cat greeting.txt && python3 src/main.py"}},
            "run a shell command in the sandbox");
  ok &= ask(service, number, {{"kind", "read"}, {"path", "../outside.txt"}},
            "read a file outside the folder (refused)") == false;

  std::cout << "Sending SIGTERM to the companion…" << std::endl;
  const auto status = companion.stop(SIGTERM, 20s);
  std::cout << (status ? "The companion ended with status " + std::to_string(*status) : "The companion did not end")
            << (service.wait_ended(0, 5s) && service.session(0).client_closed ? ", after closing its session." : ".")
            << std::endl;
  ok &= status == 0;
  std::cout << (ok ? "Everything worked." : "Something went wrong; see above.") << std::endl;
  return ok ? 0 : 1;
}
