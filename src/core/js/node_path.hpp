#pragma once
// Pure path functions with the results of Node.js's POSIX path module, so paths the tools
// compute and return follow the conventions the service expects. They never touch the file
// system, never read the process working directory and never fail. Only "/" and "." have a
// meaning; both are ASCII, so working on UTF-8 bytes gives the same results as Node.js's
// UTF-16 code units.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace qvn::node_path {

// Joins the non-empty parts with "/" and normalizes; no parts (or only empty ones) give ".".
std::string join(std::span<const std::string_view> parts);
std::string join(std::initializer_list<std::string_view> parts);

// `path` on top of `base`: an absolute path stands alone, an empty path gives the base. The
// result is normalized and has no trailing "/" (except "/" itself). The working directory never
// takes part, so a relative base gives a relative result.
std::string resolve(std::string_view base, std::string_view path);

// Collapses ".", ".." and repeated separators; keeps a trailing "/"; "" gives ".".
std::string normalize(std::string_view path);

// The path from `from` to `to` ("" when they are the same place). Both are meant to be
// absolute; a relative argument is taken as lying under the root.
std::string relative(std::string_view from, std::string_view to);

std::string dirname(std::string_view path);
std::string basename(std::string_view path);
// The extension of the last part with its dot, or "" (".profile" and ".." have none).
std::string extname(std::string_view path);

}  // namespace qvn::node_path
