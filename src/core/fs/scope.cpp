#include "core/fs/scope.hpp"

#include "base/utf.hpp"
#include "core/fs/fs_io.hpp"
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
  while (fs_io::lstat(entry, st) != 0) {
    std::string up = node_path::dirname(entry);
    if (up == entry) break;
    entry = std::move(up);
  }
  auto entry_real = realpath(entry);
  if (!entry_real) return unexpected(std::move(entry_real.error()));
  auto base_real = realpath(base);
  if (!base_real) return unexpected(std::move(base_real.error()));
  if (!fs_io::inside(*entry_real, *base_real)) return unexpected(std::string(kEscapeText) + shown(requested));
  return resolved;
}

}  // namespace qvn::scope
