#include "browser/chrome.hpp"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/utf.hpp"
#include "core/js/js_text.hpp"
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

Expected<bool> prepare_profile(const std::string& profile) {
  std::error_code ec;
  std::filesystem::create_directories(profile, ec);
  if (ec) return unexpected(node_error::format(ec, "mkdir", profile));
  // A browser still running on the profile keeps it locked: a second one would hand its page to
  // the first and exit, and removing the first one's endpoint file would hide it from the reuse
  // probe for good. Leave both alone.
  if (profile_lock_holder(profile)) return unexpected(std::string(kExitedAtStart));
  const std::string port_file = node_path::join({profile, "DevToolsActivePort"});
  if (::unlink(port_file.c_str()) != 0 && errno != ENOENT) {
    return unexpected(node_error::format(errno, "rm", port_file));
  }
  return true;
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

std::vector<std::string> launch_args(const std::string& profile, bool headless) {
  std::vector<std::string> args{"--remote-debugging-port=0", "--user-data-dir=" + profile,
                                "--profile-directory=Default", "--no-first-run", "--no-default-browser-check"};
  if (headless) args.emplace_back("--headless=new");
  args.emplace_back("about:blank");
  return args;
}

std::optional<std::string> read_devtools_endpoint(const std::string& profile) {
  std::ifstream in(node_path::join({profile, "DevToolsActivePort"}), std::ios::binary);
  if (!in) return std::nullopt;
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  const std::string text = utf::sanitize_utf8(raw);
  const auto nl = text.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  const std::string_view port = js_text::js_trim(std::string_view(text).substr(0, nl));
  const std::string_view rest = std::string_view(text).substr(nl + 1);
  const std::string_view path = js_text::js_trim(rest.substr(0, rest.find('\n')));
  if (!all_digits(port) || path.empty() || path.front() != '/') return std::nullopt;
  return "ws://127.0.0.1:" + std::string(port) + std::string(path);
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
  if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return std::nullopt;
  return pid;
}

asio::awaitable<Expected<Launched>> launch_chrome(std::string profile, BrowserEnv env, LaunchTimings timings) {
  const auto program = find_chrome(env);
  if (!program) co_return unexpected(std::string(kNotFound));
  if (auto ready = prepare_profile(profile); !ready) co_return unexpected(ready.error());

  Command command;
  command.program = *program;
  command.args = launch_args(profile, env.headless);
  command.env = current_environment();
  command.in = command.out = command.err = Stdio::Null;
  auto spawned = proc::spawn(std::move(command));
  if (auto* error = std::get_if<std::error_code>(&spawned)) {
    // The reason itself, not a guess about the profile.
    co_return unexpected("Chrome 을 시작하지 못했습니다 — " + node_error::format(*error, "spawn", *program));
  }
  Child child = std::move(std::get<Child>(spawned));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timings.endpoint_wait_ms);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) co_return unexpected(std::string(kPortTimeout));
    if (auto endpoint = read_devtools_endpoint(profile)) co_return Launched{std::move(child), std::move(*endpoint)};
    if (child.try_wait()) co_return unexpected(std::string(kExitedAtStart));
    pause.expires_after(std::chrono::milliseconds(timings.poll_ms));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace qvn::chrome
