#include "browser/chrome.hpp"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "browser/downloads.hpp"
#include "core/js/node_error.hpp"
#include "core/js/node_path.hpp"

extern char** environ;

namespace qvn::chrome {
namespace {

namespace asio = boost::asio;

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The browser gets this process's environment (its display, its locale).
std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view item(*entry);
    const auto eq = item.find('=');
    if (eq != std::string_view::npos && eq > 0) env.emplace(item.substr(0, eq), item.substr(eq + 1));
  }
  return env;
}

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// Whether the process runs (a zombie, ended but not yet reaped, does not).
bool running(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

std::vector<std::string> command_line(const std::filesystem::path& proc_dir) {
  std::ifstream in(proc_dir / "cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

bool is_our_browser(const std::vector<std::string>& args, const std::string& profile) {
  bool names_profile = false;
  bool names_pipe = false;
  for (const auto& arg : args) {
    if (arg.starts_with("--type=")) return false;  // a renderer, the GPU process, ...
    names_profile = names_profile || arg == "--user-data-dir=" + profile;
    names_pipe = names_pipe || arg == "--remote-debugging-pipe";
  }
  return names_profile && names_pipe;
}

bool has_ended(const UniqueFd& handle, int wait_ms) {
  pollfd ended{handle.get(), POLLIN, 0};
  return ::poll(&ended, 1, wait_ms) > 0;
}

// Ends one browser left on the profile: SIGTERM, then SIGKILL once the wait is over. The process
// is held through a descriptor, so a reused process id is never signalled.
asio::awaitable<void> end_leftover(pid_t pid, std::string profile, LaunchTimings timings) {
  const UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!handle.valid()) co_return;
  if (!is_our_browser(command_line("/proc/" + std::to_string(pid)), profile)) co_return;
  ::syscall(SYS_pidfd_send_signal, handle.get(), SIGTERM, nullptr, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timings.leftover_wait_ms);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!has_ended(handle, 0)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::syscall(SYS_pidfd_send_signal, handle.get(), SIGKILL, nullptr, 0);
      has_ended(handle, 1000);
      co_return;
    }
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<Expected<bool>> prepare_profile(std::string profile, LaunchTimings timings) {
  std::error_code ec;
  std::filesystem::create_directories(profile, ec);
  if (ec) co_return unexpected(node_error::format(ec, "mkdir", profile));
  for (const pid_t pid : leftover_browsers(profile)) co_await end_leftover(pid, profile, timings);
  // Any other browser on the profile keeps it: a second one would hand its page to the first and
  // exit. Leave it alone and say so.
  if (const auto holder = profile_lock_holder(profile)) {
    co_return unexpected(std::string(kProfileInUse) + std::to_string(*holder) + kProfileInUseEnd);
  }
  co_return true;
}

// Asks the browser once (id 0, which the client never uses) and waits for the answer: true when
// it answered, false when it ended first.
asio::awaitable<Expected<bool>> first_answer(Child& child, const CdpPipe& pipe, LaunchTimings timings) {
  static constexpr char kProbe[] = "{\"id\":0,\"method\":\"Browser.getVersion\",\"params\":{}}";
  if (::send(pipe.to_browser.get(), kProbe, sizeof kProbe, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kProbe)) {
    co_return false;  // the text with its NUL end
  }
  const int flags = ::fcntl(pipe.from_browser.get(), F_GETFL);
  ::fcntl(pipe.from_browser.get(), F_SETFL, flags | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timings.ready_wait_ms);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe.from_browser.get(), buffer, sizeof buffer);
    if (n > 0 && std::string_view(buffer, static_cast<std::size_t>(n)).find('\0') != std::string_view::npos) {
      co_return true;  // the answer's end: nothing else is on its way
    }
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) co_return false;
    if (n < 0 && child.try_wait()) co_return false;
    if (std::chrono::steady_clock::now() >= deadline) co_return unexpected(std::string(kPortTimeout));
    if (n > 0) continue;
    pause.expires_after(std::chrono::milliseconds(timings.poll_ms));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace

std::vector<std::string> candidates(const BrowserEnv& env) {
  if (env.os == "darwin") {
    return {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
            node_path::join({env.home, "Applications/Google Chrome.app/Contents/MacOS/Google Chrome"}),
            "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
            "/Applications/Chromium.app/Contents/MacOS/Chromium"};
  }
  if (env.os == "win32") {
    std::vector<std::string> out;
    for (const auto& folder : env.program_folders) {
      out.push_back(node_path::join({folder, "Google", "Chrome", "Application", "chrome.exe"}));
      out.push_back(node_path::join({folder, "Microsoft", "Edge", "Application", "msedge.exe"}));
    }
    return out;
  }
  return {"/usr/bin/google-chrome", "/usr/bin/google-chrome-stable", "/usr/bin/chromium", "/usr/bin/chromium-browser"};
}

std::optional<std::string> find_chrome(const BrowserEnv& env) {
  if (env.chrome && !env.chrome->empty()) {
    if (exists(*env.chrome)) return env.chrome;
    return std::nullopt;
  }
  for (auto& path : candidates(env)) {
    if (exists(path)) return path;
  }
  return std::nullopt;
}

std::string temp_folder(const std::string& profile) { return profile + "-tmp"; }

std::string crash_folder(const std::string& profile) { return profile + "-crash"; }

std::vector<std::string> launch_args(const std::string& profile, bool headless) {
  std::vector<std::string> args{"--remote-debugging-pipe", "--user-data-dir=" + profile,
                                "--profile-directory=Default", "--no-first-run", "--no-default-browser-check"};
  if (headless) args.emplace_back("--headless=new");
  args.emplace_back("about:blank");
  return args;
}

std::optional<pid_t> profile_lock_holder(const std::string& profile) {
  // Chromium's lock is a symbolic link whose target is "HOSTNAME-PID".
  std::error_code ec;
  const auto target = std::filesystem::read_symlink(node_path::join({profile, "SingletonLock"}), ec).string();
  const auto dash = target.rfind('-');
  if (ec || dash == std::string::npos || target.substr(0, dash) != host_name()) return std::nullopt;
  const std::string pid_text = target.substr(dash + 1);
  if (!all_digits(pid_text) || pid_text.size() > 9) return std::nullopt;
  const auto pid = static_cast<pid_t>(std::stol(pid_text));
  if (pid <= 0 || !running(pid)) return std::nullopt;
  return pid;
}

std::vector<pid_t> leftover_browsers(const std::string& profile) {
  std::vector<pid_t> out;
  std::error_code ec;
  const uid_t me = ::geteuid();
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!all_digits(name) || name.size() > 9) continue;
    struct stat st{};
    if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != me) continue;  // ended meanwhile, or another user's
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (pid != ::getpid() && is_our_browser(command_line(it->path()), profile) && running(pid)) out.push_back(pid);
  }
  return out;
}

asio::awaitable<Expected<Launched>> launch_chrome(std::string profile, BrowserEnv env, LaunchTimings timings) {
  const auto program = find_chrome(env);
  if (!program) co_return unexpected(std::string(kNotFound));
  auto preparing = prepare_profile(profile, timings);
  if (auto ready = co_await std::move(preparing); !ready) co_return unexpected(ready.error());

  auto pipes = cdp::make_pipes();
  if (!pipes) co_return unexpected("Chrome 을 시작하지 못했습니다 — " + node_error::format(pipes.error(), "pipe", *program));
  Command command;
  command.program = *program;
  command.args = launch_args(profile, env.headless);
  command.env = current_environment();
  // The browser's own sockets and temporary files (its process-singleton socket among them) go
  // into a private folder beside the profile, not into a /tmp that commands share. The browser
  // runs in that folder and is told it through its own working folder: a socket's path has room
  // for about a hundred bytes, which a path below the home folder can exceed.
  const std::string own_tmp = temp_folder(profile);
  if (const auto ec = downloads::mkdir_private(own_tmp)) co_return unexpected(node_error::format(ec, "mkdir", own_tmp));
  command.cwd = own_tmp;
  command.env["TMPDIR"] = "/proc/self/cwd";
  // The one setting that moves the crash database (the user-data folder does not).
  const std::string crashes = crash_folder(profile);
  if (const auto ec = downloads::mkdir_private(crashes)) co_return unexpected(node_error::format(ec, "mkdir", crashes));
  command.env["BREAKPAD_DUMP_LOCATION"] = crashes;
  command.in = command.out = command.err = Stdio::Null;
  command.pass_fds = {pipes->browser_reads.get(), pipes->browser_writes.get()};
  auto spawned = proc::spawn(std::move(command));
  // Only the browser holds its ends now, so its end is seen as the end of the stream.
  pipes->browser_reads.reset();
  pipes->browser_writes.reset();
  if (auto* error = std::get_if<std::error_code>(&spawned)) {
    // The reason itself, not a guess about the profile.
    co_return unexpected("Chrome 을 시작하지 못했습니다 — " + node_error::format(*error, "spawn", *program));
  }
  Child child = std::move(std::get<Child>(spawned));
  CdpPipe pipe = std::move(pipes->ours);
  auto answering = first_answer(child, pipe, timings);
  auto answered = co_await std::move(answering);
  if (!answered) co_return unexpected(std::move(answered.error()));
  if (!*answered) co_return unexpected(std::string(kExitedAtStart));
  co_return Launched{std::move(child), std::move(pipe)};
}

}  // namespace qvn::chrome
