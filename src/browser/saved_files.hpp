#pragma once
// Files the browser writes into the working folder (screenshots). The folder is the one the
// request's dispatch checked, held by its descriptor: the name is placed beneath that descriptor
// by the folder-scope rules, never by looking the folder's path up again, and checked against the
// protected git paths, first by its path and again by the real path of the folder it lands in. The bytes go to a temporary file beside
// the target that is then renamed over it: a failed write never leaves a truncated file, and a
// final link at the target is replaced, never followed (nor is a hard link written through).
// Folders on the way are not created.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "base/expected.hpp"
#include "core/fs/folder.hpp"
#include "core/fs/git_guard.hpp"
#include "core/fs/timed_fs.hpp"

namespace qvn {

class BridgeCore;

// The artifact callback of a run: (file name, bytes) to nothing or an error text.
using ArtifactSaver =
    std::function<boost::asio::awaitable<Expected<std::monostate>>(std::string name, std::string bytes)>;

namespace saved_files {

inline constexpr std::string_view kLabel = "screenshot";

// Writes `bytes` as `name` inside `folder`, beneath its descriptor. Blocking.
Expected<std::monostate> write(const GitGuard& guard, const Folder& folder, std::string_view name,
                               std::string_view bytes);

// The callback for a working folder, through the folder's general gate under "screenshot".
ArtifactSaver save_file(GitGuard guard, Folder folder, FsGate gate);
// The same with the core's git guard and general gate.
ArtifactSaver save_file(const BridgeCore& core, Folder folder);

}  // namespace saved_files
}  // namespace qvn
