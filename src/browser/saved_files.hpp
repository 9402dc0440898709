#pragma once
// Files the browser writes into the working folder (screenshots). The name is placed inside the
// folder by the folder-scope rules and checked against the protected git paths, first by its path
// and again by the real path of the folder it lands in. The bytes go to a temporary file beside
// the target that is then renamed over it: a failed write never leaves a truncated file, and a
// final link at the target is replaced, never followed (nor is a hard link written through).
// Folders on the way are not created.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "base/expected.hpp"
#include "core/fs/git_guard.hpp"
#include "core/fs/timed_fs.hpp"

namespace qvn {

class BridgeCore;

// The artifact callback of a run: (file name, bytes) to nothing or an error text.
using ArtifactSaver =
    std::function<boost::asio::awaitable<Expected<std::monostate>>(std::string name, std::string bytes)>;

namespace saved_files {

inline constexpr std::string_view kLabel = "screenshot";

// Writes `bytes` as `name` inside `folder`. Blocking.
Expected<std::monostate> write(const GitGuard& guard, std::string_view folder, std::string_view name,
                               std::string_view bytes);

// The callback for a working folder, through the folder's general gate under "screenshot".
ArtifactSaver save_file(GitGuard guard, std::string folder, FsGate gate);
// The same with the core's git guard and general gate.
ArtifactSaver save_file(const BridgeCore& core, std::string folder);

}  // namespace saved_files
}  // namespace qvn
