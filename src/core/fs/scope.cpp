/*
 * Turns a requested path into an absolute one and refuses it if it leaves the base, first by text
 * and then by real location. Both full checks start with lexical_resolve, climb from the result to
 * the nearest entry that exists, and compare that entry's real path with the base's. On success
 * they return the lexical path, not the real one, so links inside the base survive.
 */
#include "core/fs/scope.hpp"

#include <fcntl.h>

#include "base/fs_io.hpp"
#include "base/utf.hpp"
#include "core/js/node_error.hpp"
#include "core/js/node_path.hpp"

namespace qvn::scope {

std::string shown(std::optional<std::string_view> requested) {
  return requested ? std::string(*requested) : std::string("undefined");
}

Expected<std::string> lexical_resolve(std::string_view base, std::optional<std::string_view> requested) {
  const std::string_view path = requested && !requested->empty() ? *requested : std::string_view(".");
  std::string resolved = node_path::resolve(base, path);
  if (!fs_io::inside(resolved, base)) return unexpected(std::string(kOutsideText) + shown(requested));
  return resolved;
}

Expected<std::string> realpath(std::string_view path) {
  // A C string ends at its first NUL, so a system call would see a shorter path than the one
  // checked.
  if (fs_io::has_nul(path)) return unexpected(node_error::null_bytes(path));
  auto real = fs_io::realpath(path);
  if (!real) return unexpected(node_error::format(real.error(), "realpath", path));
  return utf::sanitize_utf8(*real);
}

Expected<std::string> safe_from(std::string_view base, std::optional<std::string_view> requested) {
  auto resolved = lexical_resolve(base, requested);
  if (!resolved) return resolved;
  // The nearest existing entry, a link counting as existing even when its target is missing.
  std::string entry = *resolved;
  struct stat st {};
  // With only /w/a present, /w/a/b/c climbs through /w/a/b and stops at /w/a. The root is its own
  // parent, which ends the loop.
  while (fs_io::lstat(entry, st) != 0) {
    std::string up = node_path::dirname(entry);
    if (up == entry) break;
    entry = std::move(up);
  }
  auto entry_real = realpath(entry);
  if (!entry_real) return unexpected(std::move(entry_real.error()));
  // The base may itself be reached through links, so both sides are compared as real paths.
  auto base_real = realpath(base);
  if (!base_real) return unexpected(std::move(base_real.error()));
  if (!fs_io::inside(*entry_real, *base_real)) return unexpected(std::string(kEscapeText) + shown(requested));
  return resolved;
}

Expected<std::string> safe_at(const Folder& base, std::optional<std::string_view> requested) {
  auto resolved = lexical_resolve(base.path(), requested);
  if (!resolved) return resolved;
  // The nearest existing entry below the folder's descriptor, a link counting as existing.
  std::string entry = base.rel(*resolved);
  struct stat st {};
  // A name holding a NUL counts as absent, since c_str() would cut it short. Relative names run
  // out at ".", which ends the climb.
  while (entry != "." && (fs_io::has_nul(entry) || ::fstatat(base.fd(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0))
    entry = node_path::dirname(entry);
  // The folder itself is inside itself wherever it lies now; asking the kernel twice where it
  // lies could meet a rename in between.
  if (entry == ".") return resolved;
  const std::string shown_entry = entry == "." ? base.path() : node_path::join({base.path(), entry});
  auto opened = fs_io::open_at(base.fd(), entry, O_PATH);
  if (!opened) return unexpected(node_error::format(opened.error(), "realpath", utf::sanitize_utf8(shown_entry)));
  const auto entry_real = fs_io::fd_path(opened->get());
  const auto base_real = base.real();
  if (!base_real) return unexpected(node_error::format(ENOENT, "realpath", utf::sanitize_utf8(base.path())));
  // An entry whose location cannot be told is refused as an escape.
  if (!entry_real || !fs_io::inside(*entry_real, *base_real))
    return unexpected(std::string(kEscapeText) + shown(requested));
  return resolved;
}

}  // namespace qvn::scope
