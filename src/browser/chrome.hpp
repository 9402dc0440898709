#pragma once
// The local Chrome-family browser: where its executable is, and how it is started on the dedicated
// profile with its DevTools protocol on a pair of pipes (--remote-debugging-pipe). No port is
// opened: a DevTools port would let any local process (another user, a sandboxed command) drive
// the browser and through it read and write the user's files.
//
// Before a launch, a browser that an ended host left running on the profile (same user, its
// command line naming the profile and the pipe) is ended; a profile held by any other browser is
// refused with a text that says so.

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "browser/cdp.hpp"
#include "core/browser_env.hpp"
#include "core/exec/proc.hpp"

namespace qvn {

// A browser this process started: the child (killed when dropped) and this side's pipe ends,
// over which the browser has already answered once.
struct Launched {
  Child child;
  CdpPipe pipe;
};

namespace chrome {

inline constexpr const char* kNotFound =
    "Chrome 을 찾지 못했습니다 — Google Chrome 을 설치하거나 QVN_BRIDGE_CHROME 에 실행 파일 경로를 지정하세요";
inline constexpr const char* kExitedAtStart =
    "Chrome 이 시작 직후 종료됐습니다 — 같은 전용 프로필을 쓰는 Chrome 이 이미 떠 있을 수 있습니다";
inline constexpr const char* kPortTimeout = "Chrome 디버깅 포트가 열리지 않았습니다(시간 초과)";
// Followed by the holder's process id and kProfileInUseEnd.
inline constexpr const char* kProfileInUse = "전용 브라우저 프로필을 다른 Chrome 이 쓰고 있습니다(pid ";
inline constexpr const char* kProfileInUseEnd = ") — 그 Chrome 을 닫은 뒤 다시 시도하세요";

// How long a launch waits for the browser's first answer and how often it looks; how long a
// browser left on the profile gets to end after SIGTERM before it is killed.
struct LaunchTimings {
  std::uint64_t ready_wait_ms = 20000;
  std::uint64_t poll_ms = 100;
  std::uint64_t leftover_wait_ms = 5000;
};

// The executables to try, by operating system ("darwin", "win32", anything else).
std::vector<std::string> candidates(const BrowserEnv& env);

// The override when it names an existing entry (and then nothing else), else the first candidate
// that exists.
std::optional<std::string> find_chrome(const BrowserEnv& env);

// The browser's private temporary folder (0700), beside the profile: its TMPDIR.
std::string temp_folder(const std::string& profile);
// The browser's private folder (0700) for its crash reports, beside the profile. Left to itself,
// Chromium keeps them under ~/.config, where commands can list and read what a crashed page held.
std::string crash_folder(const std::string& profile);

std::vector<std::string> launch_args(const std::string& profile, bool headless);

// The running process that holds the profile's lock (a browser running on it), or nothing.
std::optional<pid_t> profile_lock_holder(const std::string& profile);

// Browser processes of this user that a host of ours started on the profile: their command line
// names the profile and the pipe, and they are not one of a browser's helper processes.
std::vector<pid_t> leftover_browsers(const std::string& profile);

// Starts the browser on the profile and waits for its first answer on the pipe.
boost::asio::awaitable<Expected<Launched>> launch_chrome(std::string profile, BrowserEnv env,
                                                         LaunchTimings timings = {});

}  // namespace chrome
}  // namespace qvn
