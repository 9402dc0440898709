// A host with 20 connected folders on the fake bridge service, left idle: reports the process's
// resident memory and its threads (the fake service runs in this process too, so its share is
// included; its threads are counted apart as the baseline taken before the host starts).
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "host/app.hpp"
#include "host/serve.hpp"
#include "support/event_log.hpp"
#include "support/fake_bridge.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

long status_field(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = -1;
  while (in >> key) {
    if (key == name + ":") {
      in >> value;
      return value;
    }
    std::getline(in, key);
  }
  return value;
}

std::size_t thread_count() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory() ? 1 : 0;
  return n;
}

}  // namespace

int main() {
  constexpr int kFolders = 20;
  qvn::test::TempDir home, work;
  qvn::test::FakeBridge bridge(std::string("bench-key"));
  qvn::test::EventLog log;
  const auto hostname = work.write("hostname", "#!/bin/sh\necho bench\n");
  ::chmod(hostname.c_str(), 0755);

  const long rss_before = status_field("VmRSS");
  const std::size_t threads_before = thread_count();

  auto [tx, rx] = qvn::serve::channel();
  tx.send(qvn::host_command::SetKey{"bench-key"});
  for (int i = 0; i < kFolders; ++i) {
    const auto folder = work / ("folder-" + std::to_string(i));
    std::filesystem::create_directories(folder);
    tx.send(qvn::host_command::Connect{folder.string()});
  }
  qvn::AppOptions options;
  options.hostname_program = hostname.string();
  qvn::serve::ServeArgs args{bridge.http_url(), home.str(), {{"QVN_BRIDGE_SANDBOX", "0"}}, false, log.emitter(), tx,
                             std::move(rx)};
  std::promise<int> done;
  auto exit_code = done.get_future();
  std::thread host([&] { done.set_value(qvn::serve::serve_with(std::move(args), options)); });

  for (int i = 0; i < kFolders; ++i) {
    if (!bridge.wait_hello(static_cast<std::size_t>(i), 20s)) {
      std::fprintf(stderr, "folder %d did not connect\n", i);
      break;
    }
  }
  // Idle: the sessions are open and the blocking pool's start-up work (preparation) has settled.
  std::this_thread::sleep_for(2s);
  const long rss_idle = status_field("VmRSS");
  const std::size_t threads_idle = thread_count();
  std::this_thread::sleep_for(10s);  // the blocking pool lets idle threads go after 10 s
  const std::size_t threads_settled = thread_count();
  const long rss_settled = status_field("VmRSS");

  tx.send(qvn::host_command::Shutdown{});
  host.join();
  std::printf("folders connected: %zu\n", bridge.session_count());
  std::printf("VmRSS before host: %ld kB, idle: %ld kB, after pool idle timeout: %ld kB\n", rss_before, rss_idle,
              rss_settled);
  std::printf("threads before host: %zu, idle: %zu (+%zu), after pool idle timeout: %zu (+%zu)\n", threads_before,
              threads_idle, threads_idle - threads_before, threads_settled, threads_settled - threads_before);
  std::printf("exit code: %d\n", exit_code.get());
  return 0;
}
