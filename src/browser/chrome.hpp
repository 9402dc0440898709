#pragma once
// The local Chrome-family browser: where its executable is, how it is started on the dedicated
// profile with its remote debugging port, and how its DevTools endpoint is read back from the
// profile's DevToolsActivePort file.

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "core/browser_env.hpp"
#include "core/exec/proc.hpp"

namespace qvn {

// A browser this process started: the child (killed when dropped) and its DevTools endpoint.
struct Launched {
  Child child;
  std::string endpoint;
};

namespace chrome {

inline constexpr const char* kNotFound =
    "Chrome 을 찾지 못했습니다 — Google Chrome 을 설치하거나 QVN_BRIDGE_CHROME 에 실행 파일 경로를 지정하세요";
inline constexpr const char* kExitedAtStart =
    "Chrome 이 시작 직후 종료됐습니다 — 같은 전용 프로필을 쓰는 Chrome 이 이미 떠 있을 수 있습니다";
inline constexpr const char* kPortTimeout = "Chrome 디버깅 포트가 열리지 않았습니다(시간 초과)";

// How long a launch waits for the endpoint and how often it looks.
struct LaunchTimings {
  std::uint64_t endpoint_wait_ms = 20000;
  std::uint64_t poll_ms = 100;
};

// The executables to try, by operating system ("darwin", "win32", anything else).
std::vector<std::string> candidates(const BrowserEnv& env);

// The override when it names an existing entry (and then nothing else), else the first candidate
// that exists.
std::optional<std::string> find_chrome(const BrowserEnv& env);

std::vector<std::string> launch_args(const std::string& profile, bool headless);

// "ws://127.0.0.1:PORT/PATH" from DevToolsActivePort (port line, path line; each trimmed), or
// nothing.
std::optional<std::string> read_devtools_endpoint(const std::string& profile);

// The process that holds the profile's lock (a browser running on it), or nothing.
std::optional<pid_t> profile_lock_holder(const std::string& profile);

// Starts the browser on the profile and waits for its endpoint.
boost::asio::awaitable<Expected<Launched>> launch_chrome(std::string profile, BrowserEnv env,
                                                         LaunchTimings timings = {});

}  // namespace chrome
}  // namespace qvn
