#pragma once
// Confines the paths a tool request names to a base folder (the connected folder, or the working
// folder chosen inside it). A path is refused when its text leaves the base, and when the
// nearest part of it that exists leads, through symbolic links, out of the base's real location.
// The checks touch the disk and run inside the file-system gate.

#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "core/fs/folder.hpp"

namespace qvn::scope {

inline constexpr std::string_view kOutsideText = "폴더 스코프 밖 경로 거부: ";
inline constexpr std::string_view kEscapeText = "심링크 스코프 탈출 거부: ";

// The requested path as the refusals show it: "undefined" when absent.
std::string shown(std::optional<std::string_view> requested);

// `requested` resolved against `base` (an absent or empty path means the base itself), or the
// refusal when the result does not lie inside the base by its text.
Expected<std::string> lexical_resolve(std::string_view base, std::optional<std::string_view> requested);

// The canonical path (links, "." and ".." resolved; invalid UTF-8 replaced by U+FFFD), or the
// Node-style text of the failure with the system call "realpath".
Expected<std::string> realpath(std::string_view path);

// The lexically resolved path (links inside the folder stay in it), or a refusal: outside the
// base by text, leading out of the base's real location, or a real path that cannot be found.
Expected<std::string> safe_from(std::string_view base, std::optional<std::string_view> requested);

// The same check made from the folder's descriptor: the nearest existing entry is looked up below
// the descriptor (never by the folder's path text) and compared with where the folder lies now.
Expected<std::string> safe_at(const Folder& base, std::optional<std::string_view> requested);

}  // namespace qvn::scope
