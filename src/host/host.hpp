#pragma once
// One host's settings, read once from the environment snapshot when the host starts and shared
// read-only by the host loop and every folder's callbacks; plus the small lookups the host makes
// of its machine (support folder, environment, host name).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/expected.hpp"
#include "conn/device_id.hpp"
#include "core/browser_env.hpp"
#include "core/exec/exec_env.hpp"
#include "core/exec/exec_types.hpp"

namespace qvn {

class BlockingPool;
class BridgeCore;
namespace cached_read {
class OpenFiles;
}

using HostEnv = EnvPairs;

// What a folder's tool core reports back to its host.
struct CoreCallbacks {
  std::function<boost::asio::awaitable<ConfirmAnswer>(ConfirmRequest)> confirm;
  std::function<void()> approvals_changed;
  std::function<void(std::optional<std::string>)> task_end;
};

// The browser's place and settings; present only when the application enabled the browser.
struct HostBrowser {
  std::string profile_dir;
  BrowserEnv env;
};

struct Host {
  static constexpr std::uint64_t kCommandTimeoutMs = 120000;

  std::string home;
  std::string support_dir;
  DeviceIdentity identity;
  HostEnv env;
  std::optional<HostBrowser> browser;
  std::uint64_t fs_ms = 15000;
  std::uint64_t code_nav_ms = 15000;
  std::uint64_t diag_ms = 15000;
  bool sandbox = true;
  bool auto_approve = false;
  std::uint8_t platform = 0;
  // The read descriptors kept for every folder of this host (core/fs/cached_read.hpp); null:
  // each core keeps its own.
  std::shared_ptr<cached_read::OpenFiles> open_files;

  // Reads the switches and timeouts from `env`; never fails.
  static Host create(std::string home, const std::filesystem::path& support_dir, DeviceIdentity identity,
                     bool browser, HostEnv env);

  // The tool core of one folder (its real path) with this host's execution settings, or the
  // reason it cannot be made. The pool must outlive the core. (roots.cpp)
  Expected<std::shared_ptr<const BridgeCore>> build_core(const std::string& folder, BlockingPool& pool,
                                                         CoreCallbacks callbacks) const;
};

namespace host {

// home/Library/Application Support/QuorvaneCompanion
std::filesystem::path support_dir(const std::string& home);

// The process environment in its own order; pairs whose name or value is not UTF-8 are left out.
HostEnv env_snapshot();

// The machine's name as `program` (normally /bin/hostname) prints it within 2 s, trimmed; when the
// program cannot be started at all, the kernel's host name; "localhost" when neither gives one.
boost::asio::awaitable<std::string> hostname(std::string program = "/bin/hostname");

}  // namespace host
}  // namespace qvn
