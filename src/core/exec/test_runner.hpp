#pragma once
// Which test runner a folder uses: "npm", "pytest", "go" or "none". Detection only looks for
// marker files and, for Python, checks with one short python3 run that pytest can be imported;
// it never runs tests.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "core/exec/tool_env.hpp"
#include "core/tool_output.hpp"

namespace qvn {

class ExecState;
class FsGate;

namespace test_runner {

// Which runners the folder's files point to, each decided on its own.
struct Markers {
  bool npm = false;
  bool pytest = false;
  bool go = false;
  friend bool operator==(const Markers&, const Markers&) = default;
};

inline constexpr std::string_view kGateLabel = "test_runner";
// Config files larger than this, or that are not regular files, say nothing.
inline constexpr std::size_t kConfigMax = 1048576;
inline constexpr std::uint64_t kProbeTimeoutMs = 5000;
// Exits 0 when pytest can be imported (the user's own site folder included).
inline constexpr std::string_view kProbeScript =
    "import importlib.util,site,sys; sys.path.append(site.getusersitepackages()); "
    "sys.exit(0 if importlib.util.find_spec('pytest') else 1)";

// Reads only the file system; unreadable or malformed files make their marker false.
Markers markers(std::string_view folder);

// Whether folder/file, a regular file of at most kConfigMax bytes, contains marker.
bool has_pytest_marker(std::string_view folder, std::string_view file, std::string_view marker);

// The runner name, or the text of a gate time-out, a sandbox refusal or a probe that could not
// be started.
boost::asio::awaitable<Expected<std::string>> detect(std::string folder, ToolEnv env, const FsGate& gate);

// The whole `test_runner` request: needs the execution state (null: refused), confines `path` to
// base, and detects with the tools of the connected folder root.
boost::asio::awaitable<BridgeResult> route(const FsGate& gate, std::shared_ptr<ExecState> exec, std::string root,
                                           std::string base, std::optional<std::string> path);

}  // namespace test_runner
}  // namespace qvn
